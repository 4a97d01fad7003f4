// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "TestHttpServer.h"
#include "TransferSession.h"

#include <QObject>
#include <QTest>

// Base of the tests of transfers without a window: a server of their own on 127.0.0.1 and one
// session for their transfers. Before each test the server is emptied and the session has its
// usual stall timeout and retries that wait 5 ms, so that a retried fault ends quickly. The test
// functions of the derived class run as usual; these two run before them.
class TransferTest : public QObject
{
    Q_OBJECT

protected:
    TestHttpServer m_server;
    TransferSession m_session;

private slots:
    void initTestCase() { QVERIFY(m_server.listen()); }
    void init()
    {
        m_server.clear();
        m_session.setFirstRetryDelayMs(5);
        m_session.setStallTimeoutMs(TransferSession::defaultStallTimeoutMs);
    }
};
