// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include <QWidget>

class QEvent;
class QFrame;
class QKeyEvent;
class QLabel;
class QMimeData;
class QPlainTextEdit;
class QPushButton;

namespace velorin {

class PanelHost;

// The composer under the transfers: the drop zone, Attach, the message input, Send, and the
// progress line below them. It sends what is typed, picked or dropped through the window's
// session.
class ComposerPanel : public QWidget {
    Q_OBJECT

  public:
    ComposerPanel(PanelHost& host, QWidget* parent);

    // Send and Attach can be pressed (while a session is paired).
    void set_sending_enabled(bool enabled);
    // Puts the keyboard in the message input (Ctrl+L does too).
    void focus_message_input();
    void set_progress_text(const QString& text);
    void clear_progress();

    // The filter that takes file drops (and clicks on the drop zone) for this panel; other
    // widgets of the window take drops through it too.
    QObject* file_drop_filter() const { return drop_filter_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    bool _handle_key(QKeyEvent* event);
    // Warns in the chat log unless a session is paired.
    bool _ready_or_warn();
    void _send_message();
    void _choose_file();
    // The folder picker of a right click on Attach; the chosen folder is sent.
    void _choose_folder_to_send();
    void _drop_files(const QMimeData& data);
    void _send_file(const std::string& path);

    PanelHost& host_;
    QFrame* frame_ = nullptr;
    QLabel* drop_zone_ = nullptr;
    QPushButton* attach_button_ = nullptr;
    QFrame* message_box_ = nullptr;
    QPlainTextEdit* message_input_ = nullptr;
    QPushButton* send_button_ = nullptr;
    QLabel* progress_ = nullptr;
    QObject* drop_filter_ = nullptr;
};

}  // namespace velorin
