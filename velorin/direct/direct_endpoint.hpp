// SPDX-License-Identifier: Apache-2.0
#pragma once

// A session's end of direct connections to its paired peer: a listener, the candidates payload
// that tells the peer where it is, dialing the peer's candidates, one link at a time, and
// dialing again (with backoff) whenever no link is up.
//
// Both sides listen and dial at once, so both directions may succeed. Both then keep the same
// link: one dialed by the lower client ID wins over one dialed by the higher; a newer link dialed
// by the same side as the current one replaces it (its dialer has given up on the old one); any
// other newcomer is closed. A link dialed by the higher ID waits DirectTimings::settle_seconds
// before it is used, so that in the usual race the lower's link arrives first and nothing
// switches.
//
// How a session uses it (see the closing note of the branch for the whole road):
//   - start() once both intros announced DIRECT_CAPABILITY, send candidates_payload() sealed as
//     DIRECT_CANDIDATES_KIND, and pass the peer's payload of that kind to connect();
//   - on_up hands over the link that transfers use from now on, on_down the link that is gone
//     (compare pointers: a down for a link that is not the current one changes nothing);
//   - stop() when the session stops.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velorin/crypto/secure_bytes.hpp"
#include "velorin/direct/candidates.hpp"
#include "velorin/direct/direct_link.hpp"
#include "velorin/direct/direct_listener.hpp"
#include "velorin/direct/direct_timings.hpp"

namespace velorin {

struct DirectParams {
    std::string session_id;
    SecureBytes master_key;
    std::string own_client_id;
    std::string peer_client_id;
    // Unset: this machine's ID. Tests set it to play two machines on one.
    std::optional<std::string> machine_id;
    DirectTimings timings;
};

class DirectEndpoint : public std::enable_shared_from_this<DirectEndpoint> {
  public:
    struct Events {
        std::function<void(const std::shared_ptr<DirectLink>& link)> on_up;
        std::function<void(const std::shared_ptr<DirectLink>& link, const std::string& reason)>
            on_down;
        // Acknowledgements on whichever link carries them.
        std::function<void(const std::string& file_id, ChunkRange range)> on_ack;
    };

    // Listens at once. Throws std::invalid_argument when both client IDs are equal and
    // std::runtime_error when no port can be had. Its threads hold it until stop().
    static std::shared_ptr<DirectEndpoint> start(DirectParams params, Events events);
    ~DirectEndpoint();
    DirectEndpoint(const DirectEndpoint&) = delete;
    DirectEndpoint& operator=(const DirectEndpoint&) = delete;

    // For the peer, sealed: this machine's addresses, the port and the machine token.
    nlohmann::json candidates_payload() const;
    std::uint16_t port() const;

    // The peer's payload (hostile input; see parse_peer_candidates). Replaces earlier ones and
    // dials now, and again whenever no link is up.
    void connect(const nlohmann::json& peer_payload);

    // The link in use, or null.
    std::shared_ptr<DirectLink> link() const;
    // The link in use, waiting up to `seconds` for one; null when none came.
    std::shared_ptr<DirectLink> wait_link(double seconds) const;

    // Closes the listener and the links and stops dialing; returns at once.
    void stop();
    // After stop(): true once the listener is closed, dialing has ended and every link made is
    // down, at once or within `seconds`. From then on no thread of the endpoint touches TLS, so
    // a program may end.
    bool wait_stopped(double seconds) const;

  private:
    struct State;
    DirectEndpoint();
    void _adopt_connection(detail::TlsConnection connection, bool dialed_here);
    void _offer(const std::shared_ptr<DirectLink>& link);
    void _settled(const std::shared_ptr<DirectLink>& link);
    void _link_down(const std::shared_ptr<DirectLink>& link, const std::string& reason);
    void _dial_loop();

    std::unique_ptr<State> state_;
};

}  // namespace velorin
