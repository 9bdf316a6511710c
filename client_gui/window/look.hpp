// SPDX-License-Identifier: Apache-2.0
#pragma once

// The window's look: its fonts, and the flat widgets its panels are built of. Colours are the
// "#rrggbb" texts of palette.hpp.

#include <QFont>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <Qt>

class QBoxLayout;
class QCheckBox;
class QFrame;
class QGridLayout;
class QLineEdit;
class QObject;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace velorin {

// The window's fonts: "Segoe UI" and "Consolas" where installed, otherwise the closest installed
// sans and monospace faces.
QFont ui_font(int point_size, bool bold = false);
QFont mono_font(int point_size);

namespace detail {

// Height of a row in the window's tables.
inline constexpr int TABLE_ROW_HEIGHT = 26;

// Fusion draws every widget from the palette and style sheets alike on every platform.
void use_fusion_style();

// A colour of palette.hpp as a QString.
QString colour_text(const char* colour);

// Scroll bars in the window's colours; the toolkit's light default stands out on the dark
// background.
QString scroll_bar_look();

// A frame painted in `bg`, optionally with a one-pixel outline; the name keeps the rule from
// reaching the frame's children.
QFrame* painted_frame(QWidget* parent, const char* name, const char* bg,
                      const char* border = nullptr);
// Makes `frame` such a frame (for a panel that is a frame itself).
void paint_frame(QFrame* frame, const char* name, const char* bg, const char* border = nullptr);

// A plain-text label; `pad_h`/`pad_v` are its inner padding.
QLabel* plain_label(QWidget* parent, const QString& text, const char* bg, const char* fg,
                    const QFont& font, int pad_h = 0, int pad_v = 0);
// Gives an existing label that look.
void style_plain_label(QLabel* label, const char* bg, const char* fg, const QFont& font,
                       int pad_h = 0, int pad_v = 0);

// A label of one line that, when its text does not fit, shows as much as fits followed by "…"
// and the whole text in its tooltip. Its text is plain.
class ElidingLabel final : public QLabel {
  public:
    ElidingLabel(const QString& text, QWidget* parent);
    void set_full_text(const QString& text);
    const QString& full_text() const { return full_text_; }
    // Any width: the text is cut to fit instead.
    QSize minimumSizeHint() const override;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void _fit();
    QString full_text_;
};

// A flat single-line entry.
QLineEdit* flat_entry(QWidget* parent, const QFont& font, int pad_v);

// The widget in a box with outer spacing, the way a grid cell's padding works: the spacing
// vanishes with the widget when it is hidden.
QBoxLayout* padded(QWidget* widget, int left, int top, int right, int bottom,
                   Qt::Alignment alignment = {});

// `chars` average characters of the widget's font, in pixels.
int chars_width(const QWidget* widget, int chars);

// A flat button in the window's look. `width_chars` counts average characters of its font; 0
// keeps the natural width. Its pressed colours are fixed here.
QPushButton* flat_button(QWidget* parent, const QString& text, const char* bg = nullptr,
                         const char* fg = nullptr, int width_chars = 0);
// Recolours a button made by flat_button, keeping its pressed colours.
void set_button_colours(QPushButton* button, const char* bg, const char* fg = nullptr);

// The sidebar's look of a check box.
void style_check_box(QCheckBox* check);

// A label in grid row `row` and an entry in row `row` + 1 of `grid`; `masked` hides the text. The
// label names the entry for screen readers.
QLineEdit* labelled_field(QWidget* parent, QGridLayout* grid, const QString& label, int row,
                          bool masked = false);

// A section heading of the sidebar, with the space above and below it.
QBoxLayout* sidebar_heading(QWidget* parent, const QString& text);

// A table of `rows_high` visible rows under the headings; style_table finishes it once its
// columns are set.
QTreeWidget* flat_table(QWidget* parent, const QStringList& headings, int rows_high);
void style_table(QTreeWidget* tree);
// Shows that many rows under the headings.
void set_table_rows(QTreeWidget* tree, int rows);

// Makes the widget (and a scroll area's viewport) take drags through `filter`.
void take_drops_through(QWidget* widget, QObject* filter);

}  // namespace detail
}  // namespace velorin
