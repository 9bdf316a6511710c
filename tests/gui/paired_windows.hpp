// SPDX-License-Identifier: Apache-2.0
#pragma once

// Two windows that pair through an in-process relay with its API service, each with its own
// settings and download folders, plus the process-wide settings the contact and update code
// needs: secrets protected with a key file in a temporary folder (never the user's keyring) and
// LOCALAPPDATA in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <QAbstractScrollArea>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTreeWidget>
#include <QUrl>

#include "gui/app_test_support.hpp"
#include "support/relay_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velorin::testing {

// Points the secret store and LOCALAPPDATA at folders of this test run; call before a window
// saves a contact or an update. The folders live until the process ends.
inline void use_private_user_folders() {
    static velorin::testing::TempDir secrets;
    static velorin::testing::TempDir local;
    qputenv("VELORIN_SECRET_BACKEND", "file");
    qputenv("VELORIN_SECRET_KEY_DIR", QByteArray::fromStdString(secrets.path().string()));
    qputenv("LOCALAPPDATA", QByteArray::fromStdString(local.path().string()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

// `size` bytes that differ from chunk to chunk, so a chunk stored twice or out of order shows.
inline std::string patterned_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t at = 0; at < size; ++at) {
        bytes[at] = static_cast<char>((at * 131 + at / 1048576 * 7) & 0xff);
    }
    return bytes;
}

// Drags `data` over `target` (a scroll area's viewport for a scroll area) and drops it there at
// `at`, as the desktop's file manager would. False when the drag was not taken.
inline bool drag_and_drop(QWidget* target, const QMimeData& data, QPoint at = QPoint(4, 4)) {
    if (auto* area = qobject_cast<QAbstractScrollArea*>(target)) {
        target = area->viewport();
    }
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) {
        return false;
    }
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

inline bool drop_files(QWidget* target, const std::vector<std::filesystem::path>& files) {
    QList<QUrl> urls;
    for (const auto& file : files) {
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    }
    QMimeData data;
    data.setUrls(urls);
    return drag_and_drop(target, data);
}

// The status texts a transfer row showed, in order, each change once; recorded from the
// table's own change notifications, so that states shown only between two pump runs count.
class StatusRecorder {
  public:
    explicit StatusRecorder(QTreeWidget* tree) : tree_(tree) {
        changed_ = QObject::connect(tree->model(), &QAbstractItemModel::dataChanged, tree,
                                    [this] { _look(); });
        inserted_ = QObject::connect(tree->model(), &QAbstractItemModel::rowsInserted, tree,
                                     [this] { _look(); });
    }
    ~StatusRecorder() {
        QObject::disconnect(changed_);
        QObject::disconnect(inserted_);
    }
    StatusRecorder(const StatusRecorder&) = delete;
    StatusRecorder& operator=(const StatusRecorder&) = delete;

    std::vector<std::string> of(const std::string& file_name) const {
        const auto found = seen_.find(file_name);
        return found == seen_.end() ? std::vector<std::string>() : found->second;
    }

  private:
    void _look() {
        for (int row = 0; row < tree_->topLevelItemCount(); ++row) {
            const QTreeWidgetItem* item = tree_->topLevelItem(row);
            std::vector<std::string>& statuses = seen_[item->text(0).toStdString()];
            const std::string status = item->text(2).toStdString();
            if (!status.empty() && (statuses.empty() || statuses.back() != status)) {
                statuses.push_back(status);
            }
        }
    }

    QTreeWidget* tree_;
    QMetaObject::Connection changed_;
    QMetaObject::Connection inserted_;
    std::map<std::string, std::vector<std::string>> seen_;
};

struct PrivateUserFolders {
    PrivateUserFolders() { use_private_user_folders(); }
};

class PairedWindows {
  public:
    PairedWindows()
        : relay(velorin::testing::RelayTransport::http,
                velorin::testing::test_api_relay_options()) {
        for (WindowUnderTest* window : {&alice, &bob}) {
            configure(*window);
        }
        widget<QLineEdit>(*alice.app, "displayNameEntry")->setText(QStringLiteral("Alice"));
        widget<QLineEdit>(*bob.app, "displayNameEntry")->setText(QStringLiteral("Bob"));
    }

    // The services, short session timings and this window's own download folder.
    void configure(WindowUnderTest& window) {
        window.app->set_session_timings(fast_session_timings());
        widget<QLineEdit>(*window.app, "relayUrlEntry")
            ->setText(QString::fromStdString(relay.url()));
        widget<QLineEdit>(*window.app, "apiUrlEntry")->setText(QString::fromStdString(relay.url()));
        widget<QLineEdit>(*window.app, "saveDirEntry")
            ->setText(QString::fromStdString(downloads(window).string()));
    }

    std::filesystem::path downloads(const WindowUnderTest& window) const {
        return (&window == &alice ? alice_downloads : bob_downloads).path();
    }

    static bool paired(const WindowUnderTest& window) {
        return sidebar(*window.app).status() == QStringLiteral("Encrypted session active") &&
               widget<QLabel>(*window.app, "peerLabel")->text() !=
                   QStringLiteral("# private-session");
    }
    bool wait_until_paired() {
        return run_until([&] { return paired(alice) && paired(bob); }, std::chrono::seconds(20));
    }

    // Alice creates an invite through the API service, Bob pastes it, both press Connect.
    void pair_with_invite() {
        widget<QPushButton>(*alice.app, "createButton")->click();
        ASSERT_TRUE(run_until([&] {
            return sidebar(*alice.app).status() == QStringLiteral("Invite ready");
        })) << alice.chat_text();
        widget<QLineEdit>(*bob.app, "codeEntry")
            ->setText(widget<QLineEdit>(*alice.app, "codeEntry")->text());
        widget<QPushButton>(*alice.app, "connectButton")->click();
        widget<QPushButton>(*bob.app, "connectButton")->click();
        ASSERT_TRUE(wait_until_paired()) << alice.chat_text() << "\n---\n" << bob.chat_text();
    }

    PrivateUserFolders folders;  // first: the windows are made with them
    velorin::testing::TempDir alice_downloads;
    velorin::testing::TempDir bob_downloads;
    velorin::testing::TestRelay relay;
    // Set up from the start; configure() then names this run's relay.
    WindowUnderTest alice{SET_UP_SETTINGS};
    WindowUnderTest bob{SET_UP_SETTINGS};
};

}  // namespace velorin::testing
