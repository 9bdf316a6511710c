// SPDX-License-Identifier: Apache-2.0
#include "velorin/direct/frames.hpp"

#include <limits>
#include <utility>

namespace velorin {
namespace {

// Two 8-byte numbers here, one below. They follow the file ID, whose length varies.
constexpr std::size_t RANGE_META_TAIL = 16;  // ack and want: first, end
constexpr std::size_t CHUNK_META_TAIL = 8;   // chunk: index

// Used for both building and reading, so both sides agree on what an ID is: "a-B_1" passes, "a.b"
// and "a/b" do not.
bool _valid_file_id(std::string_view id) {
    if (id.empty() || id.size() > MAX_FRAME_FILE_ID)
        return false;
    for (const char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Most significant byte first: 258 becomes 00 00 01 02.
void _put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void _put_u64(Bytes& out, std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

std::uint64_t _get_u64(const std::uint8_t* in) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | in[i];
    return value;
}

// Refuses values with the top bit set before the cast, which would otherwise turn them into
// negative indexes.
std::int64_t _get_index(const std::uint8_t* in) {
    const std::uint64_t value = _get_u64(in);
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw FrameError("A chunk index out of range.");
    return static_cast<std::int64_t>(value);
}

// `end` is one past the last, so 5 to 6 is one chunk and 5 to 5 is refused as empty. With index at
// least 0, the subtraction below cannot overflow. Only a want is limited in length; an ack may
// cover any range.
void _check_range(FrameType type, std::int64_t index, std::int64_t end) {
    if (index < 0 || end <= index)
        throw FrameError("An empty or reversed chunk range.");
    if (type == FrameType::want && end - index > MAX_WANT_CHUNKS)
        throw FrameError("A want for too many chunks.");
}

// Five bytes: the type, then the length of what follows them, not counting the header itself.
void _head(Bytes& out, FrameType type, std::size_t body) {
    out.push_back(static_cast<std::uint8_t>(type));
    _put_u32(out, static_cast<std::uint32_t>(body));
}

}  // namespace

// Builds all of a chunk frame but the sealed bytes, so a caller can write those from where they
// lie. The length already counts them: exactly `sealed_size` bytes must follow, or the peer loses
// the frame boundaries. For the ID "abc" and n sealed bytes the body is 12 + n and this returns 17
// bytes.
Bytes chunk_frame_head(std::string_view file_id, std::int64_t index, std::size_t sealed_size) {
    if (!_valid_file_id(file_id))
        throw FrameError("A file ID a direct link cannot carry.");
    if (index < 0)
        throw FrameError("A negative chunk index.");
    if (sealed_size < CHUNK_OVERHEAD || sealed_size > MAX_SEALED_CHUNK)
        throw FrameError("A sealed chunk of impossible size.");
    Bytes out;
    out.reserve(FRAME_HEADER_SIZE + 1 + file_id.size() + CHUNK_META_TAIL);
    _head(out, FrameType::chunk, 1 + file_id.size() + CHUNK_META_TAIL + sealed_size);
    out.push_back(static_cast<std::uint8_t>(file_id.size()));
    out.insert(out.end(), file_id.begin(), file_id.end());
    _put_u64(out, index);
    return out;
}

Bytes control_frame(FrameType type, std::string_view file_id, std::int64_t index,
                    std::int64_t end) {
    Bytes out;
    // These two have no body; the other arguments are ignored, not checked.
    if (type == FrameType::keepalive || type == FrameType::close) {
        _head(out, type, 0);
        return out;
    }
    if (type != FrameType::ack && type != FrameType::want)
        throw FrameError("Not a control frame.");
    if (!_valid_file_id(file_id))
        throw FrameError("A file ID a direct link cannot carry.");
    _check_range(type, index, end);
    // For the ID "abc" the body is 1 + 3 + 16 = 20 bytes.
    _head(out, type, 1 + file_id.size() + RANGE_META_TAIL);
    out.push_back(static_cast<std::uint8_t>(file_id.size()));
    out.insert(out.end(), file_id.begin(), file_id.end());
    _put_u64(out, index);
    _put_u64(out, end);
    return out;
}

Bytes encode_frame(const Frame& frame) {
    if (frame.type != FrameType::chunk)
        return control_frame(frame.type, frame.file_id, frame.index, frame.end);
    Bytes out = chunk_frame_head(frame.file_id, frame.index, frame.sealed.size());
    out.insert(out.end(), frame.sealed.begin(), frame.sealed.end());
    return out;
}

// The unfilled rest of the current stage. Write into it, then pass the count to advance(), and ask
// again each time: advance() may switch to another buffer or resize this one.
std::span<std::uint8_t> FrameReader::buffer() {
    switch (stage_) {
        case Stage::header:
            return {head_ + filled_, needed_ - filled_};
        case Stage::meta:
            return {meta_ + filled_, needed_ - filled_};
        case Stage::sealed:
            return {frame_.sealed.data() + filled_, needed_ - filled_};
    }
    return {};
}

// Returns a frame only when these bytes complete one; otherwise more are needed. Since a span
// never reaches past its stage, bytes of the next frame are never consumed early. Nothing skips to
// the next frame after a throw, so reading must end there.
std::optional<Frame> FrameReader::advance(std::size_t count) {
    if (count > needed_ - filled_)
        throw FrameError("More bytes than the reader asked for.");
    filled_ += count;
    if (filled_ < needed_)
        return std::nullopt;
    switch (stage_) {
        case Stage::header:
            return _header_done();
        case Stage::meta:
            return _meta_done();
        case Stage::sealed:
            break;
    }
    Frame done = std::move(frame_);
    frame_ = Frame{};
    stage_ = Stage::header;
    filled_ = 0;
    needed_ = FRAME_HEADER_SIZE;
    return done;
}

std::optional<Frame> FrameReader::_header_done() {
    const std::uint8_t type = head_[0];
    // Each byte is widened before the shift; as a plain int, a high first byte would overflow.
    body_length_ = (std::size_t{head_[1]} << 24) | (std::size_t{head_[2]} << 16) |
                   (std::size_t{head_[3]} << 8) | std::size_t{head_[4]};
    filled_ = 0;
    frame_ = Frame{};
    switch (type) {
        case static_cast<std::uint8_t>(FrameType::keepalive):
        case static_cast<std::uint8_t>(FrameType::close):
            if (body_length_ != 0)
                throw FrameError("A keep-alive or close frame with a body.");
            frame_.type = static_cast<FrameType>(type);
            // The stage is still `header` and nothing is filled, so the reader is ready for the
            // next frame.
            needed_ = FRAME_HEADER_SIZE;
            return std::exchange(frame_, Frame{});
        case static_cast<std::uint8_t>(FrameType::chunk):
            // The least a chunk can be: length byte, one-character ID, index and overhead. Checked
            // before any of the body is read.
            if (body_length_ < 1 + 1 + CHUNK_META_TAIL + CHUNK_OVERHEAD ||
                body_length_ > MAX_FRAME_BODY)
                throw FrameError("A chunk frame of impossible size.");
            break;
        case static_cast<std::uint8_t>(FrameType::ack):
        case static_cast<std::uint8_t>(FrameType::want):
            if (body_length_ < 1 + 1 + RANGE_META_TAIL ||
                body_length_ > 1 + MAX_FRAME_FILE_ID + RANGE_META_TAIL)
                throw FrameError("An ack or want frame of impossible size.");
            break;
        default:
            throw FrameError("An unknown frame type.");
    }
    type_ = static_cast<FrameType>(type);
    stage_ = Stage::meta;
    needed_ = 1;  // the file ID's length first
    return std::nullopt;
}

std::optional<Frame> FrameReader::_meta_done() {
    const std::size_t id_length = meta_[0];
    const std::size_t tail = type_ == FrameType::chunk ? CHUNK_META_TAIL : RANGE_META_TAIL;
    // The meta stage completes twice: after the length byte, then after the rest. The second time
    // `needed_` is at least 10, so 1 marks the first. `filled_` stays at 1, which keeps the length
    // byte in place: for a chunk of "abc", `needed_` goes from 1 to 12 and 11 more bytes are read.
    if (needed_ == 1) {
        if (id_length == 0 || id_length > MAX_FRAME_FILE_ID || 1 + id_length + tail > body_length_)
            throw FrameError("A file ID of impossible length.");
        // An ack or want has nothing after its range, so the sizes must match exactly; a chunk's
        // surplus is its sealed bytes.
        if (type_ != FrameType::chunk && 1 + id_length + tail != body_length_)
            throw FrameError("An ack or want frame of the wrong size.");
        needed_ = 1 + id_length + tail;
        return std::nullopt;
    }
    frame_.type = type_;
    frame_.file_id.assign(reinterpret_cast<const char*>(meta_ + 1), id_length);
    if (!_valid_file_id(frame_.file_id))
        throw FrameError("A file ID with characters a file ID cannot have.");
    frame_.index = _get_index(meta_ + 1 + id_length);
    if (type_ != FrameType::chunk) {
        frame_.end = _get_index(meta_ + 1 + id_length + 8);
        _check_range(type_, frame_.index, frame_.end);
        stage_ = Stage::header;
        filled_ = 0;
        needed_ = FRAME_HEADER_SIZE;
        return std::exchange(frame_, Frame{});
    }
    // Cannot wrap: the first pass made sure the body holds at least the meta bytes. The lower
    // bound is checked again because the header check assumed a one-character ID; a smallest body
    // with a three-character ID would leave two bytes too few.
    const std::size_t sealed = body_length_ - needed_;
    if (sealed < CHUNK_OVERHEAD || sealed > MAX_SEALED_CHUNK)
        throw FrameError("A sealed chunk of impossible size.");
    // Memory is taken only now, once the size is known to be within bounds.
    frame_.sealed.resize(sealed);
    stage_ = Stage::sealed;
    filled_ = 0;
    needed_ = sealed;
    return std::nullopt;
}

}  // namespace velorin
