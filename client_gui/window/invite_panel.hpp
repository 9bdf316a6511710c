// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include <QWidget>

class QLineEdit;
class QPushButton;

namespace velorin {

class PanelHost;

// The pairing invite of the sidebar: the invite field with Create, Copy and Connect. Create and
// Connect are the window's to carry out; Copy puts the trimmed field on the clipboard.
class InvitePanel : public QWidget {
    Q_OBJECT

  public:
    InvitePanel(PanelHost& host, QWidget* parent);

    // The field as typed.
    std::string code() const;
    // Shows a new invite from its beginning.
    void show_code(const std::string& code);
    // Puts the trimmed field on the clipboard; an empty one changes nothing.
    void copy_code();

  signals:
    void create_requested();
    void connect_requested();

  private:
    PanelHost& host_;
    QLineEdit* code_entry_ = nullptr;
    QPushButton* create_button_ = nullptr;
    QPushButton* copy_button_ = nullptr;
    QPushButton* connect_button_ = nullptr;
};

}  // namespace velorin
