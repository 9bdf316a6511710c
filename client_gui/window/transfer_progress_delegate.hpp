// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QStyledItemDelegate>

namespace velorin {

// Draws a cell as a progress bar with the cell's text ("42%") in it. The bar's fill comes from
// the cell's PERCENT_ROLE value (a whole number 0..100); a cell without one shows only its text.
class TransferProgressDelegate : public QStyledItemDelegate {
  public:
    static constexpr int PERCENT_ROLE = Qt::UserRole + 1;

    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

}  // namespace velorin
