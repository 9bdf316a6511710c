// SPDX-License-Identifier: Apache-2.0
// A peer who knows the pairing code and offers files built to escape the destination folder,
// to grow past what was offered, or to write through a planted link.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "support/event_recorder.hpp"
#include "support/relay_fixture.hpp"
#include "support/scripted_peer.hpp"
#include "support/session_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::RecordedEvent;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string instead of
// an error, so a comparison with known content also fails when the file is missing.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pairs a real session, the receiver, with a scripted peer over a test relay. A test builds an
// honest offer with stage(), alters it or its chunks, passes it to deliver() and checks the event
// that ended the download as well as what is on disk. The peer holds the pair's real keys, so what
// it sends opens normally and the checks on the offer and the file are what is exercised.
class HostileOffers : public ::testing::Test {
  protected:
    testing::TempDir root_;  // holds the destination "in" and a folder "outside" it
    testing::TestRelay relay_;
    testing::EventRecorder events_;
    PairCode code_ = generate_pair_code();
    std::shared_ptr<SecureSession> receiver_;
    // Optional because it is built in SetUp(), once the receiver has started.
    std::optional<testing::ScriptedPeer> peer_;

    fs::path inbox() const { return root_.path() / "in"; }
    fs::path outside() const { return root_.path() / "outside"; }

    // Creates "outside" but not "in", so a test can tell from the absence of "in" that a refused
    // offer made no folder. The steps are ordered: the receiver starts first, the peer then pairs
    // from what is in the mailbox, which gives it the keys, and its own hello lets the receiver
    // reach "ready". If that event doesn't come, the fatal assertion keeps the test body from
    // running.
    void SetUp() override {
        fs::create_directories(outside());
        receiver_ = SecureSession::create(relay_.url(), code_, "Bob", events_.sink(), "", "",
                                          testing::fast_session_timings());
        receiver_->start();
        peer_.emplace(relay_.url(), code_);
        peer_->pair_from_mailbox();
        peer_->post_hello();
        ASSERT_TRUE(events_.wait_for("ready"));
    }
    void TearDown() override { EXPECT_TRUE(testing::stop_and_release(receiver_)); }

    // Seals one chunk as a sender would and puts it on the relay. The key comes from the pair's
    // master key, the file ID and the salt, and the index and total are sealed in as well, so they
    // must match the offer for the chunk to open. Indexes start at 0 here while the receiver's
    // messages count from 1: index 0 is reported as "Chunk 1".
    void upload(const std::string& file_id, const Bytes& salt, std::int64_t index,
                std::int64_t total, std::string_view plaintext) const {
        const SecureBytes key = derive_file_key(peer_->keys().master_key, file_id, salt);
        peer_->relay.upload_chunk(
            code_.session_id, file_id, index,
            encrypt_chunk(key, code_.session_id, file_id, index, total, as_bytes(plaintext)));
    }

    // Stores `content` as one sealed chunk and returns the honest offer for it.
    nlohmann::json stage(std::string_view content) const {
        // A new ID and salt on each call keep several offers within one test apart on the relay
        // and in the recorded events.
        const std::string file_id = new_file_id();
        const Bytes salt = new_file_salt();
        upload(file_id, salt, 0, 1, content);
        // The members agree with each other: "hello" gives size 5, one chunk and the hash of those
        // five bytes. A test that changes one member therefore knows which one caused the outcome.
        // Tests that need several chunks call stage("") for the ID and salt, then upload their own
        // chunks from index 0 and overwrite size, chunks and sha256.
        return {{"file_id", file_id},
                {"filename", "f.txt"},
                {"size", content.size()},
                {"chunks", 1},
                {"chunk_size", CHUNK_SIZE},
                {"salt", b64e(salt)},
                {"sha256", hex_encode(sha256(as_bytes(content)))},
                {"sent_at", 1.0}};
    }

    // Offers through the mailbox and downloads what the receiver was handed.
    RecordedEvent deliver(const nlohmann::json& offer) {
        // Counted before posting, so that this offer's event can be picked out by position. On a
        // second delivery `before` is 1: the wait is for two events, and at(1) is the new one.
        const std::size_t before = events_.count("file_offer");
        peer_->post_secure("file_offer", offer);
        EXPECT_TRUE(events_.wait_for_count("file_offer", before + 1));
        // Downloads the offer as the receiver reported it in its event, not the local copy, so the
        // path through the mailbox is part of the test.
        receiver_->download_offer(events_.matching("file_offer").at(before).payload.at("offer"),
                                  inbox());
        // IDs are compared as JSON text, which works for a value of whatever type a case puts
        // there. When the offer has no file_id, the outcome is expected to carry an empty string,
        // whose JSON text is two quote marks.
        const std::string id = offer.contains("file_id") ? offer.at("file_id").dump() : "\"\"";
        const auto outcome = events_.wait_for(
            "",
            [&](const RecordedEvent& event) {
                // Accepts each of the three ways a download can end, so an unexpected ending shows
                // up at once in the caller's type check and not as a timeout. Matching the ID as
                // well keeps the outcome of an earlier delivery in the same test from being taken
                // for this one.
                return (event.type == "received" || event.type == "error" ||
                        event.type == "cancelled") &&
                       event.payload.contains("id") && event.payload.at("id").dump() == id;
            },
            20s);
        EXPECT_TRUE(outcome);
        // After a timeout the failure is already recorded, and the caller gets a default event to
        // check instead of reading an empty optional.
        return outcome.value_or(RecordedEvent{});
    }

    // Nothing was ever written beside the destination folder.
    void expect_nothing_outside() const {
        // "in" may be absent, as it is after a refusal, but no third name may appear beside the
        // two.
        for (const std::string& name : testing::folder_entries(root_.path())) {
            EXPECT_TRUE(name == "in" || name == "outside") << name;
        }
        // "outside" must be empty, so tests that put a victim file there can't use this helper and
        // compare the victim's content instead.
        EXPECT_EQ(testing::folder_entries(outside()), std::vector<std::string>{});
    }
};

// One altered member of an otherwise honest offer. The value is JSON so that a single table can
// hold text, numbers and removals; the reason leaves out the "File download failed: " prefix,
// which the test adds.
struct RefusedCase {
    const char* name;
    const char* member;
    nlohmann::json value;  // null removes the member
    const char* reason;
};

class RefusedOffer : public HostileOffers, public ::testing::WithParamInterface<RefusedCase> {};

// Refused before any folder is made or any chunk is fetched.
TEST_P(RefusedOffer, FailsBeforeTouchingAnything) {
    nlohmann::json offer = stage("hello");
    if (GetParam().value.is_null()) {
        offer.erase(GetParam().member);
    } else {
        offer[GetParam().member] = GetParam().value;
    }
    const RecordedEvent outcome = deliver(offer);
    ASSERT_EQ(outcome.type, "error");
    EXPECT_EQ(outcome.text(), std::string("File download failed: ") + GetParam().reason);
    EXPECT_EQ(outcome.payload.at("resumable"), false);
    EXPECT_EQ(outcome.payload.at("bytes_done"), 0);
    // The test never creates the destination, so its absence shows that the refusal came before
    // the receiver made it.
    EXPECT_FALSE(fs::exists(inbox()));
    expect_nothing_outside();
    // The one chunk is the one stage() uploaded.
    EXPECT_EQ(relay_->stored_chunk_count(), 1u);
}

constexpr const char* BAD_ID = "The file offer has an invalid file ID.";
// The count has to be the size divided by 1048576, rounded up. Five bytes need one chunk, so 0, 2
// and -1 are all refused, and so is a size of 2 * 1048576 with the count left at 1.
constexpr const char* BAD_COUNT = "The file offer's chunk count does not match its size.";
constexpr const char* BAD_CHUNK_SIZE = "The file offer's chunk size is not 1048576 bytes.";

// Each row changes the honest five-byte, one-chunk offer in one place. SizeTooLarge is a valid
// size in itself and fails on the count, which is why its reason is BAD_COUNT. The IDs made of the
// letter A contain no forbidden character, so their length is what gets them refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOffer,
    ::testing::Values(
        RefusedCase{"IdWithSlash", "file_id", "a/b", BAD_ID},
        RefusedCase{"IdDotDot", "file_id", "..", BAD_ID},
        RefusedCase{"IdDot", "file_id", ".", BAD_ID},
        RefusedCase{"IdTraversal", "file_id", "../../outside/x", BAD_ID},
        RefusedCase{"IdBackslash", "file_id", "a\\b", BAD_ID},
        RefusedCase{"IdBlank", "file_id", "a b", BAD_ID},
        RefusedCase{"IdEmpty", "file_id", "", BAD_ID},
        RefusedCase{"IdMissing", "file_id", nullptr, BAD_ID},
        RefusedCase{"IdShort", "file_id", "mp4", BAD_ID},
        RefusedCase{"IdOneShort", "file_id", "AAAAAAAAAAAAAAAAAAAAA", BAD_ID},
        RefusedCase{"IdOneLong", "file_id", "AAAAAAAAAAAAAAAAAAAAAAA", BAD_ID},
        RefusedCase{"ChunkSizeHuge", "chunk_size", 4611686018427387904LL, BAD_CHUNK_SIZE},
        RefusedCase{"ChunkSizeSmall", "chunk_size", 1024, BAD_CHUNK_SIZE},
        RefusedCase{"ChunksZero", "chunks", 0, BAD_COUNT},
        RefusedCase{"ChunksTooMany", "chunks", 2, BAD_COUNT},
        RefusedCase{"ChunksAbsurd", "chunks", 1000000000000LL, BAD_COUNT},
        RefusedCase{"ChunksNegative", "chunks", -1, BAD_COUNT},
        RefusedCase{"ChunksText", "chunks", "many", "The file offer has no valid chunks."},
        RefusedCase{"SizeNegative", "size", -5, "The file offer has a negative size."},
        RefusedCase{"SizeText", "size", "five", "The file offer has no valid size."},
        RefusedCase{"SizeMissing", "size", nullptr, "The file offer has no valid size."},
        RefusedCase{"SizeTooLarge", "size", 2 * 1048576, BAD_COUNT},
        RefusedCase{"SaltMissing", "salt", nullptr, "The file offer has no salt."}),
    [](const auto& info) { return std::string(info.param.name); });

struct RenameCase {
    const char* name;
    nlohmann::json offered;  // null removes the member
    const char* stored;
};

class RenamedOffer : public HostileOffers, public ::testing::WithParamInterface<RenameCase> {};

// A bad file name, unlike a bad file ID, doesn't end the download: the file is stored under a
// cleaned name, and the event has to report that name and its path, not what was offered.
TEST_P(RenamedOffer, LandsInsideTheDestinationUnderItsSafeName) {
    nlohmann::json offer = stage("content");
    if (GetParam().offered.is_null()) {
        offer.erase("filename");
    } else {
        offer["filename"] = GetParam().offered;
    }
    const RecordedEvent outcome = deliver(offer);
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    EXPECT_EQ(outcome.payload.at("filename"), GetParam().stored);
    EXPECT_EQ(outcome.payload.at("path"), (inbox() / GetParam().stored).string());
    // Exactly one entry also means that no partial file is left behind after success.
    EXPECT_EQ(testing::folder_entries(inbox()), std::vector<std::string>{GetParam().stored});
    EXPECT_EQ(read_file(inbox() / GetParam().stored), "content");
    expect_nothing_outside();
}

// The expected names show the rules. Slashes, backslashes, colons and control characters each
// become an underscore and leading dots go: "../../x:y" turns into ".._.._x_y" and then "_.._x_y".
// A name with nothing left becomes "received-file", and a Windows device name gets an underscore
// in front, with or without an extension. In Bidi, the three bytes are one UTF-8 character and
// give one underscore.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenamedOffer,
    ::testing::Values(RenameCase{"Traversal", "../../x:y", "_.._x_y"},
                      RenameCase{"IntoOutside", "../outside/f.txt", "_outside_f.txt"},
                      RenameCase{"Absolute", "/etc/passwd", "_etc_passwd"},
                      RenameCase{"Drive", "C:\\Windows\\win.ini", "C__Windows_win.ini"},
                      RenameCase{"Unc", "\\\\server\\share\\f", "__server_share_f"},
                      RenameCase{"Stream", "report.pdf:Zone.Identifier",
                                 "report.pdf_Zone.Identifier"},
                      RenameCase{"Dots", "...", "received-file"},
                      RenameCase{"DotsAndBlanks", ". .", "received-file"},
                      RenameCase{"Blanks", "   ", "received-file"},
                      RenameCase{"Missing", nullptr, "received-file"},
                      RenameCase{"Device", "CON.txt", "_CON.txt"},
                      RenameCase{"DeviceDigit", "lpt1", "_lpt1"},
                      RenameCase{"Control", "a\nb\x01.txt", "a_b_.txt"},
                      RenameCase{"Bidi", "invoice\xe2\x80\xaetxt.exe", "invoice_txt.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

// Numbers may come as text, even with blanks around them, as long as they are whole: " 5 " matches
// the five bytes staged. Text that is no number, such as "five" or "many", is refused in the cases
// above.
TEST_F(HostileOffers, TextualWholeNumberSizeIsAccepted) {
    nlohmann::json offer = stage("12345");
    offer["size"] = " 5 ";
    offer["chunks"] = "1";
    EXPECT_EQ(deliver(offer).type, "received");
}

// Five bytes still need one chunk, so the offer itself passes and the excess shows only once the
// ten-byte chunk is opened. The hash covers all ten bytes and wouldn't catch it. By then the
// destination exists, and it must be left empty, without a partial file.
TEST_F(HostileOffers, ChunkLargerThanTheOfferedSizeEndsTheDownload) {
    nlohmann::json offer = stage("0123456789");
    offer["size"] = 5;
    const RecordedEvent outcome = deliver(offer);
    ASSERT_EQ(outcome.type, "error");
    EXPECT_EQ(outcome.text(),
              "File download failed: Chunk 1 would make the file larger than offered.");
    EXPECT_EQ(outcome.payload.at("resumable"), false);
    EXPECT_EQ(testing::folder_entries(inbox()), std::vector<std::string>{});
}

// A peer whose chunks hold less than its offer says: the download fails instead of reporting
// the offered size for what is a few bytes (the hash alone would pass them, for it is the peer's
// own).
TEST_F(HostileOffers, ContentShorterThanTheOfferedSizeFails) {
    struct Case {
        const char* what;
        std::int64_t size;
        std::vector<std::string> chunks;  // plaintexts, as sealed
        const char* reason;
    };
    // Exactly one full chunk. A chunk before the last has to be this long, and the last one holds
    // the remainder.
    const std::string whole(1048576, 'w');
    // Each size needs two chunks, so the offers pass the count check and fail on the content. With
    // a size of 1048576 + 10 the second chunk must hold ten bytes: "01234" is five short and
    // "0123456789ab" two too long.
    const Case cases[] = {
        {"a first chunk of ten bytes",
         2 * 1048576,
         {"0123456789", "0123456789"},
         "Chunk 1 is shorter than the offer says."},
        {"a last chunk cut short",
         1048576 + 10,
         {whole, "01234"},
         "Chunk 2 is shorter than the offer says."},
        {"a last chunk too long",
         1048576 + 10,
         {whole, "0123456789ab"},
         "Chunk 2 would make the file larger than offered."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Used for its ID and salt; the loop below uploads index 0 again over the empty chunk
        // stored here.
        nlohmann::json offer = stage("");
        const std::string file_id = offer.at("file_id").get<std::string>();
        const Bytes salt = b64d(offer.at("salt").get<std::string>());
        std::string content;
        const auto total = static_cast<std::int64_t>(c.chunks.size());
        for (std::int64_t index = 0; index < total; ++index) {
            upload(file_id, salt, index, total, c.chunks[static_cast<std::size_t>(index)]);
            content += c.chunks[static_cast<std::size_t>(index)];
        }
        offer["size"] = c.size;
        offer["chunks"] = total;
        // Hashes what was really uploaded, so a hash mismatch can't be the cause of the failure.
        offer["sha256"] = hex_encode(sha256(as_bytes(content)));
        const RecordedEvent outcome = deliver(offer);
        ASSERT_EQ(outcome.type, "error") << outcome.text();
        EXPECT_EQ(outcome.text(), std::string("File download failed: ") + c.reason);
        EXPECT_FALSE(fs::exists(inbox() / "f.txt"));
    }
}

// The relay (or the peer) puts bytes in a chunk's place that were not sealed for that place.
TEST_F(HostileOffers, MisplacedOrTruncatedChunksDoNotOpen) {
    // index, total and other_file say what the chunk is sealed for. It is always uploaded as index
    // 0 of the offered file, whose offer says one chunk, so a row with other values puts a chunk
    // where it doesn't belong.
    struct Case {
        const char* name;
        std::int64_t index;
        std::int64_t total;
        bool other_file;
        std::size_t truncate_to;  // 0 keeps the whole sealed chunk
        const char* reason;
    };
    // The last two rows are sealed for the right place and then cut. At 20 bytes there is still
    // enough to attempt decryption, which fails; at 12 bytes the length alone is refused, hence
    // the different message.
    const Case cases[] = {
        {"other index", 1, 1, false, 0, "Could not decrypt chunk 1."},
        {"other count", 0, 2, false, 0, "Could not decrypt chunk 1."},
        {"other file", 0, 1, true, 0, "Could not decrypt chunk 1."},
        {"cut tag", 0, 1, false, 20, "Could not decrypt chunk 1."},
        {"too short", 0, 1, false, 12, "Encrypted chunk is too short."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const nlohmann::json offer = stage("abc");
        const std::string file_id = offer.at("file_id").get<std::string>();
        const Bytes salt = b64d(offer.at("salt").get<std::string>());
        const std::string sealed_id = c.other_file ? new_file_id() : file_id;
        // For the "other file" row both the key and the sealed-in ID differ. The index and count
        // rows use the right key, so it is the sealed-in position that must stop them.
        const SecureBytes key = derive_file_key(peer_->keys().master_key, sealed_id, salt);
        Bytes sealed =
            encrypt_chunk(key, code_.session_id, sealed_id, c.index, c.total, as_bytes("abc"));
        if (c.truncate_to != 0)
            sealed.resize(c.truncate_to);
        // Takes the place of the good chunk from stage(), with which the offer would succeed.
        peer_->relay.upload_chunk(code_.session_id, file_id, 0, sealed);
        const RecordedEvent outcome = deliver(offer);
        ASSERT_EQ(outcome.type, "error");
        EXPECT_EQ(outcome.text(), std::string("File download failed: ") + c.reason);
        EXPECT_FALSE(fs::exists(inbox() / "f.txt"));
    }
}

// Whatever has the partial file's name before the download begins is not ours: a browser's
// partial download, a file of the same name, a link or a folder. It is never written, read, cut,
// removed or followed, and the download takes a free partial name beside it.
enum class Planted { shorter_file, longer_file, file_of_the_same_size, link, folder };

std::string planted_name(Planted planted) {
    // Indexed by the enum's value, so the names must stay in the enum's order and a new kind needs
    // its name at the same position.
    const char* names[] = {"ShorterFile", "LongerFile", "SameSizeFile", "Link", "Folder"};
    return names[static_cast<int>(planted)];
}

class PlantedPartial : public HostileOffers, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedPartial, IsLeftAloneAndTheDownloadTakesAFreePartialName) {
    // Two full chunks and a last one of 17 bytes, three in all. For index 2 substr starts at
    // 2097152 and stops at the end of the content, which leaves those 17 bytes.
    const std::string content(2 * 1048576 + 17, 'p');
    nlohmann::json offer = stage("");  // replaced below by two chunks of `content`
    const std::string file_id = offer.at("file_id").get<std::string>();
    const Bytes salt = b64d(offer.at("salt").get<std::string>());
    for (std::int64_t index = 0; index < 3; ++index)
        upload(
            file_id, salt, index, 3,
            std::string_view(content).substr(static_cast<std::size_t>(index) * 1048576, 1048576));
    offer["size"] = content.size();
    offer["chunks"] = 3;
    offer["sha256"] = hex_encode(sha256(as_bytes(content)));

    // SetUp() leaves this folder out, and it has to exist before something can be planted in it.
    fs::create_directories(inbox());
    const fs::path victim = outside() / "victim.txt";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the download starts.
    std::ofstream(victim) << "keep";
    // The partial name the download would choose first: file name, file ID, ".part". The ID is
    // known here because the offer is staged before the planting.
    const fs::path planted = inbox() / ("f.txt." + file_id + ".part");
    // Stays empty for the link and the folder, which later decides whether content or file type is
    // compared.
    std::string theirs;
    switch (GetParam()) {
        case Planted::shorter_file:
            // The three sizes look like a download stopped after one chunk, one that ran past the
            // end and a finished one, so a receiver that judged by name and length might resume or
            // cut the file. The letter 'u' differs from the content's 'p', so a mix of the two
            // would show.
            theirs = std::string(1048576, 'u');
            break;
        case Planted::longer_file:
            theirs = std::string(3 * 1048576, 'u');
            break;
        case Planted::file_of_the_same_size:
            theirs = std::string(content.size(), 'u');
            break;
        case Planted::link:
            // Writing through this link would change victim.txt, which is checked after the
            // download.
            fs::create_symlink(victim, planted);
            break;
        case Planted::folder:
            fs::create_directory(planted);
            break;
    }
    if (!theirs.empty())
        std::ofstream(planted, std::ios::binary) << theirs;

    const RecordedEvent outcome = deliver(offer);
    ASSERT_EQ(outcome.type, "received") << outcome.text();
    EXPECT_EQ(outcome.payload.at("size"), content.size());
    EXPECT_EQ(read_file(inbox() / "f.txt"), content);
    EXPECT_EQ(read_file(victim), "keep");
    if (!theirs.empty()) {
        EXPECT_EQ(read_file(planted), theirs);
    } else {
        EXPECT_TRUE(GetParam() == Planted::link ? fs::is_symlink(planted)
                                                : fs::is_directory(planted));
    }
    // Besides the finished file only the planted entry remains: the partial that the download took
    // for itself is gone.
    EXPECT_EQ(testing::folder_entries(inbox()),
              (std::vector<std::string>{"f.txt", planted.filename().string()}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedPartial,
                         ::testing::Values(Planted::shorter_file, Planted::longer_file,
                                           Planted::file_of_the_same_size, Planted::link,
                                           Planted::folder),
                         [](const auto& info) { return planted_name(info.param); });

// A peer picks the name and the file ID: "video" with ID "mp4" would make the partial name of a
// browser's unfinished download. The ID is refused before any file is looked at.
TEST_F(HostileOffers, AShortFileIdCannotNameAUsersPartialDownload) {
    fs::create_directories(inbox());
    const std::string browsers(10 * 1048576, 'b');
    // Equals "video" + "." + "mp4" + ".part", the partial name that the first offer below would
    // lead to.
    std::ofstream(inbox() / "video.mp4.part", std::ios::binary) << browsers;
    std::ofstream(inbox() / "notes.txt.part", std::ios::binary) << "five";
    nlohmann::json video = stage("");
    video["filename"] = "video";
    video["file_id"] = "mp4";
    nlohmann::json notes = stage("x");
    notes["filename"] = "notes";
    notes["file_id"] = "txt";
    // A wrong chunk size on top of the short ID. The expected error still names the ID, so the ID
    // has to be checked before the chunk size.
    notes["chunk_size"] = 64 * 1048576;
    for (const nlohmann::json& offer : {video, notes}) {
        const RecordedEvent outcome = deliver(offer);
        EXPECT_EQ(outcome.type, "error");
        EXPECT_EQ(outcome.text(), "File download failed: The file offer has an invalid file ID.");
    }
    EXPECT_EQ(read_file(inbox() / "video.mp4.part"), browsers);
    EXPECT_EQ(read_file(inbox() / "notes.txt.part"), "five");
}

// A link counts as a taken name, just as a file would, so the download goes to "f (1).txt". The
// link must still be there afterwards and its target unchanged.
TEST_F(HostileOffers, LinkUnderTheFinalNameIsNeitherFollowedNorReplaced) {
    const nlohmann::json offer = stage("payload");
    fs::create_directories(inbox());
    const fs::path victim = outside() / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, inbox() / "f.txt");
    const RecordedEvent outcome = deliver(offer);
    ASSERT_EQ(outcome.type, "received");
    EXPECT_EQ(outcome.payload.at("path"), (inbox() / "f (1).txt").string());
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_TRUE(fs::is_symlink(inbox() / "f.txt"));
}

// Builds a path of `count` parts, the file name included: levels(3) is "Top/d/d". The loop starts
// at 1 because "Top" is the first part.
std::string levels(std::size_t count) {
    std::string path = "Top";
    for (std::size_t i = 1; i < count; ++i)
        path += "/d";
    return path;
}

// 20 folders of 250 characters: each part fits, the whole does not.
std::string long_path() {
    // The result has 22 parts, well under the 64 accepted below, and 3 + 20 * 251 + 2 = 5025
    // characters, so it is the length and not the depth that gets it refused.
    std::string path = "Top";
    for (char c = 'a'; c < 'a' + 20; ++c)
        path += "/" + std::string(250, c);
    return path + "/f";
}

struct FolderPathCase {
    const char* name;
    std::string relative_path;
    std::string stored;  // below the destination; empty: refused
};

class HostileFolderPath : public HostileOffers,
                          public ::testing::WithParamInterface<FolderPathCase> {};

// A folder path is partly refused and partly repaired. Refusal must come before the destination is
// made and can't be resumed; a repaired path must hold the file under the cleaned names.
TEST_P(HostileFolderPath, IsRefusedOrRenamedAndNothingLandsOutside) {
    nlohmann::json offer = stage("tree");
    offer["relative_path"] = GetParam().relative_path;
    offer["folder_id"] = new_file_id();
    const RecordedEvent outcome = deliver(offer);
    if (GetParam().stored.empty()) {
        EXPECT_EQ(outcome.type, "error");
        // Compares just the start of the message, so the detail after it may vary from case to
        // case.
        EXPECT_TRUE(outcome.text().starts_with("File download failed: Refusing the folder path"))
            << outcome.text();
        EXPECT_EQ(outcome.payload.at("resumable"), false);
        EXPECT_FALSE(fs::exists(inbox()));
    } else {
        ASSERT_EQ(outcome.type, "received") << outcome.text();
        EXPECT_EQ(read_file(inbox() / fs::u8path(GetParam().stored)), "tree");
        // Each slash stands for one folder and the file adds one: "C_/x" must give two entries. An
        // extra folder or a leftover partial would change the count.
        EXPECT_EQ(testing::tree_entries(inbox()).size(),
                  static_cast<std::size_t>(
                      std::count(GetParam().stored.begin(), GetParam().stored.end(), '/') + 1));
    }
    expect_nothing_outside();
}

// A ".." between slashes is refused, unlike in a plain file name, where it is rewritten.
// Backslashes don't separate parts: "a\..\x" is a single name without a folder and is refused,
// while after "Top/" the same characters become underscores. "C:x" also lacks a folder, but "C:/x"
// has one, stored as "C_". The depth limit lies somewhere from 64 up to below 300 parts.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileFolderPath,
    ::testing::Values(FolderPathCase{"Parent", "../x", ""},
                      FolderPathCase{"Absolute", "/etc/x", ""},
                      FolderPathCase{"ClimbsPastTop", "a/../../x", ""},
                      FolderPathCase{"BackslashesAloneNameNoFolder", "a\\..\\x", ""},
                      FolderPathCase{"Backslashes", "Top/a\\..\\..\\x", "Top/a_.._.._x"},
                      FolderPathCase{"DriveRelative", "C:x", ""},
                      FolderPathCase{"Drive", "C:/x", "C_/x"},
                      FolderPathCase{"DeviceNames", "CON/aux/NUL.txt", "_CON/_aux/_NUL.txt"},
                      FolderPathCase{"Control", "Top/\x1b[2J/f", "Top/_[2J/f"},
                      FolderPathCase{"Levels64", levels(64), levels(64)},
                      FolderPathCase{"Levels300", levels(300), ""},
                      FolderPathCase{"LongerThanThePlatformTakes", long_path(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileOffers, LinksPlantedInTheTreeAreNeverFollowed) {
    fs::create_directories(inbox());
    // A link in place of the top folder: the sending gets a free name instead.
    fs::create_directory_symlink(outside(), inbox() / "Album");
    // Both files carry this ID, which makes them one sending: the second must go to "Album (1)" as
    // well, where the swapped link waits for it.
    const std::string folder_id = new_file_id();
    nlohmann::json first = stage("one");
    first["relative_path"] = "Album/sub/one.txt";
    first["folder_id"] = folder_id;
    const RecordedEvent stored = deliver(first);
    ASSERT_EQ(stored.type, "received") << stored.text();
    EXPECT_EQ(read_file(inbox() / "Album (1)" / "sub" / "one.txt"), "one");

    // A link swapped in below the top folder between two files of the same sending.
    fs::remove_all(inbox() / "Album (1)" / "sub");
    // The folder was a real one when the first file was stored, so this fails unless the receiver
    // looks at it again for the second file.
    fs::create_directory_symlink(outside(), inbox() / "Album (1)" / "sub");
    nlohmann::json second = stage("two");
    second["relative_path"] = "Album/sub/two.txt";
    second["folder_id"] = folder_id;
    const RecordedEvent refused = deliver(second);
    EXPECT_EQ(refused.type, "error");
    EXPECT_NE(refused.text().find("it is a link or not a folder"), std::string::npos)
        << refused.text();
    EXPECT_EQ(refused.payload.at("resumable"), true);  // the verified file waits in its partial
    // "outside" is the target of both links, so its being empty shows that neither file was
    // written through one.
    expect_nothing_outside();
}

}  // namespace
}  // namespace velorin
