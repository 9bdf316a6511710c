// SPDX-License-Identifier: Apache-2.0
#include "velorin/direct/direct_link.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/err.h>

#include "velorin/direct/frames.hpp"
#include "velorin/direct/tls_handshake.hpp"

namespace velorin {
namespace {

// Runs one TLS link on a thread of its own, which alone touches the TLS state and the socket once
// it has started. Callers leave frames in queues under the mutex and wake the thread; fetch_frame
// picks the next one and write_some sends it. Incoming bytes go through the frame reader to
// handle, which stores chunks for take_chunk, records what the peer wants for send_chunk, or calls
// on_ack. The receiver sets the pace, because chunks are queued just for ranges it asked for. The
// first recorded failure ends the loop, and on_down follows after TLS is released.
constexpr std::size_t READ_BURST_BYTES = 4 * 1024 * 1024;  // then the writes get their turn
constexpr std::size_t MAX_PEER_WANT_FILES = 1024;
// A caller's give_up function cannot signal the condition variable, so a blocked call wakes this
// often to ask it again.
constexpr auto GIVE_UP_POLL = std::chrono::milliseconds(100);

std::string _seconds_text(double seconds) {
    const double rounded = std::round(seconds * 10) / 10;
    std::string text = std::to_string(rounded);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text + " s";
}

// Why a TLS call failed with `error` (SSL_get_error's answer), `system_error` being errno then.
std::string _tls_error_text(int error, int system_error) {
    // Takes the oldest entry of this thread's OpenSSL error queue. The rest is cleared because
    // leftovers would distort what SSL_get_error says about a later call.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        return std::string("the connection broke: ") + text;
    }
    if (error == SSL_ERROR_SYSCALL && system_error != 0)
        return std::string("the connection broke: ") + std::strerror(system_error);
    return "the connection broke: the peer went away without a close";
}

}  // namespace

// What callers and the link's thread share sits under the mutex; the fields after it belong to the
// thread and are used without a lock. `timings` and `events` are set before the thread starts and
// not changed afterwards.
struct DirectLink::State {
    DirectTimings timings;
    Events events;
    detail::Socket socket;
    detail::SslHandle ssl;
    detail::Waker waker;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Under mutex.
    bool down = false;
    // The copy of `failure` that callers may read, written together with `down`.
    std::string reason;
    bool closing = false;
    std::deque<Bytes> control;  // small frames, written before the next chunk
    struct OutChunk {
        Bytes head;
        Bytes sealed;
    };
    std::deque<OutChunk> chunks;
    // The latest range the peer asked for, by file; send_chunk queues nothing outside it.
    std::map<std::string, ChunkRange> peer_wants;
    struct Want {
        ChunkRange range;
        std::int64_t max_end = 0;  // the furthest ever asked for: chunks below it may still come
        // Chunks by index, waiting for take_chunk. They stay inside `range`, which bounds the
        // memory a peer can fill.
        std::map<std::int64_t, Bytes> arrived;
    };
    std::map<std::string, Want> wants;

    // The link's thread only.
    FrameReader reader;
    // The frame being sent, kept here until its last byte is written. `write_offset` counts
    // through the head and on into the body.
    Bytes write_head;
    Bytes write_body;
    std::size_t write_offset = 0;
    bool writing = false;
    bool writing_close = false;
    bool close_queued = false;
    bool close_written = false;
    // TLS may have to send something before it can go on reading; the poll then watches for
    // writability too.
    bool read_wants_write = false;
    double last_received = 0.0;
    double last_written = 0.0;
    double close_deadline = 0.0;
    std::string failure;  // why the thread ends, once known

    // Returns whether the caller should look again. give_up runs with the mutex held, so it must
    // not call methods of this link, which would lock it again.
    bool wait_changed(std::unique_lock<std::mutex>& lock, const GiveUp& give_up) {
        changed.wait_for(lock, GIVE_UP_POLL);
        return !down && !(give_up && give_up());
    }
    // The first reason wins, so that errors that follow from it do not hide the cause.
    void fail(std::string why) {
        if (failure.empty())
            failure = std::move(why);
    }
    void fetch_frame();
    void write_some(bool& progress);
    void read_some(bool& progress);
    void handle(Frame frame);
};

std::shared_ptr<DirectLink> DirectLink::start(detail::TlsConnection connection,
                                              std::string dialer_id, bool dialed_here,
                                              const DirectTimings& timings, Events events) {
    const std::string remote = detail::peer_text(connection.socket);
    std::shared_ptr<DirectLink> link(new DirectLink(std::move(dialer_id), dialed_here, remote));
    State& state = *link->state_;
    state.timings = timings;
    state.events = std::move(events);
    detail::tune_link_socket(connection.socket);
    state.socket = std::move(connection.socket);
    state.ssl = std::move(connection.ssl);
    // Queued before the thread exists, so it goes out ahead of anything a caller adds.
    if (dialed_here)
        state.control.emplace_back(std::begin(detail::FIRST_FRAME), std::end(detail::FIRST_FRAME));
    // The thread owns a reference to the link, so the link outlives its callbacks even when the
    // last outside pointer is dropped. It goes on until a failure or a close.
    std::thread([link] { link->_run(); }).detach();
    return link;
}

DirectLink::DirectLink(std::string dialer_id, bool dialed_here, std::string remote)
    : dialer_id_(std::move(dialer_id)),
      dialed_here_(dialed_here),
      remote_(std::move(remote)),
      state_(std::make_unique<State>()) {}

DirectLink::~DirectLink() = default;

bool DirectLink::is_up() const {
    std::lock_guard lock(state_->mutex);
    return !state_->down;
}

std::string DirectLink::down_reason() const {
    std::lock_guard lock(state_->mutex);
    return state_->reason;
}

bool DirectLink::wait_down(double seconds) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [this] { return state_->down; });
}

std::optional<ChunkRange> DirectLink::wanted(const std::string& file_id, const GiveUp& give_up) {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    do {
        const auto found = state.peer_wants.find(file_id);
        if (found != state.peer_wants.end())
            return found->second;
    } while (state.wait_changed(lock, give_up));
    return std::nullopt;
}

bool DirectLink::send_chunk(const std::string& file_id, std::int64_t index, Bytes sealed,
                            const GiveUp& give_up) {
    // Built while the size is known, since `sealed` is moved into the queue later.
    Bytes head = chunk_frame_head(file_id, index, sealed.size());
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    do {
        const auto found = state.peer_wants.find(file_id);
        if (found != state.peer_wants.end()) {
            // The peer has moved past this chunk, so it counts as dealt with. With 10 to 14 wanted
            // (end exclusive), 8 returns true unsent, 12 is queued when there is room, and 14
            // waits for the range to move.
            if (index < found->second.first)
                return true;
            if (index < found->second.end && state.chunks.size() < LINK_SEND_QUEUE_CHUNKS) {
                // The moves happen just before returning, so head and data are intact for each
                // further try. True means queued, not delivered.
                state.chunks.push_back({std::move(head), std::move(sealed)});
                state.waker.wake();
                return true;
            }
        }
    } while (state.wait_changed(lock, give_up));
    return false;
}

std::int64_t DirectLink::want_chunks(const std::string& file_id, std::int64_t first,
                                     std::int64_t count) {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    if (state.down || first < 0 || count <= 0)
        return 0;
    // Other files are charged for the full length of their ranges, arrived or not, because the
    // peer may send all of that.
    std::int64_t others = 0;
    for (const auto& [id, want] : state.wants) {
        if (id != file_id)
            others += want.range.end - want.range.first;
    }
    // If the other files leave room for 3 chunks and 10 are asked for, 3 are granted. With no room
    // the result is 0, no frame is sent and the file's earlier range stays as it was.
    const std::int64_t granted =
        std::min({count, MAX_WANT_CHUNKS, MAX_LINK_RECEIVE_CHUNKS - others});
    if (granted <= 0)
        return 0;
    State::Want& want = state.wants[file_id];
    // With 10 to 20 in force, 8 chunks from 15 give 15 to 23, and 3 from 15 keep the end at 20, so
    // the returned length of 5 exceeds the grant. Going back, or starting from an empty range,
    // sets a fresh one.
    if (first < want.range.first || want.range.end == want.range.first) {
        want.range = {first, first + granted};
    } else {
        // Sliding forward: what was asked for before stays asked for.
        want.range = {first, std::max(want.range.end, first + granted)};
    }
    want.max_end = std::max(want.max_end, want.range.end);
    // Chunks that fell outside the new range are dropped, as they no longer count against the
    // receive limit.
    for (auto it = want.arrived.begin(); it != want.arrived.end();) {
        const bool inside = it->first >= want.range.first && it->first < want.range.end;
        it = inside ? std::next(it) : want.arrived.erase(it);
    }
    state.control.push_back(
        control_frame(FrameType::want, file_id, want.range.first, want.range.end));
    state.waker.wake();
    return want.range.end - want.range.first;
}

std::optional<Bytes> DirectLink::take_chunk(const std::string& file_id, std::int64_t index,
                                            const GiveUp& give_up) {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    do {
        const auto want = state.wants.find(file_id);
        if (want != state.wants.end()) {
            const auto found = want->second.arrived.find(index);
            if (found != want->second.arrived.end()) {
                // The chunk is handed over and its entry erased, so a second call for the same
                // index finds nothing and waits.
                Bytes sealed = std::move(found->second);
                want->second.arrived.erase(found);
                return sealed;
            }
        }
    } while (state.wait_changed(lock, give_up));
    return std::nullopt;
}

bool DirectLink::acknowledge(const std::string& file_id, ChunkRange range) {
    Bytes frame = control_frame(FrameType::ack, file_id, range.first, range.end);
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    if (state.down)
        return false;
    // True says that the frame is queued; the link may still fail before it is sent.
    state.control.push_back(std::move(frame));
    state.waker.wake();
    return true;
}

void DirectLink::forget_file(const std::string& file_id) {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    const auto want = state.wants.find(file_id);
    if (want == state.wants.end())
        return;
    // The entry stays, with an empty range at the furthest end: late chunks below it are dropped
    // quietly instead of failing the link. An empty range also frees the file's share of the
    // receive limit.
    want->second.range = {want->second.max_end, want->second.max_end};
    want->second.arrived.clear();
}

void DirectLink::close() {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    // Just a request: the link's thread does the closing, and the wake ends its poll so that it
    // notices.
    state.closing = true;
    state.waker.wake();
}

// ---- The link's thread ----------------------------------------------------------------------

void DirectLink::State::fetch_frame() {
    std::lock_guard lock(mutex);
    // Runs once, even in the middle of a frame. That frame is finished first, as a cut one would
    // garble the stream; chunks not yet started are dropped, while control frames already queued
    // go out ahead of the close frame.
    if (closing && !close_queued) {
        close_queued = true;
        close_deadline = detail::steady_seconds() + timings.close_linger_seconds;
        chunks.clear();
        control.push_back(control_frame(FrameType::close));
        changed.notify_all();
    }
    if (writing)
        return;
    if (!control.empty()) {
        write_head = std::move(control.front());
        control.pop_front();
        write_body.clear();
        // A close frame is a bare header, so its size and type byte identify it once it has become
        // plain bytes.
        writing_close = write_head.size() == FRAME_HEADER_SIZE &&
                        write_head[0] == static_cast<std::uint8_t>(FrameType::close);
    } else if (!chunks.empty() && !close_queued) {
        write_head = std::move(chunks.front().head);
        write_body = std::move(chunks.front().sealed);
        chunks.pop_front();
        changed.notify_all();  // room in the queue
    } else {
        return;
    }
    write_offset = 0;
    writing = true;
}

void DirectLink::State::write_some(bool& progress) {
    while (writing) {
        // With a head of 40 bytes, a body of 1000 and an offset of 100, the next write starts 60
        // bytes into the body with 940 left. After a blocked write the offset is unchanged, so the
        // retry passes the same data, as OpenSSL expects.
        const bool in_head = write_offset < write_head.size();
        const std::uint8_t* data = in_head ? write_head.data() + write_offset
                                           : write_body.data() + (write_offset - write_head.size());
        const std::size_t length = in_head ? write_head.size() - write_offset
                                           : write_body.size() - (write_offset - write_head.size());
        std::size_t written = 0;
        const int result = SSL_write_ex(ssl.get(), data, length, &written);
        if (result != 1) {
            const int error = SSL_get_error(ssl.get(), result);
            // Wanting to read first is served by the reads every round makes anyway.
            if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
                fail(_tls_error_text(error, errno));
            return;
        }
        progress = true;
        last_written = detail::steady_seconds();
        write_offset += written;
        if (write_offset == write_head.size() + write_body.size()) {
            writing = false;
            close_written = writing_close;
            write_body = Bytes();  // a sent chunk's memory goes now, not with the next one
            // Loads the next frame, so this loop goes on until the queues are empty or the
            // connection takes no more.
            fetch_frame();
        }
    }
}

void DirectLink::State::read_some(bool& progress) {
    read_wants_write = false;
    std::size_t total = 0;
    // The limit keeps a fast sender from starving the writes; a failure set by a handled frame
    // also ends the loop.
    while (total < READ_BURST_BYTES && failure.empty()) {
        // TLS decrypts straight into the reader's buffer, and advance() is then told how many
        // bytes came and may yield a frame.
        const std::span<std::uint8_t> target = reader.buffer();
        std::size_t got = 0;
        const int result = SSL_read_ex(ssl.get(), target.data(), target.size(), &got);
        if (result != 1) {
            const int error = SSL_get_error(ssl.get(), result);
            if (error == SSL_ERROR_WANT_WRITE)
                read_wants_write = true;
            else if (error == SSL_ERROR_ZERO_RETURN)
                fail("the peer closed the link");
            else if (error != SSL_ERROR_WANT_READ)
                fail(_tls_error_text(error, errno));
            return;
        }
        progress = true;
        total += got;
        // Counts any bytes, not whole frames, so a large chunk arriving slowly does not look like
        // silence.
        last_received = detail::steady_seconds();
        try {
            std::optional<Frame> frame = reader.advance(got);
            if (frame)
                handle(std::move(*frame));
        } catch (const FrameError& error) {
            fail(std::string("a malformed frame: ") + error.what());
        }
    }
}

void DirectLink::State::handle(Frame frame) {
    switch (frame.type) {
        case FrameType::chunk: {
            std::lock_guard lock(mutex);
            const auto want = wants.find(frame.file_id);
            // If the range is now 15 to 20 and 20 is the furthest end so far, chunk 12 is ignored
            // below, 16 is kept and 20 ends the link.
            if (want == wants.end() || frame.index >= want->second.max_end) {
                fail("the peer sent a chunk that was not asked for");
                return;
            }
            Want& asked = want->second;
            if (frame.index < asked.range.first || frame.index >= asked.range.end)
                return;  // asked for once, no longer wanted
            // emplace leaves an existing entry alone and reports false, which reveals a second
            // copy of a chunk still waiting to be taken.
            if (!asked.arrived.emplace(frame.index, std::move(frame.sealed)).second) {
                fail("the peer sent a chunk twice");
                return;
            }
            changed.notify_all();
            return;
        }
        case FrameType::ack:
            // Called without the mutex, so the callback may use the link. It runs on the link's
            // thread, and a slow one holds up both directions.
            if (events.on_ack)
                events.on_ack(frame.file_id, {frame.index, frame.end});
            return;
        case FrameType::want: {
            std::lock_guard lock(mutex);
            // At the limit, files already listed can still change their range; a new one ends the
            // link.
            if (peer_wants.size() >= MAX_PEER_WANT_FILES && peer_wants.count(frame.file_id) == 0) {
                fail("the peer asked for too many files");
                return;
            }
            // The newest request replaces the earlier one, and the notify releases callers blocked
            // in wanted and send_chunk.
            peer_wants[frame.file_id] = {frame.index, frame.end};
            changed.notify_all();
            return;
        }
        case FrameType::keepalive:
            return;
        case FrameType::close:
            fail("the peer closed the link");
            return;
    }
}

void DirectLink::_run() {
    State& state = *state_;
    // Both clocks start now, so a new link is not taken for a silent one.
    state.last_received = state.last_written = detail::steady_seconds();
    const DirectTimings& timings = state.timings;
    while (state.failure.empty()) {
        state.fetch_frame();
        bool progress = false;
        if (state.writing)
            state.write_some(progress);
        if (state.close_written) {
            // Best effort: the close frame is out, and nothing else is owed.
            SSL_shutdown(state.ssl.get());
            detail::shutdown_writes(state.socket);
            state.fail("closed here");
            break;
        }
        if (state.failure.empty())
            state.read_some(progress);
        if (!state.failure.empty())
            break;

        const double now = detail::steady_seconds();
        if (now - state.last_received > timings.silence_timeout_seconds) {
            state.fail("no word from the peer for " +
                       _seconds_text(timings.silence_timeout_seconds));
            break;
        }
        // Checked while a frame is under way: an idle link has nothing to send, and its old write
        // time means no fault.
        if (state.writing && now - state.last_written > timings.silence_timeout_seconds) {
            state.fail("nothing could be sent for " +
                       _seconds_text(timings.silence_timeout_seconds));
            break;
        }
        // Reached when the peer does not take the close frame in time; the reason given is the
        // same as after a clean close.
        if (state.close_queued && now > state.close_deadline) {
            state.fail("closed here");
            break;
        }
        // The next round fetches this frame at once, and either `writing` or the new write time
        // keeps it from being queued again straight away.
        if (!state.writing && !state.close_queued &&
            now - state.last_written >= timings.keepalive_seconds) {
            std::lock_guard lock(state.mutex);
            state.control.push_back(control_frame(FrameType::keepalive));
            continue;
        }
        // The read may have stopped at its burst limit with more to come, so the thread sleeps
        // only after a round that moved nothing.
        if (progress)
            continue;

        // Sleeps until the first check above can fire. With a silence limit of 15 s and keepalives
        // every 5 s, an idle link that last received 4 s ago and wrote 2 s ago wakes in 3 s.
        double wait = std::min(state.last_received + timings.silence_timeout_seconds,
                               state.last_written + (state.writing ? timings.silence_timeout_seconds
                                                                   : timings.keepalive_seconds));
        if (state.close_queued)
            wait = std::min(wait, state.close_deadline);
        // OpenSSL may hold bytes it has already taken off the socket, which poll cannot see; the
        // timeout is then zero.
        const int timeout_ms =
            SSL_has_pending(state.ssl.get()) == 1
                ? 0
                : std::max(0, static_cast<int>(std::ceil((wait - now) * 1000.0)));
        std::vector<detail::PollItem> items(2);
        items[0].fd = state.socket.fd();
        items[0].want_read = true;
        // Asked for only when needed, because a socket with room to send would end the poll at
        // once and keep the thread spinning.
        items[0].want_write = state.writing || state.read_wants_write;
        items[1].fd = state.waker.fd();
        items[1].want_read = true;
        detail::poll_items(items, timeout_ms);
        // An undrained waker would stay readable and end each later poll at once. What the caller
        // queued before waking is picked up by the next fetch_frame.
        if (items[1].readable)
            state.waker.drain();
    }

    // TLS is gone before anyone hears the link is down: whoever waits for that may then end the
    // process without this thread touching OpenSSL again.
    state.ssl.reset();
    state.socket.reset();
    {
        std::lock_guard lock(state.mutex);
        // Set before on_down is called, so whoever hears of the end already finds is_up() false.
        // Chunks that arrived but were not taken are dropped with the rest.
        state.down = true;
        state.reason = state.failure;
        state.chunks.clear();
        state.control.clear();
        state.wants.clear();
        state.changed.notify_all();
    }
    // The mutex is free again here, so the callback may call is_up() or down_reason(), and the
    // thread's own reference keeps the link alive meanwhile.
    if (state.events.on_down)
        state.events.on_down(*this, state.failure);
}

}  // namespace velorin
