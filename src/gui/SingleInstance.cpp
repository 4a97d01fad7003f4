// SPDX-License-Identifier: GPL-3.0-or-later
#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

namespace {

// How long a running launcher may take to answer: it answers from its event loop.
constexpr int answerTimeoutMs = 2000;

const QByteArray comeForward = "come forward\n";

} // namespace

SingleInstance::SingleInstance(const QString &directory, QObject *parent)
    : QObject(parent)
    , m_name(socketNameFor(directory))
{
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketNameFor(const QString &directory)
{
    const QString path = QFileInfo(directory).canonicalFilePath();
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256);
    // A full path in the user's runtime directory: per user, and the same whatever TMPDIR says.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return QDir(runtime).filePath(
        QStringLiteral("vellamoria-launcher-%1").arg(QString::fromLatin1(digest.toHex().left(24))));
}

bool SingleInstance::claim()
{
    if (askRunningOneToComeForward())
        return false;
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_name)) {
        // Another launcher began to listen meanwhile, or one that crashed left its socket behind.
        if (askRunningOneToComeForward())
            return false;
        QLocalServer::removeServer(m_name);
        if (!m_server->listen(m_name))
            return true; // no way to tell others apart: this one runs alone, as before
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine())
                    return;
                if (socket->readLine() == comeForward)
                    emit activationRequested();
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::askRunningOneToComeForward()
{
    QLocalSocket socket;
    socket.connectToServer(m_name);
    if (!socket.waitForConnected(answerTimeoutMs))
        return false;
    socket.write(comeForward);
    if (!socket.waitForBytesWritten(answerTimeoutMs))
        return false;
    // Told once the running one has read it and closes.
    socket.waitForDisconnected(answerTimeoutMs);
    return true;
}
