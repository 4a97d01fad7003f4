// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

// Debian's minisign, the tool an operator signs with, for tests that check that its keys and
// signatures and ours are understood both ways.
inline bool minisignInstalled()
{
    return !QStandardPaths::findExecutable(QStringLiteral("minisign")).isEmpty();
}

// Runs minisign with `arguments` and no input; its exit code, -1 when it did not end normally
// within 30 s. What it printed, both channels, goes to `output` when given.
inline int runMinisign(const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("minisign"), arguments);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000))
        return -1;
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}
