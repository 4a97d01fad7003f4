// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

// One launcher window per game directory: the first one listens on a local socket named after
// the directory; a later one started there asks it to come to the front and ends.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // `directory`: the game directory (its canonical path names the socket).
    explicit SingleInstance(const QString &directory, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the first in its directory and now listens, or when there is
    // no private directory for the socket (then with a warning on standard error: there is no
    // guard). False when another launcher runs there; it has been asked to come to the front.
    bool claim();

    // The socket's path in the user's private runtime directory; empty when there is none.
    static QString socketNameFor(const QString &directory);

signals:
    // Another launcher was started in the directory.
    void activationRequested();

private:
    bool askRunningOneToComeForward();

    QString m_name;
    std::unique_ptr<QLocalServer> m_server;
};
