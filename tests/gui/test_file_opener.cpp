// SPDX-License-Identifier: Apache-2.0
// The real file opener behind the dialogs seam: what the desktop's opener (xdg-open) is handed
// for a folder and for a file to show, and what the window hears when there is none or when it
// finds no program for the path.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <QPushButton>
#include <QTest>

#include "gui/app_test_support.hpp"
#include "support/scoped_env.hpp"

namespace velorin::testing {
namespace {

// A folder on PATH with an xdg-open that writes its argument to a log and ends with the status
// XDG_OPEN_STATUS names.
class FakeOpener {
  public:
    FakeOpener() {
        const auto script = folder_.path() / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$XDG_OPEN_LOG\"\n"
                                 "exit \"${XDG_OPEN_STATUS:-0}\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
    std::string folder() const { return folder_.path().string(); }
    std::string log() const { return (folder_.path() / "log").string(); }
    std::string logged() const {
        std::ifstream in(log());
        return {std::istreambuf_iterator<char>(in), {}};
    }

  private:
    TempDir folder_;
};

TEST(FileOpener, HandsXdgOpenThePathAndPassesOnWhatItCouldNotDo) {
    gui_application();
    TempDir files;
    // Blanks, "#" and "%" reach the opener as one argument, unchanged.
    const auto folder = files.path() / "a b #1 é";
    std::filesystem::create_directories(folder);
    const auto file = folder / "report 100%.txt";
    std::ofstream(file) << "x";
    const std::shared_ptr<Dialogs> dialogs = make_qt_dialogs();
    std::optional<std::string> failure;
    const OpenFailed remember = [&failure](const std::string& reason) { failure = reason; };

    {
        // No opener to find at all: said at once.
        TempDir empty;
        ScopedEnv path("PATH", empty.path().string());
        EXPECT_FALSE(dialogs->open_path(QString::fromStdString(folder.string()), remember));
        EXPECT_FALSE(dialogs->reveal_file(QString::fromStdString(file.string()), remember));
    }

    FakeOpener opener;
    ScopedEnv path("PATH", opener.folder());
    ScopedEnv log("XDG_OPEN_LOG", opener.log());
    EXPECT_TRUE(dialogs->open_path(QString::fromStdString(folder.string()), remember));
    // A file is shown by its folder; anything else is opened itself.
    EXPECT_TRUE(dialogs->reveal_file(QString::fromStdString(file.string()), remember));
    EXPECT_TRUE(dialogs->reveal_file(QString::fromStdString(folder.string()), remember));
    const std::string line = folder.string() + "\n";
    ASSERT_TRUE(run_until([&] { return opener.logged() == line + line + line; }))
        << opener.logged();
    QTest::qWait(100);
    EXPECT_FALSE(failure) << *failure;

    // xdg-open's statuses: it found no program (3), the file is gone (2), the program failed (4).
    const struct {
        const char* status;
        std::string reason;
    } cases[] = {
        {"3", NO_OPENER},
        {"2", "it does not exist or cannot be read."},
        {"4", "the program that opens it failed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ScopedEnv status("XDG_OPEN_STATUS", c.status);
        failure.reset();
        EXPECT_TRUE(dialogs->open_path(QString::fromStdString(folder.string()), remember));
        ASSERT_TRUE(run_until([&] { return failure.has_value(); }));
        EXPECT_EQ(*failure, c.reason);
    }
}

TEST(FileOpener, TheWindowSaysWhenTheOpenerFoundNothingToOpenTheFolderWith) {
    WindowUnderTest window(R"({"save_dir": "/tmp"})");
    window.dialogs->opener_fails_with = NO_OPENER;
    widget<QPushButton>(*window.app, "openSaveDirButton")->click();
    EXPECT_TRUE(window.chat_contains(std::string("Could not open /tmp: ") + NO_OPENER));
}

}  // namespace
}  // namespace velorin::testing
