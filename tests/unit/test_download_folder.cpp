// SPDX-License-Identifier: Apache-2.0
// The folder that downloads and "Open" use, from the download folder field's text.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_gui/logic/download_folder.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "velorin/common/errors.hpp"

namespace velorin::testing {
namespace {

TEST(DownloadFolder, TrimsDefaultsAndRefusesRelativeFolders) {
    TempDir home;
    ScopedEnv home_folder("HOME", home.path().string());
    const std::string fallback = (home.path() / "Downloads" / "Velorin").string();
    struct Case {
        std::string typed;
        std::optional<std::string> folder;  // none: refused
    };
    const std::vector<Case> cases = {
        {"", fallback},
        {" \t\r\n ", fallback},
        {"/srv/in", "/srv/in"},
        {"  /srv/in \t", "/srv/in"},
        {"\u00a0/srv/a b\u3000", "/srv/a b"},  // Unicode blanks at the ends; the inner one stays
        {"Downloads", std::nullopt},
        {" ./in", std::nullopt},
        {"../in", std::nullopt},
        {"~/Downloads", std::nullopt},  // "~" is not expanded: it would be a folder named "~"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("typed: \"" + c.typed + "\"");
        if (c.folder) {
            EXPECT_EQ(download_folder(c.typed).string(), *c.folder);
        } else {
            EXPECT_THROW(download_folder(c.typed), InputError);
        }
    }
    try {
        download_folder(" Downloads ");
        ADD_FAILURE() << "a relative folder was taken";
    } catch (const InputError& refused) {
        EXPECT_STREQ(refused.what(),
                     "The download folder \"Downloads\" is not a full path. Choose a folder with "
                     "\"...\" or type its full path.");
    }
}

}  // namespace
}  // namespace velorin::testing
