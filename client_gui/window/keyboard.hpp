// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a person using the keyboard needs beyond Qt's defaults: Return on a focused button presses
// it (Qt's buttons outside dialogs take only Space), and a focus ring that can be seen on the
// window's dark colours.

#include <functional>

#include <QCheckBox>
#include <QPointer>
#include <QWidget>

class QAbstractItemView;

namespace velorin::detail {

// Return and Enter press the button (or tick the check box) they are installed on.
void press_on_return(QWidget* button);

// Return and Enter in the table run `command`: what a double click on the selected row does.
void on_return_in(QAbstractItemView* table, std::function<void()> command);

// A ring 2 pixels wide in the accent colour, drawn just outside the widget that has the keyboard
// focus in `window` (buttons, entries, the check boxes, the message input and the tables). A
// widget whose property "focus_ring_target" names another widget (the box a table or the message
// input sits in) has the ring drawn around that one. Where the parent leaves no room outside, the
// ring lies along the inside of the parent's edge. Without focus nothing is drawn, nor for a
// button that took the focus from a click.
void install_focus_ring(QWidget* window);
void set_focus_ring_target(QWidget* widget, QWidget* target);

// A check box whose box stays visible while it is not ticked: Fusion draws an empty indicator in
// the entry colour, which is the sidebar's own. The ticked look is Fusion's, unchanged.
class CheckBox final : public QCheckBox {
  public:
    CheckBox(const QString& text, QWidget* parent);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace velorin::detail
