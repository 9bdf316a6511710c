// SPDX-License-Identifier: Apache-2.0
#pragma once

// The dialogs seam for GUI tests: every box, question and prompt is recorded instead of shown,
// answers come from queues the test fills, and the clipboard is a field.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

#include "client_gui/desktop/dialogs.hpp"

namespace velorin::testing {

class ScriptedDialogs : public Dialogs {
  public:
    struct Shown {
        QString kind;  // "info", "warning", "error", "question", "prompt", "files" or "folder"
        QString title;
        QString text;
    };

    std::vector<Shown> shown;
    std::deque<bool> yes_no_answers;                    // empty: answer no
    std::deque<std::optional<QString>> prompt_answers;  // empty: cancelled
    std::deque<QStringList> file_answers;               // empty: cancelled
    std::deque<std::optional<QString>> folder_answers;  // empty: cancelled
    QString clipboard_text;
    int clipboard_sets = 0;
    QStringList opened;
    QStringList revealed;
    bool opener_works = true;  // false: as where the desktop has no program to open paths
    // Not empty: the opener starts but then says it could not open the path, for this reason.
    std::string opener_fails_with;
    // Runs whenever a box, question, prompt or picker would be shown.
    std::function<void()> on_show;

    // The boxes of one kind (all kinds when empty).
    std::vector<Shown> boxes(const QString& kind = {}) const {
        std::vector<Shown> result;
        for (const auto& box : shown) {
            if (kind.isEmpty() || box.kind == kind) {
                result.push_back(box);
            }
        }
        return result;
    }

    void info(QWidget*, const QString& title, const QString& text) override {
        _record(QStringLiteral("info"), title, text);
    }
    void warning(QWidget*, const QString& title, const QString& text) override {
        _record(QStringLiteral("warning"), title, text);
    }
    void error(QWidget*, const QString& title, const QString& text) override {
        _record(QStringLiteral("error"), title, text);
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
        _record(QStringLiteral("question"), title, text);
        return _take(yes_no_answers, false);
    }
    std::optional<QString> prompt_text(QWidget*, const QString& title, const QString& label,
                                       const QString& initial) override {
        _record(QStringLiteral("prompt"), title, label + QStringLiteral("|") + initial);
        return _take(prompt_answers, std::optional<QString>());
    }
    QStringList choose_files(QWidget*, const QString& title) override {
        _record(QStringLiteral("files"), title, {});
        return _take(file_answers, QStringList());
    }
    std::optional<QString> choose_folder(QWidget*, const QString& title,
                                         const QString& start_dir) override {
        _record(QStringLiteral("folder"), title, start_dir);
        return _take(folder_answers, std::optional<QString>());
    }
    void set_clipboard(const QString& text) override {
        clipboard_text = text;
        ++clipboard_sets;
    }
    QString clipboard() const override { return clipboard_text; }
    bool open_path(const QString& path, OpenFailed failed) override {
        opened.push_back(path);
        return _open(failed);
    }
    bool reveal_file(const QString& path, OpenFailed failed) override {
        revealed.push_back(path);
        return _open(failed);
    }

  private:
    bool _open(const OpenFailed& failed) const {
        if (opener_works && !opener_fails_with.empty() && failed) {
            failed(opener_fails_with);
        }
        return opener_works;
    }

    void _record(const QString& kind, const QString& title, const QString& text) {
        shown.push_back({kind, title, text});
        if (on_show) {
            on_show();
        }
    }

    template <class T>
    static T _take(std::deque<T>& answers, T fallback) {
        if (!answers.empty()) {
            fallback = std::move(answers.front());
            answers.pop_front();
        }
        return fallback;
    }
};

}  // namespace velorin::testing
