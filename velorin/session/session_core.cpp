// SPDX-License-Identifier: Apache-2.0
// Session lifecycle, the poll loop, the stale filter and the handshake.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "velorin/common/lenient_json.hpp"
#include "velorin/direct/candidates.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

// A mailbox `seq`: missing or null is 0, a fraction is cut toward zero, a text must hold a whole
// numeral. Anything else fails the poll cycle.
std::int64_t _message_seq(const nlohmann::json& message) {
    const nlohmann::json* seq = json_member(message, "seq");
    if (seq == nullptr || seq->is_null())
        return 0;
    std::optional<std::int64_t> value;
    if (!seq->is_boolean())
        value = optional_int(seq);
    if (!value)
        throw std::runtime_error("Relay returned a message with an invalid seq.");
    return *value;
}

// A mailbox `received_at`: a number or a text holding one; missing, null, empty or zero is 0.
// Anything else fails the poll cycle.
double _message_received_at(const nlohmann::json& message) {
    const nlohmann::json* received_at = json_member(message, "received_at");
    if (received_at == nullptr || received_at->is_null())
        return 0.0;
    if (received_at->is_number())
        return received_at->get<double>();
    if (received_at->is_string()) {
        const std::string text = trim_ascii_blanks(received_at->get_ref<const std::string&>());
        if (text.empty())
            return 0.0;
        double value = 0.0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && std::isfinite(value)) {
            return value;
        }
    }
    throw std::runtime_error("Relay returned a message with an invalid received_at.");
}

std::string _display_name_or_default(std::string_view name) {
    std::string trimmed = trim_ascii_blanks(name);
    return trimmed.empty() ? std::string("Peer") : trimmed;
}

}  // namespace

double wall_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<SecureSession> SecureSession::create(std::string_view relay_url, PairCode pair_code,
                                                     std::string_view display_name,
                                                     EventSink event_sink,
                                                     std::string_view relay_key,
                                                     std::string_view relay_token,
                                                     SessionTimings timings) {
    return std::shared_ptr<SecureSession>(new SecureSession(relay_url, std::move(pair_code),
                                                            display_name, std::move(event_sink),
                                                            relay_key, relay_token, timings));
}

SecureSession::SecureSession(std::string_view relay_url, PairCode pair_code,
                             std::string_view display_name, EventSink event_sink,
                             std::string_view relay_key, std::string_view relay_token,
                             SessionTimings timings)
    : relay(relay_url, timings.relay_timeout_seconds, relay_key, relay_token),
      pair_code(std::move(pair_code)),
      display_name(_display_name_or_default(display_name)),
      event_sink(std::move(event_sink)),
      client_id(new_client_id()),
      private_key_(create_private_key()),
      public_key(public_key_b64(private_key_)),
      pairing_key_(derive_pairing_key(this->pair_code)),
      peer_capabilities_(std::make_shared<const std::set<std::string>>()),
      timings(timings),
      presence_(timings.heartbeat_seconds, timings.peer_silence_seconds) {}

bool SecureSession::is_ready() const {
    return keys() != nullptr;
}

std::shared_ptr<const SessionKeys> SecureSession::keys() const {
    std::lock_guard lock(keys_lock_);
    return keys_;
}

void SecureSession::_emit(const std::string& type, nlohmann::json payload) const {
    if (!event_sink)
        return;
    try {
        event_sink(type, std::move(payload));
    } catch (...) {
        // Nowhere left to report it; the thread that emitted must go on.
    }
}

std::optional<std::string> SecureSession::_run_detached(std::function<void()> work) {
    try {
        std::thread([self = shared_from_this(), work = std::move(work)] {
            try {
                work();
            } catch (...) {
                // Every worker reports its own failures; nothing may end the process from here.
            }
        }).detach();
        return std::nullopt;
    } catch (const std::exception& error) {
        // Out of threads (a process limit) or memory: that one piece of work cannot run.
        return std::string("Could not start a thread for it: ") + error.what();
    } catch (...) {
        return std::string("Could not start a thread for it.");
    }
}

void SecureSession::start() {
    const nlohmann::json health = relay.health();
    relay_holds_answers_ = RelayClient::advertises(health, RelayClient::WAIT_FEATURE);
    relay_pipelines_chunks_ = RelayClient::advertises(health, RelayClient::CHUNK_PIPELINE_FEATURE);
    relay_limits_ = relay_limits(health);
    relay_session_chunk_bytes_ =
        RelayClient::advertised_limit(health, RelayClient::SESSION_CHUNK_BYTES_LIMIT);
    started_at_ = wall_clock_now();
    // On the connection the health check opened, so without its handshakes.
    const double posting_at = monotonic_now();
    _post_hello();
    relay_round_trip_ = monotonic_now() - posting_at;
    _emit("log", {{"text", "Connected to relay as " + client_id + ". Waiting for peer."}});
    std::thread([self = shared_from_this()] {
        try {
            self->_poll_loop();
        } catch (...) {
            // _poll_loop reports every cycle's failure itself.
        }
    }).detach();
}

void SecureSession::stop() {
    stop_.set();
    _stop_direct();
}

void SecureSession::_post_hello() {
    relay.post_message(pair_code.session_id,
                       make_hello(pairing_key_, pair_code.session_id, client_id, public_key));
    last_hello_at_ = wall_clock_now();
}

void SecureSession::_poll_loop() {
    while (!stop_.is_set()) {
        double wait = timings.poll_success_wait_seconds;
        try {
            if (_poll_cycle())
                wait = 0.0;
        } catch (const std::exception& error) {
            _emit("error", {{"text", error.what()}});
            wait = timings.poll_failure_wait_seconds;
        } catch (...) {
            _emit("error", {{"text", "Unknown failure while polling the relay."}});
            wait = timings.poll_failure_wait_seconds;
        }
        // A stop ends the wait early; the flag is tested again before the next cycle.
        stop_.wait_for(wait);
    }
}

bool SecureSession::_poll_cycle() {
    if (!is_ready() && wall_clock_now() - last_hello_at_ >= timings.hello_repost_seconds) {
        _post_hello();
    }
    // The peer stops sending hellos once it has keys, so an intro whose post failed is only ever
    // sent from here. It goes before anything new is read: the early envelopes stay behind it.
    if (intro_due_)
        _send_intro_and_drain();
    const double hold = _poll_hold_seconds();
    const double asked_at = monotonic_now();
    const std::int64_t seq_before = last_seq_;
    // Each message is handled as it is read, so a long answer is never held whole.
    const RelayClient::MessagePage page = relay.get_message_page(
        pair_code.session_id, last_seq_, client_id, {hold, [this] { return stop_.is_set(); }},
        [this](const nlohmann::json& message) {
            if (!message.is_object())
                throw std::runtime_error("Relay returned a mailbox message that is not an object.");
            // Handled already: a relay that ignores `after` or answers with old messages again.
            const std::int64_t seq = _message_seq(message);
            if (seq > 0 && seq <= last_seq_)
                return;
            // last_seq_ moves before handling, so a message whose handling fails is not fetched
            // again.
            last_seq_ = std::max(last_seq_, seq);
            _handle_message(message);
        });
    // A page full of new messages is followed at once by the next; one that brought nothing new
    // (however long) is no reason to hurry.
    const bool advanced = last_seq_ > seq_before;
    // A held poll ends when a message came or its wait ran out: the next one goes at once. One
    // that came back long before that was not held, and waits the ordinary pause.
    return (page.full && advanced) ||
           (hold > 0.0 && (advanced || monotonic_now() - asked_at >= hold / 2));
}

double SecureSession::_poll_hold_seconds() const {
    if (!relay_holds_answers_)
        return 0.0;
    if (is_ready())
        return timings.poll_hold_seconds;
    // Until the peer answers, the hello is posted again on its own schedule.
    const double until_repost = timings.hello_repost_seconds - (wall_clock_now() - last_hello_at_);
    return std::clamp(until_repost, 0.0, timings.poll_hold_seconds);
}

void SecureSession::_handle_message(const nlohmann::json& message) {
    const double received_at = _message_received_at(message);
    // Drops what earlier sessions under the same session ID left in the mailbox. received_at
    // is the relay's clock, started_at_ ours.
    if (started_at_ != 0.0 && received_at != 0.0 &&
        received_at < started_at_ - STALE_MESSAGE_GRACE_SECONDS) {
        return;
    }
    const std::string type = member_text(message, "type");
    if (type == "hello") {
        _handle_hello(message);
    } else if (type == "secure") {
        if (is_ready()) {
            _handle_secure(message);
        } else {
            _queue_early_envelope(message);
        }
    }
}

void SecureSession::_queue_early_envelope(const nlohmann::json& message) {
    const std::size_t bytes =
        message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
    pending_secure_.push_back({message, bytes});
    pending_secure_bytes_ += bytes;
    bool dropped = false;
    while (!pending_secure_.empty() && (pending_secure_.size() > MAX_EARLY_ENVELOPES ||
                                        pending_secure_bytes_ > MAX_EARLY_ENVELOPE_BYTES)) {
        pending_secure_bytes_ -= pending_secure_.front().bytes;
        pending_secure_.pop_front();
        dropped = true;
    }
    if (dropped && !early_envelopes_dropped_) {
        early_envelopes_dropped_ = true;
        _emit("log", {{"text",
                       "More messages arrived before pairing than are kept; the oldest "
                       "were dropped."}});
    }
}

void SecureSession::_handle_hello(const nlohmann::json& message) {
    const std::string sender = member_text(message, "sender");
    if (sender == client_id)
        return;
    // Refused before any verification while the peer is there: a session never changes a peer
    // that has not left.
    const bool newcomer = !peer_id_.empty() && sender != peer_id_;
    if (newcomer && !_newcomer_may_join(sender))
        return;

    std::shared_ptr<const SessionKeys> derived;
    std::string sender_public_key;
    try {
        if (sender.empty())
            throw CryptoError("The peer's hello has no sender.");
        verify_hello(pairing_key_, pair_code.session_id, message);
        sender_public_key = member_text(message, "public_key");
        // Anyone who knows the code can prove it under the peer's client ID; only the peer holds
        // the private half of the key it paired with, so no other key may take its place.
        if (!newcomer && !peer_id_.empty() && sender_public_key != peer_public_key_) {
            _emit("log",
                  {{"text", "Ignored a hello that tried to replace the paired peer's key."}});
            return;
        }
        // The paired peer's hello once more (reposted before it had our hello, or replayed by
        // the relay): the keys and the intro stand as they are.
        if (!newcomer && !peer_id_.empty())
            return;
        derived = std::make_shared<const SessionKeys>(
            derive_session_keys(private_key_, pairing_key_, pair_code.session_id, client_id,
                                public_key, sender, sender_public_key));
    } catch (const std::exception& error) {
        _emit("error", {{"text", std::string("Ignored unauthenticated peer: ") + error.what()}});
        return;
    }

    if (newcomer) {
        _take_returning_peer(sender, sender_public_key, std::move(derived));
        return;
    }
    if (peer_id_.empty())
        accepted_hello_seq_ = _message_seq(message);
    peer_id_ = sender;
    peer_public_key_ = sender_public_key;
    {
        std::lock_guard lock(keys_lock_);
        keys_ = derived;
    }

    _emit("ready",
          {{"text", "Securely paired with " + peer_id_ + ". Fingerprint: " + derived->fingerprint},
           {"fingerprint", derived->fingerprint}});

    intro_due_ = true;
    _send_intro_and_drain();
}

void SecureSession::_send_intro_and_drain() {
    nlohmann::json capabilities = nlohmann::json::array();
    // Before the others, keeping the list in ascending order; not announced when turned off.
    if (timings.announce_capabilities && timings.allow_direct)
        capabilities.push_back(DIRECT_CAPABILITY);
    for (const std::string_view capability : ANNOUNCED_CAPABILITIES) {
        if (timings.announce_capabilities)
            capabilities.push_back(std::string(capability));
    }
    send_secure("intro", {{"display_name", display_name},
                          {"client_id", client_id},
                          {"app_version", APP_VERSION},
                          {"capabilities", std::move(capabilities)},
                          {"sent_at", wall_clock_now()}});
    intro_due_ = false;

    while (!pending_secure_.empty()) {
        const nlohmann::json envelope = std::move(pending_secure_.front().message);
        pending_secure_bytes_ -= pending_secure_.front().bytes;
        pending_secure_.pop_front();
        _handle_secure(envelope, _message_seq(envelope) < accepted_hello_seq_);
    }
}

}  // namespace velorin
