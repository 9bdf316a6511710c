// SPDX-License-Identifier: Apache-2.0
// velorin-cli driven from outside, as scripts use it: two processes through a velorin-relay
// process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/cli_processes.hpp"
#include "support/hostile_server.hpp"
#include "support/redis_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace {

using json = nlohmann::json;
using velorin::testing::ChildProcess;
using velorin::testing::events_of_type;
using velorin::testing::events_until_exit;
using velorin::testing::new_pairing_code;
using velorin::testing::RelayProgram;
using namespace std::chrono_literals;

// Drives the velorin-cli binary as child processes against real relay processes and checks what a
// script can observe: exit status, stdout lines or JSON events, stderr text and the files left on
// disk. SetUp starts one relay and stores its address twice, so session and peer_session meet
// there unless a derived fixture gives the second side its own address. In the two-sided tests
// both ends get the same pairing code, which is what brings them together, and their output is
// read before the results are compared. GoogleTest builds a new fixture for each test, so no
// relay, address or folder carries over.
class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so runs side by side do not collide. The
        // address is known only once the relay is up, which is why it is read back from url().
        relays_.push_back(std::make_unique<RelayProgram>(std::vector<std::string>{"--port", "0"}));
        url_ = peer_url_ = relays_.back()->url();
    }

    // A session through the first relay; `peer_session` goes through the second, when there is
    // one.
    std::unique_ptr<ChildProcess> session(const std::vector<std::string>& arguments) {
        return velorin::testing::cli_session(url_, arguments);
    }
    std::unique_ptr<ChildProcess> peer_session(const std::vector<std::string>& arguments) {
        return velorin::testing::cli_session(peer_url_, arguments);
    }

    // Binary mode keeps every byte as stored, so two results can be compared for exact equality. A
    // file that cannot be opened gives an empty string rather than an error; comparing with
    // contents known not to be empty is what catches a missing file.
    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // Keeps the relay processes alive for the whole test; the Redis variant puts two in here.
    std::vector<std::unique_ptr<RelayProgram>> relays_;
    std::string url_;
    std::string peer_url_;
    velorin::testing::TempDir folder_;
};

// The same sessions with each side on its own relay process, both on one Redis: any relay of
// the service serves any request.
enum class Relays { one, two_on_redis };

// Runs each TEST_P body once per Relays value. The bodies need no branch on the parameter as long
// as they start one side with session and the other with peer_session.
class CliRelaysTest : public CliTest, public ::testing::WithParamInterface<Relays> {
  protected:
    void SetUp() override {
        if (GetParam() == Relays::one) {
            CliTest::SetUp();
            return;
        }
        // Redis has to be up before the relays, because its address goes on their command lines.
        redis_.emplace();
        for (int i = 0; i < 2; ++i) {
            // Both relays name the same store, so what one side leaves at the first relay can be
            // fetched through the second.
            relays_.push_back(std::make_unique<RelayProgram>(
                std::vector<std::string>{"--port", "0", "--quiet", "--store", redis_->uri()}));
        }
        url_ = relays_[0]->url();
        peer_url_ = relays_[1]->url();
    }

    // Stays empty in the one-relay runs, so those start no Redis server.
    std::optional<velorin::testing::RedisServer> redis_;
};
INSTANTIATE_TEST_SUITE_P(Relays, CliRelaysTest,
                         ::testing::Values(Relays::one, Relays::two_on_redis),
                         [](const auto& info) {
                             // Becomes the last part of the test name, as in
                             // Relays/CliRelaysTest.TwoSessionsPairAndChatInOrder/one. GoogleTest
                             // accepts only letters, digits and underscores here, and each name
                             // must be unique.
                             return info.param == Relays::one ? "one" : "two_on_redis";
                         });

TEST_F(CliTest, CodePrintsANewPairingCodeInDisplayForm) {
    // Ten characters and then eight groups of four make 42 after the prefix, 54 in all with the
    // hyphens. The digits 0, 1, 8 and 9 are not in the alphabet.
    const std::regex display("VL1-[A-Z2-7]{10}(-[A-Z2-7]{4}){8}");
    const std::string first = new_pairing_code();
    EXPECT_TRUE(std::regex_match(first, display)) << first;
    // A program that printed one fixed code would pass the check of the form, so a second run must
    // give another code.
    EXPECT_NE(first, new_pairing_code());
}

TEST_P(CliRelaysTest, TwoSessionsPairAndChatInOrder) {
    const std::string code = new_pairing_code();
    // --until-chats counts the lines a side receives, so the numbers cross over: Alice sends two
    // and waits for one, Bob sends one and waits for two.
    auto alice = session({"--code", code, "--name", "Alice", "--chat", "first line", "--chat",
                          "second line", "--until-chats", "1"});
    auto bob =
        peer_session({"--code", code, "--name", "Bob", "--chat", "hi Alice", "--until-chats", "2"});
    const auto alice_events = events_until_exit(*alice);
    const auto bob_events = events_until_exit(*bob);
    EXPECT_EQ(alice->wait_for_exit(), 0) << alice->read_stderr();
    EXPECT_EQ(bob->wait_for_exit(), 0) << bob->read_stderr();

    const auto alice_ready = events_of_type(alice_events, "ready");
    const auto bob_ready = events_of_type(bob_events, "ready");
    // front() on an empty vector is undefined, so the test stops here if either side never became
    // ready.
    ASSERT_FALSE(alice_ready.empty());
    ASSERT_FALSE(bob_ready.empty());
    // The fingerprints are compared with each other, not with a fixed value: both ends must report
    // the same one whichever relay each used.
    EXPECT_EQ(alice_ready.front()["fingerprint"], bob_ready.front()["fingerprint"]);

    const auto bob_chats = events_of_type(bob_events, "chat");
    ASSERT_EQ(bob_chats.size(), 2u);
    EXPECT_EQ(bob_chats[0]["message"]["text"], "first line");
    EXPECT_EQ(bob_chats[1]["message"]["text"], "second line");
    EXPECT_EQ(bob_chats[0]["message"]["display_name"], "Alice");
    const auto alice_chats = events_of_type(alice_events, "chat");
    ASSERT_EQ(alice_chats.size(), 1u);
    EXPECT_EQ(alice_chats[0]["message"]["text"], "hi Alice");
    EXPECT_EQ(alice_chats[0]["message"]["display_name"], "Bob");
}

TEST_P(CliRelaysTest, FilesMoveInStreamingAndLegacyMode) {
    const auto source = folder_.path() / "report.bin";
    {
        // The inner block closes the stream, so the whole file is on disk before a sender opens
        // it.
        std::ofstream out(source, std::ios::binary);
        for (int i = 0; i < 1'500'000; ++i) {
            // The pattern repeats every 251 bytes, a prime, so it does not line up with
            // power-of-two block sizes and a swapped or shifted block shows up in the comparison.
            // The largest product, 10,499,993, still fits an int.
            out.put(static_cast<char>(i * 7 % 251));
        }
    }
    // Each pass has its own inbox and pairing code, so the second cannot pass on the file the
    // first one left.
    for (const bool legacy : {false, true}) {
        const auto inbox = folder_.path() / (legacy ? "legacy" : "streaming");
        std::filesystem::create_directories(inbox);
        const std::string code = new_pairing_code();
        auto sender = session({"--code", code, "--send", source.string(), "--until-sent", "1",
                               "--pipeline-depth", "2"});
        std::vector<std::string> receiving = {
            "--code", code, "--receive-dir", inbox.string(), "--until-files", "1"};
        // Only the receiver is told to do without streaming. The sender's command line is the same
        // in both passes, so it has to adapt to its peer.
        if (legacy) {
            receiving.push_back("--no-streaming");
        }
        auto receiver = peer_session(receiving);
        const auto sent = events_until_exit(*sender);
        const auto received = events_until_exit(*receiver);
        ASSERT_EQ(sender->wait_for_exit(), 0) << sender->read_stderr();
        ASSERT_EQ(receiver->wait_for_exit(), 0) << receiver->read_stderr();

        EXPECT_EQ(read_file(inbox / "report.bin"), read_file(source));
        const auto offers = events_of_type(received, "file_offer");
        ASSERT_EQ(offers.size(), 1u);
        EXPECT_EQ(offers[0]["offer"].contains("streaming"), !legacy);
        const auto progress = events_of_type(sent, "transfer");
        // The sender's progress texts show which mode ran: an "Uploaded " line must appear in the
        // legacy pass and must not in the streaming one. The word template is needed because the
        // lambda's parameter type is generic.
        const bool uploaded_first = std::any_of(progress.begin(), progress.end(), [](auto& e) {
            return e["text"].template get<std::string>().starts_with("Uploaded ");
        });
        EXPECT_EQ(uploaded_first, legacy);
    }
}

TEST_F(CliTest, SendAndReceiveShortcutsMoveFilesAndExit) {
    const auto one = folder_.path() / "one.txt";
    const auto two = folder_.path() / "two.txt";
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the sender starts.
    std::ofstream(one) << "first file";
    std::ofstream(two) << "second file";
    const auto inbox = folder_.path() / "inbox";
    std::filesystem::create_directories(inbox);

    ChildProcess sender(VELORIN_CLI_BINARY,
                        {"send", "--relay", url_, "--timeout", "60", one.string(), two.string()});
    // The send command makes its own pairing code, so the receiver cannot be started until this
    // line has been read.
    const auto first_line = sender.read_line();
    ASSERT_TRUE(first_line);
    ASSERT_TRUE(first_line->starts_with("Pairing code: VL1-")) << *first_line;
    // Cuts off the 14 characters of the label, leaving the code from "VL1-" on.
    const std::string code = first_line->substr(std::string("Pairing code: ").size());

    // Nothing here tells the receiver how many files to expect, yet it must take both and still
    // end with status 0.
    ChildProcess receiver(VELORIN_CLI_BINARY, {"receive", "--relay", url_, code, "--dir",
                                               inbox.string(), "--idle", "3", "--timeout", "60"});
    EXPECT_EQ(sender.wait_for_exit(60s), 0) << sender.read_stderr();
    EXPECT_EQ(receiver.wait_for_exit(60s), 0) << receiver.read_stderr();
    EXPECT_EQ(read_file(inbox / "one.txt"), "first file");
    EXPECT_EQ(read_file(inbox / "two.txt"), "second file");
}

TEST_F(CliTest, SendAndReceiveMoveANestedFolderByteForByte) {
    const auto album = folder_.path() / "Album";
    // The tree covers nesting, a blank in a file name and a folder name outside ASCII. With
    // 1,572,864 bytes, c.bin is the one large file.
    std::filesystem::create_directories(album / "sub" / "Ünï cödé");
    std::ofstream(album / "a.txt") << "top file";
    std::ofstream(album / "sub" / "b b.txt") << "blank in the name";
    std::ofstream(album / "sub" / "Ünï cödé" / "c.bin", std::ios::binary)
        << std::string(1536 * 1024, 'c');
    const auto inbox = folder_.path() / "inbox";
    std::filesystem::create_directories(inbox);

    ChildProcess sender(VELORIN_CLI_BINARY,
                        {"send", "--relay", url_, "--timeout", "60", album.string()});
    const auto first_line = sender.read_line();
    ASSERT_TRUE(first_line && first_line->starts_with("Pairing code: VL1-"));
    const std::string code = first_line->substr(std::string("Pairing code: ").size());
    ChildProcess receiver(VELORIN_CLI_BINARY, {"receive", "--relay", url_, code, "--dir",
                                               inbox.string(), "--idle", "3", "--timeout", "60"});
    // The pairing code line was already taken by read_line, so these are the lines after it.
    const std::vector<std::string> lines = sender.read_lines_until_exit(60s);
    EXPECT_EQ(sender.wait_for_exit(60s), 0) << sender.read_stderr();
    EXPECT_EQ(receiver.wait_for_exit(60s), 0) << receiver.read_stderr();
    // Names are given relative to the sent folder's parent, with forward slashes. Each line is
    // looked up on its own, so the order of the files is left open.
    for (const char* line : {"Sent Album/a.txt.", "Sent Album/sub/b b.txt.",
                             "Sent Album/sub/Ünï cödé/c.bin.", "Sent folder Album: 3 file(s)."}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
    // diff -r exits 0 only if both trees hold the same names and contents, so a missing, extra or
    // changed file fails the test. The quotes keep blanks in a path from splitting it.
    const std::string diff =
        "diff -r '" + album.string() + "' '" + (inbox / "Album").string() + "'";
    EXPECT_EQ(std::system(diff.c_str()), 0);
}

TEST_F(CliTest, BadArgumentsTimeoutsAndUnreachableRelaysHaveTheirExitStatus) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string in_stderr;
    };
    // A valid code, so that rows using it fail for the reason they name and not because of the
    // code.
    const std::string code = new_pairing_code();
    // Status 2 stands for arguments that were refused, 1 for a run that began and failed. The
    // depths 0 and 17 lie just outside the range of 1 to 16, and a word in place of a number gets
    // the same message.
    const std::vector<Case> cases = {
        {{}, 2, "usage:"},
        {{"frobnicate"}, 2, "Unknown command"},
        {{"session", "--relay", url_}, 2, "exactly one"},
        {{"session", "--relay", url_, "--code", code, "--until-chats", "many"}, 2, "whole number"},
        {{"session", "--relay", url_, "--code", "!!!!"}, 2, "Pairing code"},
        {{"send", "--relay", url_, "--pipeline-depth", "0", "f"}, 2, "from 1 to 16"},
        {{"receive", "--relay", url_, code, "--pipeline-depth", "17"}, 2, "from 1 to 16"},
        {{"session", "--relay", url_, "--code", code, "--pipeline-depth", "four"},
         2,
         "from 1 to 16"},
        {{"send", "--relay", url_}, 2, "FILE"},
        {{"session", "--relay", url_, "--code", code, "--until-chats", "1", "--timeout", "1"},
         1,
         "timed out"},
        {{"session", "--relay", "http://127.0.0.1:1", "--code", code}, 1, "Could not reach relay"},
    };
    for (const auto& c : cases) {
        ChildProcess run(VELORIN_CLI_BINARY, c.arguments);
        run.read_lines_until_exit(30s);
        EXPECT_EQ(run.wait_for_exit(), c.status) << c.arguments.size();
        // Only a fragment is looked for, so the wording around it may change.
        const std::string errors = run.read_stderr();
        EXPECT_NE(errors.find(c.in_stderr), std::string::npos) << errors;
    }
}

// Over TLS the relay's certificate must chain to the system's roots or to the CA file named by
// VELORIN_CA_FILE; every connection of the process shares that one store.
TEST_F(CliTest, ATlsRelayIsTrustedOnlyThroughTheNamedCaFile) {
    const auto certs = velorin::testing::make_test_certs(folder_.path());
    velorin::testing::TempDir other_folder;
    // A second CA that did not sign the relay's certificate, in a folder of its own so that the
    // two sets of files stay apart.
    const auto stranger = velorin::testing::make_test_certs(other_folder.path());
    RelayProgram relay({"--port", "0", "--quiet", "--tls-cert", certs.cert_file.string(),
                        "--tls-key", certs.key_file.string()});
    const auto no_certificate = folder_.path() / "no-certificate.pem";
    std::ofstream(no_certificate) << "not a certificate\n";
    const std::string code = new_pairing_code();
    // All rows end with status 1, so only the stderr text tells a relay that was trusted from one
    // that was refused.
    const struct {
        std::string ca_file;
        int status;
        std::string in_stderr;
    } cases[] = {
        {certs.ca_file.string(), 1, "timed out"},  // reached the relay, then waited for a peer
        {stranger.ca_file.string(), 1, "certificate"},
        {"", 1, "certificate"},  // the system's roots alone
        {(folder_.path() / "missing.pem").string(), 1,
         "cannot read the CA file named by VELORIN_CA_FILE"},
        // Refused, rather than trusting the system's roots alone.
        {no_certificate.string(), 1, "CA cert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ca_file);
        // The variable is set for this child alone, so one row cannot affect the next. The short
        // timeout ends the row whose connection succeeds, as no peer ever joins.
        ChildProcess run(VELORIN_CLI_BINARY,
                         {"session", "--relay", relay.url(), "--code", code, "--until-chats", "1",
                          "--timeout", "2"},
                         {{"VELORIN_CA_FILE", c.ca_file}});
        run.read_lines_until_exit(30s);
        EXPECT_EQ(run.wait_for_exit(), c.status);
        const std::string errors = run.read_stderr();
        EXPECT_NE(errors.find(c.in_stderr), std::string::npos) << errors;
    }
}

TEST_F(CliTest, PeerTextReachesTheTerminalEscapedAndJsonExactly) {
    const auto source = folder_.path() / "\x1b[1mbold.txt";
    std::ofstream(source) << "contents";
    const auto inbox = folder_.path() / "inbox";
    std::filesystem::create_directories(inbox);
    const std::string code = new_pairing_code();
    // Eve's name is split into two literals because a hex escape takes in every hex digit that
    // follows: joined, \x07 and the E would be read as \x07E.
    auto eve = session({"--code", code, "--name",
                        "\x1b]0;pwned\x07"
                        "Eve",
                        "--chat", "\x1b[2Jcleared\x1b[31m", "--send", source.string(),
                        "--until-sent", "1", "--until-chats", "1"});
    // Lines for people: no --json.
    ChildProcess bob(VELORIN_CLI_BINARY,
                     {"session", "--relay", url_, "--code", code, "--name", "Bob", "--chat",
                      "hi\x1b[2J\u202e", "--receive-dir", inbox.string(), "--until-chats", "1",
                      "--until-files", "1", "--timeout", "60"});
    const auto eve_events = events_until_exit(*eve);
    std::string shown;
    for (const auto& line : bob.read_lines_until_exit(60s)) {
        shown += line + "\n";
    }
    EXPECT_EQ(eve->wait_for_exit(), 0) << eve->read_stderr();
    EXPECT_EQ(bob.wait_for_exit(), 0) << bob.read_stderr();

    // No raw escape byte may appear anywhere in what Bob's terminal would show, whether it came
    // from a name, a chat line or a file name.
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << shown;
    // In the escaped form, one byte 0x1b is shown as the four characters \x1b; the doubled
    // backslash in this literal is a single one in the output.
    EXPECT_NE(shown.find("\\x1b]0;pwned\\x07Eve: \\x1b[2Jcleared\\x1b[31m\n"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("Incoming file \\x1b[1mbold.txt ("), std::string::npos) << shown;
    // The peer's own line with its override, in --json exactly as sent.
    const auto chats = events_of_type(eve_events, "chat");
    ASSERT_EQ(chats.size(), 1u);
    // Parsing undoes JSON's own escaping, so this compares the original characters, with the
    // clear-screen sequence and the right-to-left override intact.
    EXPECT_EQ(chats[0]["message"]["text"], "hi\x1b[2J\u202e");
    EXPECT_EQ(chats[0]["message"]["display_name"], "Bob");
}

TEST_F(CliTest, TimeoutBoundsAStartThatARelayTricklesOut) {
    // The health answer promises 60 bytes and sends one a second.
    velorin::testing::HostileServer trickler([](velorin::testing::HostileConnection& connection) {
        if (!connection.send(velorin::testing::http_head(
                200, {"Content-Type: application/json", "Content-Length: 60"}))) {
            return;
        }
        // The condition does all the work: the loop ends early as soon as a pause or a send fails.
        // A byte every second comes well within the client's two-second limit, so a limit that
        // began again with each read would never run out.
        for (int i = 0; i < 60 && connection.pause(1s) && connection.send(" "); ++i) {
        }
    });
    // The steady clock is not moved by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    ChildProcess run(VELORIN_CLI_BINARY, {"session", "--relay", trickler.url(), "--code",
                                          new_pairing_code(), "--timeout", "2"});
    run.read_lines_until_exit(60s);
    EXPECT_EQ(run.wait_for_exit(), 1);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::string errors = run.read_stderr();
    EXPECT_NE(errors.find("timed out after 2 seconds"), std::string::npos) << errors;
    // Far below the minute the trickle would last; the margin is for a loaded machine.
    EXPECT_LT(elapsed, 15s) << errors;
}

TEST_F(CliTest, RunsUntilSignalledWithoutConditions) {
    auto idle = session({"--code", new_pairing_code()});
    // Waiting for a first line makes sure the program is running before it is signalled.
    const auto first = idle->read_line();
    ASSERT_TRUE(first);
    EXPECT_EQ(json::parse(*first)["type"], "log");
    // Unhandled, SIGTERM would kill the process; status 0 shows that the program takes it as a
    // normal request to end.
    idle->signal(SIGTERM);
    EXPECT_EQ(idle->wait_for_exit(10s), 0);
}

}  // namespace
