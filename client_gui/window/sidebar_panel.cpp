// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/sidebar_panel.hpp"

#include <algorithm>

#include <QBoxLayout>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include "client_gui/window/contacts_panel.hpp"
#include "client_gui/window/downloads_panel.hpp"
#include "client_gui/window/invite_panel.hpp"
#include "client_gui/window/look.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/settings_panel.hpp"
#include "velorin/common/version.hpp"

namespace velorin {

using namespace detail;

namespace {

// Builds the left column of the window as two parts: a scroll area whose grid holds the brand row
// and the four panels, and a status line outside it. The panels are made here with the scrolled
// content as their Qt parent and are reached from outside through the accessors. The status line
// has a base colour and a shown colour: a new text goes back to the base, while set_status_colour
// overrides it until then. The update button just reports a press, and its state is set from
// outside. SIDEBAR_WIDTH is a floor: rows that ask for 340 widen the sidebar to 340, rows that ask
// for 280 leave it at 310.
constexpr int SIDEBAR_WIDTH = 310;

}  // namespace

SidebarPanel::SidebarPanel(PanelHost& host, QWidget* parent) : QFrame(parent) {
    paint_frame(this, "sidebar", SIDEBAR);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Everything but the status line scrolls when the window is lower than the sidebar; where it
    // fits, nothing shows that it could.
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("sidebarScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // Lets the content grow to the viewport's height; without it the stretch row at the bottom
    // would have no spare height to take.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setStyleSheet(
        QStringLiteral("QScrollArea#sidebarScroll { background: %1; border: none; }"
                       "QWidget#sidebarContent { background: %1; }")
            .arg(colour_text(SIDEBAR)) +
        scroll_bar_look());
    scroll_->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll_);
    content->setObjectName(QStringLiteral("sidebarContent"));
    content->setAutoFillBackground(false);
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(16, 16, 16, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    // 1: brand row.
    auto* brand = new QGridLayout;
    brand->setSpacing(0);
    brand->setColumnStretch(0, 1);
    brand->addWidget(
        plain_label(content, QStringLiteral("Velorin"), SIDEBAR, TEXT, ui_font(18, true)), 0, 0);
    // Starts disabled, so it cannot be pressed until set_update_state enables it.
    update_button_ = flat_button(content, QStringLiteral("Checking"), PANEL_ALT, nullptr, 14);
    update_button_->setObjectName(QStringLiteral("updateButton"));
    update_button_->setEnabled(false);
    brand->addLayout(padded(update_button_, 10, 0, 0, 0), 0, 1);
    grid->addLayout(brand, 1, 0);

    // 2: subtitle.
    grid->addLayout(padded(plain_label(content,
                                       QStringLiteral("Private relay chat and file transfer  v") +
                                           QString::fromLatin1(APP_VERSION),
                                       SIDEBAR, MUTED, ui_font(9)),
                           0, 0, 0, 18),
                    2, 0);

    // 3-6: advanced settings and the name; 7: the invite; 8: contacts; 9: downloads.
    settings_ = new SettingsPanel(host, content);
    grid->addWidget(settings_, 3, 0);
    invite_ = new InvitePanel(host, content);
    grid->addWidget(invite_, 7, 0);
    contacts_ = new ContactsPanel(host, content);
    grid->addWidget(contacts_, 8, 0);
    downloads_ = new DownloadsPanel(host, content);
    grid->addWidget(downloads_, 9, 0);
    // 17: spare height, which keeps the rows at the top.
    grid->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 17, 0);
    grid->setRowStretch(17, 1);
    // Set after the rows are in the layout, because the width below is read once from the
    // content's size hint.
    scroll_->setWidget(content);
    outer->addWidget(scroll_, 1);
    // The width the rows ask for, and no less than the sidebar's own.
    setFixedWidth(std::max(SIDEBAR_WIDTH, content->sizeHint().width()));

    // The status line stays at the bottom, in sight however far the rest is scrolled.
    status_label_ = new QLabel(QStringLiteral("Offline"), this);
    status_label_->setObjectName(QStringLiteral("statusLabel"));
    // Status texts are shown literally, so one that contains markup is not rendered as rich text.
    status_label_->setTextFormat(Qt::PlainText);
    status_label_->setFont(ui_font(10, true));
    outer->addLayout(padded(status_label_, 16, 12, 16, 16));
    // Goes through the setter so that status_colour() has a value from the start.
    set_status_colour(MUTED);

    connect(update_button_, &QPushButton::clicked, this, &SidebarPanel::update_requested);
}

QString SidebarPanel::status() const {
    return status_label_->text();
}

// The colour is reset before the signal goes out, so a listener that reads status_colour() gets
// the one that belongs to the new text.
void SidebarPanel::set_status(const QString& text) {
    status_label_->setText(text);
    set_status_colour(base_status_colour_);
    emit status_changed(text);
}

// Takes effect at once, replacing a temporary colour too. The pointer is kept rather than the
// text, so it must stay valid as long as the panel, as a constant does.
void SidebarPanel::set_base_status_colour(const char* colour) {
    base_status_colour_ = colour;
    set_status_colour(colour);
}

// Leaves base_status_colour_ alone, which is why the next set_status undoes this colour.
void SidebarPanel::set_status_colour(const char* colour) {
    status_colour_ = colour_text(colour);
    status_label_->setStyleSheet(
        QStringLiteral("QLabel { background: %1; color: %2; padding: 10px 12px; }")
            .arg(colour_text(PANEL), status_colour_));
}

void SidebarPanel::set_update_state(const QString& text, bool enabled, const char* bg) {
    update_button_->setText(text);
    update_button_->setEnabled(enabled);
    set_button_colours(update_button_, bg);
}

void SidebarPanel::set_update_text(const QString& text) {
    update_button_->setText(text);
}

}  // namespace velorin
