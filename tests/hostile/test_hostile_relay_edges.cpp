// SPDX-License-Identifier: Apache-2.0
// The velorin-relay program at its edges: a newly published update asked for by a crowd, links
// planted in the updates folder, a store whose disk is full, requests that different parsers
// read in different ways, messages that a rewrite would change, TLS suites without forward
// secrecy, and invite keys guessed from many addresses.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/attacked_relay.hpp"
#include "support/live_pair.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "support/transfer_pair.hpp"
#include "support/update_signing_key.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AttackedRelay;
using testing::RawConnection;
namespace fs = std::filesystem;
constexpr std::uint64_t MiB = testing::MiB_BYTES;

const std::string SESSION = "ABCDEFGHIJ";
const std::string MESSAGES = "/v1/sessions/" + SESSION + "/messages";
const std::string FILE_ID = "EdgeEdgeEdgeEdgeEdge__";

std::string chunk_path(int index) {
    return "/v1/sessions/" + SESSION + "/files/" + FILE_ID + "/chunks/" + std::to_string(index);
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.flush()) << path;
}

// ---- Updates --------------------------------------------------------------------------------

class PublishedUpdates : public ::testing::Test {
  protected:
    PublishedUpdates() {
        fs::create_directories(updates_ / "windows");
        testing::write_pattern_file(updates_ / "windows" / "VelorinClient-9.0.0.exe",
                                    static_cast<std::int64_t>(64 * MiB), 3);
    }
    std::vector<std::string> flags() const {
        return {"--api",
                "--token-secret-file",
                (folder_.path() / "secret").string(),
                "--updates-dir",
                updates_.string(),
                "--update-signing-key",
                key_.private_key_file.string()};
    }

    testing::TempDir folder_;
    fs::path updates_ = folder_.path() / "updates";
    testing::UpdateSigningKey key_ = testing::make_update_signing_key(folder_.path());
};

// Sixteen manifests asked for at once, the moment a 64 MiB update is published: the file is read
// once (in blocks for its hash, through a mapping for its signature), and every answer carries
// the same, right digest.
TEST_F(PublishedUpdates, ACrowdAskingForANewUpdateSharesOneReadingOfIt) {
    AttackedRelay relay(flags());
    std::this_thread::sleep_for(300ms);
    const std::uint64_t rest = relay.memory();
    const std::string expected =
        testing::file_sha256(updates_ / "windows" / "VelorinClient-9.0.0.exe");
    std::vector<std::thread> askers;
    std::vector<json> manifests(16);
    for (std::size_t i = 0; i < manifests.size(); ++i) {
        askers.emplace_back([&, i] {
            httplib::Client client(relay.url());
            client.set_read_timeout(60s);
            const auto answer = client.Get("/v1/updates/windows?version=0.2.9");
            manifests[i] = answer ? json::parse(answer->body, nullptr, false) : json();
        });
    }
    for (auto& asker : askers) {
        asker.join();
    }
    for (const json& manifest : manifests) {
        ASSERT_TRUE(manifest.is_object()) << manifest.dump();
        EXPECT_EQ(manifest.value("sha256", ""), expected);
        EXPECT_EQ(manifest.value("signature", ""), manifests[0].value("signature", "x"));
    }
    // The file's pages once, through the mapping, and no copy per request.
    std::cout << "peak while 16 requests asked: " << (relay.peak_memory() - rest) / MiB
              << " MiB above rest\n";
    testing::expect_memory_below(relay.peak_memory(), rest + 64 * MiB + 48 * MiB,
                                 "peak while 16 requests asked for a 64 MiB update");
}

// A link in the updates folder is never followed, neither as a newer update file nor as a
// platform folder, so nothing outside the folder is served.
TEST_F(PublishedUpdates, LinksInTheUpdatesFolderAreNotFollowed) {
    const fs::path outside = folder_.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "VelorinClient-99.0.exe", "not an update");
    fs::create_symlink(outside / "VelorinClient-99.0.exe",
                       updates_ / "windows" / "VelorinClient-99.0.exe");
    fs::create_directory_symlink(outside, updates_ / "linux");
    AttackedRelay relay(flags());
    httplib::Client client(relay.url());
    client.set_read_timeout(60s);
    const auto manifest = client.Get("/v1/updates/windows?version=0.2.9");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(json::parse(manifest->body).value("latest_version", ""), "9.0.0");
    const auto download = client.Get("/v1/updates/windows/download");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->body.size(), 64 * MiB);
    EXPECT_EQ(client.Get("/v1/updates/linux?version=0.1")->status, 404);
    EXPECT_EQ(client.Get("/v1/updates/linux/download")->status, 404);
}

// ---- A full disk ----------------------------------------------------------------------------

// The SQLite store on a file system of 40 MiB, mounted in a mount namespace of the relay's own.
TEST(HostileRelayEdges, AFullDiskRefusesUploadsWith507AndStillReadsAndFrees) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: mounts a small file system in a mount namespace of its own";
    }
    testing::TempDir folder;
    std::unique_ptr<AttackedRelay> started;
    try {
        started = std::make_unique<AttackedRelay>(
            std::vector<std::string>{"--store", "sqlite:" + (folder.path() / "relay.db").string()},
            std::vector<std::string>{
                "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount -t tmpfs -o size=40m tmpfs \"$0\" && exec \"$@\"", folder.path().string()});
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << "cannot mount a small file system here: " << error.what();
    }
    AttackedRelay& relay = *started;
    httplib::Client client(relay.url());
    client.set_tcp_nodelay(true);
    const std::string chunk = std::string(1'048'604, 'f');
    const auto fill = [&] {
        int stored = 0;
        while (stored < 100) {
            const auto answer = client.Post(chunk_path(stored), chunk, "application/octet-stream");
            if (!answer || answer->status != 200) {
                EXPECT_TRUE(answer && answer->status == 507) << (answer ? answer->body : "");
                EXPECT_NE(answer ? answer->body.find("relay storage full") : 0, std::string::npos);
                break;
            }
            ++stored;
        }
        return stored;
    };
    const int stored = fill();
    ASSERT_GT(stored, 5);
    ASSERT_LT(stored, 40);
    // A proxy's health check takes the relay out of rotation.
    const auto full = client.Get("/health");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 507);
    EXPECT_EQ(json::parse(full->body).value("storage", ""), "full");
    // Reading works, and deleting is what makes room again.
    const auto read = client.Get(chunk_path(0), {{"X-Velorin-Retain-Chunk", "1"}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_TRUE(read->body == chunk);
    for (int i = 0; i < stored; ++i) {
        const auto deleted = client.Delete(chunk_path(i));
        ASSERT_TRUE(deleted);
        EXPECT_EQ(deleted->status, 200) << "chunk " << i << ": " << deleted->body;
    }
    EXPECT_EQ(client.Get("/health")->status, 200);
    // Full a second time, with the room of the first filling: deleting still works.
    const int again = fill();
    EXPECT_GT(again, 5);
    for (int i = 0; i < again; ++i) {
        const auto d = client.Delete(chunk_path(i));
        EXPECT_EQ(d->status, 200) << "chunk " << i << d->body;
    }
    testing::LivePair pair(relay.url());
    EXPECT_EQ(pair.outcome(), "");
}

// ---- Requests that parsers read in different ways -------------------------------------------

TEST(HostileRelayEdges, RequestsThatHideASecondReadingAreRefused) {
    AttackedRelay relay({});
    const std::string post = "POST " + MESSAGES;
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"folded Transfer-Encoding",
         post +
             " HTTP/1.1\r\nHost: r\r\nTransfer-Encoding:\r\n chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400},
        {"folded header", "GET /health HTTP/1.1\r\nHost: r\r\nX-A: 1\r\n\t2\r\n\r\n", 400},
        {"Transfer-Encoding in HTTP/1.0",
         post + " HTTP/1.0\r\nHost: r\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400},
        {"no Host", "GET /health HTTP/1.1\r\n\r\n", 400},
        {"a line without its CR", "GET /health HTTP/1.1\nHost: r\n\n", 400},
        {"two Hosts", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"an escaped slash",
         "GET /v1/sessions/" + SESSION + "%2Fmessages HTTP/1.1\r\nHost: r\r\n\r\n", 404},
        {"an escaped slash in an ID",
         "GET /v1/sessions/..%2F..%2Fx/messages HTTP/1.1\r\nHost: r\r\n\r\n", 400},
        {"a path of 4,000 segments",
         "GET " + std::string(8000, '/') + " HTTP/1.1\r\nHost: r\r\n\r\n", 404},
        // What health checks of proxies send: HTTP/1.0 needs no Host.
        {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 200},
        {"an ordinary request", "GET /health HTTP/1.1\r\nHost: r\r\n\r\n", 200},
        // Line feeds in a body that comes with the headers are the body's.
        {"a body of line feeds",
         "POST " + chunk_path(0) + " HTTP/1.1\r\nHost: r\r\nContent-Length: 64\r\n\r\n" +
             std::string(64, '\n'),
         200},
    };
    for (const auto& c : cases) {
        RawConnection connection(relay.port());
        ASSERT_TRUE(connection.send(c.request)) << c.what;
        const auto answer = connection.read_answer(5s);
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what << "\n" << answer->head;
    }
    // Nothing of the folded or HTTP/1.0 chunked posts was stored.
    httplib::Client client(relay.url());
    EXPECT_EQ(json::parse(client.Get(MESSAGES + "?after=0")->body).at("messages").size(), 0u);
}

// What a sender posted comes back byte for byte, with the relay's two members added: a number no
// double holds stays as it was written. A message that readers could take in two ways is refused.
TEST(HostileRelayEdges, MessagesComeBackAsTheyWerePostedOrAreRefused) {
    AttackedRelay relay({});
    httplib::Client client(relay.url());
    const std::string members =
        R"("sender": "AAAAAAAA", "n": 1234567890123456789012345678901234567890, )"
        R"("f": 1.0E-400, "s": "\u00e9\ud83d\ude00 \/ \"", "deep": {"a": [1, 2.50, -0]})";
    ASSERT_EQ(client.Post(MESSAGES, "{" + members + "}", "application/json")->status, 200);
    // The relay's own members replace any a client made up.
    ASSERT_EQ(client
                  .Post(MESSAGES, R"({"seq": 7, "sender": "BBBBBBBB", "received_at": 1})",
                        "application/json")
                  ->status,
              200);
    const std::string answer = client.Get(MESSAGES + "?after=0")->body;
    EXPECT_NE(answer.find("{" + members + ",\"seq\":"), std::string::npos) << answer;
    const json stored = json::parse(answer).at("messages");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[1].at("seq"), 7);
    EXPECT_NE(stored[1].at("received_at"), 1);
    EXPECT_NE(answer.find(R"("sender": "BBBBBBBB","seq":)"), std::string::npos) << answer;
    // exclude names the sender as the client reads it.
    EXPECT_EQ(
        json::parse(client.Get(MESSAGES + "?after=0&exclude=AAAAAAAA")->body).at("messages").size(),
        1u);

    for (const std::string refused : {
             R"({"sender": "AAAAAAAA", "sender": "BBBBBBBB"})",
             R"({"a": {"k": 1, "k": 2}})",
             R"({"s\u0065nder": "A", "sender": "B"})",
             R"({"a": "\ud800"})",
             "{\"a\": \"\xc0\xaf\"}",
             R"({"a": 01})",
             R"({"a": 1} {"b": 2})",
             // No double holds it: the peer's reader would refuse the whole mailbox answer.
             R"({"f": 1.0E+400})",
         }) {
        const auto result = client.Post(MESSAGES, refused, "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 400) << refused;
    }
}

// ---- TLS ------------------------------------------------------------------------------------

// A TLS 1.2 handshake offering only `suites`; true when the relay took one of them.
bool handshake_with(int port, const char* suites, int version = TLS1_2_VERSION) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    SSL_CTX_set_min_proto_version(context.get(), version);
    SSL_CTX_set_max_proto_version(context.get(), version);
    SSL_CTX_set_security_level(context.get(), 0);
    if (version < TLS1_3_VERSION && SSL_CTX_set_cipher_list(context.get(), suites) != 1) {
        ERR_clear_error();
        return false;
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool done = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                      SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1;
    ERR_clear_error();
    ::close(fd);
    return done;
}

TEST(HostileRelayEdges, TlsOffersOnlyForwardSecretAeadSuites) {
    for (const auto kind : {testing::ServerKey::ecdsa, testing::ServerKey::rsa}) {
        testing::TempDir folder;
        const auto certs = testing::make_test_certs(folder.path(), kind);
        AttackedRelay relay(
            {"--tls-cert", certs.cert_file.string(), "--tls-key", certs.key_file.string()});
        const bool rsa = kind == testing::ServerKey::rsa;
        SCOPED_TRACE(rsa ? "RSA certificate" : "ECDSA certificate");
        const struct {
            const char* suites;
            bool taken;
        } cases[] = {
            {rsa ? "ECDHE-RSA-AES128-GCM-SHA256" : "ECDHE-ECDSA-AES128-GCM-SHA256", true},
            {rsa ? "ECDHE-RSA-CHACHA20-POLY1305" : "ECDHE-ECDSA-CHACHA20-POLY1305", true},
            {rsa ? "ECDHE-RSA-AES128-SHA" : "ECDHE-ECDSA-AES128-SHA", false},        // CBC, SHA-1
            {rsa ? "ECDHE-RSA-AES256-SHA384" : "ECDHE-ECDSA-AES256-SHA384", false},  // CBC
            {"AES128-GCM-SHA256", false},  // RSA key transport: no forward secrecy
            {"AES256-SHA", false},
            {"DHE-RSA-AES128-SHA", false},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(handshake_with(relay.port(), c.suites), c.taken) << c.suites;
        }
        EXPECT_TRUE(handshake_with(relay.port(), "", TLS1_3_VERSION));
        EXPECT_FALSE(handshake_with(relay.port(), "ALL", TLS1_1_VERSION));
    }
}

// ---- Invite keys ----------------------------------------------------------------------------

// Wrong invite keys from 100 addresses, five from each: the relay checks no more than its
// service-wide allowance of them a minute, and answers the rest 429 unchecked.
TEST(HostileRelayEdges, InviteKeyGuessesAreBoundedForTheWholeService) {
    testing::TempDir folder;
    AttackedRelay relay({"--api", "--token-secret-file", (folder.path() / "secret").string(),
                         "--invite-key", "the-operators-key"});
    const std::string body = R"({"session_id": "ABCDEFGHIJ"})";
    int checked = 0;
    int limited = 0;
    for (int address = 0; address < 100; ++address) {
        const std::string from = "127.0.1." + std::to_string(address + 1);
        for (int guess = 0; guess < 5; ++guess) {
            RawConnection connection(relay.port(), from);
            connection.send("POST /v1/invites HTTP/1.1\r\nHost: r\r\nX-Velorin-Invite-Key: guess-" +
                            std::to_string(guess) + "\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
            const auto answer = connection.read_answer(5s);
            ASSERT_TRUE(answer);
            checked += answer->status == 401 ? 1 : 0;
            limited += answer->status == 429 ? 1 : 0;
        }
    }
    std::cout << checked << " of 500 guesses checked\n";
    EXPECT_LE(checked, 70);
    EXPECT_EQ(checked + limited, 500);
}

}  // namespace
}  // namespace velorin
