// SPDX-License-Identifier: Apache-2.0
#pragma once

// Everything modal or outside the window goes through this seam: message boxes, questions,
// prompts, pickers, the clipboard and the desktop's file opener. The program uses the Qt
// implementation; tests script the answers. Every text a caller passes is shown as plain text.

#include <memory>
#include <optional>
#include <string>

#include <QString>
#include <QStringList>

#include "client_gui/desktop/file_opener.hpp"

class QWidget;

namespace velorin {

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    virtual void info(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    // True for yes.
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    // The entered text, or none when the prompt was cancelled.
    virtual std::optional<QString> prompt_text(QWidget* parent, const QString& title,
                                               const QString& label, const QString& initial) = 0;
    // Existing files chosen by the user; empty when cancelled.
    virtual QStringList choose_files(QWidget* parent, const QString& title) = 0;
    // The chosen folder, or none when cancelled; the picker starts in `start_dir`.
    virtual std::optional<QString> choose_folder(QWidget* parent, const QString& title,
                                                 const QString& start_dir) = 0;

    // Clears the clipboard, then puts `text` on it.
    virtual void set_clipboard(const QString& text) = 0;
    virtual QString clipboard() const = 0;

    // Opens a file or folder with the desktop's default action; does not wait for it. False when
    // no program to open it could be started; `failed` hears later (on the GUI thread) when the
    // program that was started could not open it.
    virtual bool open_path(const QString& path, OpenFailed failed) = 0;
    // Shows the file manager with the file (an absolute path) selected, or its folder where that
    // cannot be done. False and `failed` as for open_path.
    virtual bool reveal_file(const QString& path, OpenFailed failed) = 0;
};

std::shared_ptr<Dialogs> make_qt_dialogs();

}  // namespace velorin
