// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;

// Answers the message boxes that the code under test shows, modal ones included: once started,
// it looks for a visible QMessageBox every 20 ms (the timer also runs inside the box's own event
// loop), records its title and text, and presses its default button, else its first button.
class MessageBoxCloser : public QObject
{
    Q_OBJECT

public:
    struct ShownBox
    {
        QString title;
        QString text;
    };

    explicit MessageBoxCloser(QObject *parent = nullptr);

    void start();
    void stop();

    QList<ShownBox> boxes() const { return m_boxes; }
    int count() const { return int(m_boxes.size()); }
    QStringList titles() const;
    QStringList texts() const;

signals:
    void boxClosed(const QString &title, const QString &text);

private:
    void closeVisibleBoxes();

    QTimer *m_pollTimer;
    QList<ShownBox> m_boxes;
};
