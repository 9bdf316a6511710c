// SPDX-License-Identifier: Apache-2.0
#include "relay/http/answer_writer.hpp"

#include <unistd.h>

#include <array>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <vector>

namespace velorin::relay::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using error_code = boost::system::error_code;

// Bounds the memory one file answer holds: a 600 KiB file goes out as blocks of 256, 256 and 88
// KiB.
constexpr std::size_t FILE_BLOCK_BYTES = 256 * 1024;

template <class Stream>
asio::awaitable<error_code> _write(Stream& stream, const Response& response,
                                   const AnswerFraming& framing) {
    const std::string head = answer_head(response, framing);
    if (framing.head || !response.file) {
        const bool with_body = !framing.head && response.body;
        // Without a body the second piece is an empty buffer, which adds no bytes after the
        // fields.
        const std::array<asio::const_buffer, 2> pieces{
            asio::buffer(head), with_body ? asio::buffer(*response.body) : asio::const_buffer()};
        co_return co_await send_all(stream, pieces);
    }
    // The fields go out with the first block.
    const FileBody& file = *response.file;
    std::vector<char> block(std::min<std::uint64_t>(file.size, FILE_BLOCK_BYTES));
    asio::const_buffer first = asio::buffer(head);
    for (std::uint64_t left = file.size; left > 0;) {
        // The offset is given explicitly, so the descriptor's own file position is neither used
        // nor moved. A short read is fine: only what came is sent, and the next offset follows
        // from what is left.
        const ssize_t read =
            ::pread(file.descriptor, block.data(), std::min<std::uint64_t>(left, block.size()),
                    static_cast<off_t>(file.size - left));
        // Zero means the file ended before its stated size. Content-Length already promised the
        // full size, so the answer cannot be completed; the error makes the connection close
        // instead of staying open for another request.
        if (read <= 0) {
            co_return asio::error::make_error_code(asio::error::broken_pipe);
        }
        const auto got = static_cast<std::uint64_t>(read);
        left -= got;
        const std::array<asio::const_buffer, 2> pieces{first, asio::buffer(block.data(), got)};
        if (const error_code ec = co_await send_all(stream, pieces)) {
            co_return ec;
        }
        first = asio::const_buffer();
    }
    // An empty file never enters the loop, so its fields still have to be sent here.
    if (file.size == 0) {
        const std::array<asio::const_buffer, 1> pieces{first};
        co_return co_await send_all(stream, pieces);
    }
    co_return error_code();
}

}  // namespace

std::string answer_head(const Response& response, const AnswerFraming& framing) {
    bhttp::response<bhttp::empty_body> fields;
    fields.version(framing.version);
    fields.result(static_cast<unsigned>(response.status));
    if (!response.content_type.empty()) {
        fields.set(bhttp::field::content_type, response.content_type);
    }
    // set() replaces a field of the same name, so the last of several equal names wins and may
    // replace the content type. The connection and length fields are set after these and so
    // override them.
    for (const auto& [name, value] : response.headers) {
        fields.set(name, value);
    }
    fields.keep_alive(framing.keep_alive);
    // The full body size even for a HEAD answer, whose body _write leaves out.
    fields.content_length(response.body_size());

    std::string text = "HTTP/" + std::to_string(framing.version / 10) + "." +
                       std::to_string(framing.version % 10) + " " +
                       std::to_string(response.status) + " ";
    text.append(fields.reason());
    text += "\r\n";
    for (const auto& field : fields) {
        text.append(field.name_string());
        text += ": ";
        text.append(field.value());
        text += "\r\n";
    }
    text += "\r\n";
    return text;
}

// Not a coroutine itself: it hands on the one from _write, which keeps references, so the stream,
// response and framing must outlive the wait for it.
asio::awaitable<error_code> write_answer(PlainStream& stream, const Response& response,
                                         const AnswerFraming& framing) {
    return _write(stream, response, framing);
}

asio::awaitable<error_code> write_answer(TlsStream& stream, const Response& response,
                                         const AnswerFraming& framing) {
    return _write(stream, response, framing);
}

}  // namespace velorin::relay::http
