// SPDX-License-Identifier: Apache-2.0
// The real file opener behind the dialogs seam: the URL the desktop is handed for a folder and
// for a file to show, and the answer when the desktop has no opener.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

#include "gui/app_test_support.hpp"
#include "support/scoped_env.hpp"

namespace velorin::testing {
namespace {

// Stands in for the desktop's opener of "file" URLs.
class UrlRecorder : public QObject {
    Q_OBJECT

  public:
    QList<QUrl> urls;

  public Q_SLOTS:
    void open(const QUrl& url) { urls.push_back(url); }
};

TEST(FileOpener, HandsTheDesktopAFileUrlAndTellsWhenNothingCanOpenIt) {
    gui_application();
    TempDir files;
    // "#" and "%" would turn into a fragment and an escape in a URL pieced together by hand.
    const auto folder = files.path() / "a b #1 é";
    std::filesystem::create_directories(folder);
    const auto file = folder / "report 100%.txt";
    std::ofstream(file) << "x";
    const std::shared_ptr<Dialogs> dialogs = make_qt_dialogs();

    {
        // No xdg-open or browser to find, and the offscreen platform has no opener of its own.
        TempDir empty;
        ScopedEnv path("PATH", empty.path().string());
        EXPECT_FALSE(dialogs->open_path(QString::fromStdString(folder.string())));
        EXPECT_FALSE(dialogs->reveal_file(QString::fromStdString(file.string())));
    }

    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
    EXPECT_TRUE(dialogs->open_path(QString::fromStdString(folder.string())));
    // A file is shown by its folder; anything else is opened itself.
    EXPECT_TRUE(dialogs->reveal_file(QString::fromStdString(file.string())));
    EXPECT_TRUE(dialogs->reveal_file(QString::fromStdString(folder.string())));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

    ASSERT_EQ(recorder.urls.size(), 3);
    for (const QUrl& url : recorder.urls) {
        EXPECT_TRUE(url.isLocalFile()) << url.toString().toStdString();
        EXPECT_EQ(url.toLocalFile().toStdString(), folder.string());
    }
}

}  // namespace
}  // namespace velorin::testing

#include "test_file_opener.moc"
