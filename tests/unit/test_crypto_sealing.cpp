// SPDX-License-Identifier: Apache-2.0
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velorin/crypto/crypto.hpp"
#include "velorin/crypto/crypto_primitives.hpp"

namespace velorin {
namespace {

using nlohmann::json;

// Seals and opens control envelopes and file chunks, then checks that changed, misplaced or
// malformed input is refused with the exact CryptoError text. Each failing case runs through this
// helper, which turns the exception into its message so that tables can compare strings. The
// Envelope and Chunk fixtures hold the keys and identifiers for one test, and GoogleTest builds a
// new fixture for each test, so random keys are not shared between tests. Some cases use the GCM
// primitives directly, to build plaintext the public call would not produce or to confirm the byte
// layout. File key derivation and SHA-256 are checked at the end.
template <typename Fn>
std::string crypto_error_of(Fn&& fn) {
    try {
        fn();
    } catch (const CryptoError& error) {
        return error.what();
    }
    // Differs from the messages the tests expect, so a call that wrongly succeeds shows up as a
    // mismatch. Exceptions of other types pass through and fail the test.
    return "no error";
}

// ---- Envelopes ---------------------------------------------------------------------------

class Envelope : public testing::Test {
  protected:
    const std::string session_id_ = "YD764ERUKY";
    const std::string sender_ = "GLRKAMBY";
    const Bytes control_key_ = random_bytes(32);
    // The accented letter, slash, quote, newline and fractional time must survive serialization,
    // encryption and parsing unchanged, because tests compare the whole value.
    const json payload_ = {{"kind", "chat"},
                           {"payload", {{"text", "Hi \xC3\xA9 /\"\n"}, {"sent_at", 1766257123.5}}}};

    // Converts the result to plain json, the type that the table's alter functions take.
    json seal() const {
        return json(encrypt_control(control_key_, session_id_, sender_, payload_));
    }

    // An envelope around arbitrary plaintext bytes, sealed exactly as a sender would.
    json seal_raw(std::string_view plaintext) const {
        const Bytes nonce = random_bytes(12);
        // The associated data must match what decrypt_control rebuilds, byte for byte, or the tag
        // check fails. It covers sender, session and type but not version, in line with the
        // altered version that still opens below.
        const std::string aad = canonical_json(
            json{{"sender", sender_}, {"session_id", session_id_}, {"type", "secure"}});
        // The ciphertext is as long as the plaintext and the 16-byte tag follows it. For "[1,2]"
        // that makes 21 bytes, with the tag written at offset 5.
        Bytes sealed(plaintext.size() + 16);
        detail::gcm_seal(control_key_, nonce, as_bytes(aad), as_bytes(plaintext), sealed.data(),
                         sealed.data() + plaintext.size());
        return {{"type", "secure"},
                {"version", 1},
                {"sender", sender_},
                {"nonce", b64e(nonce)},
                {"ciphertext", b64e(sealed)}};
    }
};

TEST_F(Envelope, OpensWhatWasSealedWithFreshNonces) {
    const json first = seal();
    const json second = seal();
    // A 12-byte nonce encodes to exactly 16 base64 characters with no padding.
    EXPECT_EQ(first.at("nonce").get<std::string>().size(), 16u);
    EXPECT_NE(first.at("nonce"), second.at("nonce"));
    // The payload and key are the same both times, so the difference comes from the nonce.
    EXPECT_NE(first.at("ciphertext"), second.at("ciphertext"));
    EXPECT_EQ(decrypt_control(control_key_, session_id_, first), payload_);
    EXPECT_EQ(decrypt_control(control_key_, session_id_, second), payload_);
}

struct EnvelopeCase {
    const char* name;
    // Receives a newly sealed envelope by reference and changes it in place.
    std::function<void(json&)> alter;
    const char* error;  // nullptr: opens
};

// Expected when the message is not an object or its type is not "secure". Other damage to the
// envelope gives the UNDECRYPTABLE text, with no hint about which member was at fault.
constexpr const char* NOT_SECURE = "Not a secure message.";
constexpr const char* UNDECRYPTABLE = "Could not decrypt secure message.";

void flip_text(json& member, std::size_t at) {
    std::string value = member.get<std::string>();
    // The replacement always differs from the old character and is still valid base64, so decoding
    // succeeds and the failure has to come from the tag check. The position must lie inside the
    // text.
    value[at] = value[at] == 'A' ? 'B' : 'A';
    member = value;
}

TEST_F(Envelope, TamperingAndMalformedMembers) {
    // Members outside the associated data, such as version or an added seq, may change without
    // harm. Changing the sender breaks authentication, while a missing member, a wrong JSON type,
    // bad base64 or a wrong length must end in the same CryptoError and not in a JSON exception.
    const EnvelopeCase cases[] = {
        {"version_altered", [](json& m) { m["version"] = 2; }, nullptr},
        {"version_removed", [](json& m) { m.erase("version"); }, nullptr},
        {"relay_members", [](json& m) { m["seq"] = 9; }, nullptr},
        {"type_hello", [](json& m) { m["type"] = "hello"; }, NOT_SECURE},
        {"type_missing", [](json& m) { m.erase("type"); }, NOT_SECURE},
        {"not_an_object", [](json& m) { m = json::array(); }, NOT_SECURE},
        {"sender_altered", [](json& m) { m["sender"] = "XY3TRHT5"; }, UNDECRYPTABLE},
        {"sender_missing", [](json& m) { m.erase("sender"); }, UNDECRYPTABLE},
        {"nonce_altered", [](json& m) { flip_text(m["nonce"], 3); }, UNDECRYPTABLE},
        {"nonce_8_bytes", [](json& m) { m["nonce"] = b64e(Bytes(8, 1)); }, UNDECRYPTABLE},
        {"nonce_missing", [](json& m) { m.erase("nonce"); }, UNDECRYPTABLE},
        {"nonce_not_text", [](json& m) { m["nonce"] = 12; }, UNDECRYPTABLE},
        {"nonce_bad_base64", [](json& m) { m["nonce"] = "A"; }, UNDECRYPTABLE},
        {"ciphertext_altered", [](json& m) { flip_text(m["ciphertext"], 10); }, UNDECRYPTABLE},
        {"ciphertext_tag_cut",
         [](json& m) {
             const Bytes sealed = b64d(m["ciphertext"].get<std::string>());
             // Dropping one byte leaves the ciphertext with an incomplete tag. The view points
             // into sealed, which lives until the encoded copy has been made.
             m["ciphertext"] = b64e(ByteView(sealed).first(sealed.size() - 1));
         },
         UNDECRYPTABLE},
        {"ciphertext_shorter_than_tag", [](json& m) { m["ciphertext"] = b64e(Bytes(15, 0)); },
         UNDECRYPTABLE},
        {"ciphertext_missing", [](json& m) { m.erase("ciphertext"); }, UNDECRYPTABLE},
        {"ciphertext_not_text", [](json& m) { m["ciphertext"] = json::object(); }, UNDECRYPTABLE},
    };
    for (const EnvelopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Sealed again for each case, so one alteration cannot carry over into the next.
        json envelope = seal();
        c.alter(envelope);
        if (c.error == nullptr) {
            EXPECT_EQ(decrypt_control(control_key_, session_id_, envelope), payload_);
        } else {
            EXPECT_EQ(
                crypto_error_of([&] { decrypt_control(control_key_, session_id_, envelope); }),
                c.error);
        }
    }
}

TEST_F(Envelope, BoundToSessionAndKey) {
    const json envelope = seal();
    // The session id is not a member of the envelope; the receiver supplies it for the associated
    // data, so another session's id fails authentication although the key is right.
    EXPECT_EQ(crypto_error_of([&] { decrypt_control(control_key_, "AAAAAAAAAA", envelope); }),
              UNDECRYPTABLE);
    EXPECT_EQ(crypto_error_of([&] { decrypt_control(random_bytes(32), session_id_, envelope); }),
              UNDECRYPTABLE);
}

TEST_F(Envelope, PlaintextMustBeAJsonObject) {
    struct Case {
        const char* name;
        std::string plaintext;
        const char* error;
    };
    // These plaintexts carry a valid tag, so the refusals come from the parsing step after
    // decryption. Valid JSON of the wrong kind has its own message, while text that cannot be
    // parsed shares the decryption one. The byte order mark case matters because nlohmann's parser
    // skips such a mark by itself and would accept the {} behind it.
    const Case cases[] = {
        {"array", "[1,2]", "Secure message payload was not an object."},
        {"text", "\"chat\"", "Secure message payload was not an object."},
        {"not_json", "{kind:chat}", UNDECRYPTABLE},
        {"empty", "", UNDECRYPTABLE},
        {"not_utf8", "{\"kind\":\"\xFF\"}", UNDECRYPTABLE},
        {"byte_order_mark", "\xEF\xBB\xBF{}", UNDECRYPTABLE},
        {"object", "{\"kind\":\"intro\",\"payload\":{}}", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json envelope = seal_raw(c.plaintext);
        if (c.error == nullptr) {
            EXPECT_EQ(decrypt_control(control_key_, session_id_, envelope),
                      json::parse(c.plaintext));
        } else {
            EXPECT_EQ(
                crypto_error_of([&] { decrypt_control(control_key_, session_id_, envelope); }),
                c.error);
        }
    }
    // A sender sealing a non-object is refused the same way.
    const json sealed_array =
        json(encrypt_control(control_key_, session_id_, sender_, json::array({1, 2})));
    // Sealing an array does not throw, so the object rule is enforced when the envelope is opened.
    EXPECT_EQ(crypto_error_of([&] { decrypt_control(control_key_, session_id_, sealed_array); }),
              "Secure message payload was not an object.");
}

// ---- Sealed chunks -----------------------------------------------------------------------

class Chunk : public testing::Test {
  protected:
    const std::string session_id_ = "YD764ERUKY";
    // Must stay declared before file_key_: members are initialized in declaration order and the
    // key is derived from this id.
    const std::string file_id_ = new_file_id();
    const SecureBytes file_key_ = derive_file_key(random_bytes(32), file_id_, new_file_salt());
};

TEST_F(Chunk, AssociatedDataBytes) {
    // Compared as exact text because both ends must authenticate identical bytes: keys in
    // alphabetical order, no spaces, and numbers without quotes.
    EXPECT_EQ(file_chunk_aad("YD764ERUKY", "zS8e7TQeNto7gN_V6nR9jQ", 0, 3),
              "{\"file_id\":\"zS8e7TQeNto7gN_V6nR9jQ\",\"index\":0,\"session_id\":\"YD764ERUKY\","
              "\"total_chunks\":3}");
    // 4294967296 is 2 to the 32nd, so an index or count cut to 32 bits would print as 0 or 1 here.
    EXPECT_EQ(file_chunk_aad("S", "F", 4294967296, 4294967297),
              "{\"file_id\":\"F\",\"index\":4294967296,\"session_id\":\"S\","
              "\"total_chunks\":4294967297}");
}

TEST_F(Chunk, RoundTripsAtEverySizeWithTheDocumentedLayout) {
    // Covers an empty chunk, a single byte, a size just past 4096, and a full chunk.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4097}, CHUNK_SIZE}) {
        SCOPED_TRACE(size);
        const Bytes plaintext = random_bytes(size);
        const Bytes sealed = encrypt_chunk(file_key_, session_id_, file_id_, 2, 5, plaintext);
        // The 28 extra bytes are a 12-byte nonce in front and a 16-byte tag behind.
        ASSERT_EQ(sealed.size(), size + 28);
        EXPECT_EQ(decrypt_chunk(file_key_, session_id_, file_id_, 2, 5, sealed), plaintext);

        // nonce | ciphertext | tag, opened here with the primitive directly.
        const ByteView all = sealed;
        Bytes opened(size);
        EXPECT_TRUE(detail::gcm_open(file_key_, all.first(12),
                                     as_bytes(file_chunk_aad(session_id_, file_id_, 2, 5)),
                                     all.subspan(12, size), all.last(16), opened.data()));
        EXPECT_EQ(opened, plaintext);
    }
}

TEST_F(Chunk, SealingTwiceDiffersAndBothOpen) {
    const Bytes plaintext(1000, 0x5A);
    const Bytes first = encrypt_chunk(file_key_, session_id_, file_id_, 0, 1, plaintext);
    Bytes second;
    // The variant that writes into a caller's buffer must produce the same format as the returning
    // one, so both results are opened the same way below.
    encrypt_chunk_into(file_key_, session_id_, file_id_, 0, 1, plaintext, second);
    EXPECT_NE(first, second);
    Bytes opened;
    decrypt_chunk_into(file_key_, session_id_, file_id_, 0, 1, first, opened);
    EXPECT_EQ(opened, plaintext);
    // The buffer still holds the first plaintext, so this also shows that the call replaces old
    // contents and does not append to them.
    decrypt_chunk_into(file_key_, session_id_, file_id_, 0, 1, second, opened);
    EXPECT_EQ(opened, plaintext);
}

TEST_F(Chunk, OpensOnlyInItsPlace) {
    // 300 bytes seal to 328: bytes 0 to 11 are the nonce, 12 to 311 the ciphertext and 312 to 327
    // the tag. The flipped positions 0, 100 and 327 therefore hit one part each.
    const Bytes sealed = encrypt_chunk(file_key_, session_id_, file_id_, 0, 3, random_bytes(300));
    const SecureBytes other_key = derive_file_key(random_bytes(32), file_id_, new_file_salt());
    struct Case {
        const char* name;
        std::function<void()> open;
        const char* error;
    };
    // Works on a copy, so the other cases still see the intact chunk.
    const auto flipped = [&](std::size_t at) {
        Bytes copy = sealed;
        copy[at] ^= 0x01;
        return copy;
    };
    // Messages count chunks from one and name the position the caller asked for: opening this
    // chunk as index 1 reports chunk 2, although it was sealed at index 0. The lambdas refer to
    // locals of this test and run before it returns.
    const Case cases[] = {
        {"next_index", [&] { decrypt_chunk(file_key_, session_id_, file_id_, 1, 3, sealed); },
         "Could not decrypt chunk 2."},
        {"other_count", [&] { decrypt_chunk(file_key_, session_id_, file_id_, 0, 4, sealed); },
         "Could not decrypt chunk 1."},
        {"other_file", [&] { decrypt_chunk(file_key_, session_id_, new_file_id(), 0, 3, sealed); },
         "Could not decrypt chunk 1."},
        {"other_session", [&] { decrypt_chunk(file_key_, "AAAAAAAAAA", file_id_, 0, 3, sealed); },
         "Could not decrypt chunk 1."},
        {"other_key", [&] { decrypt_chunk(other_key, session_id_, file_id_, 0, 3, sealed); },
         "Could not decrypt chunk 1."},
        {"nonce_flipped",
         [&] { decrypt_chunk(file_key_, session_id_, file_id_, 0, 3, flipped(0)); },
         "Could not decrypt chunk 1."},
        {"ciphertext_flipped",
         [&] { decrypt_chunk(file_key_, session_id_, file_id_, 0, 3, flipped(100)); },
         "Could not decrypt chunk 1."},
        {"tag_flipped",
         [&] { decrypt_chunk(file_key_, session_id_, file_id_, 0, 3, flipped(sealed.size() - 1)); },
         "Could not decrypt chunk 1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(crypto_error_of(c.open), c.error);
    }
}

TEST_F(Chunk, ShortSealedChunksFailCleanly) {
    // Sealing nothing still yields a nonce and a tag, which makes 28 bytes the shortest chunk that
    // can open.
    const Bytes empty_sealed = encrypt_chunk(file_key_, session_id_, file_id_, 6, 9, {});
    ASSERT_EQ(empty_sealed.size(), 28u);
    EXPECT_TRUE(decrypt_chunk(file_key_, session_id_, file_id_, 6, 9, empty_sealed).empty());
    for (std::size_t size = 0; size < 28; ++size) {
        SCOPED_TRACE(size);
        // Filled beforehand so that the emptiness check below proves a failed call clears the
        // caller's buffer.
        Bytes plaintext(5, 1);
        const std::string error = crypto_error_of([&] {
            decrypt_chunk_into(file_key_, session_id_, file_id_, 6, 9,
                               ByteView(empty_sealed).first(size), plaintext);
        });
        // Up to 12 bytes there is at most a nonce and the chunk is called too short. From 13 to 27
        // bytes something follows the nonce but no complete tag, so it fails as a decryption.
        // Index 6 is reported as chunk 7.
        EXPECT_EQ(error,
                  size < 13 ? "Encrypted chunk is too short." : "Could not decrypt chunk 7.");
        EXPECT_TRUE(plaintext.empty());
    }
}

TEST(FileKey, DependsOnFileIdAndSalt) {
    const Bytes master = random_bytes(32);
    const Bytes salt = new_file_salt();
    const SecureBytes key = derive_file_key(master, "file-one", salt);
    EXPECT_EQ(key.size(), 32u);
    // The same inputs must give the same key, since each side derives it separately. Each line
    // after this changes one input and expects a different key.
    EXPECT_TRUE(derive_file_key(master, "file-one", salt) == key);
    EXPECT_FALSE(derive_file_key(master, "file-two", salt) == key);
    EXPECT_FALSE(derive_file_key(master, "file-one", new_file_salt()) == key);
    EXPECT_FALSE(derive_file_key(random_bytes(32), "file-one", salt) == key);
}

TEST(Sha256Digest, KnownAnswersOneShotAndRunning) {
    EXPECT_EQ(hex_encode(sha256(as_bytes(""))),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // This message is 56 bytes long. The padding byte and 8-byte length bring it to 65, one more
    // than a 64-byte block, so the final step has to process a second block.
    const std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    Sha256 running;
    running.update(as_bytes(text.substr(0, 7)));
    // An empty update between the two pieces must leave the running state as it was.
    running.update(as_bytes(""));
    running.update(as_bytes(text.substr(7)));
    EXPECT_EQ(running.hex_digest(),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256(as_bytes(text)),
              hex_decode("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
}

}  // namespace
}  // namespace velorin
