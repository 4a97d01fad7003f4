// SPDX-License-Identifier: GPL-3.0-or-later
#include "MinisignKey.h"

#include "MinisignProgram.h"

#include <QFile>
#include <QTemporaryFile>

namespace {

// Runs minisign on files in the object's temporary directory and hands their contents back as
// bytes. The constructor makes the key pair that sign() later uses. Failures throw nothing: an
// unreadable file or a failed run ends as an empty array, which is what isValid() tests.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

MinisignKey::MinisignKey()
{
    QString output;
    if (!m_directory.isValid())
        m_error = QStringLiteral("no temporary directory");
    else if (runMinisign({ QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"), publicKeyPath(),
                             QStringLiteral("-s"), secretKeyPath() },
                 &output)
        != 0)
        m_error = QStringLiteral("minisign -G failed: ") + output;
    else
        m_publicKeyFile = readAll(publicKeyPath());
}

QString MinisignKey::publicKeyPath() const
{
    return m_directory.filePath(QStringLiteral("key.pub"));
}

QString MinisignKey::secretKeyPath() const
{
    return m_directory.filePath(QStringLiteral("key.key"));
}

QByteArray MinisignKey::keyLine() const
{
    // Splitting "comment\nkey\n" gives "comment", "key" and "", so index 1 is the key; value()
    // returns an empty array when there is no second line.
    return m_publicKeyFile.split('\n').value(1);
}

QByteArray MinisignKey::sign(const QByteArray &message) const
{
    QTemporaryFile file(m_directory.filePath(QStringLiteral("message-XXXXXX")));
    // The flush matters because another process reads the file by its name.
    if (!file.open() || file.write(message) != message.size() || !file.flush())
        return {};
    const QString signaturePath = file.fileName() + QStringLiteral(".minisig");
    if (runMinisign({ QStringLiteral("-S"), QStringLiteral("-s"), secretKeyPath(), QStringLiteral("-m"),
            file.fileName(), QStringLiteral("-x"), signaturePath })
        != 0)
        return {};
    const QByteArray signature = readAll(signaturePath);
    // The temporary message file removes itself, but the signature beside it has no such owner.
    QFile::remove(signaturePath);
    return signature;
}
