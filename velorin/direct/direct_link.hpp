// SPDX-License-Identifier: Apache-2.0
#pragma once

// One authenticated direct link to the paired peer, after its handshake: frames in both
// directions over TLS, keep-alives, and flow control by the receiver.
//
// The receiver asks for chunks (want_chunks: a range of one file), takes them as they arrive
// (take_chunk) and acknowledges them once they are durable (acknowledge: after fdatasync, where
// a relay download would delete the relay's copy). The sender waits for a request (wanted), sends
// what is asked for (send_chunk blocks until the chunk is wanted and the send queue has room) and
// hears acknowledgements through Events::on_ack. A receiver therefore never holds more than it
// asked for: at most MAX_LINK_RECEIVE_CHUNKS sealed chunks per link, whatever the peer sends;
// a chunk it did not ask for ends the link.
//
// A link is down for good after a close (either side), a malformed frame, a TLS or socket error,
// DirectTimings::silence_timeout_seconds without a byte from the peer, or as long without a
// written byte while there is something to write. Every wait returns then; on_down is called
// once, on the link's own thread. Its I/O runs on one thread of its own, which keeps the link
// alive until it is down: close() it when done.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velorin/common/encoding.hpp"
#include "velorin/direct/direct_timings.hpp"

namespace velorin {

namespace detail {
struct TlsConnection;
}

// All wants of one link together stay within this many chunks (the receiver's memory bound).
inline constexpr std::int64_t MAX_LINK_RECEIVE_CHUNKS = 16;
// Chunk frames queued for the link's thread to write, besides the one it writes.
inline constexpr std::size_t LINK_SEND_QUEUE_CHUNKS = 2;

// Polled about every 100 ms by the blocking calls; true ends the wait.
using GiveUp = std::function<bool()>;

struct ChunkRange {
    std::int64_t first = 0;
    std::int64_t end = 0;  // one past the last
};

class DirectLink : public std::enable_shared_from_this<DirectLink> {
  public:
    struct Events {
        // Chunks first..end-1 of a file are durable at the peer. On the link's thread.
        std::function<void(const std::string& file_id, ChunkRange range)> on_ack;
        // Once, on the link's thread.
        std::function<void(DirectLink& link, const std::string& reason)> on_down;
    };

    // Starts the link's thread over a finished handshake. `dialer_id`: the client ID of the side
    // that dialed (`dialed_here` when that is us); the dialing side sends a keep-alive first.
    static std::shared_ptr<DirectLink> start(detail::TlsConnection connection,
                                             std::string dialer_id, bool dialed_here,
                                             const DirectTimings& timings, Events events);
    ~DirectLink();
    DirectLink(const DirectLink&) = delete;
    DirectLink& operator=(const DirectLink&) = delete;

    const std::string& dialer_id() const { return dialer_id_; }
    bool dialed_here() const { return dialed_here_; }
    const std::string& remote() const { return remote_; }  // "address:port" of the peer
    bool is_up() const;
    std::string down_reason() const;  // empty while up
    // True once the link is down, at once or within `seconds`.
    bool wait_down(double seconds) const;

    // ---- Sending -----------------------------------------------------------------------------

    // The peer's latest request for `file_id`: waits for one until the link goes down or
    // `give_up`; nothing then.
    std::optional<ChunkRange> wanted(const std::string& file_id, const GiveUp& give_up);
    // Queues chunk `index` of `file_id`, blocking until the peer wants it and the queue has room.
    // A chunk before the peer's latest request is not sent (the peer has it) and counts as
    // queued. False when the link went down or `give_up` turned true first. Queued is not
    // delivered: only an acknowledgement says the peer has it.
    bool send_chunk(const std::string& file_id, std::int64_t index, Bytes sealed,
                    const GiveUp& give_up);

    // ---- Receiving ---------------------------------------------------------------------------

    // Asks the peer for chunks first..first+count-1 of `file_id`, replacing the previous request
    // for that file (what arrived of it before `first` is dropped). The count is cut to what the
    // link's bound leaves beside the other files' requests; returns the count asked for, 0 when
    // none could be (the link is down or full).
    std::int64_t want_chunks(const std::string& file_id, std::int64_t first, std::int64_t count);
    // Waits for chunk `index` of `file_id`: its sealed bytes, or nothing when the link went down
    // or `give_up` turned true first.
    std::optional<Bytes> take_chunk(const std::string& file_id, std::int64_t index,
                                    const GiveUp& give_up);
    // Tells the peer that chunks first..end-1 are durable. False when the link is down.
    bool acknowledge(const std::string& file_id, ChunkRange range);
    // Drops the request for `file_id` and what arrived of it; chunks still on their way are
    // dropped when they come.
    void forget_file(const std::string& file_id);

    // Ends the link cleanly: the frame being written is finished, a close frame follows, then
    // TLS and TCP are shut down (within DirectTimings::close_linger_seconds). Returns at once.
    void close();

  private:
    struct State;
    DirectLink(std::string dialer_id, bool dialed_here, std::string remote);
    void _run();

    const std::string dialer_id_;
    const bool dialed_here_;
    const std::string remote_;
    std::unique_ptr<State> state_;
};

}  // namespace velorin
