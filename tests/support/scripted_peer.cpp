// SPDX-License-Identifier: Apache-2.0
#include "support/scripted_peer.hpp"

#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "velorin/common/errors.hpp"
#include "velorin/session/session_timings.hpp"

namespace velorin::testing {

// Plays one side of a pairing step by step, so that a test decides which message goes to the relay
// and when. pair_from_mailbox must succeed before anything sealed is sent, read or transferred,
// because it sets the session keys, the partner's id and the sequence number from which the
// mailbox is read. Control messages then pass through post_sealed on the way out and
// opened_from_partner on the way in, while file contents travel as separately encrypted chunks.
// Reading keeps no cursor: each look at the mailbox starts again from the partner's hello.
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

// Posts to this peer's session but with the pairing key of another code, so the hello does not
// match the code the session belongs to.
void ScriptedPeer::post_hello_signed_with(const PairCode& other) const {
    post_raw(make_hello(derive_pairing_key(other), pair_code.session_id, client_id, public_key));
}

void ScriptedPeer::post_raw(const nlohmann::ordered_json& message) const {
    relay.post_message(pair_code.session_id, message);
}

void ScriptedPeer::pair_from_mailbox(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const nlohmann::json* latest = nullptr;
        const nlohmann::json messages = relay.get_messages(pair_code.session_id, 0, client_id);
        for (const nlohmann::json& message : messages) {
            // Goes on to the end of the list, so the last hello wins if there are several.
            if (message.value("type", "") == "hello")
                latest = &message;
        }
        if (latest != nullptr) {
            partner_id_ = latest->value("sender", "");
            // Later reads start from this hello's number, which leaves out messages from before
            // the pairing.
            paired_hello_seq_ = latest->value("seq", std::int64_t{0});
            keys_ = derive_session_keys(private_key, pairing_key, pair_code.session_id, client_id,
                                        public_key, partner_id_, latest->value("public_key", ""));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("no hello arrived in the mailbox");
}

// Wraps the payload in the usual kind and payload envelope. post_sealed encrypts an object of any
// shape, for tests that need an unusual one.
void ScriptedPeer::post_secure(const std::string& kind, const nlohmann::json& payload) const {
    post_sealed({{"kind", kind}, {"payload", payload}});
}

void ScriptedPeer::post_intro(const std::vector<std::string>& capabilities) const {
    post_secure("intro", {{"display_name", "Scripted"},
                          {"client_id", client_id},
                          {"app_version", "0.2.9"},
                          {"capabilities", capabilities},
                          {"sent_at", 1.0}});
}

void ScriptedPeer::post_sealed(const nlohmann::json& object) const {
    post_raw(encrypt_control(keys_.control_key, pair_code.session_id, client_id, object));
}

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so CHUNK_SIZE + 1 bytes make 2 chunks. An empty file still counts as 1 chunk.
std::int64_t _chunk_count(std::size_t size) {
    return std::max<std::int64_t>(1,
                                  static_cast<std::int64_t>((size + CHUNK_SIZE - 1) / CHUNK_SIZE));
}

void _pause() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

// When streaming, the offer goes out first and uploads are held back by the receiver's
// acknowledgements. Otherwise the offer follows the last upload, so the receiver finds every chunk
// in place. The returned offer is the one posted.
nlohmann::json ScriptedPeer::send_file(const std::string& filename, const std::string& content,
                                       bool streaming) const {
    const std::string file_id = new_file_id();
    const Bytes salt = new_file_salt();
    const SecureBytes key = derive_file_key(keys_.master_key, file_id, salt);
    const std::int64_t chunks = _chunk_count(content.size());
    nlohmann::json offer = {{"file_id", file_id},
                            {"filename", filename},
                            {"size", content.size()},
                            {"chunks", chunks},
                            {"chunk_size", CHUNK_SIZE},
                            {"salt", b64e(salt)},
                            {"sha256", hex_encode(sha256(as_bytes(content)))},
                            {"sent_at", 1.0}};
    if (streaming) {
        offer["streaming"] = true;
        post_secure("file_offer", offer);
    }
    for (std::int64_t index = 0; index < chunks; ++index) {
        const std::size_t begin = static_cast<std::size_t>(index) * CHUNK_SIZE;
        // The last block may be shorter than CHUNK_SIZE, and for empty content it is empty.
        const std::string_view block =
            std::string_view(content).substr(begin, std::min(CHUNK_SIZE, content.size() - begin));
        relay.upload_chunk(
            pair_code.session_id, file_id, index,
            encrypt_chunk(key, pair_code.session_id, file_id, index, chunks, as_bytes(block)));
        // Set anew for each chunk, so the 20 seconds limit one wait and not the whole transfer.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (streaming) {
            const std::vector<std::int64_t> acks = acknowledged(file_id);
            const std::set<std::int64_t> acked(acks.begin(), acks.end());
            std::size_t outstanding = 0;
            // Counts uploaded chunks without an acknowledgement: with 0 to 4 uploaded and 0 and 1
            // acknowledged, 3 are outstanding. The set keeps repeated acknowledgements from
            // mattering. After the last chunk the loop waits only until the count is below the
            // window, not until it reaches zero.
            for (std::int64_t uploaded = 0; uploaded <= index; ++uploaded)
                outstanding += acked.count(uploaded) == 0 ? 1 : 0;
            if (outstanding < STREAMING_RELAY_WINDOW_CHUNKS)
                break;
            if (Clock::now() > deadline)
                throw std::runtime_error("the receiver acknowledged no chunk in time");
            _pause();
        }
    }
    if (!streaming)
        post_secure("file_offer", offer);
    return offer;
}

// Gathers both forms of acknowledgement for one file, single indexes and ranges. The list may hold
// duplicates and follows the order of the messages.
std::vector<std::int64_t> ScriptedPeer::acknowledged(const std::string& file_id) const {
    std::vector<std::int64_t> indexes;
    for (const nlohmann::json& opened : opened_from_partner()) {
        const nlohmann::json payload = opened.value("payload", nlohmann::json::object());
        if (payload.value("file_id", "") != file_id)
            continue;
        // The fallback -1 matches no uploaded chunk, as those count from 0.
        if (opened.value("kind", "") == "file_chunk_ack")
            indexes.push_back(payload.value("index", std::int64_t{-1}));
        if (opened.value("kind", "") == "file_chunk_acks") {
            for (const nlohmann::json& range : payload.value("ranges", nlohmann::json::array())) {
                // Both ends belong to the range: [4, 7] adds 4, 5, 6 and 7.
                for (auto index = range.at(0).get<std::int64_t>();
                     index <= range.at(1).get<std::int64_t>(); ++index)
                    indexes.push_back(index);
            }
        }
    }
    return indexes;
}

// Looks at least once, even with a zero timeout. It returns the first offer in the mailbox since
// the pairing, so a second call can give the same one again.
nlohmann::json ScriptedPeer::wait_for_offer(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    do {
        for (const nlohmann::json& opened : opened_from_partner()) {
            if (opened.value("kind", "") == "file_offer")
                return opened.at("payload");
        }
        _pause();
    } while (Clock::now() < deadline);
    throw std::runtime_error("no file offer arrived");
}

std::string ScriptedPeer::receive_file(const nlohmann::json& offer,
                                       std::chrono::milliseconds timeout,
                                       std::int64_t ack_batch) const {
    const std::string file_id = offer.at("file_id").get<std::string>();
    const std::int64_t chunks = offer.at("chunks").get<std::int64_t>();
    // The sender derives its file key from the same three inputs; the salt comes from the offer.
    const SecureBytes key =
        derive_file_key(keys_.master_key, file_id, b64d(offer.at("salt").get<std::string>()));
    const auto deadline = Clock::now() + timeout;
    std::string content;
    for (std::int64_t index = 0; index < chunks; ++index) {
        Bytes sealed;
        for (;;) {
            try {
                sealed = relay.download_chunk(pair_code.session_id, file_id, index, true);
                break;
            } catch (const RelayError& error) {
                // A streamed file is offered before its chunks are uploaded, so a 404 can mean
                // "not there yet" and is retried until the deadline. Any other error, or a 404 for
                // a file that is not streamed, is passed on.
                const bool missing = std::string(error.what()).find("404") != std::string::npos;
                if (!missing || !offer.value("streaming", false) || Clock::now() > deadline)
                    throw;
                _pause();
            }
        }
        const Bytes plaintext =
            decrypt_chunk(key, pair_code.session_id, file_id, index, chunks, sealed);
        content.append(plaintext.begin(), plaintext.end());
        // Deleted and acknowledged only after decryption has returned. The acknowledgement matters
        // to a streaming sender, whose window opens with it.
        relay.delete_chunk(pair_code.session_id, file_id, index);
        // An ack_batch of 0 acknowledges each chunk by itself; a positive one sends a range per
        // full batch and one for the rest.
        if (ack_batch == 0) {
            post_secure("file_chunk_ack",
                        {{"file_id", file_id}, {"index", index}, {"sent_at", 1.0}});
        } else if ((index + 1) % ack_batch == 0 || index + 1 == chunks) {
            // Rounds down to the start of the batch. With ack_batch 4 and 10 chunks, the ranges
            // are 0 to 3, 4 to 7 and, at index 9, 8 to 9.
            const std::int64_t first = index - (index % ack_batch);
            post_secure("file_chunk_acks", {{"file_id", file_id},
                                            {"ranges", nlohmann::json::array({{first, index}})},
                                            {"sent_at", 1.0}});
        }
    }
    // Checks the joined content as a whole, after each chunk was decrypted on its own.
    if (hex_encode(sha256(as_bytes(content))) != offer.at("sha256").get<std::string>())
        throw std::runtime_error("the received file does not match its offer's SHA-256");
    return content;
}

// Gives everything the partner has sealed since its hello, not just what is new, so callers see
// earlier messages again. Messages of other types or from other senders are skipped before
// decryption.
std::vector<nlohmann::json> ScriptedPeer::opened_from_partner() const {
    std::vector<nlohmann::json> opened;
    for (const nlohmann::json& message :
         relay.get_messages(pair_code.session_id, paired_hello_seq_, client_id)) {
        if (message.value("type", "") == "secure" && message.value("sender", "") == partner_id_)
            opened.push_back(decrypt_control(keys_.control_key, pair_code.session_id, message));
    }
    return opened;
}

// Running out of time is no error here: the result may then hold fewer than `count` messages, and
// it may also hold more, so callers must check its size.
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
