/*
 * Builds the window's widgets and gives them their fonts, colours and sizes. _build_ui sets up a
 * sidebar and a main area, styles the two tables, and then loads the saved settings into the
 * entries. The free helpers make single widgets and pass values on through Qt properties: _table
 * stores its row count for _style_widgets, and _button stores its pressed colour for
 * _set_button_colours. The methods at the end change the built widgets later, so they need the
 * sidebar and main area to exist, apart from _sync_advanced_visibility, which checks for that.
 */
#include <cstring>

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
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTextEdit>
#include <QTextFrame>
#include <QTreeWidget>

#include "client_gui/logic/settings_file.hpp"
#include "client_gui/window/palette.hpp"
#include "client_gui/window/velorin_app.hpp"
#include "velorin/common/version.hpp"

namespace velorin {
namespace {

// Text of disabled buttons; the look leaves it open, and this grey reads as inactive on every
// button colour of the palette.
constexpr const char* DISABLED_TEXT = "#80848e";
// Used both for the item height in the style sheet and for the fixed table height in
// _style_widgets; the two have to agree, or the last row would be cut off or leave a gap.
constexpr int TABLE_ROW_HEIGHT = 26;

// Scroll bars in the window's colours; the toolkit's light default stands out on the dark
// background.
QString _scroll_bar_look() {
    return QStringLiteral(
               "QScrollBar:vertical { background: %1; width: 12px; margin: 0; border: none; }"
               "QScrollBar::handle:vertical { background: %2; min-height: 24px; }"
               "QScrollBar:horizontal { background: %1; height: 12px; margin: 0; border: none; }"
               "QScrollBar::handle:horizontal { background: %2; min-width: 24px; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
        .arg(QString::fromLatin1(PANEL), QString::fromLatin1(PANEL_ALT));
}

// The order of `wanted` decides, not the order of the installed fonts. The match ignores case, and
// the name is returned as spelt in `wanted`. If none is installed, the family of the system font
// given as fallback is used.
QString _first_installed(const QStringList& wanted, QFontDatabase::SystemFont fallback) {
    const QStringList installed = QFontDatabase::families();
    for (const QString& family : wanted) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            return family;
        }
    }
    return QFontDatabase::systemFont(fallback).family();
}

QString _c(const char* colour) {
    return QString::fromLatin1(colour);
}

// A frame painted in `bg`, optionally with a one-pixel outline; the name keeps the rule from
// reaching the frame's children.
QFrame* _frame(QWidget* parent, const char* name, const char* bg, const char* border = nullptr) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    // The selector QFrame#name matches this one frame. With PANEL and BORDER the rule ends in
    // "border: 1px solid" and the border colour; without a border it ends in "border: none".
    QString rule =
        QStringLiteral("QFrame#%1 { background: %2; border: %3; }")
            .arg(frame->objectName(), _c(bg),
                 border ? QStringLiteral("1px solid ") + _c(border) : QStringLiteral("none"));
    frame->setStyleSheet(rule);
    return frame;
}

// A plain-text label; `pad_h`/`pad_v` are its inner padding.
QLabel* _label(QWidget* parent, const QString& text, const char* bg, const char* fg,
               const QFont& font, int pad_h = 0, int pad_v = 0) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Each arg call fills the lowest place numbers still open: the first takes %1 and %2, then
    // pad_v takes %3 and pad_h %4. The vertical padding comes first, as style sheets expect: pad_h
    // 18 and pad_v 0 give "padding: 0px 18px". A null `bg` makes the label transparent.
    label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; padding: %3px %4px; }")
                             .arg(bg ? _c(bg) : QStringLiteral("transparent"), _c(fg))
                             .arg(pad_v)
                             .arg(pad_h));
    return label;
}

// A flat single-line entry.
QLineEdit* _entry(QWidget* parent, const QFont& font, int pad_v) {
    auto* entry = new QLineEdit(parent);
    entry->setFont(font);
    entry->setFrame(false);
    // %2 stands twice, so selected text keeps the normal text colour and only its background
    // changes. A pad_v of 8 gives "padding: 8px 4px".
    entry->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: %3px 4px; "
                       "selection-background-color: %4; selection-color: %2; }")
            .arg(_c(INPUT), _c(TEXT))
            .arg(pad_v)
            .arg(_c(ACCENT)));
    return entry;
}

// The widget in a box with outer spacing, the way a grid cell's padding works: the spacing
// vanishes with the widget when it is hidden.
QBoxLayout* _pad(QWidget* widget, int left, int top, int right, int bottom,
                 Qt::Alignment alignment = {}) {
    // The box has no parent yet; the layout that the caller adds it to takes ownership.
    auto* box = new QHBoxLayout;
    box->setContentsMargins(left, top, right, bottom);
    box->setSpacing(0);
    // With the empty default alignment the widget fills the box; with one such as Qt::AlignLeft it
    // keeps its own preferred width.
    box->addWidget(widget, 0, alignment);
    return box;
}

int _chars_width(const QWidget* widget, int chars) {
    // Measures with the font the widget has now, so the font must be set before. At an average of
    // 7 pixels, 11 characters give 77.
    return chars * QFontMetrics(widget->font()).averageCharWidth();
}

QTreeWidget* _table(QWidget* parent, const QStringList& headings, int rows_high) {
    auto* tree = new QTreeWidget(parent);
    tree->setColumnCount(static_cast<int>(headings.size()));
    tree->setHeaderLabels(headings);
    tree->setRootIsDecorated(false);
    tree->setIndentation(0);
    // Lets the view measure one row and use that height for all, which fits the fixed item height
    // set in _style_widgets.
    tree->setUniformRowHeights(true);
    tree->setItemsExpandable(false);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setFrameShape(QFrame::NoFrame);
    tree->setFont(_ui_font(9));
    tree->header()->setFont(_ui_font(9, true));
    tree->header()->setStretchLastSection(false);
    tree->header()->setSectionsMovable(false);
    // Kept on the widget because the height can be worked out only once the style sheet with the
    // row height is applied.
    tree->setProperty("rows_high", rows_high);
    return tree;
}

}  // namespace

QFont _ui_font(int point_size, bool bold) {
    // Looked up on the first call and kept for the rest of the run, so the list of installed fonts
    // is not fetched for each widget. That first call needs an existing QApplication, as the font
    // database depends on it.
    static const QString family =
        _first_installed({QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans"),
                          QStringLiteral("DejaVu Sans"), QStringLiteral("Liberation Sans")},
                         QFontDatabase::GeneralFont);
    QFont font(family);
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

QFont _mono_font(int point_size) {
    static const QString family =
        _first_installed({QStringLiteral("Consolas"), QStringLiteral("Noto Sans Mono"),
                          QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Liberation Mono")},
                         QFontDatabase::FixedFont);
    QFont font(family);
    font.setPointSize(point_size);
    // The hint steers Qt to another fixed-width font if the chosen family cannot be matched.
    font.setStyleHint(QFont::Monospace);
    return font;
}

// Makes a flat button in the window's look. A null `bg` means ACCENT, a null `fg` means TEXT, and
// a `width_chars` of 0 leaves the width to the layout. An empty `command` connects nothing, so
// such a button does nothing on a click until a slot is connected to it.
QPushButton* VelorinApp::_button(QWidget* parent, const QString& text,
                                 std::function<void()> command, const char* bg, const char* fg,
                                 int width_chars) {
    bg = bg ? bg : ACCENT;
    auto* button = new QPushButton(text, parent);
    button->setFont(_ui_font(9, true));
    button->setCursor(Qt::PointingHandCursor);
    button->setFlat(true);
    // Fixed now, so that a later recolouring keeps them.
    button->setProperty("pressed_bg", _c(std::strcmp(bg, ACCENT) == 0 ? ACCENT_HOVER : PANEL));
    _set_button_colours(button, bg, fg);
    if (width_chars > 0) {
        // The 2 * 12 is the left and right padding from the button's style sheet. With 14
        // characters of 7 pixels on average the minimum is 98 + 24 = 122 pixels.
        button->setMinimumWidth(_chars_width(button, width_chars) + 2 * 12);
        // Fixed keeps the layout from stretching the button sideways; the vertical policy stays as
        // it was.
        button->setSizePolicy(QSizePolicy::Fixed, button->sizePolicy().verticalPolicy());
    }
    if (command) {
        // The command goes through _run_command instead of being called directly. With `this` as
        // the context object, Qt drops the connection when the window is destroyed.
        connect(button, &QPushButton::clicked, this,
                [this, command = std::move(command)] { _run_command(command); });
    }
    return button;
}

void VelorinApp::_set_button_colours(QPushButton* button, const char* bg, const char* fg) {
    button->setProperty("bg", _c(bg));
    // Replaces the whole sheet, so the pressed and disabled rules are written again with each
    // recolouring. All five values go in with one arg call, so a value is not searched for place
    // numbers.
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; padding: 8px 12px; }"
                       "QPushButton:pressed { background: %3; color: %4; }"
                       "QPushButton:disabled { color: %5; }")
            .arg(_c(bg), _c(fg ? fg : TEXT), button->property("pressed_bg").toString(), _c(TEXT),
                 _c(DISABLED_TEXT)));
}

// Takes two grid rows, the label in `row` and the entry below it, so callers step by two: the
// advanced settings use 0, 2 and 4, and the name field at 5 also fills row 6.
QLineEdit* VelorinApp::_field(QWidget* parent, QGridLayout* grid, const QString& label, int row,
                              bool masked) {
    grid->addLayout(_pad(_label(parent, label, SIDEBAR, MUTED, _ui_font(9, true)), 0, 0, 0, 4), row,
                    0);
    QLineEdit* entry = _entry(parent, _ui_font(9), 8);
    if (masked) {
        // Hides the characters on screen only; text() still returns what was typed.
        entry->setEchoMode(QLineEdit::Password);
    }
    grid->addWidget(entry, row + 1, 0);
    return entry;
}

// Needs both tables, so it runs after the sidebar and the main area are built.
void VelorinApp::_style_widgets() {
    // Fusion draws every widget from the palette and style sheets alike on every platform.
    if (QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0) {
        // create returns null when there is no such style; the current one then stays in place.
        // setStyle takes ownership of the new style.
        if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
            QApplication::setStyle(fusion);
        }
    }
    const QString look =
        QStringLiteral(
            "QTreeView { background: %1; alternate-background-color: %1; color: %2; border: none; "
            "outline: 0; }"
            "QTreeView::item { height: %5px; border: none; }"
            "QTreeView::item:selected { background: %4; color: %2; }"
            "QHeaderView { background: %3; border: none; }"
            "QHeaderView::section { background: %3; color: %2; border: none; padding: 4px 6px; }")
            .arg(_c(PANEL), _c(TEXT), _c(SIDEBAR), _c(ACCENT))
            .arg(TABLE_ROW_HEIGHT) +
        _scroll_bar_look();
    // The same sheet serves both tables; only the number of visible rows differs.
    for (QTreeWidget* tree : {contact_tree, transfer_tree}) {
        tree->setStyleSheet(look);
        const int rows = tree->property("rows_high").toInt();
        // The height is fixed at the header plus the rows asked for: 3 * 26 = 78 pixels for the
        // contacts and 4 * 26 = 104 for the transfers. Further rows are reached by scrolling.
        tree->setFixedHeight(tree->header()->sizeHint().height() + rows * TABLE_ROW_HEIGHT);
    }
}

// The order matters: widgets first, then their styles, then the saved values, and last the signal
// that saves the settings.
void VelorinApp::_build_ui() {
    auto* root_grid = new QGridLayout(this);
    root_grid->setContentsMargins(0, 0, 0, 0);
    root_grid->setSpacing(0);
    root_grid->setColumnMinimumWidth(0, 310);
    root_grid->setColumnStretch(0, 0);
    root_grid->setColumnStretch(1, 1);
    root_grid->setRowStretch(0, 1);

    QFrame* sidebar = _frame(this, "sidebar", SIDEBAR);
    // The sidebar keeps its preferred width, at least 310 pixels, and the main area in column 1
    // takes all extra width through its stretch factor.
    sidebar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    sidebar->setMinimumWidth(310);
    QFrame* main_area = _frame(this, "main_area", BG);
    root_grid->addWidget(sidebar, 0, 0);
    root_grid->addWidget(main_area, 0, 1);

    _build_sidebar(sidebar);
    _build_main_area(main_area);
    _style_widgets();

    // The entries exist only after _build_sidebar, so the saved settings cannot be loaded earlier.
    const SettingsFields fields = settings_fields(config);
    relay_url_entry->setText(QString::fromStdString(fields.relay_url));
    api_url_entry->setText(QString::fromStdString(fields.api_url));
    display_name_entry->setText(QString::fromStdString(fields.display_name));
    save_dir_entry->setText(QString::fromStdString(fields.save_dir));
    auto_download_check->setChecked(fields.auto_download);
    // Show the start of long values, as a fresh entry does.
    for (QLineEdit* entry : {relay_url_entry, api_url_entry, display_name_entry, save_dir_entry}) {
        entry->setCursorPosition(0);
    }
    // Connected after setChecked above; otherwise loading a saved tick would itself emit toggled
    // and write the settings back during start-up.
    connect(auto_download_check, &QCheckBox::toggled, this,
            [this] { _run_command([this] { _remember_settings(); }); });

    // The chat styles are prepared before the first line is appended to the log.
    _setup_chat_styles();
    _append_system(
        "Your messages, invite metadata, and files are encrypted before reaching the relay.");
}

// Fills one grid column from row 1 down to row 18; the numbers in the comments are grid rows.
// Adding a field means moving the later rows, because two items in one cell would be drawn over
// each other.
void VelorinApp::_build_sidebar(QWidget* sidebar) {
    auto* grid = new QGridLayout(sidebar);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    // 1: brand row.
    auto* brand = new QGridLayout;
    brand->setSpacing(0);
    brand->setColumnStretch(0, 1);
    brand->addWidget(_label(sidebar, QStringLiteral("Velorin"), SIDEBAR, TEXT, _ui_font(18, true)),
                     0, 0);
    // Starts disabled and without a command. The width of 14 characters is a minimum, so a short
    // text does not shrink the button.
    update_button = _button(sidebar, QStringLiteral("Checking"), nullptr, PANEL_ALT, nullptr, 14);
    update_button->setEnabled(false);
    brand->addLayout(_pad(update_button, 10, 0, 0, 0), 0, 1);
    grid->addLayout(brand, 1, 0);

    // 2: subtitle.
    grid->addLayout(_pad(_label(sidebar,
                                QStringLiteral("Private relay chat and file transfer  v") +
                                    QString::fromLatin1(APP_VERSION),
                                SIDEBAR, MUTED, _ui_font(9)),
                         0, 0, 0, 18),
                    2, 0);

    // 3 and 4: advanced settings.
    advanced_button = _button(
        sidebar, QStringLiteral("Advanced settings"), [this] { _toggle_advanced(); }, PANEL_ALT);
    grid->addLayout(_pad(advanced_button, 0, 8, 0, 0), 3, 0);
    advanced_frame = _frame(sidebar, "advanced_frame", SIDEBAR);
    auto* advanced_grid = new QGridLayout(advanced_frame);
    advanced_grid->setContentsMargins(0, 0, 0, 0);
    advanced_grid->setSpacing(0);
    advanced_grid->setColumnStretch(0, 1);
    relay_url_entry = _field(advanced_frame, advanced_grid, QStringLiteral("Relay URL"), 0);
    api_url_entry = _field(advanced_frame, advanced_grid, QStringLiteral("API service URL"), 2);
    relay_key_entry =
        _field(advanced_frame, advanced_grid, QStringLiteral("Relay key (legacy)"), 4, true);
    grid->addLayout(_pad(advanced_frame, 0, 8, 0, 0), 4, 0);
    // Called once the button and the frame both exist, so that the frame's visibility and the
    // button's text match show_advanced from the start.
    _sync_advanced_visibility();

    // 5: the name field (label and entry: two grid rows).
    display_name_entry = _field(sidebar, grid, QStringLiteral("Your name"), 5);

    // Places a heading for the widgets in the next row. It captures by reference, which is fine
    // for calls inside this method but would dangle if it were stored.
    const auto section = [&](const QString& text, int row) {
        grid->addLayout(_pad(_label(sidebar, text, SIDEBAR, MUTED, _ui_font(9, true)), 0, 14, 0, 4),
                        row, 0);
    };

    // 7-10: pairing invite.
    section(QStringLiteral("Pairing invite"), 7);
    code_entry = _entry(sidebar, _mono_font(10), 8);
    grid->addWidget(code_entry, 8, 0);
    auto* code_buttons = new QGridLayout;
    code_buttons->setSpacing(0);
    code_buttons->setColumnStretch(0, 1);
    code_buttons->setColumnStretch(1, 1);
    create_button = _button(sidebar, QStringLiteral("Create"), [this] { _create_code(); });
    copy_button = _button(
        sidebar, QStringLiteral("Copy"), [this] { _copy_code(); }, PANEL_ALT);
    // The gap between the two buttons is made of both paddings, 6 + 6 = 12 pixels, while the outer
    // edges stay flush with the column. Equal stretch gives each button half the width.
    code_buttons->addLayout(_pad(create_button, 0, 0, 6, 0), 0, 0);
    code_buttons->addLayout(_pad(copy_button, 6, 0, 0, 0), 0, 1);
    code_buttons->setContentsMargins(0, 8, 0, 0);
    grid->addLayout(code_buttons, 9, 0);
    connect_button = _button(sidebar, QStringLiteral("Connect"), [this] { _connect(); });
    grid->addLayout(_pad(connect_button, 0, 10, 0, 0), 10, 0);

    // 11-13: saved contacts.
    section(QStringLiteral("Saved contacts"), 11);
    contact_box = _frame(sidebar, "contact_box", PANEL, BORDER);
    auto* contact_layout = new QGridLayout(contact_box);
    contact_layout->setContentsMargins(1, 1, 1, 1);
    contact_layout->setColumnStretch(0, 1);
    contact_tree = _table(contact_box, {QStringLiteral("Name"), QStringLiteral("Last")}, 3);
    contact_tree->header()->setMinimumSectionSize(70);
    // The name column takes the width that is left beside the fixed 82 pixels of the second
    // column.
    contact_tree->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    contact_tree->header()->setSectionResizeMode(1, QHeaderView::Fixed);
    contact_tree->header()->resizeSection(0, 160);
    contact_tree->header()->resizeSection(1, 82);
    contact_layout->addWidget(contact_tree, 0, 0);
    grid->addWidget(contact_box, 12, 0);
    auto* contact_buttons = new QGridLayout;
    contact_buttons->setSpacing(0);
    contact_buttons->setContentsMargins(0, 8, 0, 0);
    // These three get no command, so no click is connected here.
    contact_connect_button = _button(sidebar, QStringLiteral("Connect"), nullptr, PANEL_ALT);
    rename_contact_button = _button(sidebar, QStringLiteral("Rename"), nullptr, PANEL_ALT);
    forget_contact_button = _button(sidebar, QStringLiteral("Forget"), nullptr, PANEL_ALT);
    contact_buttons->addLayout(_pad(contact_connect_button, 0, 0, 4, 0), 0, 0);
    contact_buttons->addLayout(_pad(rename_contact_button, 4, 0, 4, 0), 0, 1);
    contact_buttons->addLayout(_pad(forget_contact_button, 4, 0, 0, 0), 0, 2);
    // Equal stretch shares the width between the three cells.
    for (int column = 0; column < 3; ++column) {
        contact_buttons->setColumnStretch(column, 1);
    }
    grid->addLayout(contact_buttons, 13, 0);

    // 14-16: downloads.
    section(QStringLiteral("Downloads"), 14);
    auto* download_row = new QGridLayout;
    download_row->setSpacing(0);
    download_row->setColumnStretch(0, 1);
    save_dir_entry = _entry(sidebar, _ui_font(9), 7);
    browse_save_dir_button =
        _button(sidebar, QStringLiteral("..."), nullptr, PANEL_ALT, nullptr, 4);
    open_save_dir_button = _button(sidebar, QStringLiteral("Open"), nullptr, PANEL_ALT, nullptr, 6);
    download_row->addLayout(_pad(save_dir_entry, 0, 0, 8, 0), 0, 0);
    download_row->addWidget(browse_save_dir_button, 0, 1);
    download_row->addLayout(_pad(open_save_dir_button, 8, 0, 0, 0), 0, 2);
    grid->addLayout(download_row, 15, 0);

    auto_download_check = new QCheckBox(QStringLiteral("Auto-download received files"), sidebar);
    auto_download_check->setFont(_ui_font(9));
    auto_download_check->setCursor(Qt::PointingHandCursor);
    QPalette check_palette = auto_download_check->palette();
    // The style sheet colours the text and its background, while the tick box itself is drawn by
    // the style, which takes its fill from the palette's Base colour.
    check_palette.setColor(QPalette::Base, QColor(INPUT));
    check_palette.setColor(QPalette::Window, QColor(SIDEBAR));
    auto_download_check->setPalette(check_palette);
    auto_download_check->setStyleSheet(
        QStringLiteral("QCheckBox { background: %1; color: %2; }"
                       "QCheckBox:hover { background: %1; color: %3; }")
            .arg(_c(SIDEBAR), _c(MUTED), _c(TEXT)));
    // Left-aligned, so the widget is as wide as its text and a click in the empty space beside it
    // does not toggle it.
    grid->addLayout(_pad(auto_download_check, 0, 8, 0, 0, Qt::AlignLeft), 16, 0);

    // 17: spare height; 18: the status line at the bottom.
    grid->addItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), 17, 0);
    // The only row of this grid with a stretch factor, so extra height gathers here and pushes the
    // status line to the bottom edge.
    grid->setRowStretch(17, 1);
    status_label = new QLabel(QStringLiteral("Offline"), sidebar);
    status_label->setTextFormat(Qt::PlainText);
    status_label->setFont(_ui_font(10, true));
    grid->addLayout(_pad(status_label, 0, 12, 0, 0), 18, 0);
    // Also sets the label's padding and background, so it belongs to building the label and must
    // follow its creation.
    _set_status_colour(MUTED);
}

void VelorinApp::_build_main_area(QWidget* main_area) {
    auto* grid = new QGridLayout(main_area);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);

    // 1: header.
    QFrame* header = _frame(main_area, "header", BG);
    auto* header_layout = new QVBoxLayout(header);
    header_layout->setContentsMargins(18, 14, 18, 14);
    header_layout->setSpacing(0);
    peer_label = _label(header, QStringLiteral("# private-session"), BG, TEXT, _ui_font(15, true));
    fingerprint_label = _label(header, QStringLiteral("Create or paste an invite to begin."), BG,
                               MUTED, _ui_font(9));
    header_layout->addWidget(peer_label);
    header_layout->addSpacing(4);
    header_layout->addWidget(fingerprint_label);
    grid->addWidget(header, 1, 0);

    // 2: the chat log, the only row that grows.
    chat = new QTextEdit(main_area);
    chat->setReadOnly(true);
    chat->setUndoRedoEnabled(false);  // the log only grows; an undo history would too
    chat->setAcceptRichText(false);
    chat->setFrameShape(QFrame::NoFrame);
    chat->setFont(_ui_font(10));
    // Always shown, so the text width stays the same when the log outgrows the view, and lines
    // already there are not wrapped anew.
    chat->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    chat->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chat->setLineWrapMode(QTextEdit::WidgetWidth);
    // Breaks inside a word when it is wider than the view, for example a long link. With the
    // horizontal bar switched off, its end could not be reached otherwise.
    chat->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    chat->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; border: none; "
                                       "selection-background-color: %3; selection-color: %2; }")
                            .arg(_c(BG), _c(TEXT), _c(ACCENT)) +
                        _scroll_bar_look());
    chat->document()->setDefaultFont(_ui_font(10));
    // frameFormat returns a copy, so the margins are changed there and written back with
    // setFrameFormat.
    QTextFrameFormat margins = chat->document()->rootFrame()->frameFormat();
    // Sets all four sides as well, so it has to come before the single margins or it would clear
    // them. The 18 pixels left and right line the text up with the header above.
    margins.setMargin(0);
    margins.setLeftMargin(18);
    margins.setRightMargin(18);
    margins.setTopMargin(12);
    margins.setBottomMargin(12);
    chat->document()->rootFrame()->setFrameFormat(margins);
    grid->addWidget(chat, 2, 0);
    // The other rows keep their natural height, so resizing the window changes the height of the
    // log.
    grid->setRowStretch(2, 1);

    _build_transfers_section(grid, 3);
    _build_composer(grid, 4);

    // 5: the progress line.
    progress = _label(main_area, QString(), BG, MUTED, _ui_font(9), 18, 0);
    // Reserves one line of text, so the rows above do not move when the progress text appears or
    // is cleared.
    progress->setMinimumHeight(QFontMetrics(progress->font()).height());
    grid->addLayout(_pad(progress, 0, 0, 0, 10), 5, 0);
}

void VelorinApp::_build_transfers_section(QGridLayout* grid, int row) {
    // The grid was constructed on main_area, so parentWidget returns that widget. A grid not yet
    // installed on a widget would give null here.
    transfers_frame = _frame(grid->parentWidget(), "transfers_frame", BG);
    auto* layout = new QGridLayout(transfers_frame);
    layout->setContentsMargins(18, 0, 18, 0);
    layout->setSpacing(0);
    layout->setColumnStretch(0, 1);

    auto* header = new QHBoxLayout;
    header->setSpacing(0);
    header->setContentsMargins(0, 0, 0, 6);
    // The stretch of 1 gives the title all free width and pushes the buttons to the right edge.
    header->addWidget(
        _label(transfers_frame, QStringLiteral("Transfers"), BG, TEXT, _ui_font(10, true)), 1);
    cancel_transfer_button =
        _button(transfers_frame, QStringLiteral("Cancel"), nullptr, PANEL_ALT, nullptr, 8);
    retry_transfer_button =
        _button(transfers_frame, QStringLiteral("Retry"), nullptr, PANEL_ALT, nullptr, 7);
    show_file_button =
        _button(transfers_frame, QStringLiteral("Show File"), nullptr, PANEL_ALT, nullptr, 9);
    clear_done_button =
        _button(transfers_frame, QStringLiteral("Clear Done"), nullptr, PANEL_ALT, nullptr, 10);
    for (QPushButton* button :
         {cancel_transfer_button, retry_transfer_button, show_file_button, clear_done_button}) {
        header->addSpacing(8);
        header->addWidget(button);
    }
    layout->addLayout(header, 0, 0);

    transfer_box = _frame(transfers_frame, "transfer_box", PANEL, BORDER);
    auto* box_layout = new QGridLayout(transfer_box);
    box_layout->setContentsMargins(1, 1, 1, 1);
    box_layout->setColumnStretch(0, 1);
    transfer_tree = _table(transfer_box,
                           {QStringLiteral("File"), QStringLiteral("Direction"),
                            QStringLiteral("Status"), QStringLiteral("Progress"),
                            QStringLiteral("Size"), QStringLiteral("Speed"), QStringLiteral("ETA")},
                           4);
    QHeaderView* columns = transfer_tree->header();
    columns->setMinimumSectionSize(60);
    // Status is wider than the table of the layout asks: it also says what a stalled transfer waits
    // for, and "Canceled by peer".
    const int widths[] = {220, 75, 160, 70, 80, 95, 65};
    // The headings, the widths and the 7 in the loop must change together. The file column
    // stretches over what the other six leave, which is 545 pixels less at their starting widths;
    // those six can be resized by dragging.
    for (int column = 0; column < 7; ++column) {
        columns->resizeSection(column, widths[column]);
        columns->setSectionResizeMode(
            column, column == 0 ? QHeaderView::Stretch : QHeaderView::Interactive);
    }
    box_layout->addWidget(transfer_tree, 0, 0);
    layout->addWidget(transfer_box, 1, 0);

    grid->addLayout(_pad(transfers_frame, 0, 0, 0, 10), row, 0);
}

void VelorinApp::_build_composer(QGridLayout* grid, int row) {
    composer_frame = _frame(grid->parentWidget(), "composer_frame", BG);
    auto* layout = new QGridLayout(composer_frame);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(0);
    // Column 2 holds the message box, which takes all width left by the drop zone and the buttons.
    layout->setColumnStretch(2, 1);

    drop_zone = _label(composer_frame, QStringLiteral("Drop files"), PANEL, MUTED,
                       _ui_font(9, true), 12, 12);
    // Replaces the left alignment that _label sets.
    drop_zone->setAlignment(Qt::AlignCenter);
    // Room for 11 characters plus the label's padding of 12 pixels on each side; at 7 pixels per
    // character that is 77 + 24 = 101.
    drop_zone->setFixedWidth(_chars_width(drop_zone, 11) + 2 * 12);
    drop_zone->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    layout->addLayout(_pad(drop_zone, 0, 0, 10, 0), 0, 0);

    attach_button =
        _button(composer_frame, QStringLiteral("Attach"), nullptr, PANEL_ALT, nullptr, 9);
    attach_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    layout->addLayout(_pad(attach_button, 0, 0, 10, 0), 0, 1);

    message_box = _frame(composer_frame, "message_box", INPUT, BORDER);
    auto* box_layout = new QGridLayout(message_box);
    box_layout->setContentsMargins(1, 1, 1, 1);
    box_layout->setColumnStretch(0, 1);
    message_input = new QPlainTextEdit(message_box);
    message_input->setFont(_ui_font(10));
    message_input->setFrameShape(QFrame::NoFrame);
    message_input->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    message_input->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Tab moves on to the next widget instead of putting a tab character into the message.
    message_input->setTabChangesFocus(true);
    // Without the document's own margin, the padding in the style sheet is the only space around
    // the text, which the height below relies on.
    message_input->document()->setDocumentMargin(0);
    message_input->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none; padding: 8px "
                       "10px; selection-background-color: %3; selection-color: %2; }")
            .arg(_c(INPUT), _c(TEXT), _c(ACCENT)) +
        _scroll_bar_look());
    // Three lines of text plus the 8 pixels of padding above and below: a line spacing of 17 gives
    // 51 + 16 = 67. Longer messages scroll inside the box.
    message_input->setFixedHeight(3 * QFontMetrics(message_input->font()).lineSpacing() + 2 * 8);
    // Events for the input reach this window's eventFilter before the input itself handles them.
    message_input->installEventFilter(this);
    box_layout->addWidget(message_input, 0, 0);
    layout->addWidget(message_box, 0, 2);

    send_button = _button(
        composer_frame, QStringLiteral("Send"), [this] { _send_message(); }, ACCENT, nullptr, 10);
    send_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    layout->addLayout(_pad(send_button, 10, 0, 0, 0), 0, 3);

    grid->addWidget(composer_frame, row, 0);
}

void VelorinApp::_toggle_advanced() {
    // The flag changes first, so both calls below already work with the new state.
    show_advanced = !show_advanced;
    _sync_advanced_visibility();
    _remember_settings();
}

void VelorinApp::_sync_advanced_visibility() {
    // Allows a call before the sidebar is built. _build_sidebar creates the button before the
    // frame, so once the frame exists the button does too.
    if (advanced_frame == nullptr) {
        return;
    }
    advanced_frame->setVisible(show_advanced);
    advanced_button->setText(show_advanced ? QStringLiteral("Hide advanced settings")
                                           : QStringLiteral("Advanced settings"));
}

// The label's text is the status itself; no second copy is kept here that could differ from it.
QString VelorinApp::status() const {
    return status_label->text();
}

void VelorinApp::_set_status(const QString& text) {
    status_label->setText(text);
}

void VelorinApp::_set_status_colour(const char* colour) {
    // The colour is kept as well as applied, since it is hard to read back from the style sheet.
    status_colour_ = _c(colour);
    status_label->setStyleSheet(
        QStringLiteral("QLabel { background: %1; color: %2; padding: 10px 12px; }")
            .arg(_c(PANEL), status_colour_));
}

// Switches the colour and the two buttons that send something. The status text is not touched, so
// a caller that wants new words calls _set_status too.
void VelorinApp::_set_connected(bool connected) {
    _set_status_colour(connected ? GREEN : MUTED);
    send_button->setEnabled(connected);
    attach_button->setEnabled(connected);
}

}  // namespace velorin
