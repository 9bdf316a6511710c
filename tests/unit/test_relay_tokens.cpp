// SPDX-License-Identifier: Apache-2.0
// Tokens of the API service and the secret file that signs them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "relay/tokens.hpp"
#include "support/temp_dir.hpp"

namespace velorin::relay {
namespace {

namespace fs = std::filesystem;

// A secret of the required length made of one repeated byte: equal fills give equal keys,
// different fills different ones.
SecureBytes _secret(std::uint8_t fill) {
    Bytes bytes(TOKEN_SECRET_BYTES, fill);
    return SecureBytes(ByteView(bytes));
}

// A token is a payload and a MAC joined by a dot. It opens only for the kind it was issued for, so
// a relay token cannot stand in for a contact token although both are signed with the same secret.
TEST(RelayTokens, OpenOnlyUnderTheirSecretAndKind) {
    const TokenSigner signer(_secret(1));
    const std::string relay = signer.issue(TokenKind::relay, "ABCDEFGHIJ", 1'900'000'000);
    const auto claims = signer.open(relay, TokenKind::relay);
    ASSERT_TRUE(claims);
    EXPECT_EQ(claims->session_id, "ABCDEFGHIJ");
    EXPECT_EQ(claims->expires_at, 1'900'000'000);
    // The expiry second itself already counts as expired: one second earlier the token is still
    // good.
    EXPECT_FALSE(claims->expired(1'899'999'999));
    EXPECT_TRUE(claims->expired(1'900'000'000));

    const std::string payload = relay.substr(0, relay.find('.'));
    const std::string mac = relay.substr(relay.find('.') + 1);
    // Each row but the first spoils the form of a token. Padding is refused even where the bytes
    // would decode to the same value, so a token has no second spelling, and '+' belongs to the
    // standard base64 alphabet, not to the URL-safe one.
    const struct {
        const char* what;
        std::string token;
    } refused[] = {
        {"another secret", TokenSigner(_secret(2)).issue(TokenKind::relay, "ABCDEFGHIJ", 1)},
        {"payload padded", payload + "=." + mac},
        {"MAC padded", relay + "="},
        {"MAC cut short", relay.substr(0, relay.size() - 1)},
        {"no MAC", payload},
        {"empty", ""},
        {"only a dot", "."},
        {"standard base64 letters", payload + "." + std::string(mac.size(), '+')},
        {"overlong", std::string(MAX_TOKEN_LENGTH + 1, 'A')},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(signer.open(c.token, TokenKind::relay)) << c.what;
    }
    EXPECT_FALSE(signer.open(relay, TokenKind::contact));
    // This token expired in 1970 and still opens. `open` checks only form, MAC and kind, so a
    // caller must ask `expired` as well.
    EXPECT_TRUE(signer.open(signer.issue(TokenKind::contact, "ABCDEFGHIJ", 5), TokenKind::contact));
}

// The first call creates the file and the second reads it back, so tokens signed before a restart
// stay valid after it.
TEST(RelayTokens, SecretFileIsCreatedPrivateAndReadBack) {
    testing::TempDir folder;
    const fs::path path = folder.path() / "token.secret";
    const SecureBytes created = load_or_create_token_secret(path);
    EXPECT_EQ(created.size(), TOKEN_SECRET_BYTES);
    EXPECT_EQ(fs::file_size(path), TOKEN_SECRET_BYTES);
    // Masking with `perms::all` leaves the nine permission bits, which must be exactly 0600 from
    // the moment the call returns.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(load_or_create_token_secret(path) == created);
    // Another path gets another secret, so the bytes are not fixed.
    EXPECT_FALSE(load_or_create_token_secret(folder.path() / "second") == created);
}

TEST(RelayTokens, UnsafeSecretFilesAreRefusedWithoutTheirContent) {
    testing::TempDir folder;
    // A text that is easy to search for: no error message may contain it.
    const std::string content(40, 's');
    // The temporary stream is closed before `chmod` runs, and `chmod` sets the mode exactly,
    // whatever the umask. Returning the path lets a table row create its file in place.
    const auto write = [&](const fs::path& path, const std::string& text, mode_t mode) {
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    };
    // The target is private to its owner, so the row for the link fails because of the link and
    // not because of the file behind it.
    const fs::path target = write(folder.path() / "target", content, 0600);
    const fs::path link = folder.path() / "link";
    fs::create_symlink(target, link);
    const fs::path dangling = folder.path() / "dangling";
    fs::create_symlink(folder.path() / "nowhere", dangling);
    fs::create_directory(folder.path() / "folder");

    const struct {
        fs::path path;
        const char* problem;
    } cases[] = {
        {write(folder.path() / "group", content, 0640), "group or others"},
        {write(folder.path() / "others", content, 0604), "group or others"},
        {write(folder.path() / "short", "tiny", 0600), "bytes"},
        {link, "symbolic link"},
        {dangling, "symbolic link"},
        {folder.path() / "folder", "not a regular file"},
        {folder.path() / "missing-folder" / "secret", "No such file"},
    };
    for (const auto& c : cases) {
        try {
            load_or_create_token_secret(c.path);
            // This records a failure without leaving the loop, so the remaining files are still
            // tried.
            ADD_FAILURE() << c.path << " was accepted";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.problem), std::string::npos) << message;
            // The path tells an operator which file to mend; the content must stay out of the
            // message, since that could end up in a log.
            EXPECT_NE(message.find(c.path.string()), std::string::npos) << message;
            EXPECT_EQ(message.find(content), std::string::npos) << message;
        }
    }
    // Refusing the dangling link must also mean that no secret was created at the place it points
    // to.
    EXPECT_FALSE(fs::exists(folder.path() / "nowhere"));
}

}  // namespace
}  // namespace velorin::relay
