// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client_gui/logic/defaults.hpp"
#include "client_gui/system/user_folders.hpp"
#include "client_gui/update/update_paths.hpp"
#include "client_gui/update/update_source.hpp"
#include "support/scoped_env.hpp"
#include "velorin/common/version.hpp"

namespace velorin {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

TEST(UpdateFileName, KeepsUnicodeLettersAndNumbersOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1.2.3", "1.2.3"},
        {"1.2/3 beta", "1.2_3_beta"},
        {"", APP_VERSION},
        {"0.3.0-rc_1", "0.3.0-rc_1"},
        {"\u00bd\u00b2", "\u00bd\u00b2"},              // No, No
        {"\u2167\u0661\u0662", "\u2167\u0661\u0662"},  // Nl, Nd
        {"\u7248\u672c\u00e9", "\u7248\u672c\u00e9"},  // Lo, Ll
        {"e\u0301", "e_"},                             // a combining mark is not a letter
        {"\U0001F600x", "_x"},                         // one "_" per character
        {"../..\\evil", ".._.._evil"},
        {"a\u00a0b\tc", "a_b_c"},
        {"1\"&2%3", "1__2_3"},
        {"v\xff", "v_"},  // a byte that is not UTF-8
    };
    for (const auto& [version, safe] : cases)
        EXPECT_EQ(update_file_name(version), "VelorinClient-" + safe + ".exe") << version;
}

TEST(UpdateDownloadPath, UnderLocalAppDataElseHome) {
    {
        ScopedEnv local("LOCALAPPDATA", "/data/local");
        EXPECT_EQ(update_download_path("1.2.3"),
                  fs::path("/data/local/VelorinTransfer/updates/VelorinClient-1.2.3.exe"));
    }
    ScopedEnv home("HOME", "/home/u");
    for (const std::optional<std::string>& local :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv unset("LOCALAPPDATA", local);
        EXPECT_EQ(update_download_path(""),
                  fs::path("/home/u/VelorinTransfer/updates/VelorinClient-0.2.9.exe"));
    }
}

// The test build leaves the update-source setting empty, so DEFAULT_API stands in for it.
TEST(UpdateSource, TheEnvironmentElseTheBuildsSource) {
    const struct {
        std::optional<std::string> variable;
        std::string source;
    } cases[] = {
        {std::nullopt, DEFAULT_API},
        {"", DEFAULT_API},
        {" \t\n", DEFAULT_API},
        {"  http://127.0.0.1:8443/ \n", "http://127.0.0.1:8443/"},
    };
    for (const auto& c : cases) {
        const ScopedEnv source("VELORIN_UPDATE_URL", c.variable);
        EXPECT_EQ(update_source_url(), c.source) << c.variable.value_or("(unset)");
    }
}

TEST(UpdaterScript, ScriptPathBesideTheDownload) {
    EXPECT_EQ(updater_script_path("/data/updates/VelorinClient-0.3.0.exe"),
              fs::path("/data/updates/VelorinClient-0.3.0.cmd"));
    EXPECT_EQ(updater_script_path(
                  "C:\\Users\\u\\AppData\\Local\\VelorinTransfer\\updates\\VelorinClient-0.3.0.exe")
                  .string(),
              "C:\\Users\\u\\AppData\\Local\\VelorinTransfer\\updates\\VelorinClient-0.3.0.cmd");
}

TEST(UpdaterScript, CopiesThenStartsAndTellsTheOldProgramWhenTheCopyFailed) {
    const std::string expected =
        "@echo off\r\n"
        "setlocal\r\n"
        "set \"PID=4242\"\r\n"
        ":wait\r\n"
        "tasklist /FI \"PID eq %PID%\" 2>NUL | find \"%PID%\" >NUL\r\n"
        "if not errorlevel 1 (\r\n"
        "  timeout /t 1 /nobreak >NUL\r\n"
        "  goto wait\r\n"
        ")\r\n"
        "set \"TRIES=0\"\r\n"
        ":copy\r\n"
        "set /a TRIES+=1\r\n"
        "copy /Y \"%VELORIN_UPDATER_SOURCE%\" \"%VELORIN_UPDATER_TARGET%\" >NUL 2>NUL\r\n"
        "if not errorlevel 1 goto copied\r\n"
        "if %TRIES% lss 10 (\r\n"
        "  timeout /t 1 /nobreak >NUL\r\n"
        "  goto copy\r\n"
        ")\r\n"
        "set \"VELORIN_UPDATER_FAILED=1\"\r\n"
        "start \"\" \"%VELORIN_UPDATER_TARGET%\"\r\n"
        "goto done\r\n"
        ":copied\r\n"
        "start \"\" \"%VELORIN_UPDATER_TARGET%\"\r\n"
        "del \"%VELORIN_UPDATER_SOURCE%\" >NUL 2>NUL\r\n"
        ":done\r\n"
        "del \"%~f0\" >NUL 2>NUL";
    EXPECT_EQ(updater_script(4242), expected);
}

// The interpreter reads the script in the console's code page: a user folder outside ASCII must
// reach it through the environment, never through the script's bytes.
TEST(UpdaterScript, AnyUserFolderReachesTheScriptIntact) {
    const std::string download =
        "C:\\Users\\Jos\u00e9\\AppData\\Local\\VelorinTransfer\\updates\\VelorinClient-0.3.0.exe";
    const std::string program = "C:\\Users\\\u674e 100%PATH%\\Programs\\VelorinTransfer.exe";
    const UpdaterEnvironment environment =
        updater_environment(path_from_text(download), path_from_text(program));
    ASSERT_EQ(environment.size(), 2u);
    EXPECT_EQ(environment[0].first, UPDATER_SOURCE_VARIABLE);
    EXPECT_EQ(path_text(environment[0].second), download);
    EXPECT_EQ(environment[1].first, UPDATER_TARGET_VARIABLE);
    EXPECT_EQ(path_text(environment[1].second), program);

    const std::string script = updater_script(1);
    EXPECT_TRUE(std::all_of(script.begin(), script.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));

    // Characters that would end the quoting or the line are refused.
    for (const std::string& bad : {std::string("C:\\a\"& del x\\u.exe"), std::string("C:\\a\r\nx"),
                                   std::string("C:\\a\nx"), std::string("C:\\a\0x", 6)}) {
        EXPECT_THROW(updater_environment(path_from_text(bad), "C:\\v.exe"), std::invalid_argument);
        EXPECT_THROW(updater_environment("C:\\u.exe", path_from_text(bad)), std::invalid_argument);
    }
}

TEST(FrozenApp, OnlyAnExecutableOutsideTheBuildFolder) {
    const fs::path build = "/src/velorin/build/default";
    EXPECT_FALSE(is_frozen_app(build / "client_gui" / "velorin-transfer", build));
    EXPECT_FALSE(is_frozen_app(build / "tests/../client_gui/velorin-transfer", build));
    EXPECT_TRUE(is_frozen_app("/opt/velorin/velorin-transfer", build));
    EXPECT_TRUE(is_frozen_app("/src/velorin/build/default2/velorin-transfer", build));
    EXPECT_TRUE(is_frozen_app(build / ".." / "velorin-transfer", build));
    EXPECT_FALSE(is_frozen_app("", build));  // unknown executable: never replaced
#ifndef _WIN32
    EXPECT_FALSE(is_frozen_app());  // the published update is a Windows program
#endif
}

}  // namespace
}  // namespace velorin
