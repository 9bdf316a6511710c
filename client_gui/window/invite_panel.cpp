// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/invite_panel.hpp"

#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>

#include "client_gui/logic/user_text.hpp"
#include "client_gui/window/look.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/panel_host.hpp"

namespace velorin {

using namespace detail;

// Holds the invite text and passes on what the user wants done with it. Create and Connect are
// sent on as signals for the window to carry out, with code() and show_code() as its way to the
// text. Copy is handled here and runs through the host's run_command(). The field is the one place
// the invite is kept, so an edit by the user counts for the next Copy or Connect.
InvitePanel::InvitePanel(PanelHost& host, QWidget* parent) : QWidget(parent), host_(host) {
    setObjectName(QStringLiteral("invitePanel"));
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    grid->addLayout(sidebar_heading(this, QStringLiteral("Pairing invite")), 0, 0);
    code_entry_ = flat_entry(this, mono_font(10), 8);
    code_entry_->setObjectName(QStringLiteral("codeEntry"));
    code_entry_->setAccessibleName(QStringLiteral("Pairing invite"));
    grid->addWidget(code_entry_, 1, 0);
    auto* code_buttons = new QGridLayout;
    code_buttons->setSpacing(0);
    code_buttons->setColumnStretch(0, 1);
    code_buttons->setColumnStretch(1, 1);
    create_button_ = flat_button(this, QStringLiteral("Create"));
    create_button_->setObjectName(QStringLiteral("createButton"));
    copy_button_ = flat_button(this, QStringLiteral("Copy"), PANEL_ALT);
    copy_button_->setObjectName(QStringLiteral("copyButton"));
    code_buttons->addLayout(padded(create_button_, 0, 0, 6, 0), 0, 0);
    code_buttons->addLayout(padded(copy_button_, 6, 0, 0, 0), 0, 1);
    code_buttons->setContentsMargins(0, 8, 0, 0);
    grid->addLayout(code_buttons, 2, 0);
    connect_button_ = flat_button(this, QStringLiteral("Connect"));
    connect_button_->setObjectName(QStringLiteral("connectButton"));
    create_button_->setAccessibleName(QStringLiteral("Create invite"));
    copy_button_->setAccessibleName(QStringLiteral("Copy invite"));
    connect_button_->setAccessibleName(QStringLiteral("Connect with invite"));
    grid->addLayout(padded(connect_button_, 0, 10, 0, 0), 3, 0);

    // One signal is connected straight to another, so a press does no work in this panel.
    connect(create_button_, &QPushButton::clicked, this, &InvitePanel::create_requested);
    connect(copy_button_, &QPushButton::clicked, this,
            [this] { host_.run_command([this] { copy_code(); }); });
    connect(connect_button_, &QPushButton::clicked, this, &InvitePanel::connect_requested);
    // A pasted invite is followed by Return as often as by a press of Connect.
    connect(code_entry_, &QLineEdit::returnPressed, this, &InvitePanel::connect_requested);
}

// Blanks around a pasted invite are still in this text; a caller that needs it trimmed does that
// itself, as copy_code() does.
std::string InvitePanel::code() const {
    return code_entry_->text().toStdString();
}

void InvitePanel::show_code(const std::string& code) {
    code_entry_->setText(QString::fromStdString(code));
    // Setting the text leaves the cursor at its end, which would scroll a long invite to its last
    // characters.
    code_entry_->setCursorPosition(0);
}

void InvitePanel::copy_code() {
    const std::string text = code();
    // The trimmed text is a separate string, so the field keeps what was typed: "  abc " puts
    // "abc" on the clipboard and stays as it is.
    const std::string trimmed(trim_unicode_blanks(text));
    // Tested after trimming, so a field with nothing but blanks also leaves the clipboard's
    // present content in place.
    if (trimmed.empty()) {
        return;
    }
    host_.dialogs().set_clipboard(QString::fromStdString(trimmed));
}

}  // namespace velorin
