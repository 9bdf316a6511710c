#include "support/scripted_peer.hpp"

#include <stdexcept>
#include <thread>
#include <utility>

namespace velorin::testing {

ScriptedPeer::ScriptedPeer(const std::string& relay_url, PairCode code)
    : pair_code(std::move(code)),
      client_id(new_client_id()),
      private_key(create_private_key()),
      public_key(public_key_b64(private_key)),
      pairing_key(derive_pairing_key(pair_code)),
      relay(relay_url, 5.0) {}

void ScriptedPeer::post_hello() const {
    post_raw(make_hello(pairing_key, pair_code.session_id, client_id, public_key));
}

void ScriptedPeer::post_hello_signed_with(const PairCode& other) const {
    post_raw(make_hello(derive_pairing_key(other), pair_code.session_id, client_id, public_key));
}

void ScriptedPeer::post_raw(const nlohmann::ordered_json& message) const {
    relay.post_message(pair_code.session_id, message);
}

void ScriptedPeer::pair_from_mailbox(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const nlohmann::json& message :
             relay.get_messages(pair_code.session_id, 0, client_id)) {
            if (message.value("type", "") != "hello")
                continue;
            partner_id_ = message.value("sender", "");
            keys_ = derive_session_keys(private_key, pairing_key, pair_code.session_id, client_id,
                                        public_key, partner_id_, message.value("public_key", ""));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("no hello arrived in the mailbox");
}

void ScriptedPeer::post_secure(const std::string& kind, const nlohmann::json& payload) const {
    post_sealed({{"kind", kind}, {"payload", payload}});
}

void ScriptedPeer::post_sealed(const nlohmann::json& object) const {
    post_raw(encrypt_control(keys_.control_key, pair_code.session_id, client_id, object));
}

std::vector<nlohmann::json> ScriptedPeer::opened_from_partner() const {
    std::vector<nlohmann::json> opened;
    for (const nlohmann::json& message : relay.get_messages(pair_code.session_id, 0, client_id)) {
        if (message.value("type", "") == "secure" && message.value("sender", "") == partner_id_)
            opened.push_back(decrypt_control(keys_.control_key, pair_code.session_id, message));
    }
    return opened;
}

std::vector<nlohmann::json> ScriptedPeer::wait_for_opened_from_partner(
    std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<nlohmann::json> opened = opened_from_partner();
    while (opened.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        opened = opened_from_partner();
    }
    return opened;
}

}  // namespace velorin::testing
