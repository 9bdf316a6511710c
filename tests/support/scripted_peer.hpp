// SPDX-License-Identifier: Apache-2.0
#pragma once

// A hand-driven peer for session tests: it speaks the pairing protocol message by message
// through a real relay, so a test can post what a well-behaved client would not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velorin/crypto/crypto.hpp"
#include "velorin/net/relay_client.hpp"

namespace velorin::testing {

class ScriptedPeer {
  public:
    ScriptedPeer(const std::string& relay_url, PairCode pair_code);

    const PairCode pair_code;
    const std::string client_id;
    const PrivateKey private_key;
    const std::string public_key;
    const SecureBytes pairing_key;
    const RelayClient relay;

    // A hello under our own pairing code, or one whose proof uses another code's key.
    void post_hello() const;
    void post_hello_signed_with(const PairCode& other) const;
    void post_raw(const nlohmann::ordered_json& message) const;

    // Waits for a hello from someone else in the mailbox and derives the keys with the latest
    // one there (a session that took a returning peer posts a fresh one).
    void pair_from_mailbox(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool paired() const { return !keys_.control_key.empty(); }
    const SessionKeys& keys() const { return keys_; }
    const std::string& partner_id() const { return partner_id_; }

    // The intro of a client that announces `capabilities` (an older one announces fewer).
    void post_intro(const std::vector<std::string>& capabilities) const;

    // Seals {kind, payload} (or any object) under the control key and posts it.
    void post_secure(const std::string& kind, const nlohmann::json& payload) const;
    void post_sealed(const nlohmann::json& object) const;

    // Files moved the way a client that makes one chunk request at a time moves them. send_file
    // uploads every chunk and then offers (legacy), or offers first and keeps at most
    // STREAMING_RELAY_WINDOW_CHUNKS chunks unacknowledged (streaming); it gives the offer.
    nlohmann::json send_file(const std::string& filename, const std::string& content,
                             bool streaming) const;
    // The indexes of `file_id` the partner acknowledged so far (one by one or in ranges), in the
    // order it did.
    std::vector<std::int64_t> acknowledged(const std::string& file_id) const;
    // The partner's first offer, once it is in the mailbox.
    nlohmann::json wait_for_offer(
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Fetches, deletes and acknowledges each chunk of `offer` in turn (a streaming chunk not
    // stored yet is asked for again); gives the content once its SHA-256 matched the offer's.
    // With an `ack_batch`, one "file_chunk_acks" acknowledges each run of that many chunks.
    std::string receive_file(const nlohmann::json& offer,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30),
                             std::int64_t ack_batch = 0) const;

    // Every envelope the partner posted after the hello we paired with, opened, in mailbox
    // order.
    std::vector<nlohmann::json> opened_from_partner() const;
    // The same once it holds at least `count` envelopes, or whatever it holds after `timeout`.
    std::vector<nlohmann::json> wait_for_opened_from_partner(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  private:
    SessionKeys keys_;
    std::string partner_id_;
    std::int64_t paired_hello_seq_ = 0;
};

}  // namespace velorin::testing
