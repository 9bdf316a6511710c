// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/look.hpp"

#include <cstring>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTreeWidget>

#include "client_gui/window/keyboard.hpp"
#include "client_gui/window/palette.hpp"

namespace velorin {
namespace {

// Text of disabled buttons; the look leaves it open, and this grey reads as inactive on every
// button colour of the palette.
constexpr const char* DISABLED_TEXT = "#80848e";

// Tries `wanted` in order, so earlier names are preferred over later ones. The match ignores case
// and returns the family as spelled in `wanted`. When none is installed, the family of the
// system's own font for `fallback` is used, so callers need no check of their own.
QString _first_installed(const QStringList& wanted, QFontDatabase::SystemFont fallback) {
    const QStringList installed = QFontDatabase::families();
    for (const QString& family : wanted) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            return family;
        }
    }
    return QFontDatabase::systemFont(fallback).family();
}

}  // namespace

QFont ui_font(int point_size, bool bold) {
    // Static, so the installed families are searched on the first call only and each later call
    // reuses the answer. Fonts added while the program runs are not noticed. The first call needs
    // the Qt application object to exist, because the font database depends on it.
    static const QString family =
        _first_installed({QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
                          QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")},
                         QFontDatabase::GeneralFont);
    QFont font(family);
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

QFont mono_font(int point_size) {
    static const QString family =
        _first_installed({QStringLiteral("Consolas"), QStringLiteral("Noto Sans Mono"),
                          QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono")},
                         QFontDatabase::FixedFont);
    QFont font(family);
    font.setPointSize(point_size);
    // The hint steers Qt's font matching towards a fixed-width face if the family itself cannot
    // supply one.
    font.setStyleHint(QFont::Monospace);
    return font;
}

namespace detail {

// Leaves the application alone if its style is Fusion already. The factory returns null for a
// style it cannot make, and then the current style stays. QApplication takes ownership of the new
// style.
void use_fusion_style() {
    if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0) {
        if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
            QApplication::setStyle(fusion);
        }
    }
}

QString colour_text(const char* colour) {
    return QString::fromLatin1(colour);
}

// Only rules, no widget: the text is meant to be appended to the style sheet of the widget that
// scrolls, as style_table does. Zero-sized add-line and sub-line parts remove the arrow buttons,
// and the 24 pixel minimum keeps the handle large enough to grab when the content is very long.
QString scroll_bar_look() {
    return QStringLiteral(
               "QScrollBar:vertical { background: %1; width: 12px; margin: 0; border: none; }"
               "QScrollBar::handle:vertical { background: %2; min-height: 24px; }"
               "QScrollBar:horizontal { background: %1; height: 12px; margin: 0; border: none; }"
               "QScrollBar::handle:horizontal { background: %2; min-width: 24px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
        .arg(colour_text(PANEL), colour_text(PANEL_ALT));
}

// The object name has to match the rule's selector, so renaming the frame later would lose the
// look. For example, the name "advancedFrame" with SIDEBAR and no border gives
// "QFrame#advancedFrame { background: #1e1f22; border: none; }". A plain QFrame selector would
// also match labels inside, since QLabel is a QFrame.
void paint_frame(QFrame* frame, const char* name, const char* bg, const char* border) {
    frame->setObjectName(QString::fromLatin1(name));
    const QString rule = QStringLiteral("QFrame#%1 { background: %2; border: %3; }")
                             .arg(frame->objectName(), colour_text(bg),
                                  border ? QStringLiteral("1px solid ") + colour_text(border)
                                         : QStringLiteral("none"));
    frame->setStyleSheet(rule);
}

QFrame* painted_frame(QWidget* parent, const char* name, const char* bg, const char* border) {
    auto* frame = new QFrame(parent);
    paint_frame(frame, name, bg, border);
    return frame;
}

QLabel* plain_label(QWidget* parent, const QString& text, const char* bg, const char* fg,
                    const QFont& font, int pad_h, int pad_v) {
    auto* label = new QLabel(text, parent);
    style_plain_label(label, bg, fg, font, pad_h, pad_v);
    return label;
}

void style_plain_label(QLabel* label, const char* bg, const char* fg, const QFont& font, int pad_h,
                       int pad_v) {
    // Keeps Qt from guessing at rich text, so a text with angle brackets in it is shown as typed.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // CSS padding names the vertical value first, so `pad_v` fills %3 and `pad_h` fills %4: each
    // arg call replaces the lowest marker still left. A null `bg` lets the parent's colour show
    // through.
    label->setStyleSheet(
        QStringLiteral("QLabel { background: %1; color: %2; padding: %3px %4px; }")
            .arg(bg ? colour_text(bg) : QStringLiteral("transparent"), colour_text(fg))
            .arg(pad_v)
            .arg(pad_h));
}

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    set_full_text(text);
}

// `full_text_` is the source and the QLabel's own text is derived from it. Change the text through
// here: one set with setText would be overwritten at the next resize or show.
void ElidingLabel::set_full_text(const QString& text) {
    full_text_ = text;
    _fit();
}

// QLabel asks for at least the width of its text, which would stop a layout from making the label
// narrower. Only the width is dropped; the height still leaves room for the line.
QSize ElidingLabel::minimumSizeHint() const {
    QSize hint = QLabel::minimumSizeHint();
    hint.setWidth(0);
    return hint;
}

void ElidingLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _fit();
}

// A text set while the label was hidden is still whole. Showing it need not bring a resize, so it
// is fitted here too.
void ElidingLabel::showEvent(QShowEvent* event) {
    QLabel::showEvent(event);
    _fit();
}

void ElidingLabel::_fit() {
    // Until it is on the screen the label has no width of its own yet: it holds the whole text.
    const QString text =
        isVisible() ? fontMetrics().elidedText(full_text_, Qt::ElideRight, contentsRect().width())
                    : full_text_;
    // setText can ask for a new layout, which may resize the label and lead back here; an
    // unchanged text is therefore not set again.
    if (text != QLabel::text()) {
        setText(text);
    }
    // The tooltip appears only when something was cut off. The empty string removes one left from
    // a longer text or a narrower label.
    setToolTip(text == full_text_ ? QString() : full_text_);
}

QLineEdit* flat_entry(QWidget* parent, const QFont& font, int pad_v) {
    auto* entry = new QLineEdit(parent);
    entry->setFont(font);
    entry->setFrame(false);
    // `pad_v` is filled in between the colours because each arg call takes the lowest marker left:
    // TEXT is %2, the padding %3, ACCENT %4.
    entry->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: %3px 4px; "
                       "selection-background-color: %4; selection-color: %2; }")
            .arg(colour_text(INPUT), colour_text(TEXT))
            .arg(pad_v)
            .arg(colour_text(ACCENT)));
    return entry;
}

// The layout is returned without a parent, so the caller has to add it to another layout, which
// then owns it. With the default alignment the widget fills the box; with one given it keeps its
// own size on that side.
QBoxLayout* padded(QWidget* widget, int left, int top, int right, int bottom,
                   Qt::Alignment alignment) {
    auto* box = new QHBoxLayout;
    box->setContentsMargins(left, top, right, bottom);
    box->setSpacing(0);
    box->addWidget(widget, 0, alignment);
    return box;
}

// Measures the font the widget has at this moment, so set the font first, as flat_button does.
int chars_width(const QWidget* widget, int chars) {
    return chars * QFontMetrics(widget->font()).averageCharWidth();
}

QPushButton* flat_button(QWidget* parent, const QString& text, const char* bg, const char* fg,
                         int width_chars) {
    // A null `bg` is replaced before the comparison below, which reads the characters and would
    // not accept null.
    bg = bg ? bg : ACCENT;
    auto* button = new QPushButton(text, parent);
    button->setFont(ui_font(9, true));
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    // Fixed now, so that a later recolouring keeps them.
    button->setProperty("pressed_bg",
                        colour_text(std::strcmp(bg, ACCENT) == 0 ? ACCENT_HOVER : PANEL));
    // Reads "pressed_bg" back from the button, so the property has to be set by now.
    set_button_colours(button, bg, fg);
    press_on_return(button);
    if (width_chars > 0) {
        // The 2 * 12 is the left and right padding from the style sheet in set_button_colours;
        // change both together. With 10 characters averaging 7 pixels the minimum is 70 + 24 = 94.
        // It is a lower limit, and a longer text still makes the button wider.
        button->setMinimumWidth(chars_width(button, width_chars) + 2 * 12);
        button->setSizePolicy(QSizePolicy::Fixed, button->sizePolicy().verticalPolicy());
    }
    return button;
}

// Replaces the whole style sheet, taking the pressed background from the property flat_button
// stored. A null `fg` means TEXT, but `bg` has no such default here. A disabled button keeps its
// background and changes only its text colour.
void set_button_colours(QPushButton* button, const char* bg, const char* fg) {
    button->setProperty("bg", colour_text(bg));
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                                         "padding: 8px 12px; outline: none; }"
                                         "QPushButton:pressed { background: %3; color: %4; }"
                                         "QPushButton:disabled { color: %5; }")
                              .arg(colour_text(bg), colour_text(fg ? fg : TEXT),
                                   button->property("pressed_bg").toString(), colour_text(TEXT),
                                   colour_text(DISABLED_TEXT)));
}

void style_check_box(QCheckBox* check) {
    check->setFont(ui_font(9));
    check->setCursor(Qt::PointingHandCursor);
    // The style sheet below has no rule for the indicator, so its colour comes from the palette:
    // Fusion fills the box with Base.
    QPalette palette = check->palette();
    palette.setColor(QPalette::Base, QColor(INPUT));
    palette.setColor(QPalette::Window, QColor(SIDEBAR));
    check->setPalette(palette);
    check->setStyleSheet(QStringLiteral("QCheckBox { background: %1; color: %2; outline: none; }"
                                        "QCheckBox:hover { background: %1; color: %3; }")
                             .arg(colour_text(SIDEBAR), colour_text(MUTED), colour_text(TEXT)));
}

// Takes two rows, so the next field starts at `row` + 2. The caller's grid places both parts,
// while `parent` owns the widgets. Masking affects only what is displayed; text() still returns
// what was typed.
QLineEdit* labelled_field(QWidget* parent, QGridLayout* grid, const QString& label, int row,
                          bool masked) {
    QLabel* title = plain_label(parent, label, SIDEBAR, MUTED, ui_font(9, true));
    grid->addLayout(padded(title, 0, 0, 0, 4), row, 0);
    QLineEdit* entry = flat_entry(parent, ui_font(9), 8);
    title->setBuddy(entry);
    entry->setAccessibleName(label);
    if (masked) {
        entry->setEchoMode(QLineEdit::Password);
    }
    grid->addWidget(entry, row + 1, 0);
    return entry;
}

QBoxLayout* sidebar_heading(QWidget* parent, const QString& text) {
    return padded(plain_label(parent, text, SIDEBAR, MUTED, ui_font(9, true)), 0, 14, 0, 4);
}

QTreeWidget* flat_table(QWidget* parent, const QStringList& headings, int rows_high) {
    auto* tree = new QTreeWidget(parent);
    tree->setColumnCount(static_cast<int>(headings.size()));
    tree->setHeaderLabels(headings);
    // Together with the zero indentation this makes the tree look like a plain table: no arrows,
    // and the first column starts at the left edge.
    tree->setRootIsDecorated(false);
    tree->setIndentation(0);
    tree->setUniformRowHeights(true);
    tree->setItemsExpandable(false);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setFrameShape(QFrame::NoFrame);
    tree->setFont(ui_font(9));
    tree->header()->setFont(ui_font(9, true));
    tree->header()->setStretchLastSection(false);
    tree->header()->setSectionsMovable(false);
    // Kept on the widget until style_table runs, because the table's height depends on the
    // heading's height, which the style sheet changes.
    tree->setProperty("rows_high", rows_high);
    return tree;
}

// Call it after flat_table. The row height in the rule is the same TABLE_ROW_HEIGHT that
// set_table_rows multiplies by, so whole rows fit.
void style_table(QTreeWidget* tree) {
    const QString look =
        QStringLiteral(
            "QTreeView { background: %1; alternate-background-color: %1; color: %2; border: none; "
            "outline: 0; }"
            "QTreeView::item { height: %5px; border: none; }"
            "QTreeView::item:selected { background: %4; color: %2; }"
            "QHeaderView { background: %3; border: none; }"
            "QHeaderView::section { background: %3; color: %2; border: none; padding: 4px 6px; }")
            .arg(colour_text(PANEL), colour_text(TEXT), colour_text(SIDEBAR), colour_text(ACCENT))
            .arg(TABLE_ROW_HEIGHT) +
        scroll_bar_look();
    tree->setStyleSheet(look);
    // After the style sheet, whose padding of the headings counts in the header's size hint.
    set_table_rows(tree, tree->property("rows_high").toInt());
}

void set_table_rows(QTreeWidget* tree, int rows) {
    // With a heading of 24 pixels and 4 rows this is 24 + 4 * 26 = 128. There is no frame to add,
    // and further rows are reached by scrolling.
    tree->setFixedHeight(tree->header()->sizeHint().height() + rows * TABLE_ROW_HEIGHT);
}

// Accepting drops only lets the drag events arrive; `filter` has to handle them. It is not owned
// here, and it sees the widget's other events as well, so it must pass on what it does not use.
void take_drops_through(QWidget* widget, QObject* filter) {
    widget->setAcceptDrops(true);
    widget->installEventFilter(filter);
    // A scroll area gets its drags on the viewport.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
        area->viewport()->setAcceptDrops(true);
        area->viewport()->installEventFilter(filter);
    }
}

}  // namespace detail
}  // namespace velorin
