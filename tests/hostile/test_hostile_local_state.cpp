// SPDX-License-Identifier: Apache-2.0
// Local files that were damaged, swapped or cut short: protected secrets and their key, partial
// downloads with flipped bytes, and a disk that fills up in the middle of a chunk.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/event_recorder.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/contacts/contacts.hpp"
#include "velorin/net/http.hpp"
#include "velorin/secrets/secret_store.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::MiB;
using testing::RecordedEvent;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Reads the whole file in binary. A file that cannot be opened gives an empty string, not an
// error, so a missing file and an empty one look alike to the callers.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unnamed stream closes at the end of the statement, so the bytes are in the file before a
// test goes on. An existing file is emptied and rewritten in place, which leaves its permissions
// as they were.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- Protected secrets ------------------------------------------------------------------------

const PairCode CODE = parse_pair_code("VL1-ABCDEFGHIJ-KLMN-OPQR-STUV-WXYZ-2345-6723-4567-ABCD");
// Longer than the eight characters below which expect_refused skips a text, so a leak of it is
// looked for in error messages.
constexpr const char* TOKEN = "relay-token-7f3a9c";

// Points the secret store at a key directory inside a temporary folder, through the environment,
// so that tests can damage the key file without touching any other key.
class DamagedSecret : public ::testing::Test {
  protected:
    // A new folder for each test: a key damaged by one test is not there for the next.
    testing::TempDir home_;
    // Lies in the directory that SetUp names in VELORIN_SECRET_KEY_DIR. The tests read it only
    // after sealing something, which is what puts a key there.
    fs::path key_file() const { return home_.path() / "keys" / "secret.key"; }

    // The environment has to be set before the first secret is sealed or opened. It belongs to the
    // whole process, so TearDown removes both variables again for the tests that follow.
    void SetUp() override {
        ::setenv("VELORIN_SECRET_BACKEND", "file", 1);
        ::setenv("VELORIN_SECRET_KEY_DIR", (home_.path() / "keys").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VELORIN_SECRET_BACKEND");
        ::unsetenv("VELORIN_SECRET_KEY_DIR");
    }

    // A saved contact's secret, as the contacts unit seals it.
    static std::string sealed_contact_secret() {
        // The invite carries both the pair code and the relay token, which is why expect_refused
        // searches for either of them in an error.
        return contact_from_invite(PairInvite{CODE, "https://relay.example", TOKEN}, "Ann")
            .at("secret")
            .get<std::string>();
    }

    // Opening fails with an error that gives nothing of the secret away.
    static void expect_refused(const std::string& value) {
        // Only a SecretStoreError counts as a refusal. An exception of another type leaves this
        // helper and fails the test, and a value that opens is reported by its length, not its
        // content.
        try {
            const std::string opened = unprotect_secret(value);
            ADD_FAILURE() << "opened to " << opened.size() << " bytes: " << value;
        } catch (const SecretStoreError& error) {
            const std::string message = error.what();
            EXPECT_FALSE(message.empty());
            // The last text searched for is the sealed body itself. `value` must be at least as
            // long as the prefix, or substr throws. When it is exactly the prefix the body is
            // empty, and an empty string is found in every message, so the length check below is
            // needed for that case too.
            for (const std::string& secret : {CODE.secret, CODE.display(), std::string(TOKEN),
                                              value.substr(KEYFILE_PREFIX.size())}) {
                // A piece of a few characters may stand in any sentence by chance.
                if (secret.size() >= 8) {
                    EXPECT_EQ(message.find(secret), std::string::npos) << message;
                }
            }
        }
    }
};

// No cut and no flipped bit of a sealed secret ever opens, to nothing or to anything else.
TEST_F(DamagedSecret, EveryCutAndEveryFlippedBitIsRefused) {
    const std::string sealed = sealed_contact_secret();
    ASSERT_TRUE(sealed.starts_with(KEYFILE_PREFIX)) << sealed;
    // Starts at the bare prefix with an empty body and ends one character short of the full value.
    // Shorter cuts would break the precondition of expect_refused.
    for (std::size_t length = KEYFILE_PREFIX.size(); length < sealed.size(); ++length) {
        SCOPED_TRACE("cut to " + std::to_string(length));
        expect_refused(sealed.substr(0, length));
    }
    // The flips are made in the decoded bytes and encoded again, so each damaged value is still
    // well-formed base64 and the refusal has to come from what the bytes hold.
    const Bytes blob = b64d(sealed.substr(KEYFILE_PREFIX.size()));
    for (std::size_t position = 0; position < blob.size(); ++position) {
        // The lowest and the highest bit of each byte are turned in separate cases, so a blob of
        // 40 bytes would give 80 cases.
        for (const std::uint8_t mask : {0x01, 0x80}) {
            SCOPED_TRACE("byte " + std::to_string(position) + " ^ " + std::to_string(mask));
            // A fresh copy each time, so that a case differs from the sealed blob in one bit only.
            Bytes flipped = blob;
            flipped[position] ^= mask;
            expect_refused(std::string(KEYFILE_PREFIX) + b64e(flipped));
        }
    }
}

// One way to spoil the key file, and what the store can still do with the result.
struct KeyDamage {
    const char* name;
    // Gets the bytes of the real key and returns what is written over them.
    std::function<std::string(const std::string& key)> damage;
    bool still_protects;  // a well-formed foreign key can seal new secrets
};

// DamagedSecret is already a gtest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class DamagedKeyFile : public DamagedSecret, public ::testing::WithParamInterface<KeyDamage> {};

// A damaged or foreign key never opens the old secrets and is never silently replaced, which
// would orphan every secret sealed under it.
TEST_P(DamagedKeyFile, RefusesAndIsNeverReplaced) {
    // Has to come first: sealing makes the key file that the next line reads, and this secret must
    // be under the key as it was before the damage.
    const std::string sealed = sealed_contact_secret();
    const std::string damaged = GetParam().damage(read_bytes(key_file()));
    write_bytes(key_file(), damaged);
    expect_refused(sealed);
    // Sealing and opening with the same foreign key agree with each other, though the older secret
    // stays closed. A key of the wrong form must refuse to seal as well.
    if (GetParam().still_protects) {
        EXPECT_EQ(unprotect_secret(protect_secret("new")), "new");
    } else {
        EXPECT_THROW(protect_secret("new"), SecretStoreError);
    }
    // Compared after both an opening and a sealing were tried, so neither path may have written a
    // new key over the damaged one.
    EXPECT_EQ(read_bytes(key_file()), damaged);
    // The mode is still 0600. The mask leaves only the read, write and execute bits of owner,
    // group and others in the comparison.
    EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedKeyFile,
    ::testing::Values(KeyDamage{"Empty", [](const std::string&) { return std::string(); }, false},
                      KeyDamage{"Truncated",
                                [](const std::string& key) { return key.substr(0, 31); }, false},
                      KeyDamage{"Longer", [](const std::string& key) { return key + "x"; }, false},
                      KeyDamage{"Foreign",
                                [](const std::string& key) {
                                    // Keeps the length and changes every byte, since XOR with a
                                    // value other than zero never gives the same byte back: 0x00
                                    // becomes 0x5a.
                                    std::string other = key;
                                    for (char& c : other)
                                        c = static_cast<char>(c ^ 0x5a);
                                    return other;
                                },
                                true}),
    [](const auto& info) { return std::string(info.param.name); });

// Saved contacts with such secrets load as they are and fail only when opened, saying so.
TEST_F(DamagedSecret, ContactsKeepDamagedSecretsAndNeverLeakThem) {
    const std::string sealed = sealed_contact_secret();
    Bytes flipped = b64d(sealed.substr(KEYFILE_PREFIX.size()));
    flipped.back() ^= 1;
    // Four kinds of damage: a value cut in half, one flipped bit in the last byte, a body of
    // characters outside the base64 alphabet, and a value under another prefix whose JSON stops
    // before its closing quote and brace.
    const std::vector<std::string> damaged = {
        sealed.substr(0, sealed.size() / 2),
        std::string(KEYFILE_PREFIX) + b64e(flipped),
        "keyfile:" + std::string(60, '!'),
        "base64:" + b64e(as_bytes(std::string("{\"v\":1,\"pair\":\"") + TOKEN)),
    };
    // The times fall from 100 to 97, so the stored order is also newest first and contacts[i] can
    // be compared with damaged[i] below.
    json stored = json::array();
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        stored.push_back({{"id", "c" + std::to_string(i)},
                          {"session_id", CODE.session_id},
                          {"secret", damaged[i]},
                          {"last_connected_at", 100 - static_cast<int>(i)}});
    }
    const ContactList contacts = load_contacts(json{{"contacts", stored}});
    // Must stop the test on a mismatch, because the loop indexes both lists with the same number.
    ASSERT_EQ(contacts.size(), damaged.size());
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        SCOPED_TRACE(damaged[i]);
        EXPECT_EQ(contacts[i].at("secret"), damaged[i]) << "kept for a later save unchanged";
        // Here the failure is an InputError with one fixed sentence, the same for all four kinds
        // of damage, so nothing of the stored value can be in it.
        try {
            invite_from_contact(contacts[i]);
            ADD_FAILURE() << "opened";
        } catch (const InputError& error) {
            EXPECT_STREQ(error.what(), "Saved contact could not be decrypted.");
        }
    }
}

// ---- Partial files with flipped bytes ---------------------------------------------------------

struct FlipCase {
    const char* name;
    // May end inside a chunk: the test adds by hand whatever lies past the last whole chunk.
    std::int64_t kept;        // bytes of the source in the partial file
    // An offset from the start of the file, which must be below `kept` for there to be a byte to
    // turn.
    std::int64_t flipped_at;  // the byte turned over
};

class FlippedPartial : public ::testing::TestWithParam<FlipCase> {};

// Legacy sends put every chunk on the relay before the offer. A first attempt makes the partial
// file (stopping at the chunk after the kept ones, with no delete reaching the relay), then one
// of its bytes turns over on the disk.
TEST_P(FlippedPartial, FailsTheHashAndLeavesNothing) {
    testing::TransferPair pair(false);
    const fs::path source = pair.outbox() / "movie.bin";
    // Four chunks, the last of them 5 bytes long.
    testing::write_pattern_file(source, 3 * MiB + 5);
    const nlohmann::json offer = pair.send_and_wait_for_offer(source);
    const std::string id = offer.at("file_id").get<std::string>();
    const fs::path partial = pair.inbox() / ("movie.bin." + id + ".part");
    // `kept` rounded down to whole chunks: 2 MiB stays 2 MiB, and 3 MiB + 5 becomes 3 MiB. Divided
    // by MiB it is also the index of the first chunk to fail, 2 or 3.
    const std::int64_t whole = GetParam().kept / MiB * MiB;
    pair.relay->add_fault({"DELETE", "/chunks/", 500, 0ms, -1});
    pair.relay->add_fault({"GET", "/chunks/" + std::to_string(whole / MiB), 500, 0ms, -1});
    pair.receiver->download_offer(offer, pair.inbox());
    ASSERT_EQ(pair.wait_for_download_outcome(id).type, "error");
    // Without this the second attempt would stop at the same chunk and never reach the hash check.
    pair.relay->clear_faults();
    ASSERT_EQ(static_cast<std::int64_t>(fs::file_size(partial)), whole);
    {
        // Fills the partial file up to `kept`. With 3 MiB + 5 this adds the last 5 bytes, so the
        // file looks complete; with 2 MiB it adds nothing. The block closes the stream, so the
        // change is in the file before the retry.
        const std::string source_bytes = read_bytes(source);
        std::fstream file(partial, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(whole);
        file << source_bytes.substr(static_cast<std::size_t>(whole),
                                    static_cast<std::size_t>(GetParam().kept - whole));
        file.seekg(GetParam().flipped_at);
        const char was = static_cast<char>(file.get());
        // Reading the byte moved the position past it, so it has to be set back. A file stream
        // also needs a seek between a read and a write.
        file.seekp(GetParam().flipped_at);
        file.put(static_cast<char>(was ^ 0x20));
    }

    // Counts the events of the first attempt, so that index `before` is the first transfer event
    // of the second one.
    const std::size_t before = pair.receiver_events.count("transfer", testing::for_transfer(id));
    pair.receiver->download_offer(offer, pair.inbox());
    // The first attempt already recorded an error with this id, so the id alone would not tell the
    // two apart; the word "hash" does.
    const auto ended = pair.receiver_events.wait_for(
        "error",
        [&](const RecordedEvent& e) {
            return e.payload.value("id", "") == id && e.text().find("hash") != std::string::npos;
        },
        20s);
    ASSERT_TRUE(ended);
    const RecordedEvent outcome = *ended;
    ASSERT_EQ(outcome.type, "error") << outcome.text();
    EXPECT_EQ(outcome.text(), "File download failed: Downloaded file hash did not match.");
    // Another try from the same partial file would meet the same wrong byte, so the download must
    // start over, and the empty folder checked below lets it.
    EXPECT_EQ(outcome.payload.at("resumable"), false);
    EXPECT_EQ(
        pair.receiver_events.matching("transfer", testing::for_transfer(id)).at(before).text(),
        "Resuming movie.bin.");
    EXPECT_EQ(testing::folder_entries(pair.inbox()), std::vector<std::string>{});
}

// The flips fall in the first chunk, in the second, and on the last byte of a file that needs no
// more data.
INSTANTIATE_TEST_SUITE_P(Cases, FlippedPartial,
                         ::testing::Values(FlipCase{"FirstByteOfTwoChunks", 2 * MiB, 0},
                                           FlipCase{"InsideTwoChunks", 2 * MiB, MiB + 77},
                                           FlipCase{"LastByteOfTheWholeFile", 3 * MiB + 5,
                                                    3 * MiB + 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A full disk in the middle of a chunk -----------------------------------------------------

// In the child: the peer stores a 2 MiB + 10 byte file as sealed chunks, the disk takes only
// 1.5 MiB, then it has room again and the same offer is downloaded once more.
std::string full_disk_then_resume(bool streaming) {
    // Each failed check returns a sentence that says what went wrong, and an empty string means
    // success; the parent process compares that text.
    testing::TempDir root;
    testing::TestRelay relay;
    testing::EventRecorder events;
    const PairCode code = generate_pair_code();
    testing::ScriptedPeer peer(relay.url(), code);
    std::shared_ptr<SecureSession> session =
        testing::start_paired_with(peer, relay.url(), "Bob", events);
    if (!session)
        return "did not pair";

    // The low byte of i * 7 repeats every 256 bytes, and i / 4096 shifts it by one for each 4 KiB:
    // byte 0 is 0 and byte 4096 is 1. Neighbouring blocks therefore differ.
    std::string content(static_cast<std::size_t>(2 * MiB + 10), '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string file_id = new_file_id();
    const Bytes salt = new_file_salt();
    const SecureBytes key = derive_file_key(peer.keys().master_key, file_id, salt);
    // Pieces of 1 MiB, 1 MiB and 10 bytes; substr stops at the end of the content. The total of 3
    // given to encrypt_chunk is the same as "chunks" in the offer.
    for (std::int64_t index = 0; index < 3; ++index) {
        const std::string piece = content.substr(static_cast<std::size_t>(index * MiB), MiB);
        peer.relay.upload_chunk(
            code.session_id, file_id, index,
            encrypt_chunk(key, code.session_id, file_id, index, 3, as_bytes(piece)));
    }
    json offer = {{"file_id", file_id},
                  {"filename", "f.bin"},
                  {"size", content.size()},
                  {"chunks", 3},
                  {"chunk_size", MiB},
                  {"salt", b64e(salt)},
                  {"sha256", hex_encode(sha256(as_bytes(content)))},
                  {"sent_at", 1.0}};
    // A legacy offer has no such member at all, rather than one set to false.
    if (streaming)
        offer["streaming"] = true;
    const fs::path inbox = root.path() / "in";
    const fs::path partial = inbox / ("f.bin." + file_id + ".part");
    // Waits until the file has `before` + 1 final events and returns the one at that index: 0 for
    // the first attempt, 1 for the retry. An event left from the first attempt thus never passes
    // for the result of the second.
    const auto outcome = [&](std::size_t before) -> std::optional<RecordedEvent> {
        if (!events.wait_for_count(
                "", before + 1,
                [&](const RecordedEvent& e) {
                    return (e.type == "error" || e.type == "received") &&
                           e.payload.value("id", "") == file_id;
                },
                20s))
            return std::nullopt;
        return events
            .matching("",
                      [&](const RecordedEvent& e) {
                          return (e.type == "error" || e.type == "received") &&
                                 e.payload.value("id", "") == file_id;
                      })
            .at(before);
    };

    ::signal(SIGXFSZ, SIG_IGN);
    // The file size limit plays the full disk. With SIGXFSZ ignored, a write beyond the limit
    // fails with EFBIG; by default the signal would end the process.
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t room = limit.rlim_cur;
    // The first chunk fits and the second crosses the limit halfway. Only the soft limit is
    // lowered, so it can be raised again later without privileges.
    limit.rlim_cur = static_cast<rlim_t>(MiB + MiB / 2);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return "cannot limit the file size";
    session->download_offer(offer, inbox);
    const auto failed = outcome(0);
    if (!failed)
        return "the first download did not end";
    const std::string prefix = "File download failed: Could not write ";
    if (failed->type != "error" || failed->text().rfind(prefix, 0) != 0)
        return "first download: " + failed->type + " " + failed->text();
    if (failed->payload.value("resumable", false) != true)
        return "not resumable: " + failed->payload.dump();
    // Only the finished chunk counts as done. The default of -1 makes a missing member fail the
    // check too.
    if (failed->payload.value("bytes_done", -1) != MiB)
        return "bytes_done: " + failed->payload.dump();
    if (testing::folder_entries(inbox) != std::vector<std::string>{partial.filename().string()})
        return "the folder holds more than the partial file";
    // The half chunk that still fitted must not stay behind: a size of 1.5 MiB here would mean the
    // partial file ends inside a chunk.
    if (fs::file_size(partial) != static_cast<std::uintmax_t>(MiB))
        return "the partial file holds part of a chunk: " + std::to_string(fs::file_size(partial)) +
               " bytes";

    limit.rlim_cur = room;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return "cannot lift the limit";
    // The same offer with the same file id, so it leads to the same partial file name.
    session->download_offer(offer, inbox);
    const auto resumed = outcome(1);
    if (!resumed || resumed->type != "received")
        return "the resumed download did not finish: " + (resumed ? resumed->text() : "");
    if (read_bytes(inbox / "f.bin") != content)
        return "the received file differs from the offer";
    // The partial file must be gone under its old name once the download is complete.
    if (testing::folder_entries(inbox) != std::vector<std::string>{"f.bin"})
        return "something beside the received file was left";
    if (!testing::stop_and_release(session))
        return "the session was not released";
    return "";
}

class FullDisk : public ::testing::TestWithParam<bool> {};

TEST_P(FullDisk, FailsResumablyAndTheRetryCompletes) {
    const bool streaming = GetParam();
    // A child process, because the size limit and the ignored signal hold for a whole process and
    // would reach the other tests.
    EXPECT_EQ(testing::run_in_child([streaming] { return full_disk_then_resume(streaming); }), "");
}

INSTANTIATE_TEST_SUITE_P(Modes, FullDisk, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Streaming" : "Legacy"; });

// ---- Too little room for an offered file ---------------------------------------------------

// In the child: a small file system of its own (a 6 MiB tmpfs in a mount namespace of its own),
// and a peer that offers an 8 MiB file into it and then a 2 MiB one. The first is refused before
// any chunk leaves the relay, and the sender is told why; the second arrives.
std::string offer_into_small_file_system(const fs::path& small, bool peer_hears_cancels) {
    testing::TestRelay relay;
    testing::EventRecorder events;
    const PairCode code = generate_pair_code();
    testing::ScriptedPeer peer(relay.url(), code);
    std::shared_ptr<SecureSession> session =
        testing::start_paired_with(peer, relay.url(), "Bob", events);
    if (!session)
        return "did not pair";
    // Only a peer that announces these features is expected to get the cancel with its reason; the
    // other is expected to get a plain decline.
    if (peer_hears_cancels)
        peer.post_intro({"file_cancel_v1", "file_chunk_ack", "file_decline", "streaming_files"});

    // Puts all chunks on the relay, then posts the offer and returns it, so that the caller can
    // hand it straight to download_offer.
    const auto offer_of = [&](const std::string& name, std::int64_t size) {
        const std::string file_id = new_file_id();
        const Bytes salt = new_file_salt();
        const SecureBytes key = derive_file_key(peer.keys().master_key, file_id, salt);
        // Rounded up: 8 MiB gives 8, and a single byte would give 1. Each chunk is a full block
        // all the same, so `size` must be a multiple of MiB, or the hash and the length would not
        // fit the offer.
        const std::int64_t chunks = (size + MiB - 1) / MiB;
        const Bytes block(static_cast<std::size_t>(MiB), 'r');
        std::string content;
        for (std::int64_t index = 0; index < chunks; ++index) {
            peer.relay.upload_chunk(
                code.session_id, file_id, index,
                encrypt_chunk(key, code.session_id, file_id, index, chunks, block));
            content.append(block.begin(), block.end());
        }
        const json offer = {{"file_id", file_id},
                            {"filename", name},
                            {"size", size},
                            {"chunks", chunks},
                            {"chunk_size", MiB},
                            {"salt", b64e(salt)},
                            {"sha256", hex_encode(sha256(as_bytes(content)))},
                            {"streaming", true},
                            {"sent_at", 1.0}};
        peer.post_secure("file_offer", offer);
        return offer;
    };
    // Each offer has a file id of its own and is downloaded once, so the first final event with
    // that id is the outcome and no counting is needed.
    const auto outcome_of = [&](const json& offer) -> std::optional<RecordedEvent> {
        return events.wait_for(
            "",
            [&](const RecordedEvent& e) {
                return (e.type == "error" || e.type == "received") &&
                       e.payload.value("id", "") == offer.at("file_id");
            },
            20s);
    };

    const json big = offer_of("big.bin", 8 * MiB);
    if (!events.wait_for("file_offer"))
        return "no offer";
    session->download_offer(big, small);
    const auto refused = outcome_of(big);
    if (!refused || refused->type != "error")
        return "the 8 MiB file was not refused: " + (refused ? refused->text() : "");
    // The space needed is matched exactly, the free space only as 5.0 to 6.9.
    const std::regex text(
        R"(Not enough free space for big\.bin \(needs 9\.1 MB, [56]\.[0-9] MB free\)\.)");
    // Cuts off the 22 characters of the prefix. What remains is checked against the pattern and
    // then against the reason that the sender received.
    const std::string reason = refused->text().substr(std::string("File download failed: ").size());
    if (!std::regex_match(reason, text))
        return "refused as: " + refused->text();
    // Counts everything on the relay, so it has to run before the second offer adds its own two
    // chunks.
    if (relay->stored_chunk_count() != 8)
        return "chunks left the relay: " + std::to_string(relay->stored_chunk_count()) + " of 8";
    if (!testing::folder_entries(small).empty())
        return "something was written into the small file system";
    // What the sender heard.
    bool told = false;
    for (const json& opened : peer.wait_for_opened_from_partner(2)) {
        const json payload = opened.value("payload", json::object());
        if (payload.value("file_id", "") != big.at("file_id"))
            continue;
        // Messages about other files, or about none, were skipped above. A peer that hears cancels
        // must get the same reason the user saw; an older one gets a decline with no reason in it.
        told = peer_hears_cancels
                   ? opened.value("kind", "") == "file_cancelled" &&
                         payload.value("reason", "") == reason
                   : opened.value("kind", "") == "file_declined" && !payload.contains("reason");
    }
    if (!told)
        return "the sender was not told as it understands";

    // Shows that the refusal left the session working and that a file which does fit still gets
    // through.
    const json fits = offer_of("fits.bin", 2 * MiB);
    session->download_offer(fits, small);
    const auto stored = outcome_of(fits);
    if (!stored || stored->type != "received")
        return "the 2 MiB file did not arrive: " + (stored ? stored->text() : "");
    if (!testing::stop_and_release(session))
        return "the session was not released";
    return "";
}

std::string too_little_room(bool peer_hears_cancels) {
    testing::TempDir root;
    const fs::path small = root.path() / "small";
    fs::create_directories(small);
    // The order matters: first a mount namespace of its own, then every mount in it made private,
    // so that the tmpfs mounted last does not spread to the rest of the system. Without the rights
    // for this, the marked text makes the parent skip the test.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=6m") != 0)
        return std::string(testing::SKIPPED_IN_CHILD) + "cannot mount a small file system here";
    // The session, relay and peer are locals of that function, so they are gone before the file
    // system is unmounted.
    const std::string failure = offer_into_small_file_system(small, peer_hears_cancels);
    ::umount2(small.c_str(), MNT_DETACH);  // so that the temporary folder can go
    return failure;
}

class TooLittleRoom : public ::testing::TestWithParam<bool> {};

TEST_P(TooLittleRoom, RefusesBeforeAnyChunkLeavesTheRelayAndTellsTheSender) {
    const bool hears = GetParam();
    const std::string failure = testing::run_in_child([hears] { return too_little_room(hears); });
    // The child can only hand back text, so the skip has to be declared here, in the process that
    // reports the test.
    if (failure.starts_with(testing::SKIPPED_IN_CHILD))
        GTEST_SKIP() << failure;
    EXPECT_EQ(failure, "");
}

INSTANTIATE_TEST_SUITE_P(Peers, TooLittleRoom, ::testing::Bool(), [](const auto& info) {
    return info.param ? "ThatHearsCancels" : "Older";
});

}  // namespace
}  // namespace velorin
