// SPDX-License-Identifier: GPL-3.0-or-later
#include "MessageBoxCloser.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

// Polls the application's top-level windows on a timer and answers each visible message box it
// finds. Construction only sets the timer up, so nothing is answered before start(). Each tick
// records a box, presses a button and then emits boxClosed; the records outlive stop() and a later
// start().
MessageBoxCloser::MessageBoxCloser(QObject *parent)
    : QObject(parent)
    , m_pollTimer(new QTimer(this))
{
    m_pollTimer->setInterval(20);
    connect(m_pollTimer, &QTimer::timeout, this, &MessageBoxCloser::closeVisibleBoxes);
}

void MessageBoxCloser::start()
{
    m_pollTimer->start();
}

void MessageBoxCloser::stop()
{
    m_pollTimer->stop();
}

QStringList MessageBoxCloser::titles() const
{
    QStringList result;
    for (const ShownBox &box : m_boxes)
        result.append(box.title);
    return result;
}

QStringList MessageBoxCloser::texts() const
{
    QStringList result;
    for (const ShownBox &box : m_boxes)
        result.append(box.text);
    return result;
}

void MessageBoxCloser::closeVisibleBoxes()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *box = qobject_cast<QMessageBox *>(window);
        // A box already closed but not yet destroyed is still listed; without the visibility test
        // it would be recorded twice.
        if (!box || !box->isVisible())
            continue;
        // Copied and recorded before the press, so code that runs on the click already finds this
        // box in count().
        const ShownBox shown { box->windowTitle(), box->text() };
        m_boxes.append(shown);
        // Pressing a button ends exec() the way a user would, with that button's answer.
        QAbstractButton *button = box->defaultButton();
        if (!button && !box->buttons().isEmpty())
            button = box->buttons().first();
        if (button)
            button->click();
        else
            box->accept();
        emit boxClosed(shown.title, shown.text);
    }
}
