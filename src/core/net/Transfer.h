// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

// What a window or a tool sees of a download under way, whatever does it (one HTTP transfer, or
// the fetch of a game file from whole bodies or chunks): progress, one end, an abort.
// dataReadProgress() while bytes come (total 0 when unknown), then exactly one done(failed),
// always from the event loop.
class Transfer : public QObject
{
    Q_OBJECT

public:
    enum class Error {
        None,
        Aborted, // abort() was called
        TimedOut, // no byte arrived for the session's stall timeout
        Network, // host not found, refused, reset, TLS failure, body cut short or not whole, ...
        Protocol, // the server broke its own framing: a part not asked for, two lengths, an encoding not asked for, ...
        HttpStatus, // failOnHttpError is set and the status carries no file (neither 200 nor an asked-for 206)
        LocalWrite, // the target device refused the bytes (disk full, closed device, ...)
        LocalOpen, // the caller could not open its target
        Content, // the bytes are not the ones announced (size, hash, chunk id), or more than allowed
    };
    Q_ENUM(Error)

    using QObject::QObject;

    // Ends the transfer as Aborted, unless it has ended already; may be called any number of times.
    virtual void abort() = 0;

    Error error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    bool isFinished() const { return m_finished; }

signals:
    void dataReadProgress(qint64 received, qint64 total);
    void done(bool failed);

protected:
    // The one end: false when the transfer had ended already. done() follows from the event loop,
    // so that its receiver may replace or delete the transfer, and no caller sees that happen
    // under its feet.
    bool settle(Error error, const QString &reason)
    {
        if (m_finished)
            return false;
        m_finished = true;
        m_error = error;
        m_errorString = reason;
        QMetaObject::invokeMethod(
            this, [this] { emit done(m_error != Error::None); }, Qt::QueuedConnection);
        return true;
    }

private:
    bool m_finished = false;
    Error m_error = Error::None;
    QString m_errorString;
};
