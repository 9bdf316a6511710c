// SPDX-License-Identifier: Apache-2.0
// Self-update: which manifests offer an update, the checks of a downloaded update, the update
// button's states, and updates published by the in-process API service.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>

#include <openssl/evp.h>

#include <QLineEdit>
#include <QPushButton>

#include "client_gui/logic/settings_file.hpp"
#include "client_gui/update/update_paths.hpp"
#include "client_gui/update/update_verify.hpp"
#include "client_gui/window/palette.hpp"
#include "gui/paired_windows.hpp"
#include "support/recording_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/update_signing_key.hpp"
#include "velorin/common/c_handle.hpp"
#include "velorin/common/version.hpp"
#include "velorin/contacts/invite.hpp"
#include "velorin/crypto/crypto.hpp"

namespace velorin::testing {
namespace {

// An Ed25519 key that signs in the test: b64e of its public key and a signer.
class SigningKey {
  public:
    // Each object generates a fresh Ed25519 key pair in OpenSSL's default library context, so two
    // SigningKey objects stand for two different signers. The tests use this to get a signature
    // that is well formed but made with the wrong key.
    SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    std::string public_b64() const {
        // A raw Ed25519 public key is 32 bytes. OpenSSL reads length as the size of the buffer and
        // writes back the number of bytes it stored, so it has to start at the buffer's size and
        // not at zero.
        Bytes raw(32);
        std::size_t length = raw.size();
        EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
        return b64e(raw);
    }
    std::string sign(std::string_view data) const {
        CHandle<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
        // An Ed25519 signature is 64 bytes whatever the size of the signed data.
        Bytes signature(64);
        std::size_t length = signature.size();
        // The digest argument stays null because Ed25519 takes the message itself and does its own
        // hashing. For the same reason the signature is made by the one-shot EVP_DigestSign;
        // OpenSSL offers no update and final steps for this key type.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get());
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
        return b64e(signature);
    }

  private:
    // Owns the private key and frees it with the object. The signer and the exported public key
    // both read it, which is what makes them a matching pair.
    CHandle<EVP_PKEY, EVP_PKEY_free> key_;
};

// Builds the hex SHA-256 that a manifest carries under "sha256", so that a case can publish the
// right digest of some data or the digest of something else.
std::string digest_of(std::string_view data) {
    return hex_encode(sha256(as_bytes(data)));
}

std::string upper(std::string text) {
    for (char& c : text) {
        // The cast to unsigned char comes first because std::toupper is undefined for negative
        // values, which a plain char can hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

TEST(UpdateVerify, NewerVersionsCompareByTheirNumbers) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // The parts compare as numbers: 0.2.10 beats 0.2.9 because 10 is more than 9, though as text
    // it would sort lower. A trailing .0 adds nothing, and neither does the suffix in 0.2.9-rc1.
    // Text without digits is never newer, while 1.2/3 beta still counts because its first number,
    // 1, is above 0. The long row of nines does not fit a 64-bit integer and must still come out
    // as newer, not wrap round or throw.
    for (const Case& c : {Case{"0.3.0", "0.2.9", true}, Case{"0.2.10", "0.2.9", true},
                          Case{"0.2.9", "0.2.9", false}, Case{"0.2.9.0", "0.2.9", false},
                          Case{"0.2.8", "0.2.9", false}, Case{"1", "0.2.9", true},
                          Case{"1.2/3 beta", "0.2.9", true}, Case{"0.2.9-rc1", "0.2.9", false},
                          Case{"", "0.2.9", false}, Case{"latest", "0.2.9", false},
                          Case{"../../x;rm -rf", "0.2.9", false},
                          Case{"99999999999999999999999.0", "0.2.9", true}}) {
        EXPECT_EQ(version_is_newer(c.candidate, c.current), c.newer) << c.candidate;
    }

    struct Offer {
        nlohmann::json manifest;
        bool offered;
    };
    // An offer needs both halves: a flag that counts as true and a version above this program's
    // own. The flag is read loosely, so the text "yes" and the number 1 count like true, while 0
    // and a missing flag do not, even beside version 9.9.9.
    for (const Offer& c : std::vector<Offer>{
             {{{"update_available", true}, {"latest_version", "0.3.0"}}, true},
             {{{"update_available", "yes"}, {"latest_version", "0.3.0"}}, true},
             {{{"update_available", 1}, {"latest_version", "1.0"}}, true},
             {{{"update_available", false}, {"latest_version", "9.9.9"}}, false},
             {{{"update_available", 0}, {"latest_version", "9.9.9"}}, false},
             {{{"update_available", ""}, {"latest_version", "9.9.9"}}, false},
             {{{"latest_version", "9.9.9"}}, false},
             // A service that offers what this program already is, or no version at all.
             {{{"update_available", true}, {"latest_version", APP_VERSION}}, false},
             {{{"update_available", true}}, false}}) {
        EXPECT_EQ(update_offered(c.manifest), c.offered) << c.manifest.dump();
    }
}

// Runs verify_update over one fixed piece of data with varying manifests and keys. Each case names
// the exact message expected, because that message is what the window later shows after "Update
// failed: ".
TEST(UpdateVerify, TheDigestAndTheSignatureMustMatch) {
    const std::string data = "MZ the new client";
    const SigningKey key;
    const SigningKey other;
    const std::string ok_digest = digest_of(data);
    struct Case {
        nlohmann::json manifest;
        std::string public_key;
        std::string failure;  // empty: accepted
    };
    const std::string mismatch = "Downloaded update did not match the published hash.";
    // The upper-case digest shows that letter case in the hex does not matter, and a missing
    // digest is refused like a wrong one. With a key given, a missing signature and a signature
    // that does not verify have separate messages; text that is not base64 falls under the second.
    // In the last case digest and signature are both right, yet the malformed key alone must stop
    // the update.
    const std::vector<Case> cases = {
        {{{"sha256", ok_digest}}, "", ""},
        {{{"sha256", upper(ok_digest)}}, "", ""},
        {{{"sha256", digest_of("something else")}}, "", mismatch},
        {{{"sha256", ""}}, "", mismatch},
        {nlohmann::json::object(), "", mismatch},
        {{{"sha256", ok_digest}, {"signature", key.sign(data)}}, key.public_b64(), ""},
        {{{"sha256", ok_digest}}, key.public_b64(), "Downloaded update is not signed."},
        {{{"sha256", ok_digest}, {"signature", other.sign(data)}},
         key.public_b64(),
         "Downloaded update signature did not verify."},
        {{{"sha256", ok_digest}, {"signature", key.sign("other data")}},
         key.public_b64(),
         "Downloaded update signature did not verify."},
        {{{"sha256", ok_digest}, {"signature", "not base64 !!"}},
         key.public_b64(),
         "Downloaded update signature did not verify."},
        // The digest is checked first, whatever the signature says.
        {{{"sha256", digest_of("x")}, {"signature", key.sign(data)}}, key.public_b64(), mismatch},
        {{{"sha256", ok_digest}, {"signature", key.sign(data)}},
         "c2hvcnQ",
         "The update signing key of this build is not valid."},
    };
    for (const Case& c : cases) {
        try {
            // Acceptance is a plain return and refusal is a std::runtime_error. An exception of
            // another type is not caught here and fails the whole test.
            verify_update(as_bytes(data), c.manifest, c.public_key);
            // Reached only when nothing was thrown, so a case that expected a refusal fails here
            // with its message printed.
            EXPECT_EQ(c.failure, "") << c.manifest.dump();
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.failure) << c.manifest.dump();
        }
    }
}

// Drives the update button without any service: the tests hand the window the same kinds of events
// a check or a download would produce and look at the button after each one.
class AppUpdateButton : public ::testing::Test {
  protected:
    // The event goes in through the app's sink and process_events then handles it before
    // returning, so a test can look at the button straight after deliver.
    void deliver(const std::string& type, const nlohmann::json& payload) {
        window.app->event_sink()(type, payload);
        window.app->process_events();
    }
    // Text, enabled state and colour are checked together, since a state is only right when all
    // three fit. The colour is read from the button's "bg" property, so the window need not be
    // rendered or shown.
    void expect_button(const QString& text, bool enabled, const char* bg) {
        EXPECT_EQ(widget<QPushButton>(*window.app, "updateButton")->text(), text);
        EXPECT_EQ(widget<QPushButton>(*window.app, "updateButton")->isEnabled(), enabled)
            << text.toStdString();
        EXPECT_EQ(widget<QPushButton>(*window.app, "updateButton")->property("bg").toString(),
                  QString::fromLatin1(bg));
    }

    WindowUnderTest window;
};

TEST_F(AppUpdateButton, ChecksSetTheButton) {
    deliver("update_checked", {{"update_available", true}, {"latest_version", "1.2/3 beta"}});
    expect_button(QStringLiteral("Update 1.2/3 beta"), true, GREEN);
    // The window holds the manifest that offered it: the button asks about its version.
    QPushButton* button = widget<QPushButton>(*window.app, "updateButton");
    button->click();  // answered no
    ASSERT_EQ(window.dialogs->shown.size(), 1u);
    EXPECT_EQ(window.dialogs->shown[0].text,
              QStringLiteral("Install Velorin Transfer 1.2/3 beta now?"));

    // This manifest still says that an update is available, but its version equals the program's
    // own. It therefore replaces the earlier offer with "Up to date" instead of offering a
    // reinstall.
    deliver("update_checked", {{"update_available", true}, {"latest_version", APP_VERSION}});
    expect_button(QStringLiteral("Up to date"), false, PANEL_ALT);
    // Nothing is held any more: the button's command (run as if the button could be pressed)
    // has nothing to install and asks nothing.
    button->setEnabled(true);
    // QPushButton::click does nothing on a disabled button, hence the enabling before it. The
    // count below stays at the one question asked by the first click.
    button->click();
    EXPECT_EQ(window.dialogs->shown.size(), 1u);

    // A check that fails is shown on the button only and adds nothing to the chat, unlike the
    // failed update further down, which writes its reason there.
    const std::string before = window.chat_text();
    deliver("update_check_failed", {{"text", "unreachable"}});
    expect_button(QStringLiteral("Update check"), false, PANEL_ALT);
    EXPECT_EQ(window.chat_text(), before);

    deliver("update_failed", {{"text", "disk full"}});
    // The button is disabled here because no manifest is held. When a held update fails, as in
    // AWrongPublishedDigestEndsInUpdateFailed, the same text comes with an enabled button so that
    // the person can try again.
    expect_button(QStringLiteral("Update failed"), false, PANEL_ALT);
    EXPECT_TRUE(window.chat_contains("Update failed: disk full\n\n"));
}

TEST(AppUpdate, AnUnreachableServiceLeavesUpdateCheck) {
    // Set before the window exists, because the window starts its check when it opens. Nothing is
    // expected to listen on port 1 of the local host, so the check ends in a refused connection.
    const ScopedEnv source("VELORIN_UPDATE_URL", "http://127.0.0.1:1");
    WindowUnderTest window(SET_UP_SETTINGS);
    ASSERT_TRUE(run_until([&] {
        return widget<QPushButton>(*window.app, "updateButton")->text() ==
               QStringLiteral("Update check");
    }));
    EXPECT_FALSE(widget<QPushButton>(*window.app, "updateButton")->isEnabled());
    EXPECT_EQ(window.chat_text(),
              "Your messages, invite metadata, and files are encrypted before reaching the "
              "relay.\n\n");
}

// The updater script could not copy the update over the program and started the old one.
TEST(AppUpdate, ACopyTheScriptCouldNotMakeIsReportedAtStart) {
    // The three variables are how the updater script passes its result to the program it starts,
    // so they must be in place before the window is built.
    const ScopedEnv failed(UPDATER_FAILED_VARIABLE, "1");
    const ScopedEnv target(UPDATER_TARGET_VARIABLE, "C:\\Program Files\\Velorin\\Velorin.exe");
    const ScopedEnv source(UPDATER_SOURCE_VARIABLE,
                           "C:\\Users\\Jos\u00e9\\VelorinClient-0.3.0.exe");
    WindowUnderTest window;
    EXPECT_TRUE(window.chat_contains(
        "Update failed: the new version could not replace C:\\Program Files\\Velorin\\Velorin.exe, "
        "so this is still version 0.2.9. The download was kept at "
        "C:\\Users\\Jos\u00e9\\VelorinClient-0.3.0.exe.\n\n"))
        << window.chat_text();
    // Read once: the next window, or a program this one starts, sees none of it.
    EXPECT_FALSE(qEnvironmentVariableIsSet(UPDATER_FAILED_VARIABLE));
    EXPECT_FALSE(qEnvironmentVariableIsSet(UPDATER_SOURCE_VARIABLE));
    // The ScopedEnv objects are still alive at this point, so the second window stays quiet
    // because the first one removed the variables, not because the test restored them.
    WindowUnderTest next;
    EXPECT_FALSE(next.chat_contains("Update failed"));
}

// A window whose update source is the in-process relay's API service, with LOCALAPPDATA of its
// own. Its API service field is left at the default.
class AppUpdateService : public ::testing::Test {
  protected:
    // The relay takes the options at construction, so a derived fixture has to pass its own here.
    // AppSignedUpdate does so to get a service that signs what it publishes.
    explicit AppUpdateService(
        velorin::relay::ServerOptions options = velorin::testing::test_api_relay_options())
        : relay(velorin::testing::RelayTransport::http, std::move(options)) {
        // Updates are saved below LOCALAPPDATA, so this keeps them in the temporary folder. It
        // runs before a window exists, as windows are only made in start_with.
        qputenv("LOCALAPPDATA", QByteArray::fromStdString(local.path().string()));
    }

    // Publishes `version`, opens the window and waits for its check.
    void start_with(const std::string& version, const std::string& contents) {
        // Publishing comes before the window because the check starts as the window opens; the
        // other way round, the check could find nothing to offer.
        relay.publish_update(APP_PLATFORM, version, contents);
        window = std::make_unique<WindowUnderTest>();
        // A failed ASSERT only leaves the function it stands in. The wrapper passes the failure
        // on, and the tests wrap their calls to start_with and install for the same reason.
        ASSERT_NO_FATAL_FAILURE(wait_for_check());
    }
    void wait_for_check() {
        // Any text other than "Checking" ends the wait, a failed check included, so the tests
        // compare the button's text themselves afterwards. It is separate from start_with because
        // a reopened window checks again without a new publication.
        ASSERT_TRUE(run_until([&] {
            return widget<QPushButton>(app(), "updateButton")->text() != QStringLiteral("Checking");
        }));
    }
    // Looked up on every call, because WindowUnderTest::reopen puts another app in place; a
    // reference kept from before it would not be the current window.
    VelorinApp& app() { return *window->app; }
    ScriptedDialogs& dialogs() { return *window->dialogs; }
    std::filesystem::path saved_path(const std::string& version) const {
        // For version 0.3.0 this gives VelorinTransfer/updates/VelorinClient-0.3.0.exe below the
        // temporary folder. The tests use it both to read a saved update and to show that a
        // refused one was not written.
        return local.path() / "VelorinTransfer" / "updates" / ("VelorinClient-" + version + ".exe");
    }
    // Presses the button, answers yes and waits for the download to end either way.
    void install() {
        // Replaces the whole list of scripted answers, so exactly one yes is waiting for the
        // question that the click brings up.
        dialogs().yes_no_answers = {true};
        widget<QPushButton>(app(), "updateButton")->click();
        // The question is answered inside click, so the new text is there as soon as it returns. A
        // second install starts from "Update failed", and the change to "Downloading" keeps the
        // wait below from ending on that old text.
        EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text(),
                  QStringLiteral("Downloading"));
        EXPECT_FALSE(widget<QPushButton>(app(), "updateButton")->isEnabled());
        // Both outcomes end the wait, so the caller has to check which one it got.
        ASSERT_TRUE(run_until([&] {
            const QString text = widget<QPushButton>(app(), "updateButton")->text();
            return text == QStringLiteral("Update failed") || text == QStringLiteral("Installing");
        }));
    }

    velorin::testing::TempDir local;
    velorin::testing::TestRelay relay;
    // Members are initialised in the order they are declared, so this must stay below relay, whose
    // url it reads. The window comes last and is therefore destroyed first, while the relay and
    // the variable still exist.
    ScopedEnv update_source{"VELORIN_UPDATE_URL", relay.url()};
    std::unique_ptr<WindowUnderTest> window;
};

TEST_F(AppUpdateService, APublishedUpdateIsOfferedDownloadedVerifiedAndSaved) {
    const std::string contents = patterned_bytes(300000);
    ASSERT_NO_FATAL_FAILURE(start_with("0.3.0", contents));
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text(), QStringLiteral("Update 0.3.0"));
    EXPECT_TRUE(widget<QPushButton>(app(), "updateButton")->isEnabled());

    widget<QPushButton>(app(), "updateButton")->click();  // answered no
    ASSERT_EQ(dialogs().shown.size(), 1u);
    EXPECT_EQ(dialogs().shown[0].kind, QStringLiteral("question"));
    EXPECT_EQ(dialogs().shown[0].title, QStringLiteral("Install update"));
    EXPECT_EQ(dialogs().shown[0].text, QStringLiteral("Install Velorin Transfer 0.3.0 now?"));
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text(), QStringLiteral("Update 0.3.0"));
    EXPECT_TRUE(widget<QPushButton>(app(), "updateButton")->isEnabled());

    app().show();
    ASSERT_NO_FATAL_FAILURE(install());
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text(), QStringLiteral("Installing"));
    EXPECT_FALSE(widget<QPushButton>(app(), "updateButton")->isEnabled());
    // The three boxes are the question answered no, the question answered yes and the notice that
    // the file was saved. The last one may come after the button already says "Installing", hence
    // the wait.
    ASSERT_TRUE(run_until([&] { return dialogs().shown.size() == 3; }));
    EXPECT_EQ(dialogs().shown[2].kind, QStringLiteral("info"));
    EXPECT_EQ(dialogs().shown[2].title, QStringLiteral("Update downloaded"));
    EXPECT_EQ(dialogs().shown[2].text.toStdString(),
              "Update saved to " + saved_path("0.3.0").string());
    EXPECT_EQ(read_file(saved_path("0.3.0")), contents);
    // A development run only saves: the window stays open past the installer's close delay.
    run_until([] { return false; }, std::chrono::milliseconds(400));
    EXPECT_TRUE(app().isVisible());
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text(), QStringLiteral("Installing"));
}

TEST_F(AppUpdateService, NothingNewerIsUpToDate) {
    ASSERT_NO_FATAL_FAILURE(start_with(APP_VERSION, "same"));
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text(), QStringLiteral("Up to date"));
    EXPECT_FALSE(widget<QPushButton>(app(), "updateButton")->isEnabled());
}

TEST_F(AppUpdateService, AnUpdateSourceThatMovedIsFollowed) {
    RecordingHttpServer moved([&](const RecordedRequest& request) {
        // A 308 reply sends the client to the relay with the path it asked for unchanged. The
        // manifest and the file are thus both reached through the moved address, which gives the
        // two recorded requests.
        return CannedReply{308, "", "text/plain", {}, {{"Location", relay.url() + request.target}}};
    });
    // Overrides the fixture's own setting for this test and has to be in place before start_with
    // opens the window.
    const ScopedEnv moved_source("VELORIN_UPDATE_URL", moved.url());
    ASSERT_NO_FATAL_FAILURE(start_with("0.3.0", "moved build"));
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text().toStdString(), "Update 0.3.0");
    ASSERT_NO_FATAL_FAILURE(install());
    EXPECT_EQ(read_file(saved_path("0.3.0")), "moved build");
    EXPECT_EQ(moved.requests().size(), 2u);  // the check and the download
}

TEST_F(AppUpdateService, AWrongPublishedDigestEndsInUpdateFailed) {
    ASSERT_NO_FATAL_FAILURE(start_with("0.3.0", "the checked build"));
    // The operator swaps the file after the check announced the first one's digest.
    relay.publish_update(APP_PLATFORM, "0.3.0", "another build, longer than the first");
    ASSERT_NO_FATAL_FAILURE(install());
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text(), QStringLiteral("Update failed"));
    EXPECT_TRUE(widget<QPushButton>(app(), "updateButton")->isEnabled());
    EXPECT_TRUE(window->chat_contains(
        "Update failed: Downloaded update did not match the published hash.\n\n"));
    // Checks the updates folder itself, not just the file: the digest is compared before anything
    // is written, so a refused update does not even create the folder.
    EXPECT_FALSE(std::filesystem::exists(saved_path("0.3.0").parent_path()));

    // The same update is offered again: the question comes back.
    widget<QPushButton>(app(), "updateButton")->click();
    EXPECT_EQ(dialogs().boxes(QStringLiteral("question")).size(), 2u);
}

TEST_F(AppUpdateService, ALaunchThatFailsKeepsTheWindowOpen) {
    ASSERT_NO_FATAL_FAILURE(start_with("0.3.0", "new build"));
    // Makes the window take this run for a packaged program, so that after saving the download it
    // goes on to launch it instead of stopping at the notice.
    app().set_frozen_app_check([] { return true; });
    app().show();
    ASSERT_NO_FATAL_FAILURE(install());
    // install can already return at "Installing", before the launch has failed, so the failure
    // needs a wait of its own.
    ASSERT_TRUE(run_until([&] { return window->chat_contains("Update failed: "); }));
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text(), QStringLiteral("Update failed"));
    EXPECT_TRUE(widget<QPushButton>(app(), "updateButton")->isEnabled());
    EXPECT_TRUE(app().isVisible());
    // Only the launch failed; the verified download stays on disk.
    EXPECT_TRUE(std::filesystem::exists(saved_path("0.3.0")));
    // The script that could not be started is not left behind.
    EXPECT_FALSE(std::filesystem::exists(
        std::filesystem::path(saved_path("0.3.0")).replace_extension(".cmd")));
}

class AppSignedUpdate : public AppUpdateService {
  protected:
    static velorin::relay::ServerOptions signing_options() {
        // The folder and the key are static, so they are made once and shared by the tests of this
        // fixture. The folder must outlive each relay that is given the path of the key file
        // inside it.
        static velorin::testing::TempDir folder;
        static const velorin::testing::UpdateSigningKey key =
            velorin::testing::make_update_signing_key(folder.path());
        velorin::relay::ServerOptions options = velorin::testing::test_api_relay_options();
        options.update_signing_key_file = key.private_key_file.string();
        public_key = b64e(key.public_key);
        return options;
    }
    // signing_options runs before the base class is built, when no member of this object exists
    // yet. That is why it is static and leaves the public key in a static member.
    AppSignedUpdate() : AppUpdateService(signing_options()) {}

    static inline std::string public_key;
};

TEST_F(AppSignedUpdate, OnlyAnUpdateSignedWithTheBuildsKeyIsSaved) {
    ASSERT_NO_FATAL_FAILURE(start_with("0.4.1", "signed build"));
    // A key other than the relay's: the update is signed and its digest is right, but the
    // signature belongs to someone else. The second attempt below changes nothing but the key and
    // succeeds with the same published file.
    app().set_update_public_key(SigningKey().public_b64());
    ASSERT_NO_FATAL_FAILURE(install());
    EXPECT_TRUE(
        window->chat_contains("Update failed: Downloaded update signature did not verify.\n\n"));
    EXPECT_FALSE(std::filesystem::exists(saved_path("0.4.1")));

    app().set_update_public_key(public_key);
    ASSERT_NO_FATAL_FAILURE(install());
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text(), QStringLiteral("Installing"));
    EXPECT_EQ(read_file(saved_path("0.4.1")), "signed build");
}

// A foreign API service arrives through an invite: the invite's connection uses it, but updates
// still come from the update source alone, signed with the build's key.
TEST_F(AppSignedUpdate, AnInvitesApiServiceNeverChoosesTheUpdate) {
    velorin::testing::TestRelay foreign(velorin::testing::RelayTransport::http,
                                        velorin::testing::test_api_relay_options());
    // The foreign service publishes a higher version than the real source. If the window ever
    // asked it, the button would say 9.9.9 instead of 0.4.1.
    foreign.publish_update(APP_PLATFORM, "9.9.9", "foreign build");
    ASSERT_NO_FATAL_FAILURE(start_with("0.4.1", "signed build"));
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text().toStdString(), "Update 0.4.1");

    app().set_session_timings(fast_session_timings());
    widget<QLineEdit>(app(), "codeEntry")
        ->setText(QString::fromStdString(
            create_relay_invite(generate_pair_code(), foreign.url(), "junk token", foreign.url())));
    widget<QPushButton>(app(), "connectButton")->click();
    // Waits only for the attempt to end. Whether it connected does not matter here; what counts is
    // that the invite's API address was saved, so that the reopened window starts with it.
    ASSERT_TRUE(run_until([&] { return !app().shared().connecting.load(); }));
    EXPECT_EQ(load_config(window->settings_path())["api_url"], foreign.url());

    window->reopen();
    // Set after reopen, on the window that will do the install, and before the download is
    // verified.
    app().set_update_public_key(public_key);
    ASSERT_NO_FATAL_FAILURE(wait_for_check());
    EXPECT_EQ(widget<QLineEdit>(app(), "apiUrlEntry")->text().toStdString(), foreign.url());
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text().toStdString(), "Update 0.4.1");
    ASSERT_NO_FATAL_FAILURE(install());
    EXPECT_EQ(widget<QPushButton>(app(), "updateButton")->text().toStdString(), "Installing");
    EXPECT_EQ(read_file(saved_path("0.4.1")), "signed build");
    EXPECT_FALSE(std::filesystem::exists(saved_path("9.9.9")));
}

TEST_F(AppUpdateService, ABuildWithAKeyRefusesAnUnsignedUpdate) {
    ASSERT_NO_FATAL_FAILURE(start_with("0.3.0", "unsigned build"));
    // Any valid key will do, since the plain relay publishes no signature to compare with. Merely
    // having a key makes a signature compulsory, even though the digest is right.
    app().set_update_public_key(SigningKey().public_b64());
    ASSERT_NO_FATAL_FAILURE(install());
    EXPECT_TRUE(window->chat_contains("Update failed: Downloaded update is not signed.\n\n"));
    EXPECT_FALSE(std::filesystem::exists(saved_path("0.3.0")));
}

}  // namespace
}  // namespace velorin::testing
