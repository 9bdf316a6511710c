// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#ifdef VELORIN_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

#include "support/silent_secret_service.hpp"
#include "support/temp_dir.hpp"
#include "velorin/common/encoding.hpp"
#include "velorin/secrets/secret_store.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;

const std::string SECRET =
    "VL1-ABCDEFGHIJ-KLMN-OPQR-STUV-WXYZ-2345-6723-4567-ABCD token \u00e9\u4e2d\U0001F600";

// Masking with 0777 drops the file type bits, so folders and files compare alike. If stat fails,
// the zeroed info gives mode 0, which matches none of the expected modes.
unsigned _mode(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Every test keeps its key in a fresh folder; the plain run never touches a keyring.
class SecretStoreTest : public ::testing::Test {
  protected:
    // Names the key folder without creating it, so tests can tell whether sealing made it.
    void SetUp() override {
        use_key_dir(home_.path() / "keys");
        ::setenv("VELORIN_SECRET_BACKEND", "file", 1);
    }
    // Also runs when a derived SetUp skips, so it clears the key name too, although only the
    // keyring tests set it.
    void TearDown() override {
        ::unsetenv("VELORIN_SECRET_KEY_DIR");
        ::unsetenv("VELORIN_SECRET_BACKEND");
        ::unsetenv("VELORIN_SECRET_KEY_NAME");
    }
    void use_key_dir(const fs::path& dir) { ::setenv("VELORIN_SECRET_KEY_DIR", dir.c_str(), 1); }

    // Opening `value` fails with a message that does not give the secret away.
    static void expect_refused(const std::string& value) {
        // Catches SecretStoreError alone; an exception of another type leaves the helper and fails
        // the test. A value that opens is reported by size, which keeps its text out of the log.
        try {
            const std::string opened = unprotect_secret(value);
            ADD_FAILURE() << "opened to " << opened.size() << " bytes";
        } catch (const SecretStoreError& error) {
            const std::string message = error.what();
            EXPECT_FALSE(message.empty());
            // SECRET begins with this marker, so finding it would mean the plain text leaked. The
            // sealed value may not be quoted either. Callers must pass a non-empty value, since an
            // empty one is found in every message.
            EXPECT_EQ(message.find("VL1"), std::string::npos) << message;
            EXPECT_EQ(message.find(value), std::string::npos) << message;
        }
    }

    testing::TempDir home_;
};

// Unknown forms open as an empty string instead of throwing. Prefixes count only in exact case and
// at the very start, so "Base64:" and " base64:" are unknown. Padding may be missing: "w6k" is 18
// bits, giving the two bytes C3 A9, with two bits left over.
TEST_F(SecretStoreTest, ReadsPlainAndUnknownFormsWithoutKeys) {
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"", ""},           {"base64:YWJj", "abc"}, {"base64:", ""},     {"base64:w6k", "\u00e9"},
        {"plain text", ""}, {"DPAPI:AAAA", ""},     {"Base64:YWJj", ""}, {"KEYFILE:AAAA", ""},
        {"keyring", ""},    {" base64:YWJj", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unprotect_secret(c.value), c.expected) << c.value;
    }
    EXPECT_EQ(protect_secret(""), "");
    EXPECT_FALSE(fs::exists(home_.path() / "keys")) << "an empty secret made a key";
}

// A known prefix turns an unreadable value into an error, where an unknown form would quietly open
// as empty. One base64 character carries 6 bits, too few for a byte.
TEST_F(SecretStoreTest, RecognisedButUnreadableValuesFail) {
    for (const std::string& value : {
             std::string("base64:Q"),                 // truncated group
             "base64:" + b64e(as_bytes("\xff\xfe")),  // not UTF-8
             std::string("dpapi:AAAA"),               // Windows only
             std::string("keyfile:AAAA"),             // no key yet
         }) {
        expect_refused(value);
    }
}

// Two seals of one text must differ, yet both must open under the same key.
TEST_F(SecretStoreTest, KeyFileSealsEveryTimeAnew) {
    const std::string first = protect_secret(SECRET);
    const std::string second = protect_secret(SECRET);
    EXPECT_TRUE(first.starts_with(KEYFILE_PREFIX)) << first;
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find("VL1"), std::string::npos);
    EXPECT_EQ(unprotect_secret(first), SECRET);
    EXPECT_EQ(unprotect_secret(second), SECRET);
    // The sealed part uses the URL-safe base64 alphabet without '=' padding.
    for (const char c : first.substr(KEYFILE_PREFIX.size())) {
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << first;
    }

    const fs::path dir = home_.path() / "keys";
    // Modes are compared exactly, so one extra group bit fails as surely as a missing owner bit.
    EXPECT_EQ(_mode(dir), 0700U);
    EXPECT_EQ(_mode(dir / "secret.key"), 0600U);
    EXPECT_EQ(fs::file_size(dir / "secret.key"), 32U);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
        << "a temporary file was left behind";
}

TEST_F(SecretStoreTest, DefaultKeyFolderFollowsXdgDataHome) {
    ::unsetenv("VELORIN_SECRET_KEY_DIR");
    const fs::path data_home = home_.path() / "data";
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    // The data folder does not exist yet, so sealing has to create the whole path down to the key.
    const std::string sealed = protect_secret("abc");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(_mode(data_home / "VelorinTransfer"), 0700U);
    EXPECT_EQ(_mode(data_home / "VelorinTransfer" / "secret.key"), 0600U);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    // Opening must find the same key again, so the variable points back at data_home first.
    EXPECT_EQ(unprotect_secret(sealed), "abc");
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(SecretStoreTest, ValueUnderAnotherKeyFailsWithAnError) {
    const std::string sealed = protect_secret(SECRET);
    use_key_dir(home_.path() / "other-user");
    // Without this call the next refusal would come from a missing key and not from a wrong one.
    protect_secret("something else");  // makes the other key
    expect_refused(sealed);
    use_key_dir(home_.path() / "nobody");  // no key at all
    expect_refused(sealed);
}

TEST_F(SecretStoreTest, DamagedValuesFail) {
    const std::string sealed = protect_secret(SECRET);
    std::string flipped = sealed;
    // Character 20 holds the top six bits of byte 15, so the change reaches real data and not
    // spare bits at the end. Taking 'B' where 'A' already stands makes sure that the value
    // changes.
    flipped[KEYFILE_PREFIX.size() + 20] = flipped[KEYFILE_PREFIX.size() + 20] == 'A' ? 'B' : 'A';
    // Correctly sealed bytes under the wrong prefix: the prefix is not interchangeable, even
    // though the data is intact.
    const std::string moved = std::string(KEYRING_PREFIX) + sealed.substr(KEYFILE_PREFIX.size());
    for (const std::string& value :
         {flipped, sealed.substr(0, 30), std::string("keyfile:!!"), moved}) {
        expect_refused(value);
    }
}

TEST_F(SecretStoreTest, KeyFileOthersCanReadIsRefused) {
    const std::string sealed = protect_secret("abc");
    const fs::path key = home_.path() / "keys" / "secret.key";
    // Takes the key from 0600 to 0640. That single bit must stop opening and sealing alike;
    // sealing may not quietly make a new key instead.
    fs::permissions(key, fs::perms::group_read, fs::perm_options::add);
    expect_refused(sealed);
    EXPECT_THROW(protect_secret("abc"), SecretStoreError);
}

// Folder mode, target size and target mode all match those of a real key, which leaves the link as
// the reason for the refusal.
TEST_F(SecretStoreTest, KeyFileSymlinkIsNotFollowed) {
    const fs::path dir = home_.path() / "keys";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    { std::ofstream(home_.path() / "elsewhere") << std::string(32, 'k'); }
    fs::permissions(home_.path() / "elsewhere", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    fs::create_symlink(home_.path() / "elsewhere", dir / "secret.key");
    EXPECT_THROW(protect_secret("abc"), SecretStoreError);
}

// Runs for real only inside a private D-Bus session with an unlocked keyring (the
// secret_store_secret_service CTest case); the plain run skips it.
class SecretServiceTest : public SecretStoreTest {
  protected:
    // The base SetUp forces the file backend, so it has to run before that setting is lifted. A
    // skip returns early and the test body does not run.
    void SetUp() override {
        SecretStoreTest::SetUp();
        const char* enabled = std::getenv("VELORIN_TEST_SECRET_SERVICE");
        if (enabled == nullptr || std::string(enabled) != "1")
            GTEST_SKIP() << "needs a Secret Service (run through dbus-run-session)";
        ::unsetenv("VELORIN_SECRET_BACKEND");
        ::setenv("VELORIN_SECRET_KEY_NAME", "test-user", 1);
    }
};

TEST_F(SecretServiceTest, SealsUnderTheKeyringKey) {
    const std::string first = protect_secret(SECRET);
    const std::string second = protect_secret(SECRET);
    EXPECT_TRUE(first.starts_with(KEYRING_PREFIX)) << first;
    EXPECT_NE(first, second);
    EXPECT_EQ(unprotect_secret(first), SECRET);
    EXPECT_EQ(unprotect_secret(second), SECRET);
    EXPECT_FALSE(fs::exists(home_.path() / "keys")) << "fell back to the key file";

    // A value from another user's keyring, and one whose key is gone, fail.
    ::setenv("VELORIN_SECRET_KEY_NAME", "other-user", 1);
    // Sealing first gives "other-user" a key of its own, so the refusal below is a mismatch and
    // not an absent key.
    EXPECT_TRUE(protect_secret("x").starts_with(KEYRING_PREFIX));
    expect_refused(first);
    ::setenv("VELORIN_SECRET_KEY_NAME", "never-stored", 1);
    expect_refused(first);
}

// Opening goes by the prefix of the value, not by the backend that new seals would use.
TEST_F(SecretServiceTest, KeyFileValuesStillOpenBesideTheKeyring) {
    ::setenv("VELORIN_SECRET_BACKEND", "file", 1);
    const std::string from_file = protect_secret(SECRET);
    ::unsetenv("VELORIN_SECRET_BACKEND");
    EXPECT_TRUE(from_file.starts_with(KEYFILE_PREFIX));
    EXPECT_EQ(unprotect_secret(from_file), SECRET);
}

#ifdef VELORIN_HAVE_LIBSECRET
// Declared last of its suite: the keyring stays locked for the rest of the run, since unlocking
// it again would need a prompt.
TEST_F(SecretServiceTest, ALockedKeyringIsNotAskedToUnlockAndTheKeyFileSeals) {
    ::setenv("VELORIN_SECRET_KEY_NAME", "locked-user", 1);
    EXPECT_TRUE(protect_secret("x").starts_with(KEYRING_PREFIX));  // its key is in the keyring
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
    ASSERT_NE(collection, nullptr);
    // The list holds the pointer without a reference of its own, so list and collection are
    // released separately.
    GList* locking = g_list_append(nullptr, collection);
    // Returns the number of objects locked, so 1 means the default collection is now locked.
    EXPECT_EQ(secret_service_lock_sync(service, locking, nullptr, nullptr, nullptr), 1);
    g_list_free(locking);
    g_object_unref(collection);
    g_object_unref(service);

    const std::string sealed = protect_secret(SECRET);
    EXPECT_TRUE(sealed.starts_with(KEYFILE_PREFIX)) << sealed;
    EXPECT_EQ(unprotect_secret(sealed), SECRET);
}
#endif

// A Secret Service that takes every call and never answers, as one stuck behind a prompt does.
class SilentSecretServiceTest : public SecretStoreTest {
  protected:
    void SetUp() override {
        SecretStoreTest::SetUp();
        keyring_.emplace();
        if (!keyring_->failure().empty())
            GTEST_SKIP() << "no stand-in Secret Service: " << keyring_->failure();
        ::unsetenv("VELORIN_SECRET_BACKEND");
    }
    void TearDown() override {
        SecretStoreTest::TearDown();
        keyring_.reset();
    }
    std::optional<testing::SilentSecretService> keyring_;
};

TEST_F(SilentSecretServiceTest, SealingGivesUpOnItAndUsesTheKeyFileEveryTime) {
    const std::string first = protect_secret(SECRET);
    EXPECT_TRUE(first.starts_with(KEYFILE_PREFIX)) << first;
    // Remembers the count after the first seal; only a higher count later proves that the second
    // seal tried the keyring too.
    const int asked = keyring_->calls();
    EXPECT_GT(asked, 0) << "the keyring was never asked";

    // The unanswered call is over: the next seal asks afresh instead of queueing behind it.
    const std::string second = protect_secret(SECRET);
    EXPECT_TRUE(second.starts_with(KEYFILE_PREFIX)) << second;
    EXPECT_GT(keyring_->calls(), asked);
    EXPECT_EQ(unprotect_secret(first), SECRET);
    EXPECT_EQ(unprotect_secret(second), SECRET);
}

}  // namespace
}  // namespace velorin
