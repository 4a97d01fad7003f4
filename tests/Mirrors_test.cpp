// SPDX-License-Identifier: GPL-3.0-or-later
// Transfers spread over an origin and its mirrors, each an in-process server on loopback: a host
// that fails gives its request to another at once, one that serves wrong bytes is not asked
// again, a slow one gets less and what it has under way goes on elsewhere, and without mirrors
// nothing changes.
#include "HostPool.h"
#include "HttpTransfer.h"
#include "LoopbackPort.h"
#include "TestContent.h"
#include "TestHttpServer.h"
#include "TransferSession.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTest>

#include <algorithm>
#include <memory>

using Error = HttpTransfer::Error;
using Fault = TestHttpServer::Fault;

namespace {

constexpr int fileSize = 64 * 1024;
// What the rate limit tests fetch: three seconds' worth.
constexpr qint64 limitedRate = 1024 * 1024;
constexpr int limitedFiles = 48;

QByteArray pathOf(int file)
{
    return "/Fichiers_jeu/Vellamoria/f" + QByteArray::number(file);
}

QByteArray contentOf(int file)
{
    return numbered(fileSize, file);
}

// One mirrorable download of a file into memory, checked against its size and hash.
struct Download
{
    Download(TransferSession *session, int fileNumber, int retries)
        : file(fileNumber)
        , transfer(session)
    {
        body.open(QIODevice::WriteOnly);
        transfer.setFailOnHttpError(true);
        transfer.setRetries(retries);
        transfer.setMirrorable(true);
        transfer.setExpectedContent(fileSize, sha256Of(contentOf(file)));
    }
    int file;
    QBuffer body;
    HttpTransfer transfer;
};

// A slow host: a KiB every 5 ms, Range honoured.
TestHttpServer::Route trickled(const QByteArray &body)
{
    TestHttpServer::Route slow;
    slow.fault = Fault::Trickle;
    slow.trickleChunk = 1024;
    slow.trickleIntervalMs = 5;
    slow.ranges = true;
    slow.body = body;
    return slow;
}

// One mirrorable download into a file, which keeps its bytes across attempts and hosts.
struct FileDownload
{
    FileDownload(TransferSession *session, const QByteArray &content)
        : transfer(session)
    {
        transfer.setFailOnHttpError(true);
        transfer.setMirrorable(true);
        transfer.setExpectedContent(content.size(), sha256Of(content));
    }
    QTemporaryFile file;
    HttpTransfer transfer;
};

} // namespace

class MirrorsTest : public QObject
{
    Q_OBJECT

private:
    enum Host { Origin, MirrorA, MirrorB };
    TestHttpServer m_servers[3];
    std::unique_ptr<TransferSession> m_session;
    QString m_bases[3];

    // Every file at every host, the faults put afterwards.
    void publish(int files)
    {
        for (TestHttpServer &server : m_servers) {
            for (int file = 0; file < files; ++file)
                server.setFile(pathOf(file), contentOf(file));
        }
    }

    void nameMirrors() { m_session->setMirrors(m_bases[Origin], { m_bases[MirrorA], m_bases[MirrorB] }); }

    // Fetches `files` from the first on, `inFlight` at a time, each transfer started as soon as
    // one ends; every download is kept for the test to look at.
    std::vector<std::unique_ptr<Download>> fetchAll(int files, int inFlight, int retries = 2, int from = 0)
    {
        std::vector<std::unique_ptr<Download>> downloads;
        int next = from;
        int running = 0;
        const auto startNext = [&](auto &self) -> void {
            auto download = std::make_unique<Download>(m_session.get(), next++, retries);
            Download *raw = download.get();
            ++running;
            QObject::connect(&raw->transfer, &HttpTransfer::done, &raw->transfer, [&, raw, self] {
                --running;
                if (next < from + files)
                    self(self);
            });
            const QString url = m_bases[Origin] + QString::fromLatin1(pathOf(raw->file));
            downloads.push_back(std::move(download));
            raw->transfer.get(url, &raw->body);
        };
        while (next < from + files && running < inFlight)
            startNext(startNext);
        [&] { QTRY_VERIFY_WITH_TIMEOUT(running == 0 && next == from + files, 60000); }();
        return downloads;
    }

    static void verifyArrived(const std::vector<std::unique_ptr<Download>> &downloads)
    {
        for (const auto &download : downloads) {
            QVERIFY2(download->transfer.error() == Error::None, qPrintable(download->transfer.errorString()));
            QCOMPARE(download->body.data(), contentOf(download->file));
        }
    }

    qint64 servedBy(Host host) const
    {
        for (const auto &[base, bytes] : m_session->bytesByHost()) {
            if (base == m_bases[host])
                return bytes;
        }
        return -1;
    }

private slots:
    void initTestCase()
    {
        for (int host = 0; host < 3; ++host) {
            QVERIFY(m_servers[host].listen());
            m_bases[host] = m_servers[host].baseUrl();
        }
    }

    void init()
    {
        for (TestHttpServer &server : m_servers)
            server.clear();
        // A fresh session knows nothing of the hosts. A wait before a retry would exceed the
        // tests' deadlines: a request that fails over does not wait.
        m_session = std::make_unique<TransferSession>();
        m_session->setFirstRetryDelayMs(60000);
    }

    void failingMirrorGivesItsRequestAway_data()
    {
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<int>("status");

        QTest::newRow("404: a mirror behind") << Fault::Status << 404;
        QTest::newRow("503") << Fault::Status << 503;
        QTest::newRow("500") << Fault::Status << 500;
        QTest::newRow("reset mid-body") << Fault::DropMidBody << 200;
        QTest::newRow("closed without an answer") << Fault::CloseWithoutResponse << 200;
        QTest::newRow("stall") << Fault::Stall << 200;
        QTest::newRow("two lengths") << Fault::DuplicateContentLength << 200;
    }

    void failingMirrorGivesItsRequestAway()
    {
        QFETCH(Fault, fault);
        QFETCH(int, status);
        publish(3);
        TestHttpServer::Route faulty;
        faulty.fault = fault;
        faulty.status = status;
        for (int file = 0; file < 3; ++file) {
            faulty.body = contentOf(file);
            m_servers[MirrorA].setRoute(pathOf(file), faulty);
        }
        m_session->setStallTimeoutMs(300);
        nameMirrors();

        // Three requests at once: one for each host, none measured yet.
        const auto downloads = fetchAll(3, 3);

        verifyArrived(downloads);
        QCOMPARE(m_servers[MirrorA].requests().size(), 1);
        int failedOver = 0;
        for (const auto &download : downloads) {
            QVERIFY(download->transfer.host() != m_bases[MirrorA]);
            if (download->transfer.attempts() == 2)
                ++failedOver;
        }
        QCOMPARE(failedOver, 1);
        // Served bytes are counted where they came from.
        QCOMPARE(servedBy(Origin) + servedBy(MirrorB), 3 * fileSize);
    }

    void refusingMirrorGivesItsRequestAway()
    {
        publish(6);
        m_session->setMirrors(m_bases[Origin], { refusingBaseUrl(), m_bases[MirrorB] });

        verifyArrived(fetchAll(6, 3));
        QCOMPARE(servedBy(Origin) + servedBy(MirrorB), 6 * fileSize);
    }

    void rangeThatDoesNotFitGoesElsewhere()
    {
        publish(1);
        // The origin breaks off half-way; the rest is asked of a mirror that answers with another part.
        TestHttpServer::Route cut;
        cut.body = contentOf(0);
        cut.fault = Fault::ShortBody;
        cut.faultyRequests = 1;
        m_servers[Origin].setRoute(pathOf(0), cut);
        TestHttpServer::Route misplaced;
        misplaced.body = contentOf(0);
        misplaced.ranges = true;
        misplaced.fault = Fault::MisplacedRange;
        m_servers[MirrorA].setRoute(pathOf(0), misplaced);
        nameMirrors();
        // Only a file keeps bytes across attempts.
        FileDownload download(m_session.get(), contentOf(0));
        QVERIFY(download.file.open());
        QTemporaryFile &file = download.file;
        HttpTransfer &transfer = download.transfer;
        transfer.setRetries(2);
        QSignalSpy done(&transfer, &HttpTransfer::done);

        transfer.get(m_bases[Origin] + QLatin1String(pathOf(0)), &file);

        QVERIFY(done.wait(10000));
        QCOMPARE(transfer.error(), Error::None);
        QCOMPARE(transfer.attempts(), 3);
        QCOMPARE(m_servers[MirrorA].lastRequestHeader("Range"), "bytes=" + QByteArray::number(fileSize / 2) + '-');
        QCOMPARE(transfer.host(), m_bases[MirrorB]);
        QVERIFY(file.seek(0));
        QCOMPARE(file.readAll(), contentOf(0));
    }

    void mirrorServingWrongBytesIsNotAskedAgain()
    {
        publish(9);
        for (int file = 0; file < 9; ++file)
            m_servers[MirrorA].setFile(pathOf(file), numbered(fileSize, 100 + file));
        nameMirrors();

        const auto first = fetchAll(3, 3);
        verifyArrived(first);
        QCOMPARE(m_servers[MirrorA].requests().size(), 1);

        verifyArrived(fetchAll(6, 3, 2, 3));
        QCOMPARE(m_servers[MirrorA].requests().size(), 1);
        QCOMPARE(m_session->requestCapacity(), 2 * m_session->maxConnectionsPerHost());
    }

    void reportedBadContentBansTheHost()
    {
        publish(9);
        nameMirrors();
        verifyArrived(fetchAll(3, 3));
        QCOMPARE(m_servers[MirrorB].requests().size(), 1);
        QCOMPARE(m_session->requestCapacity(), 3 * m_session->maxConnectionsPerHost());

        m_session->reportBadContent(m_bases[MirrorB]);

        verifyArrived(fetchAll(6, 3, 2, 3));
        QCOMPARE(m_servers[MirrorB].requests().size(), 1);
        QCOMPARE(m_session->requestCapacity(), 2 * m_session->maxConnectionsPerHost());
    }

    void everyMirrorDownOriginServesAll()
    {
        publish(8);
        m_session->setMirrors(m_bases[Origin], { refusingBaseUrl(), refusingBaseUrl() });

        verifyArrived(fetchAll(8, 4));
        QCOMPARE(servedBy(Origin), 8 * fileSize);
        QCOMPARE(m_servers[Origin].requests().size(), 8);
    }

    void originDownForGameFilesMirrorServes()
    {
        publish(8);
        TestHttpServer::Route down;
        down.fault = Fault::Status;
        down.status = 503;
        for (int file = 0; file < 8; ++file)
            m_servers[Origin].setRoute(pathOf(file), down);
        m_session->setMirrors(m_bases[Origin], { refusingBaseUrl(), m_bases[MirrorB] });

        verifyArrived(fetchAll(8, 4));
        QCOMPARE(servedBy(MirrorB), 8 * fileSize);
        QCOMPARE(servedBy(Origin), 0);
    }

    void hostFailingThreeInARowRests()
    {
        publish(12);
        TestHttpServer::Route down;
        down.fault = Fault::Status;
        down.status = 503;
        for (int file = 0; file < 12; ++file)
            m_servers[MirrorA].setRoute(pathOf(file), down);
        nameMirrors();

        // Three rounds of one request per host: the mirror fails each; then it rests.
        for (int round = 0; round < 4; ++round)
            verifyArrived(fetchAll(3, 3, 2, 3 * round));

        QCOMPARE(m_servers[MirrorA].requests().size(), HostPool::failuresBeforeRest);
        QCOMPARE(m_session->requestCapacity(), 2 * m_session->maxConnectionsPerHost());
    }

    void everyHostFailingWaitsThenEnds()
    {
        TestHttpServer::Route down;
        down.fault = Fault::Status;
        down.status = 503;
        for (TestHttpServer &server : m_servers)
            server.setRoute(pathOf(0), down);
        m_session->setFirstRetryDelayMs(5);
        nameMirrors();

        const auto downloads = fetchAll(1, 1, 1);

        // Two rounds of three hosts: one wait, after the first round.
        const HttpTransfer &transfer = downloads.front()->transfer;
        QCOMPARE(transfer.error(), Error::HttpStatus);
        QCOMPARE(transfer.attempts(), 6);
        for (const TestHttpServer &server : m_servers)
            QCOMPARE(server.requests().size(), 2);
    }

    void missingEverywhereEndsAfterOneRound()
    {
        nameMirrors();

        const auto downloads = fetchAll(1, 1, 3);

        const HttpTransfer &transfer = downloads.front()->transfer;
        QCOMPARE(transfer.error(), Error::HttpStatus);
        QCOMPARE(transfer.httpStatus(), 404);
        QCOMPARE(transfer.attempts(), 3);
    }

    void slowMirrorGetsLess()
    {
        constexpr int files = 40;
        publish(files);
        // About 200 KB/s: a file takes a third of a second there, a millisecond elsewhere.
        for (int file = 0; file < files; ++file)
            m_servers[MirrorA].setRoute(pathOf(file), trickled(contentOf(file)));
        nameMirrors();

        verifyArrived(fetchAll(files, 6));

        const qint64 slowBytes = servedBy(MirrorA);
        QVERIFY2(slowBytes * 4 < servedBy(Origin) && slowBytes * 4 < servedBy(MirrorB),
            qPrintable(QStringLiteral("origin %1, slow mirror %2, other mirror %3")
                           .arg(servedBy(Origin))
                           .arg(slowBytes)
                           .arg(servedBy(MirrorB))));
    }

    void slowHostsTransfersMoveOn_data()
    {
        QTest::addColumn<QList<int>>("slowHosts");
        QTest::addColumn<int>("moved");

        QTest::newRow("two slow mirrors") << QList<int> { MirrorA, MirrorB } << 2;
        QTest::newRow("every host as slow") << QList<int> { Origin, MirrorA, MirrorB } << 0;
    }

    void slowHostsTransfersMoveOn()
    {
        QFETCH(QList<int>, slowHosts);
        QFETCH(int, moved);
        // A slow host sends a KiB every 5 ms: seconds a file there, milliseconds elsewhere.
        constexpr int bigSize = 512 * 1024;
        const auto bigContentOf = [](int file) { return numbered(bigSize, 200 + file); };
        for (int host = 0; host < 3; ++host) {
            for (int file = 0; file < 3; ++file) {
                TestHttpServer::Route route = trickled(bigContentOf(file));
                if (!slowHosts.contains(host))
                    route.fault = Fault::None;
                m_servers[host].setRoute(pathOf(file), route);
            }
        }
        QList<QByteArray> originRanges;
        QObject listening;
        connect(&m_servers[Origin], &TestHttpServer::requestReceived, &listening,
            [&] { originRanges.append(m_servers[Origin].lastRequestHeader("Range")); });
        nameMirrors();

        // Three at once, one a host (none is measured yet); only a file keeps bytes across hosts.
        std::vector<std::unique_ptr<FileDownload>> downloads;
        for (int file = 0; file < 3; ++file) {
            downloads.push_back(std::make_unique<FileDownload>(m_session.get(), bigContentOf(file)));
            FileDownload &download = *downloads.back();
            QVERIFY(download.file.open());
            download.transfer.get(m_bases[Origin] + QLatin1String(pathOf(file)), &download.file);
        }
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(downloads.begin(), downloads.end(),
                                     [](const auto &download) { return download->transfer.isFinished(); }),
            30000);

        int movedTransfers = 0;
        for (int file = 0; file < 3; ++file) {
            FileDownload &download = *downloads[file];
            QVERIFY2(download.transfer.error() == Error::None, qPrintable(download.transfer.errorString()));
            QVERIFY(download.file.seek(0));
            QCOMPARE(download.file.readAll(), bigContentOf(file));
            movedTransfers += download.transfer.attempts() - 1;
        }
        QCOMPARE(movedTransfers, moved);
        // Each moved transfer went on at the origin from the bytes it had, not from the start.
        QCOMPARE(originRanges.size(), 1 + moved);
        for (const QByteArray &range : originRanges.mid(1)) {
            QVERIFY2(range.startsWith("bytes=") && range.endsWith('-') && range.mid(6).chopped(1).toLongLong() > 0,
                range.constData());
        }
    }

    void slowHostKeepsAFileNoOtherHas()
    {
        // The origin trickles a file that the mirrors lack; other files come fast from everyone.
        const QByteArray bigPath = "/Fichiers_jeu/Vellamoria/gros";
        const QByteArray bigContent = numbered(768 * 1024, 300);
        m_servers[Origin].setRoute(bigPath, trickled(bigContent));
        nameMirrors();
        // Nothing measured yet: the large file goes to the origin, the first host.
        FileDownload download(m_session.get(), bigContent);
        QVERIFY(download.file.open());
        QTemporaryFile &file = download.file;
        HttpTransfer &transfer = download.transfer;
        transfer.get(m_bases[Origin] + QLatin1String(bigPath), &file);
        // Small files measure the mirrors as far faster than the origin's trickle.
        publish(24);
        verifyArrived(fetchAll(24, 6));

        QTRY_VERIFY_WITH_TIMEOUT(transfer.isFinished(), 30000);

        QVERIFY2(transfer.error() == Error::None, qPrintable(transfer.errorString()));
        QVERIFY(file.seek(0));
        QCOMPARE(file.readAll(), bigContent);
        // Moved off the origin, turned away by both mirrors, and back at once.
        QCOMPARE(m_servers[MirrorA].hits(bigPath) + m_servers[MirrorB].hits(bigPath), 2);
        QCOMPARE(m_servers[Origin].hits(bigPath), 2);
        QVERIFY(m_servers[Origin].lastRequestHeader("Range").startsWith("bytes="));
    }

    void rateLimitHoldsOverEveryHost_data()
    {
        QTest::addColumn<bool>("mirrors");

        QTest::newRow("origin alone") << false;
        QTest::newRow("origin and two mirrors") << true;
    }

    void rateLimitHoldsOverEveryHost()
    {
        QFETCH(bool, mirrors);
        publish(limitedFiles);
        if (mirrors)
            nameMirrors();
        m_session->setRateLimit(limitedRate);
        // Transfers wait their turn far longer than this: a paused transfer is not stalled.
        m_session->setStallTimeoutMs(200);
        QElapsedTimer clock;
        clock.start();

        verifyArrived(fetchAll(limitedFiles, 12));

        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        const double rate = double(limitedFiles) * fileSize / seconds;
        qInfo("%.0f bytes a second over %.2f s, limit %lld", rate, seconds, limitedRate);
        QVERIFY2(qAbs(rate - limitedRate) < 0.05 * limitedRate, qPrintable(QString::number(rate)));
        if (mirrors)
            QVERIFY(servedBy(MirrorA) > 0 && servedBy(MirrorB) > 0);
    }

    void withoutMirrorsTransfersGoWhereTheirUrlSays()
    {
        publish(4);
        TestHttpServer::Route down;
        down.fault = Fault::Status;
        down.status = 404;
        m_servers[Origin].setRoute(pathOf(3), down);
        m_session->setMirrors(m_bases[Origin], {});

        const auto downloads = fetchAll(4, 4);

        for (int file = 0; file < 3; ++file)
            QCOMPARE(downloads.at(file)->transfer.error(), Error::None);
        QCOMPARE(downloads.at(3)->transfer.error(), Error::HttpStatus);
        QCOMPARE(downloads.at(3)->transfer.attempts(), 1);
        QCOMPARE(m_servers[MirrorA].requests().size() + m_servers[MirrorB].requests().size(), 0);
        QCOMPARE(servedBy(Origin), 3 * fileSize);
        QCOMPARE(m_session->requestCapacity(), m_session->maxConnectionsPerHost());
        QCOMPARE(m_session->hosts(), QStringList { m_bases[Origin] });
    }

    void onlyMirrorableTransfersBelowTheOriginMove()
    {
        publish(1);
        nameMirrors();
        const QByteArray other = "/Fichiers_jeu/maj.txt";
        m_servers[Origin].setFile(other, "manifeste");

        // Not marked: the origin, however many transfers are in flight.
        std::vector<std::unique_ptr<HttpTransfer>> transfers;
        std::vector<std::unique_ptr<QBuffer>> bodies;
        for (int i = 0; i < 4; ++i) {
            bodies.push_back(std::make_unique<QBuffer>());
            bodies.back()->open(QIODevice::WriteOnly);
            transfers.push_back(std::make_unique<HttpTransfer>(m_session.get()));
            HttpTransfer &transfer = *transfers.back();
            transfer.setMirrorable(i % 2 == 1);
            // Below the origin but not marked, or marked but on another host's address.
            transfer.get(
                i % 2 == 0 ? m_bases[Origin] + QLatin1String(other) : m_bases[MirrorB] + QLatin1String(pathOf(0)),
                bodies.back().get());
        }
        for (const auto &transfer : transfers)
            QTRY_VERIFY(transfer->isFinished());
        for (int i = 0; i < 4; ++i) {
            QCOMPARE(transfers.at(i)->error(), Error::None);
            // Below the origin, its bytes are the origin's all the same.
            QCOMPARE(transfers.at(i)->host(), i % 2 == 0 ? m_bases[Origin] : QString());
        }
        QCOMPARE(servedBy(Origin), 2 * qint64(sizeof "manifeste" - 1));
        QCOMPARE(m_servers[Origin].requests().size(), 2);
        QCOMPARE(m_servers[MirrorB].requests().size(), 2);
        QCOMPARE(m_servers[MirrorA].requests().size(), 0);
    }
};

QTEST_GUILESS_MAIN(MirrorsTest)
#include "Mirrors_test.moc"
