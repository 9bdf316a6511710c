// SPDX-License-Identifier: Apache-2.0
#pragma once

// The frames of a direct link, inside its TLS stream. Every frame is a 5-byte header (type, then
// the body's length as a big-endian 32-bit number) and a body:
//
//   chunk      id length (1) | file ID | index (8) | sealed chunk, exactly as the relay stores it
//   ack        id length (1) | file ID | first (8) | end (8): chunks first..end-1 are durable
//   want       id length (1) | file ID | first (8) | end (8): the receiver takes first..end-1 now
//   keepalive  empty
//   close      empty: the sender ends the link cleanly
//
// Numbers are big-endian and below 2^63. A file ID is 1 to 64 characters of the URL-safe base64
// alphabet. A reader checks the header before it reads the body and never reads past a frame, so
// no stream can make it hold more than one frame's bound; anything malformed ends the link.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velorin/common/encoding.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin {

enum class FrameType : std::uint8_t { chunk = 1, ack = 2, want = 3, keepalive = 4, close = 5 };

inline constexpr std::size_t FRAME_HEADER_SIZE = 5;
inline constexpr std::size_t MAX_FRAME_FILE_ID = 64;
// A want asks for at most this many chunks at once: what a receiver may have to hold.
inline constexpr std::int64_t MAX_WANT_CHUNKS = 64;
inline constexpr std::size_t MAX_FRAME_BODY = 1 + MAX_FRAME_FILE_ID + 8 + MAX_SEALED_CHUNK;

struct Frame {
    FrameType type = FrameType::keepalive;
    std::string file_id;     // chunk, ack, want
    std::int64_t index = 0;  // chunk: its index; ack, want: the first of the range
    std::int64_t end = 0;    // ack, want: one past the last of the range
    Bytes sealed;            // chunk only
};

class FrameError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A chunk frame's header and everything before its sealed bytes, which follow it on the stream.
// Throws FrameError for a value no reader would take.
Bytes chunk_frame_head(std::string_view file_id, std::int64_t index, std::size_t sealed_size);
// A whole ack, want, keepalive or close frame.
Bytes control_frame(FrameType type, std::string_view file_id = {}, std::int64_t index = 0,
                    std::int64_t end = 0);
// Any frame whole (tests and small frames; a chunk's bytes are copied).
Bytes encode_frame(const Frame& frame);

// Reads frames from a byte stream without reading past the one it is in.
class FrameReader {
  public:
    // Where the next bytes of the stream go; never longer than the current frame still needs.
    std::span<std::uint8_t> buffer();
    // `count` bytes were written at the start of buffer(). Returns the frame they complete.
    // Throws FrameError for a malformed frame; the reader is then of no further use.
    std::optional<Frame> advance(std::size_t count);

  private:
    enum class Stage { header, meta, sealed };
    std::optional<Frame> _header_done();
    std::optional<Frame> _meta_done();

    Stage stage_ = Stage::header;
    std::uint8_t head_[FRAME_HEADER_SIZE] = {};
    std::uint8_t meta_[1 + MAX_FRAME_FILE_ID + 16] = {};
    std::size_t filled_ = 0;  // bytes of the current stage's buffer
    std::size_t needed_ = FRAME_HEADER_SIZE;
    FrameType type_ = FrameType::keepalive;
    std::size_t body_length_ = 0;
    Frame frame_;
};

}  // namespace velorin
