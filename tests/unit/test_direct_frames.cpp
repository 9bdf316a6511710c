// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "velorin/direct/frames.hpp"

namespace velorin {
namespace {

// Feeds `stream` to a reader `step` bytes at a time; the frames it gives, or the error text.
struct Read {
    // Whole frames in stream order; those completed before an error stay here.
    std::vector<Frame> frames;
    // Stays empty when nothing was thrown, so a clean read compares equal to "".
    std::string error;
};
Read read_stream(const Bytes& stream, std::size_t step) {
    FrameReader reader;
    Read read;
    std::size_t offset = 0;
    try {
        while (offset < stream.size()) {
            const std::span<std::uint8_t> target = reader.buffer();
            // The count is the least of the step, the room the reader offers and the bytes left,
            // so a copy never overruns the span and a large step still moves in pieces of the
            // reader's choosing. The loop gets on only while buffer() gives a non-empty span,
            // since a count of 0 leaves the offset where it is.
            const std::size_t count = std::min({step, target.size(), stream.size() - offset});
            std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(offset), count,
                        target.begin());
            offset += count;
            if (std::optional<Frame> frame = reader.advance(count))
                read.frames.push_back(std::move(*frame));
        }
    } catch (const FrameError& error) {
        // The first error ends the read and the rest of the stream is not fed. A stream that
        // merely stops inside a frame leaves this empty and gives one frame fewer.
        read.error = error.what();
    }
    return read;
}

TEST(DirectFrames, EveryKindReadsBackWhateverTheStreamsPieces) {
    Frame chunk{FrameType::chunk, "AbCdEfGhIjKlMnOpQrSt-_", 41, 0, Bytes(MAX_SEALED_CHUNK, 0x5a)};
    // Different first and last bytes make a body that is shifted or cut by one byte compare
    // unequal.
    chunk.sealed.front() = 1;
    chunk.sealed.back() = 2;
    // The rows sit on the edges of what is allowed: the largest and the smallest sealed chunk, the
    // longest file ID, the highest range end, the widest want, and the two kinds without ID, range
    // or body.
    const std::vector<Frame> frames = {
        chunk,
        {FrameType::chunk, "x", 0, 0, Bytes(CHUNK_OVERHEAD, 3)},
        {FrameType::ack, "AbCdEfGhIjKlMnOpQrSt-_", 3, 4, {}},
        {FrameType::ack,
         std::string(MAX_FRAME_FILE_ID, 'z'),
         0,
         std::numeric_limits<std::int64_t>::max(),
         {}},
        {FrameType::want, "AbCdEfGhIjKlMnOpQrSt-_", 100, 100 + MAX_WANT_CHUNKS, {}},
        {FrameType::keepalive, "", 0, 0, {}},
        {FrameType::close, "", 0, 0, {}},
    };
    Bytes stream;
    for (const Frame& frame : frames) {
        const Bytes bytes = encode_frame(frame);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    // Steps of 1 split every field that is wider than a byte, 7 cuts across the fields unevenly,
    // and the full size lets the reader's own buffer decide each piece.
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        const Read read = read_stream(stream, step);
        ASSERT_EQ(read.error, "") << "step " << step;
        // These checks must stop the test, because the loop below indexes read.frames by the
        // positions of the expected list.
        ASSERT_EQ(read.frames.size(), frames.size()) << "step " << step;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(read.frames[i].type, frames[i].type) << i;
            EXPECT_EQ(read.frames[i].file_id, frames[i].file_id) << i;
            EXPECT_EQ(read.frames[i].index, frames[i].index) << i;
            EXPECT_EQ(read.frames[i].end, frames[i].end) << i;
            EXPECT_EQ(read.frames[i].sealed, frames[i].sealed) << i;
        }
    }
}

TEST(DirectFrames, AReaderNeverAsksForMoreThanTheFrameItIsIn) {
    // A keep-alive followed by bytes that belong to whatever comes next: the reader stops at the
    // frame's end, so nothing past a frame is ever read (or held) before it is checked.
    FrameReader reader;
    EXPECT_EQ(reader.buffer().size(), FRAME_HEADER_SIZE);
    // The head announces the largest sealed chunk, so a reader that asked for the whole body at
    // once would show a far bigger buffer below.
    const Bytes head = chunk_frame_head("file", 9, MAX_SEALED_CHUNK);
    std::copy_n(head.begin(), FRAME_HEADER_SIZE, reader.buffer().begin());
    EXPECT_FALSE(reader.advance(FRAME_HEADER_SIZE));
    EXPECT_EQ(reader.buffer().size(), 1u);  // the file ID's length, before the ID itself
}

TEST(DirectFrames, MalformedFramesAreRefusedBeforeTheirBodies) {
    // The bytes are taken by value, so each row changes its own copy and the shared ack stays well
    // formed.
    const auto with = [](Bytes bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    // The body is one length byte, the four bytes of "file", then index and end with their high
    // bytes first. The last byte is therefore the low byte of end: setting it to 5 turns the range
    // 5 to 6 into the empty 5 to 5.
    const Bytes ack = control_frame(FrameType::ack, "file", 5, 6);
    Bytes huge_index = ack;
    huge_index[FRAME_HEADER_SIZE + 1 + 4] = 0x80;  // the first of the range: 2^63 and more
    // A header is the type byte and a four-byte body length, high byte first, so {2, 0, 0, 1, 0}
    // announces 256 bytes. Rows that consist of a header alone must fail on it, since no body ever
    // follows.
    const struct {
        const char* name;
        Bytes stream;
        const char* error;
    } cases[] = {
        {"unknown type", {0, 0, 0, 0, 0}, "An unknown frame type."},
        {"close with a body", {5, 0, 0, 0, 1, 0}, "A keep-alive or close frame with a body."},
        {"chunk past the bound",
         {1, static_cast<std::uint8_t>((MAX_FRAME_BODY + 1) >> 24),
          static_cast<std::uint8_t>((MAX_FRAME_BODY + 1) >> 16),
          static_cast<std::uint8_t>((MAX_FRAME_BODY + 1) >> 8),
          static_cast<std::uint8_t>(MAX_FRAME_BODY + 1)},
         "A chunk frame of impossible size."},
        {"chunk too short for a sealed chunk",
         {1, 0, 0, 0, 20},
         "A chunk frame of impossible size."},
        {"ack longer than any", {2, 0, 0, 1, 0}, "An ack or want frame of impossible size."},
        {"empty file ID", with(ack, FRAME_HEADER_SIZE, 0), "A file ID of impossible length."},
        {"file ID longer than its frame", with(ack, FRAME_HEADER_SIZE, 5),
         "A file ID of impossible length."},
        {"file ID shorter than its frame", with(ack, FRAME_HEADER_SIZE, 3),
         "An ack or want frame of the wrong size."},
        {"file ID with a slash", with(ack, FRAME_HEADER_SIZE + 2, '/'),
         "A file ID with characters a file ID cannot have."},
        {"index out of range", huge_index, "A chunk index out of range."},
        {"reversed range", with(ack, ack.size() - 1, 5), "An empty or reversed chunk range."},
        {"want for too much",
         with(control_frame(FrameType::want, "file", 0, 1), ack.size() - 1, MAX_WANT_CHUNKS + 1),
         "A want for too many chunks."},
    };
    for (const auto& bad : cases) {
        // Both feeds must give the same text. An error raised only after more input would leave an
        // empty string here and fail the row.
        EXPECT_EQ(read_stream(bad.stream, 1).error, bad.error) << bad.name;
        EXPECT_EQ(read_stream(bad.stream, bad.stream.size()).error, bad.error) << bad.name;
    }
}

TEST(DirectFrames, WritersRefuseWhatNoReaderWouldTake) {
    EXPECT_THROW(chunk_frame_head("", 0, 100), FrameError);
    EXPECT_THROW(chunk_frame_head("a/b", 0, 100), FrameError);
    EXPECT_THROW(chunk_frame_head("file", -1, 100), FrameError);
    // One byte below the smallest sealed size and, next, one above the largest.
    EXPECT_THROW(chunk_frame_head("file", 0, CHUNK_OVERHEAD - 1), FrameError);
    EXPECT_THROW(chunk_frame_head("file", 0, MAX_SEALED_CHUNK + 1), FrameError);
    // The end is exclusive, so 4 to 4 holds no chunk.
    EXPECT_THROW(control_frame(FrameType::ack, "file", 4, 4), FrameError);
    EXPECT_THROW(control_frame(FrameType::want, "file", 0, MAX_WANT_CHUNKS + 1), FrameError);
    // A chunk carries a sealed body, so it is no control frame even with a valid ID and range.
    EXPECT_THROW(control_frame(FrameType::chunk, "file", 0, 1), FrameError);
}

}  // namespace
}  // namespace velorin
