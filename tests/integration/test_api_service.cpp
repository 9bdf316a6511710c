// SPDX-License-Identifier: Apache-2.0
// The API service of velorin-relay, in-process, through the client's own ApiClient and
// RelayClient: invites, contact renewal, token scoping and expiry, updates.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "support/event_recorder.hpp"
#include "support/relay_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/update_signing_key.hpp"
#include "velorin/connect.hpp"
#include "velorin/contacts/invite.hpp"
#include "velorin/contacts/invite_creation.hpp"
#include "velorin/net/api_client.hpp"
#include "velorin/net/http.hpp"
#include "velorin/net/relay_client.hpp"

namespace velorin {
namespace {

using nlohmann::json;
using testing::TestRelay;

const char* const SESSION = "ABCDEFGHIJ";
const char* const OTHER_SESSION = "KLMNOPQRST";

std::int64_t _unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Sleeps until the Unix clock reads at least `when`.
void _wait_until(std::int64_t when) {
    while (_unix_now() < when) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string _failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(succeeded)";
}

// Whether the relay lets a client with these credentials post to `session_id`.
bool _relay_accepts(const TestRelay& relay, const std::string& session_id, const std::string& token,
                    const std::string& key = "") {
    const RelayClient client(relay.url(), 5.0, key, token);
    try {
        client.post_message(session_id, {{"type", "probe"}});
        return true;
    } catch (const RelayError& error) {
        EXPECT_NE(std::string(error.what()).find("401"), std::string::npos) << error.what();
        return false;
    }
}

relay::ServerOptions _api_options(std::chrono::seconds relay_ttl = std::chrono::hours(24),
                                  std::chrono::seconds contact_ttl = std::chrono::hours(24 * 180)) {
    auto options = testing::test_api_relay_options();
    options.relay_token_ttl = relay_ttl;
    options.contact_token_ttl = contact_ttl;
    return options;
}

class ApiServiceTest : public ::testing::Test {
  protected:
    void TearDown() override { http_close_idle_connections(); }
};

TEST_F(ApiServiceTest, InviteIssuesTokensScopedToItsSession) {
    TestRelay relay(testing::RelayTransport::http, _api_options());
    const std::int64_t before = _unix_now();
    const json invite = ApiClient(relay.url()).create_invite(SESSION);
    EXPECT_EQ(invite["ok"], true);
    EXPECT_EQ(invite["relay_url"], relay.url());
    const auto expires_at = invite["expires_at"].get<std::int64_t>();
    const auto contact_expires_at = invite["contact_expires_at"].get<std::int64_t>();
    EXPECT_GE(expires_at, before + 24 * 3600);
    EXPECT_LE(expires_at, _unix_now() + 24 * 3600);
    EXPECT_GE(contact_expires_at, before + 180 * 24 * 3600);
    const auto relay_token = invite["relay_token"].get<std::string>();
    const auto contact_token = invite["contact_token"].get<std::string>();

    std::string tampered = relay_token;
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    const struct {
        const char* what;
        std::string session_id;
        std::string token;
        bool accepted;
    } cases[] = {
        {"its own session", SESSION, relay_token, true},
        {"another session", OTHER_SESSION, relay_token, false},
        {"no token", SESSION, "", false},
        {"the contact token", SESSION, contact_token, false},
        {"a changed token", SESSION, tampered, false},
        {"a token with a second MAC", SESSION, relay_token + "." + relay_token, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(_relay_accepts(relay, c.session_id, c.token), c.accepted) << c.what;
    }
    // The health check stays open.
    EXPECT_EQ(RelayClient(relay.url()).health()["ok"], true);
    // Each invite gets its own tokens.
    EXPECT_NE(ApiClient(relay.url()).create_invite(SESSION)["relay_token"], relay_token);
}

TEST_F(ApiServiceTest, LegacyKeyAndOpenModeStillServe) {
    auto keyed = _api_options();
    keyed.relay_key = "legacy-key";
    TestRelay with_key(testing::RelayTransport::http, keyed);
    EXPECT_TRUE(_relay_accepts(with_key, SESSION, "", "legacy-key"));
    EXPECT_FALSE(_relay_accepts(with_key, SESSION, "", "other-key"));

    auto open = _api_options();
    open.open = true;
    TestRelay anyone(testing::RelayTransport::http, open);
    EXPECT_TRUE(_relay_accepts(anyone, SESSION, ""));
}

TEST_F(ApiServiceTest, PublicUrlIsTheRelayTheAnswersName) {
    auto options = _api_options();
    options.public_url = "https://relay.example.org//";
    TestRelay relay(testing::RelayTransport::http, options);
    const ApiClient client(relay.url());
    const json invite = client.create_invite(SESSION);
    EXPECT_EQ(invite["relay_url"], "https://relay.example.org");
    const json renewed = client.refresh_contact(invite["contact_token"].get<std::string>());
    EXPECT_EQ(renewed["relay_url"], "https://relay.example.org");
}

TEST_F(ApiServiceTest, RefreshRenewsAccessForItsSessionOnly) {
    TestRelay relay(testing::RelayTransport::http, _api_options());
    const ApiClient client(relay.url());
    const json invite = client.create_invite(SESSION);
    const json renewed = client.refresh_contact(invite["contact_token"].get<std::string>());
    EXPECT_EQ(renewed["ok"], true);
    EXPECT_EQ(renewed["relay_url"], relay.url());
    EXPECT_GE(renewed["expires_at"].get<std::int64_t>(), _unix_now() + 24 * 3600 - 5);
    const auto fresh = renewed["relay_token"].get<std::string>();
    EXPECT_NE(fresh, invite["relay_token"].get<std::string>());
    EXPECT_TRUE(_relay_accepts(relay, SESSION, fresh));
    EXPECT_FALSE(_relay_accepts(relay, OTHER_SESSION, fresh));

    // Only a contact token renews; a refusal names neither the token nor the secret.
    const std::string relay_token = invite["relay_token"].get<std::string>();
    for (const std::string& wrong : {relay_token, std::string("not-a-token"), std::string()}) {
        const std::string message = _failure_of([&] { client.refresh_contact(wrong); });
        EXPECT_NE(message.find("401"), std::string::npos) << message;
        EXPECT_NE(message.find("invalid contact token"), std::string::npos) << message;
        EXPECT_EQ(message.find(relay_token), std::string::npos);
    }
}

TEST_F(ApiServiceTest, ExpiredTokensAreRefusedAndRenewalStopsAtTheContactExpiry) {
    TestRelay relay(testing::RelayTransport::http,
                    _api_options(std::chrono::seconds(2), std::chrono::seconds(4)));
    const ApiClient client(relay.url());
    const json invite = client.create_invite(SESSION);
    const auto relay_token = invite["relay_token"].get<std::string>();
    const auto contact_token = invite["contact_token"].get<std::string>();
    const auto contact_expires_at = invite["contact_expires_at"].get<std::int64_t>();
    EXPECT_TRUE(_relay_accepts(relay, SESSION, relay_token));

    _wait_until(invite["expires_at"].get<std::int64_t>());
    EXPECT_FALSE(_relay_accepts(relay, SESSION, relay_token));
    const json renewed = client.refresh_contact(contact_token);
    EXPECT_TRUE(_relay_accepts(relay, SESSION, renewed["relay_token"].get<std::string>()));
    EXPECT_LE(renewed["expires_at"].get<std::int64_t>(), contact_expires_at);

    _wait_until(contact_expires_at);
    const std::string message = _failure_of([&] { client.refresh_contact(contact_token); });
    EXPECT_NE(message.find("403"), std::string::npos) << message;
    EXPECT_NE(message.find("expired"), std::string::npos) << message;
}

TEST_F(ApiServiceTest, TokensOutliveARestartWithTheSameSecretOnly) {
    testing::TempDir folder;
    auto options = _api_options();
    options.token_secret_file = (folder.path() / "secret").string();
    std::string token;
    {
        TestRelay first(testing::RelayTransport::http, options);
        token = ApiClient(first.url()).create_invite(SESSION)["relay_token"].get<std::string>();
    }
    TestRelay again(testing::RelayTransport::http, options);
    EXPECT_TRUE(_relay_accepts(again, SESSION, token));
    TestRelay other_secret(testing::RelayTransport::http, _api_options());
    EXPECT_FALSE(_relay_accepts(other_secret, SESSION, token));
}

TEST_F(ApiServiceTest, BadRequestBodiesGetTheirStatus) {
    TestRelay relay(testing::RelayTransport::http, _api_options());
    httplib::Client http(relay.url());
    const struct {
        const char* path;
        std::string body;
        int status;
    } cases[] = {
        {"/v1/invites", "not json", 400},
        {"/v1/invites", "[\"ABCDEFGHIJ\"]", 400},
        {"/v1/invites", R"({"session": "ABCDEFGHIJ"})", 400},
        {"/v1/invites", R"({"session_id": 12})", 400},
        {"/v1/invites", R"({"session_id": "abcdefghij"})", 400},
        {"/v1/invites", R"({"session_id": "ABCDEFGHIJK"})", 400},
        {"/v1/invites", R"({"session_id": "ABCDEFGHIJ", "pad": ")" + std::string(5000, 'x') + "\"}",
         413},
        {"/v1/contacts/refresh", "{}", 400},
        {"/v1/contacts/refresh", R"({"contact_token": "a.b"})", 401},
    };
    for (const auto& c : cases) {
        const auto answer = http.Post(c.path, c.body, "application/json");
        ASSERT_TRUE(answer) << c.body;
        EXPECT_EQ(answer->status, c.status) << c.body;
        const json body = json::parse(answer->body, nullptr, false);
        EXPECT_EQ(body["ok"], false) << answer->body;
        EXPECT_TRUE(body["error"].is_string()) << answer->body;
    }
}

TEST_F(ApiServiceTest, InvitesAreRateLimitedPerAddressAndCanBeKeptForTheOperator) {
    const std::string request = R"({"session_id": "ABCDEFGHIJ"})";
    const auto expect_refused = [](const httplib::Result& answer, int status, const char* what) {
        ASSERT_TRUE(answer) << what;
        EXPECT_EQ(answer->status, status) << what;
        EXPECT_EQ(json::parse(answer->body, nullptr, false).value("ok", true), false) << what;
    };

    auto limited = _api_options();
    limited.invites_per_minute = 3;
    TestRelay relay(testing::RelayTransport::http, limited);
    httplib::Client http(relay.url());
    std::string contact_token;
    for (int i = 0; i < 3; ++i) {
        const auto answer = http.Post("/v1/invites", request, "application/json");
        ASSERT_TRUE(answer && answer->status == 200) << i;
        contact_token = json::parse(answer->body)["contact_token"].get<std::string>();
    }
    const auto fourth = http.Post("/v1/invites", request, "application/json");
    expect_refused(fourth, 429, "fourth invite in a minute");
    EXPECT_FALSE(fourth->get_header_value("Retry-After").empty());
    // Renewing a saved contact is not an invite.
    EXPECT_EQ(ApiClient(relay.url()).refresh_contact(contact_token)["ok"], true);

    auto closed = _api_options();
    closed.invite_key = "operator-key";
    TestRelay keyed(testing::RelayTransport::http, closed);
    httplib::Client operator_http(keyed.url());
    expect_refused(operator_http.Post("/v1/invites", request, "application/json"), 401, "no key");
    expect_refused(operator_http.Post("/v1/invites", {{"X-Velorin-Invite-Key", "guess"}}, request,
                                      "application/json"),
                   401, "wrong key");
    // The operator is not held to the public rate.
    for (int i = 0; i < 12; ++i) {
        const auto answer = operator_http.Post(
            "/v1/invites", {{"X-Velorin-Invite-Key", "operator-key"}}, request, "application/json");
        ASSERT_TRUE(answer && answer->status == 200) << i;
        contact_token = json::parse(answer->body)["contact_token"].get<std::string>();
    }
    // Renewals need no operator key, only a valid contact token.
    EXPECT_EQ(ApiClient(keyed.url()).refresh_contact(contact_token)["ok"], true);
    expect_refused(operator_http.Post("/v1/contacts/refresh", R"({"contact_token": "a.b"})",
                                      "application/json"),
                   401, "made-up contact token");
}

class UpdatesTest : public ApiServiceTest {
  protected:
    static std::string sha256_hex(const std::string& data) {
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
        return hex_encode(ByteView(digest, length));
    }

    const std::string newest_ = std::string("MZ new program\0\xff\x01", 18);
};

TEST_F(UpdatesTest, ManifestNamesTheNewestFileAndDownloadServesIt) {
    TestRelay relay(testing::RelayTransport::http, _api_options());
    relay.publish_update("windows", "0.2.10", "older program");
    relay.publish_update("windows", "0.10.0", newest_);
    relay.publish_update("windows", "0.9.99", "older still");
    // A copy still under way is not published.
    std::ofstream(relay.updates_dir() / "windows" / "VelorinClient-9.0.exe.part") << "partial";

    const ApiClient client(relay.url());
    const struct {
        const char* version;
        bool available;
    } cases[] = {{"0.2.9", true},   {"0.9.100", true}, {"0.10", false},
                 {"0.10.0", false}, {"1.0", false},    {"", true}};
    for (const auto& c : cases) {
        const json manifest = client.check_update("windows", c.version);
        EXPECT_EQ(manifest["ok"], true);
        EXPECT_EQ(manifest["update_available"], c.available) << c.version;
        EXPECT_EQ(manifest["latest_version"], "0.10.0");
        EXPECT_EQ(manifest["sha256"], sha256_hex(newest_));
        EXPECT_FALSE(manifest.contains("signature"));
    }
    const Bytes downloaded = client.download_update("windows");
    EXPECT_EQ(as_text(downloaded), newest_);

    const auto answer = httplib::Client(relay.url()).Get("/v1/updates/windows/download");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/octet-stream");

    // Publishing a newer file is seen by the next check.
    relay.publish_update("windows", "0.11", "next");
    EXPECT_EQ(client.check_update("windows", "0.2.9")["latest_version"], "0.11");
    EXPECT_EQ(as_text(client.download_update("windows")), "next");
}

TEST_F(UpdatesTest, UnknownPlatformsAndEmptyFoldersAre404) {
    TestRelay relay(testing::RelayTransport::http, _api_options());
    std::filesystem::create_directories(relay.updates_dir() / "linux");
    const ApiClient client(relay.url());
    for (const char* platform : {"macos", "linux", "..", "WINDOWS"}) {
        const std::string check = _failure_of([&] { client.check_update(platform, "0.2.9"); });
        EXPECT_NE(check.find("404"), std::string::npos) << platform << ": " << check;
        const std::string download = _failure_of([&] { client.download_update(platform); });
        EXPECT_NE(download.find("404"), std::string::npos) << platform << ": " << download;
    }
}

TEST_F(UpdatesTest, SignedManifestVerifiesUnderThePublicKey) {
    testing::TempDir folder;
    const auto key = testing::make_update_signing_key(folder.path());
    auto options = _api_options();
    options.update_signing_key_file = key.private_key_file.string();
    TestRelay relay(testing::RelayTransport::http, options);
    relay.publish_update("windows", "0.3.0", newest_);

    const json manifest = ApiClient(relay.url()).check_update("windows", "0.2.9");
    const auto signature = manifest["signature"].get<std::string>();
    EXPECT_EQ(b64d(signature).size(), 64U);
    EXPECT_TRUE(testing::verify_update_signature(key.public_key, as_bytes(newest_), signature));
    EXPECT_FALSE(
        testing::verify_update_signature(key.public_key, as_bytes(newest_ + "x"), signature));
}

TEST_F(UpdatesTest, UnusableSigningKeyStopsTheStart) {
    testing::TempDir folder;
    const auto not_a_key = folder.path() / "key.pem";
    std::ofstream(not_a_key) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    for (const auto& file : {not_a_key, folder.path() / "missing.pem"}) {
        auto options = _api_options();
        options.update_signing_key_file = file.string();
        const std::string message =
            _failure_of([&] { TestRelay relay(testing::RelayTransport::http, options); });
        EXPECT_NE(message.find("update signing key"), std::string::npos) << message;
    }
}

// The connecting worker against the real service: an invite whose relay token has expired is
// renewed through its contact token before the session starts.
class ConnectThroughApiTest : public ApiServiceTest {
  protected:
    std::shared_ptr<SecureSession> connect(const PairInvite& invite) {
        ConnectRequest request{invite, invite.relay_url, invite.api_url, "", "Tester"};
        request.saved_contact = true;
        request.timings.relay_timeout_seconds = 5.0;
        std::shared_ptr<SecureSession> session;
        // On a thread of its own, as the window runs it.
        std::thread worker([&] {
            session = connect_to_peer(request, events_.sink(),
                                      {[this](const PairInvite& fresh) { renewed_ = fresh; }, {}});
            http_close_idle_connections();
        });
        worker.join();
        if (session) {
            session->stop();
        }
        return session;
    }

    testing::EventRecorder events_;
    std::optional<PairInvite> renewed_;
};

TEST_F(ConnectThroughApiTest, ExpiredRelayTokenIsRenewedBeforeTheSessionStarts) {
    TestRelay relay(testing::RelayTransport::http, _api_options(std::chrono::seconds(2)));
    const PairCode code = generate_pair_code();
    const PairInvite invite = parse_invite(create_invite_via_api(code, relay.url(), "").code);
    ASSERT_FALSE(invite.contact_token.empty());
    EXPECT_EQ(invite.api_url, relay.url());
    _wait_until(*invite.expires_at);

    ASSERT_TRUE(connect(invite)) << ::testing::PrintToString(events_.texts("error"));
    EXPECT_EQ(events_.count("log", testing::has_text("Saved contact access refreshed.")), 1U);
    ASSERT_TRUE(renewed_);
    EXPECT_EQ(renewed_->pair_code, code);
    EXPECT_NE(renewed_->relay_token, invite.relay_token);
    EXPECT_GT(*renewed_->expires_at, *invite.expires_at);
    EXPECT_EQ(renewed_->contact_token, invite.contact_token);
}

TEST_F(ConnectThroughApiTest, RefusedRenewalOfExpiredAccessIsTheServicesError) {
    TestRelay relay(testing::RelayTransport::http, _api_options());
    const PairCode code = generate_pair_code();
    PairInvite invite = parse_invite(create_invite_via_api(code, relay.url(), "").code);
    // A contact token for another relay's secret, with access that has run out.
    invite.contact_token = "eyJleHAiOjF9.bm90LWEtbWFj";
    invite.expires_at = _unix_now() - 10;

    EXPECT_FALSE(connect(invite));
    const auto errors = events_.texts("error");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find("invalid contact token"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find(invite.relay_token), std::string::npos);
    EXPECT_FALSE(renewed_);
}

}  // namespace
}  // namespace velorin
