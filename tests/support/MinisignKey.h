// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

// A key pair made by Debian's minisign (`minisign -G -W`: no password), kept in a temporary
// directory of its own, and signatures made with it by `minisign -S`: an operator's real files.
class MinisignKey
{
public:
    MinisignKey();
    MinisignKey(const MinisignKey &) = delete;
    MinisignKey &operator=(const MinisignKey &) = delete;

    // False when minisign is missing or failed; `error()` then says why.
    bool isValid() const { return !m_publicKeyFile.isEmpty(); }
    QString error() const { return m_error; }

    QString publicKeyPath() const;
    QString secretKeyPath() const;
    // The .pub file as minisign wrote it, and its key line (the second line, without its end).
    QByteArray publicKeyFile() const { return m_publicKeyFile; }
    QByteArray keyLine() const;
    // The .minisig of `message` by minisign; empty when it failed.
    QByteArray sign(const QByteArray &message) const;

private:
    QTemporaryDir m_directory;
    QByteArray m_publicKeyFile;
    QString m_error;
};
