// SPDX-License-Identifier: GPL-3.0-or-later
#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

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
    // Only in the user's own runtime directory: a name in a directory that others may write
    // (a shared TMPDIR, where the toolkit falls back when the runtime directory is unusable)
    // could be taken first by another user, whose listener would make this launcher end.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    struct stat status;
    if (runtime.isEmpty() || !QDir::isAbsolutePath(runtime)
        || ::lstat(QFile::encodeName(runtime).constData(), &status) != 0 || !S_ISDIR(status.st_mode)
        || status.st_uid != ::geteuid() || (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return {};
    const QString path = QFileInfo(directory).canonicalFilePath();
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Sha256);
    return QDir(runtime).filePath(
        QStringLiteral("vellamoria-launcher-%1").arg(QString::fromLatin1(digest.toHex().left(24))));
}

bool SingleInstance::claim()
{
    if (m_name.isEmpty()) {
        std::fprintf(stderr,
            "launcher: no private runtime directory (XDG_RUNTIME_DIR owned by this user, mode 0700): a second "
            "launcher in this game directory is not kept from starting\n");
        return true;
    }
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
