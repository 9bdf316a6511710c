// SPDX-License-Identifier: Apache-2.0
#include "client_gui/window/keyboard.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleOption>
#include <QTextEdit>

#include <utility>
#include <vector>

#include "client_gui/window/palette.hpp"

namespace velorin::detail {
namespace {

constexpr int RING_WIDTH = 2;
// Space between a widget and its ring, so that the ring stands apart from an accent-coloured
// button instead of looking like a wider button.
constexpr int RING_GAP = 2;

class ReturnPresses final : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (button == nullptr || (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            key->modifiers() != Qt::NoModifier || !button->isEnabled()) {
            return false;
        }
        button->animateClick();
        return true;
    }
};

class ReturnRuns final : public QObject {
  public:
    ReturnRuns(QObject* parent, std::function<void()> command)
        : QObject(parent), command_(std::move(command)) {}

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            key->modifiers() != Qt::NoModifier) {
            return false;
        }
        command_();
        return true;
    }

  private:
    std::function<void()> command_;
};

bool _takes_ring(const QWidget* widget) {
    return qobject_cast<const QAbstractButton*>(widget) != nullptr ||
           qobject_cast<const QLineEdit*>(widget) != nullptr ||
           qobject_cast<const QPlainTextEdit*>(widget) != nullptr ||
           qobject_cast<const QTextEdit*>(widget) != nullptr ||
           qobject_cast<const QAbstractItemView*>(widget) != nullptr;
}

class FocusRing final : public QWidget {
  public:
    explicit FocusRing(QWidget* window) : QWidget(window), window_(window) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
        setObjectName(QStringLiteral("focusRing"));
        hide();
        connect(qApp, &QApplication::focusChanged, this,
                [this](QWidget*, QWidget* now) { _follow(now); });
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Move:
            case QEvent::Resize:
            case QEvent::Show:
            case QEvent::Hide:
                _place();
                break;
            default:
                break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QColor colour(ACCENT);
        const int w = width();
        const int h = height();
        painter.fillRect(0, 0, w, RING_WIDTH, colour);
        painter.fillRect(0, h - RING_WIDTH, w, RING_WIDTH, colour);
        painter.fillRect(0, 0, RING_WIDTH, h, colour);
        painter.fillRect(w - RING_WIDTH, 0, RING_WIDTH, h, colour);
    }

  private:
    void _follow(QWidget* now) {
        _watch(false);
        target_ = nullptr;
        // A button or check box that took the focus from a click shows no ring: the person
        // knows where they clicked. Entries show it either way, as their cursor does.
        const bool clicked = QGuiApplication::mouseButtons() != Qt::NoButton &&
                             qobject_cast<QAbstractButton*>(now) != nullptr;
        if (now != nullptr && window_ != nullptr && window_->isAncestorOf(now) &&
            _takes_ring(now) && !clicked) {
            QWidget* target = qvariant_cast<QWidget*>(now->property("focus_ring_target"));
            target_ = target != nullptr ? target : now;
        }
        _place();
    }

    // The target and the widgets between it and the ring's parent: any of them moving moves the
    // target on the screen.
    void _watch(bool on) {
        for (const QPointer<QWidget>& widget : watched_) {
            if (widget) {
                widget->removeEventFilter(this);
            }
        }
        watched_.clear();
        if (!on) {
            return;
        }
        for (QWidget* widget = target_; widget != nullptr && widget != parentWidget();
             widget = widget->parentWidget()) {
            widget->installEventFilter(this);
            watched_.push_back(widget);
        }
    }

    // The ring covers no more than its outline, over the nearest ancestor of the target with room
    // for it around the target (the window at the last), above the widgets there.
    void _place() {
        if (target_ == nullptr || target_->parentWidget() == nullptr || !target_->isVisible()) {
            _watch(false);
            hide();
            return;
        }
        const int margin = RING_GAP + RING_WIDTH;
        QWidget* host = target_->parentWidget();
        QRect ring;
        while (true) {
            ring = QRect(target_->mapTo(host, QPoint(0, 0)), target_->size())
                       .adjusted(-margin, -margin, margin, margin);
            if (host->rect().contains(ring) || host == window_ || host->parentWidget() == nullptr) {
                break;
            }
            host = host->parentWidget();
        }
        if (parentWidget() != host) {
            setParent(host);
        }
        _watch(true);
        setGeometry(ring.intersected(host->rect()));
        setMask(QRegion(rect()).subtracted(
            QRegion(rect().adjusted(RING_WIDTH, RING_WIDTH, -RING_WIDTH, -RING_WIDTH))));
        raise();
        show();
        update();
    }

    QPointer<QWidget> window_;
    QPointer<QWidget> target_;
    std::vector<QPointer<QWidget>> watched_;
};

}  // namespace

void press_on_return(QWidget* button) {
    static ReturnPresses* presses = new ReturnPresses(qApp);
    button->installEventFilter(presses);
}

void on_return_in(QAbstractItemView* table, std::function<void()> command) {
    table->installEventFilter(new ReturnRuns(table, std::move(command)));
}

void install_focus_ring(QWidget* window) {
    // A child of the window, moving into the parent of whichever widget has the focus; it goes
    // with the window.
    new FocusRing(window);
}

void set_focus_ring_target(QWidget* widget, QWidget* target) {
    widget->setProperty("focus_ring_target", QVariant::fromValue(target));
}

CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
    press_on_return(this);
}

void CheckBox::paintEvent(QPaintEvent* event) {
    QCheckBox::paintEvent(event);
    if (isChecked()) {
        return;
    }
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect box = style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, this);
    QPainter painter(this);
    painter.setPen(QPen(QColor(isEnabled() ? MUTED : BORDER), RING_WIDTH));
    painter.setBrush(Qt::NoBrush);
    // A pen of two pixels centred on the rectangle's edge keeps it inside the indicator.
    painter.drawRect(QRectF(box).adjusted(1, 1, -1, -1));
}

}  // namespace velorin::detail
