// SPDX-License-Identifier: GPL-3.0-or-later
#include "WindowOutline.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

namespace {

bool onWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

} // namespace

void WindowOutline::apply(QWidget *window)
{
    window->setWindowFlag(Qt::FramelessWindowHint);
    // A picture without an alpha channel gives no mask, and the window stays an opaque rectangle.
    if (onWayland() && !window->mask().isEmpty())
        window->setAttribute(Qt::WA_TranslucentBackground);
    window->installEventFilter(new FramelessWindowFilter(window));
}

FramelessWindowFilter::FramelessWindowFilter(QWidget *window)
    : QObject(window)
    , m_window(window)
{
}

bool FramelessWindowFilter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (watched == m_window && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            // Without a window manager that moves windows, the press is left to the window.
            if (m_window->windowHandle() && m_window->windowHandle()->startSystemMove())
                return true;
        }
        break;
    case QEvent::Show:
    case QEvent::WinIdChange:
        // The toolkit's Wayland platform gives each new surface of the window the mask as its
        // input region without the scale factor (Qt 6.4): at a factor of 1.5 the region would
        // cover two thirds of the window. The window gets a new surface when shown, and again
        // when the news view first draws; the mask set again once it is exposed is scaled.
        if (watched == m_window && onWayland() && !m_window->mask().isEmpty() && m_window->windowHandle())
            m_window->windowHandle()->installEventFilter(this);
        break;
    case QEvent::Expose:
        if (watched == m_window->windowHandle() && m_window->windowHandle()->isExposed())
            m_window->windowHandle()->setMask(m_window->mask());
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
