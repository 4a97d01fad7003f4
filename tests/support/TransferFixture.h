// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "HttpTransfer.h"
#include "TestHttpServer.h"
#include "TransferSession.h"

#include <QBuffer>
#include <QObject>
#include <QSignalSpy>
#include <QTest>

// Base of the tests of transfers without a window: a server of their own on 127.0.0.1 and one
// session for their transfers. Before each test the server is emptied and the session has its
// usual stall timeout and silence limit, and retries that wait 5 ms, so that a retried fault
// ends quickly. The test functions of the derived class run as usual; these two run before them.
class TransferTest : public QObject
{
    Q_OBJECT

protected:
    TestHttpServer m_server;
    TransferSession m_session;

    // Runs one more transfer through the session to its end: what the transfers before it had
    // left for the event loop has happened by then. A test shows that something did not happen
    // by waiting for this instead of for a while.
    bool laterTransferEnds()
    {
        const QByteArray route = "/plus-tard";
        m_server.setFile(route, "fin");
        QBuffer body;
        body.open(QIODevice::WriteOnly);
        HttpTransfer later(&m_session);
        QSignalSpy done(&later, &HttpTransfer::done);
        later.get(m_server.baseUrl() + QLatin1String(route), &body);
        return done.wait(5000) && body.data() == "fin";
    }

private slots:
    void initTestCase() { QVERIFY(m_server.listen()); }
    void init()
    {
        m_server.clear();
        m_session.setFirstRetryDelayMs(5);
        m_session.setStallTimeoutMs(TransferSession::defaultStallTimeoutMs);
        m_session.setSilenceLimitMs(TransferSession::defaultSilenceLimitMs);
    }
};
