// SPDX-License-Identifier: Apache-2.0
// Sealed control messages: sending, opening, dispatching by kind; chat.

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "velorin/common/lenient_json.hpp"
#include "velorin/session/chunk_acks.hpp"
#include "velorin/session/session.hpp"

namespace velorin {

void SecureSession::send_secure(const std::string& kind, const nlohmann::json& payload) {
    _post_secure(kind, payload, true);
}

void SecureSession::_post_secure(const std::string& kind, const nlohmann::json& payload,
                                 bool in_turn) {
    // The keys are taken under the lock: a returning peer's new keys then come between two
    // posts, never between an envelope's sealing and its post. Posts that need no turn go
    // beside each other, but never beside a post in turn or a key change.
    const auto seal_and_post = [&] {
        const std::shared_ptr<const SessionKeys> session_keys = keys();
        if (!session_keys)
            throw std::runtime_error("Secure session is not ready.");
        relay.post_message(pair_code.session_id,
                           encrypt_control(session_keys->control_key, pair_code.session_id,
                                           client_id, {{"kind", kind}, {"payload", payload}}));
    };
    if (in_turn) {
        const std::unique_lock turn = _take_send_turn();
        seal_and_post();
    } else {
        // Counted under the lock, so that a key change waits for it.
        {
            std::lock_guard lock(send_lock_);
            ++posts_beside_;
        }
        const auto done = [this] {
            {
                std::lock_guard lock(send_lock_);
                --posts_beside_;
            }
            posts_done_.notify_all();
        };
        try {
            seal_and_post();
        } catch (...) {
            done();
            throw;
        }
        done();
    }
    _noted_sent();
}

std::unique_lock<std::mutex> SecureSession::_take_send_turn() {
    std::unique_lock lock(send_lock_);
    posts_done_.wait(lock, [this] { return posts_beside_ == 0; });
    return lock;
}

bool SecureSession::_peer_batches_acks() const {
    return timings.announce_capabilities &&
           peer_capabilities().count(std::string(CHUNK_ACKS_CAPABILITY)) != 0;
}

void SecureSession::_handle_secure(const nlohmann::json& message, bool early_before_hello) {
    const std::shared_ptr<const SessionKeys> session_keys = keys();
    if (!session_keys)
        return;
    // The sender is bound by the associated data, so only the peer's envelopes could open:
    // this drops our own coming back, and those of a client the peer's return replaced (still
    // posting under the keys it had), without a word.
    if (member_text(message, "sender") != peer_id_)
        return;
    nlohmann::json opened;
    try {
        opened = decrypt_control(session_keys->control_key, pair_code.session_id, message);
    } catch (const std::exception& error) {
        // What the peer's earlier session (or the one before ours) left within the stale grace.
        if (!early_before_hello) {
            _emit("error",
                  {{"text", std::string("Could not decrypt a peer message: ") + error.what()}});
        }
        return;
    }
    // The relay can post a stored envelope again (it needs no key for that), in any of the
    // spellings the decoder takes: handled once, by the nonce it opened with.
    if (!replays_.first_envelope(as_text(b64d(member_text(message, "nonce")))))
        return;

    const std::string kind = member_text(opened, "kind");
    const nlohmann::json* payload = json_member(opened, "payload");
    const nlohmann::json data =
        payload != nullptr && payload->is_object() ? *payload : nlohmann::json::object();
    // Its leave is not a sign of life.
    if (kind != "peer_left")
        _noted_heard();

    if (kind == "intro") {
        _handle_intro(data);
    } else if (kind == "file_offer") {
        const std::string file_id = member_text(data, "file_id");
        if (replays_.first_offer(file_id)) {
            _emit("file_offer", {{"offer", data}});
        } else {
            _log_for_transfer(file_id, "Ignored a repeated offer of file " + file_id + ".");
        }
    } else if (kind == "file_chunk_ack") {
        const std::string file_id = member_text(data, "file_id");
        const nlohmann::json* index = json_member(data, "index");
        const std::int64_t chunk = index == nullptr ? -1 : safe_int(*index, -1);
        if (!file_id.empty() && chunk >= 0)
            remember_chunk_ack(file_id, chunk);
    } else if (kind == "file_chunk_acks" && timings.announce_capabilities) {
        const std::string file_id = member_text(data, "file_id");
        const nlohmann::json* ranges = json_member(data, "ranges");
        if (ranges != nullptr && !file_id.empty()) {
            if (const auto indexes = read_chunk_ack_ranges(*ranges, MAX_CHUNKS_PER_ACK_MESSAGE))
                remember_chunk_acks(file_id, *indexes);
        }
    } else if (kind == "file_declined") {
        const std::string file_id = member_text(data, "file_id");
        if (!file_id.empty()) {
            _request_cancel(file_id, false);
            _log_for_transfer(file_id, "Peer declined a file transfer.");
        }
    } else if (kind == "file_cancelled" && timings.announce_capabilities) {
        _handle_peer_cancel(member_text(data, "file_id"), member_text(data, "reason"));
    } else if (kind == "chat") {
        if (replays_.first_chat(member_text(data, "id"))) {
            _emit("chat", {{"message", data}});
            _acknowledge_chat(data);
        }
    } else if (!_handle_presence_kind(kind, data)) {
        _emit("log", {{"text", "Received unknown secure message: " + kind}});
    }
}

void SecureSession::_handle_intro(const nlohmann::json& data) {
    const std::string name =
        member_text_or(data, "display_name", peer_id_.empty() ? "peer" : peer_id_);
    const nlohmann::json* capabilities = json_member(data, "capabilities");
    if (capabilities == nullptr || capabilities->is_array()) {
        auto announced = std::make_shared<std::set<std::string>>();
        if (capabilities != nullptr) {
            for (const nlohmann::json& capability : *capabilities) {
                announced->insert(json_as_text(capability));
            }
        }
        std::lock_guard lock(capabilities_lock_);
        peer_capabilities_ = std::move(announced);
    }
    _presence_intro(_peer_speaks_presence(), name);
    // Set only after the capabilities are in place: senders read them once this is set.
    peer_intro_.set();
    _emit("peer", {{"text", "Peer identified as " + name + "."}, {"name", name}});
}

std::set<std::string> SecureSession::peer_capabilities() const {
    std::lock_guard lock(capabilities_lock_);
    return *peer_capabilities_;
}

void SecureSession::send_chat(std::string_view text) {
    if (const std::optional<std::string> failure =
            _run_detached([this, text = std::string(text)] { _send_chat_worker(text); })) {
        _emit("error", {{"text", "Message send failed: " + *failure}});
    }
}

void SecureSession::_send_chat_worker(const std::string& text) {
    if (!is_ready()) {
        _emit("error", {{"text", "Pair with your peer before sending a message."}});
        return;
    }
    const std::string trimmed = trim_ascii_blanks(text);
    if (trimmed.empty())
        return;
    const nlohmann::json message = {{"id", new_file_id()},
                                    {"text", trimmed},
                                    {"display_name", display_name},
                                    {"sent_at", wall_clock_now()}};
    if (!_expect_receipt(message.at("id").get<std::string>(), trimmed))
        return;
    try {
        send_secure("chat", message);
    } catch (const std::exception& error) {
        _chat_post_failed(message.at("id").get<std::string>());
        _emit("error", {{"text", std::string("Message send failed: ") + error.what()}});
        return;
    }
    _emit("chat_sent", {{"message", message}});
    _chat_posted(message.at("id").get<std::string>());
}

}  // namespace velorin
