// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client_gui/system/autostart.hpp"

namespace velorin {
namespace {

// The Exec line of a desktop entry: quoting for reserved characters, escapes inside the quotes,
// "%" doubled (a field code otherwise), then the string escape of every backslash.
TEST(AutostartEntry, ExecArgumentsSurviveTheDesktopEntryRules) {
    // Raw literals show the text exactly as it stands in the file. A "$" becomes "\$" by quoting
    // and "\\$" by the string escape; a lone backslash grows to two and then four. A space or an
    // apostrophe only needs the quotes, and an empty argument needs them to exist at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/velorin-transfer", "/usr/bin/velorin-transfer"},
        {"/opt/My Apps/velorin", R"("/opt/My Apps/velorin")"},
        {"/home/ann/100%/v", "/home/ann/100%%/v"},
        {"/home/ann/a$b/v", R"("/home/ann/a\\$b/v")"},
        {"/x/\"q\"/v", R"("/x/\\"q\\"/v")"},
        {"/x/back\\slash", R"("/x/back\\\\slash")"},
        {"/x/`tick`", R"("/x/\\`tick\\`")"},
        {"/x/it's", R"("/x/it's")"},
        {"", R"("")"},
    };
    for (const auto& [argument, written] : cases) {
        EXPECT_EQ(desktop_exec_argument(argument), written) << argument;
    }
}

TEST(AutostartEntry, TheEntryStartsTheProgramHiddenAndRefusesALineBreak) {
    const std::string text = autostart_entry_text("/opt/My Apps/velorin-transfer");
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    // The quotes close before --hidden, so the flag stays an argument of its own although the path
    // contains a space.
    EXPECT_NE(text.find("\nExec=\"/opt/My Apps/velorin-transfer\" --hidden\n"), std::string::npos)
        << text;
    EXPECT_TRUE(autostart_entry_enabled(text));
    // Written out as is, this path would start a second Exec line.
    EXPECT_THROW(autostart_entry_text("/tmp/a\nExec=evil"), std::runtime_error);
}

TEST(AutostartEntry, TheDesktopsOwnSwitchesTurnItOff) {
    // Neither switch is present here, and that counts as enabled.
    const std::string entry = "[Desktop Entry]\nType=Application\nExec=v --hidden\n";
    EXPECT_TRUE(autostart_entry_enabled(entry));
    EXPECT_FALSE(autostart_entry_enabled(entry + "Hidden=true\n"));
    // Spaces around "=" and a CRLF line end must not hide the switch.
    EXPECT_FALSE(autostart_entry_enabled(entry + "X-GNOME-Autostart-enabled = false\r\n"));
    // The value decides, not the mere presence of the key.
    EXPECT_TRUE(autostart_entry_enabled(entry + "Hidden=false\n"));
    // Only the entry's own group counts.
    EXPECT_TRUE(autostart_entry_enabled(entry + "[Desktop Action x]\nHidden=true\n"));
}

}  // namespace
}  // namespace velorin
