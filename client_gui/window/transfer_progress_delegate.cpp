// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/transfer_progress_delegate.hpp"

#include <algorithm>

#include <QApplication>
#include <QPainter>

#include "client_gui/window/palette.hpp"

namespace velorin {

// Paints a progress cell in layers: the style draws the usual background with the text taken out,
// then come the track and its filled part, and the text goes on top, so the bar cannot cover it.
// The painter's state is saved and restored around this so that other cells are not affected.
void TransferProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) const {
    QStyleOptionViewItem plain = option;
    initStyleOption(&plain, index);
    const QString text = plain.text;
    // The row's background (selection included) as every other cell draws it, without the text.
    plain.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &plain, painter, widget);

    const QVariant percent_value = index.data(PERCENT_ROLE);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    // Without a percent the bar is skipped altogether, which differs from 0, where the empty track
    // is drawn.
    if (percent_value.isValid()) {
        const int percent = std::clamp(percent_value.toInt(), 0, 100);
        const QRectF bar = QRectF(option.rect).adjusted(4, 5, -4, -5);
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(PANEL_ALT));
        painter->drawRoundedRect(bar, 3, 3);
        if (percent > 0) {
            QRectF filled = bar;
            // A bar 60 pixels wide at 25 percent is filled for 15 pixels.
            filled.setWidth(bar.width() * percent / 100.0);
            painter->setBrush(QColor(percent >= 100 ? GREEN : ACCENT));
            painter->drawRoundedRect(filled, 3, 3);
        }
    }
    painter->setPen(QColor(TEXT));
    painter->setFont(option.font);
    painter->drawText(option.rect, Qt::AlignCenter, text);
    painter->restore();
}

}  // namespace velorin
