// SPDX-License-Identifier: GPL-3.0-or-later
#include "LoopbackPort.h"
#include "NewsPage.h"
#include "TestHttpServer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <memory>

namespace {

// Counts the alerts and confirmations that reach the page, to tell that a page's script really
// ran and what the page was asked.
class CountingNewsPage : public NewsPage
{
public:
    using NewsPage::NewsPage;
    // Both counters start at zero for each test, since init() builds a new page, so a test may
    // compare them with absolute numbers.
    int alerts = 0;
    int confirmations = 0;

protected:
    // The count goes up before the call is passed on, and the answer stays that of NewsPage, so
    // the class under test is observed and not replaced.
    void javaScriptAlert(const QUrl &securityOrigin, const QString &message) override
    {
        ++alerts;
        NewsPage::javaScriptAlert(securityOrigin, message);
    }
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &message) override
    {
        ++confirmations;
        return NewsPage::javaScriptConfirm(securityOrigin, message);
    }
};

// Base address for pages handed over as text with setHtml(). Nothing is fetched from it; it
// becomes the page's url(), which staysOnPageThatAsksBeforeLeaving() compares after the refused
// departure.
const QUrl pageAddress(QStringLiteral("http://127.0.0.1:9/pages/news.php"));

const QByteArray newsPage = "<html><body><p>Nouvelles du jeu.</p></body></html>";

// A server whose news page never ends: a chunked answer, 64 kB after 64 kB, as fast as the
// client reads. Any other page is a short one.
class EndlessServer : public QObject
{
public:
    // Returns false if the server cannot listen. No port is given, so the system picks a free one,
    // and url() is right only after this call has succeeded.
    bool listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal may stand for several waiting connections, so the loop
            // takes them until none is left.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    const QByteArray request = socket->readAll();
                    // Nothing is answered before the blank line that ends the request's headers.
                    // Once the endless answer has begun, later bytes are ignored, because a second
                    // header would land in the middle of the chunked body.
                    if (!request.contains("\r\n\r\n") || socket->property("endless").toBool())
                        return;
                    // The space after the path makes the match exact: a request for
                    // /pages/news.php2 gets the short page.
                    if (!request.startsWith("GET /pages/news.php ")) {
                        socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                            + QByteArray::number(newsPage.size()) + "\r\n\r\n" + newsPage);
                        return;
                    }
                    // Set before the first write, so that the bytesWritten handler below already
                    // sees an endless socket and keeps it supplied.
                    socket->setProperty("endless", true);
                    // The 6 is the length of "<html>". A chunked answer ends with a chunk of
                    // length zero, and none is ever sent.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "6\r\n<html>\r\n");
                    socket->write(chunk());
                });
                connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
                    // Refills only when less than one chunk is waiting, so under two chunks are
                    // queued at a time. The server lives in the process whose memory is measured,
                    // and an unbounded queue here would be counted against the page.
                    if (socket->property("endless").toBool() && socket->bytesToWrite() < chunk().size())
                        socket->write(chunk());
                });
                // The handlers above have the socket as their context and are disconnected when it
                // is deleted.
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        return m_server.listen(QHostAddress::LocalHost);
    }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }

private:
    static const QByteArray &chunk()
    {
        // The line is 25 bytes long, so 65536 / 25 gives 2621 whole repeats and a body of 65525
        // bytes, framed as "fff5", the body and a line end. Another text needs another divisor to
        // stay near 64 kB. Both arrays are built once and reused for every write.
        static const QByteArray body = QByteArray("<p>Nouvelles du jeu.</p>\n").repeated(64 * 1024 / 25);
        static const QByteArray framed = QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n";
        return framed;
    }

    QTcpServer m_server;
};

// Memory of this process and every process it started (the web engine's), in bytes: the sum of
// their proportional set sizes, so that libraries they share count once.
qint64 memoryWithHelpers()
{
    // Maps each process to its parent, and the next one each process to its bytes. Both are filled
    // in one pass over /proc, and the family is worked out afterwards, so the order of the entries
    // does not matter.
    QHash<qint64, qint64> parents;
    QHash<qint64, qint64> resident;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        // Only the directories of /proc with a number for a name are processes.
        if (!number)
            continue;
        for (const QString &name : { QStringLiteral("status"), QStringLiteral("smaps_rollup") }) {
            QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(name));
            // A process may have ended since the listing, or its file may not be readable. It then
            // has no entry in the map and adds 0 to the sum.
            if (!file.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &line : file.readAll().split('\n')) {
                // Tabs and runs of spaces become single spaces, so "Pss:     1234 kB" splits into
                // "Pss:", "1234" and "kB" and is stored as 1234 * 1024 = 1263616 bytes. The names
                // are compared whole, so lines such as "Pss_Anon:" do not overwrite the total.
                const QList<QByteArray> fields = line.simplified().split(' ');
                if (fields.size() >= 2 && fields.at(0) == "PPid:")
                    parents.insert(pid, fields.at(1).toLongLong());
                else if (fields.size() >= 2 && fields.at(0) == "Pss:")
                    resident.insert(pid, fields.at(1).toLongLong() * 1024);
            }
        }
    }
    qint64 total = 0;
    QList<qint64> family { QCoreApplication::applicationPid() };
    // The list grows while it is walked: with 100 the parent of 120 and 120 the parent of 130, it
    // goes from {100} to {100, 120} to {100, 120, 130}. The walk uses an index because append()
    // may move the elements and would invalidate an iterator.
    for (qsizetype i = 0; i < family.size(); ++i) {
        total += resident.value(family.at(i));
        for (auto it = parents.cbegin(); it != parents.cend(); ++it) {
            if (it.value() == family.at(i))
                family.append(it.key());
        }
    }
    return total;
}

} // namespace

// Lets a Route be a column of a test's data table. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(TestHttpServer::Route)

// Whatever the news page's script does, nothing appears in front of the launcher and its event
// loop keeps running: the page in a shown view, as in the window.
class NewsPageTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() and cleanup() around each test function, and around each row of its
    // data, so no row sees the page of the one before. A slot whose name ends in _data fills the
    // table for the slot of the same name.
    void init();
    void cleanup();
    void answersScriptsWithoutShowingAnything_data();
    void answersScriptsWithoutShowingAnything();
    void staysOnPageThatAsksBeforeLeaving();
    void refusesDownloads();
    void keepsEventLoopRunningThroughEndlessAlerts();
    void stopsPageThatNeverEnds();
    void showsOwnTextWhenNewsCannotBeShown_data();
    void showsOwnTextWhenNewsCannotBeShown();
    void showsServedPage_data();
    void showsServedPage();
    void followsLinksThroughTheSameFetch_data();
    void followsLinksThroughTheSameFetch();
    void boundsMemoryOfEndlessPage();

private:
    void load(const QString &html);
    QVariant runScript(const QString &script);
    QString shownText();
    void closeOtherWindows();

    std::unique_ptr<QWebEngineView> m_view;
    // Valid only between init() and cleanup(), while m_view exists.
    CountingNewsPage *m_page = nullptr;
    // Windows other than the view that were shown; closed at once so that a failure does not hang.
    QStringList m_otherWindows;
    // Lives as long as the test object, across all the tests, unlike the view and the page. It
    // also ticks in the nested event loop of a modal dialog, which is how such a dialog gets
    // closed and the test goes on.
    QTimer m_windowWatch;
};

void NewsPageTest::init()
{
    m_otherWindows.clear();
    m_view = std::make_unique<QWebEngineView>();
    m_page = new CountingNewsPage(m_view.get());
    m_view->setPage(m_page);
    m_view->resize(368, 156);
    m_view->show();
    m_windowWatch.setInterval(20);
    // init() runs once per test on the same timer. Without the unique connection each run would
    // add another call of closeOtherWindows() per tick.
    connect(&m_windowWatch, &QTimer::timeout, this, &NewsPageTest::closeOtherWindows, Qt::UniqueConnection);
    m_windowWatch.start();
}

void NewsPageTest::cleanup()
{
    // The view goes first; from then on m_view.get() is null and any window still visible is a
    // foreign one. The extra call after it catches windows opened since the last tick, and a
    // failed check here fails the test that has just run.
    m_view.reset();
    closeOtherWindows();
    m_windowWatch.stop();
    QVERIFY2(m_otherWindows.isEmpty(), qPrintable(m_otherWindows.join(QStringLiteral(", "))));
}

void NewsPageTest::closeOtherWindows()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        // Top-level widgets that exist but are hidden do not count, since nothing appeared in
        // front of the user.
        if (window != m_view.get() && window->isVisible()) {
            // Noted before closing, as the class name and the title, for example QMessageBox
            // "Nouvelles". Passing both values to one arg() call replaces them in a single pass,
            // so a percent sign and digit in a title stay as they are.
            m_otherWindows.append(
                QStringLiteral("%1 \"%2\"")
                    .arg(QString::fromLatin1(window->metaObject()->className()), window->windowTitle()));
            window->close();
        }
    }
}

void NewsPageTest::load(const QString &html)
{
    // The spy exists before setHtml() is called, so the signal cannot be missed. The second check
    // reads the signal's argument, which tells whether the load succeeded.
    QSignalSpy loaded(m_page, &QWebEnginePage::loadFinished);
    m_page->setHtml(html, pageAddress);
    QVERIFY(loaded.wait(20000));
    QVERIFY(loaded.first().first().toBool());
}

QVariant NewsPageTest::runScript(const QString &script)
{
    bool answered = false;
    QVariant result;
    // The script runs in another process and its value comes back through the event loop, so the
    // method keeps the loop turning until the callback has run. Alerts and confirmations of the
    // script are handled in that same wait.
    m_page->runJavaScript(script, [&](const QVariant &value) {
        answered = true;
        result = value;
    });
    // After 20 seconds the caller gets a text that none of the expected answers equals, so its
    // comparison fails with a readable message.
    if (!QTest::qWaitFor([&] { return answered; }, 20000))
        return QStringLiteral("no answer");
    return result;
}

QString NewsPageTest::shownText()
{
    // While one page replaces another there may be no body; the empty text then lets a polling
    // caller try again. innerText is the text as laid out, so separate blocks come back with line
    // breaks between them.
    return runScript(QStringLiteral("document.body ? document.body.innerText.trim() : ''")).toString();
}

void NewsPageTest::answersScriptsWithoutShowingAnything_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QVariant>("answer");

    // The value of a script is that of its last expression. alert() itself returns nothing, so the
    // trailing text proves that the script went on after it.
    QTest::newRow("alert") << QStringLiteral("alert('Nouvelles'); 'fermée'") << QVariant(QStringLiteral("fermée"));
    QTest::newRow("confirm") << QStringLiteral("confirm('Continuer ?')") << QVariant(false);
    // A dismissed prompt returns null. The script makes the comparison itself, so the answer
    // arrives as a plain true.
    QTest::newRow("prompt") << QStringLiteral("prompt('Votre nom ?', 'Aldric') === null") << QVariant(true);
    QTest::newRow("window.open") << QStringLiteral("window.open('about:blank'); 'refusée'")
                                 << QVariant(QStringLiteral("refusée"));
    // window.length counts the frames inside the page, of which there are none. The 0 shows that
    // the script continued past the click; a window that did open is caught by m_otherWindows.
    QTest::newRow("link to a new window")
        << QStringLiteral("const link = document.createElement('a'); link.href = 'about:blank'; link.target = '_blank';"
                          "document.body.append(link); link.click(); window.length")
        << QVariant(0);
}

void NewsPageTest::answersScriptsWithoutShowingAnything()
{
    QFETCH(QString, script);
    QFETCH(QVariant, answer);

    load(QStringLiteral("<html><body><p>Nouvelles du jeu.</p></body></html>"));
    QCOMPARE(runScript(script), answer);
    // A window the script opened would be asked for before the renderer runs the next script.
    QCOMPARE(runScript(QStringLiteral("1")), QVariant(1));
    QVERIFY2(m_otherWindows.isEmpty(), qPrintable(m_otherWindows.join(QStringLiteral(", "))));
}

void NewsPageTest::staysOnPageThatAsksBeforeLeaving()
{
    load(
        QStringLiteral("<html><body style='height: 100%'><p>Nouvelles du jeu.</p><script>"
                       "addEventListener('beforeunload', event => { event.preventDefault(); event.returnValue = ''; });"
                       "</script></body></html>"));
    // The question before leaving is asked only of a page that the user has touched; a click
    // that comes before the page takes input is lost.
    QTRY_VERIFY(m_view->focusProxy() != nullptr);
    QVERIFY(QTest::qWaitFor(
        [&] {
            // The view's focus proxy is the inner widget that takes the input, so the click goes
            // there and not to the view. hasBeenActive stays true once set, so the loop may click
            // again without harm.
            QTest::mouseClick(m_view->focusProxy(), Qt::LeftButton, {}, QPoint(20, 20));
            return runScript(QStringLiteral("navigator.userActivation.hasBeenActive")).toBool();
        },
        20000));

    runScript(QStringLiteral("location.href = 'about:blank'"));
    // The question before leaving reaches the page as a confirmation, answered no.
    QTRY_COMPARE(m_page->confirmations, 1);
    // An answer to a new script shows that the renderer is no longer waiting on the question. The
    // two checks after it show that address and content are still those of the first page.
    QCOMPARE(runScript(QStringLiteral("1")), QVariant(1));
    QCOMPARE(m_page->url(), pageAddress);
    QCOMPARE(runScript(QStringLiteral("document.querySelector('p').textContent")),
        QVariant(QStringLiteral("Nouvelles du jeu.")));
}

void NewsPageTest::refusesDownloads()
{
    QTemporaryDir downloads;
    QVERIFY(downloads.isValid());
    // Points the profile at an empty directory, so that a file written in spite of the refusal
    // would show up in the last check.
    m_page->profile()->setDownloadPath(downloads.path());
    // The request objects belong to the engine and may be deleted once they are over. A guarded
    // pointer turns null then, and the checks below take null as finished.
    QList<QPointer<QWebEngineDownloadRequest>> requested;
    connect(m_page->profile(), &QWebEngineProfile::downloadRequested, this,
        [&](QWebEngineDownloadRequest *download) { requested.append(download); });

    load(QStringLiteral("<html><body><p>Nouvelles du jeu.</p></body></html>"));
    // The download attribute makes the click a download instead of a navigation, and the data:
    // address supplies the bytes without a server.
    runScript(
        QStringLiteral("const link = document.createElement('a'); link.href = 'data:application/octet-stream,abc';"
                       "link.download = 'nouvelles.bin'; document.body.append(link); link.click();"));
    QTRY_COMPARE(requested.size(), 1);
    QTRY_VERIFY(requested.first().isNull() || requested.first()->isFinished());
    if (requested.first())
        QCOMPARE(requested.first()->state(), QWebEngineDownloadRequest::DownloadCancelled);
    QCOMPARE(QDir(downloads.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void NewsPageTest::keepsEventLoopRunningThroughEndlessAlerts()
{
    // Calls setHtml() directly because load() waits for the end of loading, which a script that
    // never returns holds back.
    m_page->setHtml(
        QStringLiteral("<html><body><script>for (;;) alert('Nouvelles');</script></body></html>"), pageAddress);
    QTRY_VERIFY(m_page->alerts > 0);

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QTimer ticker;
    ticker.setInterval(10);
    connect(&ticker, &QTimer::timeout, this, [&] {
        // Keeps the longest time between two ticks: ticks at 10, 20 and 350 ms give 330. Anything
        // that blocks the event loop delays the next tick and shows up here.
        longestGap = std::max(longestGap, clock.elapsed() - lastTick);
        lastTick = clock.elapsed();
    });
    const int alertsBefore = m_page->alerts;
    ticker.start();
    QTest::qWait(2000);
    ticker.stop();
    qInfo("%d alerts in 2 s; the longest gap between ticks of a 10 ms timer was %lld ms", m_page->alerts - alertsBefore,
        longestGap);
    // Without a steady stream of alerts during the two seconds, a short gap would prove nothing.
    QVERIFY(m_page->alerts - alertsBefore > 10);
    QVERIFY2(longestGap < 500, qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(longestGap)));
}

void NewsPageTest::stopsPageThatNeverEnds()
{
    // The page's beginning arrives, then the server falls silent without ending its answer.
    TestHttpServer server;
    QVERIFY(server.listen());
    TestHttpServer::Route endless;
    // The paragraph ends within the first 36 bytes, well before the 4096 at which the server
    // stalls, and the megabyte of spaces keeps the end of the page far beyond that point.
    endless.body = QByteArray("<html><body><p>Nouvelles du jeu.</p>") + QByteArray(1 << 20, ' ') + "</body></html>";
    endless.contentType = "text/html";
    endless.fault = TestHttpServer::Fault::Stall;
    endless.dropAfter = 4096;
    server.setRoute("/pages/news.php", endless);

    const auto limit = std::chrono::milliseconds(1500);
    m_page->setLoadTimeLimit(limit);
    QSignalSpy fetched(m_page, &NewsPage::newsFetched);
    // Started before loadNews(), so the measured time is never shorter than the load itself. The
    // lowest accepted value is 1500 * 9 / 10 = 1350 ms.
    QElapsedTimer clock;
    clock.start();
    m_page->loadNews(server.url("/pages/news.php"));
    QVERIFY(fetched.wait(20000));
    // Not before the limit; a coarse timer may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= limit.count() * 9 / 10, qPrintable(QString::number(clock.elapsed())));
    // What had arrived is shown.
    QCOMPARE(fetched.first().first().toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(shownText(), QStringLiteral("Nouvelles du jeu."), 20000);
}

void NewsPageTest::showsOwnTextWhenNewsCannotBeShown_data()
{
    QTest::addColumn<TestHttpServer::Route>("route");
    // Selects the set-up: "none" uses an address that refuses connections, "none route" a running
    // server without the page, "test" the same server with the row's route, and "tls" an HTTPS
    // server. The route column has an effect only with "test".
    QTest::addColumn<QString>("server");

    TestHttpServer::Route page;
    page.body = "<html><body><p>Erreur du serveur.</p></body></html>";
    page.contentType = "text/html";
    page.fault = TestHttpServer::Fault::Status;

    QTest::newRow("no server") << page << QStringLiteral("none");
    QTest::newRow("404") << page << QStringLiteral("none route");
    TestHttpServer::Route failing = page;
    failing.status = 500;
    QTest::newRow("500") << failing << QStringLiteral("test");
    failing.status = 503;
    QTest::newRow("503") << failing << QStringLiteral("test");
    QTest::newRow("refused certificate") << page << QStringLiteral("tls");
    TestHttpServer::Route toFile;
    toFile.fault = TestHttpServer::Fault::Redirect;
    toFile.location = "file:///etc/hostname";
    QTest::newRow("redirect to a file") << toFile << QStringLiteral("test");
    TestHttpServer::Route silent = page;
    silent.fault = TestHttpServer::Fault::Stall;
    // Not a byte of the page arrives, so there is no beginning to show when the limit passes.
    // stopsPageThatNeverEnds() has the opposite case, where 4096 bytes came and the fetch counts
    // as a success.
    silent.dropAfter = 0;
    QTest::newRow("page that never comes") << silent << QStringLiteral("test");
}

void NewsPageTest::showsOwnTextWhenNewsCannotBeShown()
{
    QFETCH(TestHttpServer::Route, route);
    QFETCH(QString, server);

    TestHttpServer http;
    QVERIFY(http.listen());
    if (server == QLatin1String("test"))
        http.setRoute("/pages/news.php", route);
    QUrl address = server == QLatin1String("none") ? QUrl(refusingBaseUrl() + QStringLiteral("/pages/news.php"))
                                                   : http.url("/pages/news.php");

    // A server whose certificate nobody trusts.
    QTemporaryDir tls;
    // Declared after the directory and so destroyed before it: if a check returns early, the
    // process is ended before its key and certificate are removed.
    QProcess tlsServer;
    if (server == QLatin1String("tls")) {
        QVERIFY(tls.isValid());
        const QString certificate = tls.filePath(QStringLiteral("cert.pem"));
        const QString key = tls.filePath(QStringLiteral("key.pem"));
        // execute() waits for openssl to finish, so both files exist afterwards; any result but 0
        // ends the test. -nodes leaves the key without a passphrase, which the server would
        // otherwise ask for.
        QCOMPARE(QProcess::execute(QStringLiteral("openssl"),
                     { QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                         QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                         QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                         QStringLiteral("-keyout"), key, QStringLiteral("-out"), certificate }),
            0);
        const quint16 port = freeLoopbackPort();
        tlsServer.setProcessChannelMode(QProcess::MergedChannels);
        // With -www the server answers requests with a page of its own, so a client that accepted
        // the certificate would get something to show and the row would fail.
        tlsServer.start(QStringLiteral("openssl"),
            { QStringLiteral("s_server"), QStringLiteral("-accept"), QStringLiteral("127.0.0.1:%1").arg(port),
                QStringLiteral("-cert"), certificate, QStringLiteral("-key"), key, QStringLiteral("-www") });
        // Tells only that the process runs, not that it listens yet, hence the probing that
        // follows.
        QVERIFY(tlsServer.waitForStarted());
        // Listening once it takes a connection.
        QTRY_VERIFY_WITH_TIMEOUT(
            [port] {
                // Each try uses a new socket and closes it on return, so the probe leaves no
                // connection behind.
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, port);
                return probe.waitForConnected(1000);
            }(),
            10000);
        address = QUrl(QStringLiteral("https://127.0.0.1:%1/pages/news.php").arg(port));
    }

    // The row with the silent server depends on this limit: its fetch ends after about 1.5
    // seconds, well inside the 20 that the spy waits.
    m_page->setLoadTimeLimit(std::chrono::milliseconds(1500));
    QSignalSpy fetched(m_page, &NewsPage::newsFetched);
    m_page->loadNews(address);
    QVERIFY(fetched.wait(20000));
    QCOMPARE(fetched.first().first().toBool(), false);
    // Polled, because the signal may come before the text has been drawn.
    QTRY_COMPARE_WITH_TIMEOUT(shownText(), NewsPage::unavailableText, 20000);
    // The launcher's own page, not the engine's error page.
    QCOMPARE(runScript(QStringLiteral("location.protocol")).toString(), QStringLiteral("data:"));
    if (tlsServer.state() == QProcess::Running) {
        tlsServer.kill();
        tlsServer.waitForFinished();
    }
}

void NewsPageTest::showsServedPage_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");

    QTest::newRow("news") << QByteArray("<html><body><p>Nouvelles du jeu.</p><img src='blason.png'></body></html>")
                          << QStringLiteral("Nouvelles du jeu.");
    // Longer than the limit: its beginning is shown, as far as it came.
    QTest::newRow("longer than the limit")
        << QByteArray("<html><body><p>Nouvelles du jeu.</p><img src='blason.png'><!--")
            + QByteArray(NewsPage::maximumPageBytes * 2, 'x')
        << QStringLiteral("Nouvelles du jeu.");
}

void NewsPageTest::showsServedPage()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, text);

    TestHttpServer server;
    QVERIFY(server.listen());
    TestHttpServer::Route page;
    page.body = body;
    page.contentType = "text/html";
    server.setRoute("/pages/news.php", page);
    // The picture has no body; only the request for it is counted.
    TestHttpServer::Route picture;
    picture.contentType = "image/png";
    server.setRoute("/pages/blason.png", picture);

    QSignalSpy fetched(m_page, &NewsPage::newsFetched);
    m_page->loadNews(server.url("/pages/news.php"));
    QVERIFY(fetched.wait(20000));
    QCOMPARE(fetched.first().first().toBool(), true);
    QTRY_COMPARE_WITH_TIMEOUT(shownText(), text, 20000);
    // Its relative addresses lead to the server: the page keeps its own address.
    QTRY_COMPARE_WITH_TIMEOUT(server.hits("/pages/blason.png"), 1, 20000);
    QCOMPARE(m_page->url(), server.url("/pages/news.php"));
    // One request in all: the text on screen is what loadNews() fetched, and the engine did not
    // ask the server for the page again.
    QCOMPARE(server.hits("/pages/news.php"), 1);
}

void NewsPageTest::followsLinksThroughTheSameFetch_data()
{
    QTest::addColumn<bool>("served");
    QTest::addColumn<QString>("text");

    QTest::newRow("served") << true << QStringLiteral("Suite des nouvelles.");
    QTest::newRow("missing") << false << NewsPage::unavailableText;
}

void NewsPageTest::followsLinksThroughTheSameFetch()
{
    QFETCH(bool, served);
    QFETCH(QString, text);

    TestHttpServer server;
    QVERIFY(server.listen());
    TestHttpServer::Route page;
    page.contentType = "text/html";
    page.body = "<html><body><p>Nouvelles du jeu.</p><a id='suite' href='suite.php'>Suite</a></body></html>";
    server.setRoute("/pages/news.php", page);
    if (served) {
        page.body = "<html><body><p>Suite des nouvelles.</p></body></html>";
        server.setRoute("/pages/suite.php", page);
    }

    QSignalSpy fetched(m_page, &NewsPage::newsFetched);
    m_page->loadNews(server.url("/pages/news.php"));
    QVERIFY(fetched.wait(20000));
    // The paragraph and the link are separate blocks, hence the empty line between them. Waiting
    // for this text also makes sure that the link exists before it is clicked.
    QTRY_COMPARE_WITH_TIMEOUT(shownText(), QStringLiteral("Nouvelles du jeu.\n\nSuite"), 20000);
    runScript(QStringLiteral("document.getElementById('suite').click()"));
    // The spy has counted the first page already, so the second signal is the one for the link.
    // Its argument is true or false with the row, while the request reaches the server in both
    // cases.
    QTRY_COMPARE_WITH_TIMEOUT(fetched.size(), 2, 20000);
    QCOMPARE(fetched.last().first().toBool(), served);
    QTRY_COMPARE_WITH_TIMEOUT(shownText(), text, 20000);
    QCOMPARE(server.hits("/pages/suite.php"), 1);
}

void NewsPageTest::boundsMemoryOfEndlessPage()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the sanitizer's shadow memory and quarantine make a memory figure meaningless");
#endif
    // The engine has started its processes and drawn a short page of the same server.
    EndlessServer server;
    QVERIFY(server.listen());
    QSignalSpy fetched(m_page, &NewsPage::newsFetched);
    // Any path but /pages/news.php gets the short page from this server.
    m_page->loadNews(server.url(QStringLiteral("/pages/accueil.php")));
    QVERIFY(fetched.wait(20000));
    QTRY_COMPARE_WITH_TIMEOUT(shownText(), QStringLiteral("Nouvelles du jeu."), 20000);
    // The engine's processes take a while to reach their size: the measure starts once it holds.
    const qint64 megabyte = 1024 * 1024;
    qint64 before = memoryWithHelpers();
    // Takes readings half a second apart until two neighbours differ by less than 2 MB. Each
    // reading replaces the one before: 300, 310 and 311 MB end the wait at the third, and 311
    // becomes the starting figure.
    QVERIFY(QTest::qWaitFor(
        [&] {
            QTest::qWait(500);
            const qint64 now = memoryWithHelpers();
            const bool steady = std::abs(now - before) < 2 * megabyte;
            before = now;
            return steady;
        },
        30000));

    const auto limit = std::chrono::milliseconds(5000);
    m_page->setLoadTimeLimit(limit);
    qint64 peak = before;
    QTimer sampler;
    sampler.setInterval(50);
    // Sampler and server both run on this thread's event loop, so the waits below are what lets
    // the page be sent and the memory be read.
    connect(&sampler, &QTimer::timeout, this, [&] { peak = std::max(peak, memoryWithHelpers()); });
    sampler.start();
    QSignalSpy loaded(m_page, &QWebEnginePage::loadFinished);
    m_page->loadNews(server.url(QStringLiteral("/pages/news.php")));
    QVERIFY(loaded.wait(30000));
    // What came within the limit is drawn; the memory is sampled until the time limit has passed.
    QTRY_VERIFY_WITH_TIMEOUT(shownText().startsWith(QStringLiteral("Nouvelles du jeu.")), 20000);
    // A measure, not a wait for something: the peak until the page's time limit is over.
    QTest::qWait(int(limit.count()));
    sampler.stop();
    // One last reading covers the time since the final tick of the sampler.
    peak = std::max(peak, memoryWithHelpers());

    qInfo("the launcher's processes held %lld MB with a page drawn, %lld MB at most with an endless page",
        before / megabyte, peak / megabyte);
    // About 36 MB on a quiet machine; a loaded one has shown 85 MB while the engine settles. An
    // unbounded page took more than a gigabyte.
    QVERIFY2(peak - before < 128 * megabyte,
        qPrintable(QStringLiteral("an endless news page took %1 MB more").arg((peak - before) / megabyte)));
}

// Written out because the attribute has to be set before the application object exists. The test
// object comes after the application, since it creates widgets and runs timers, and the exit code
// is 0 only if no test failed.
int main(int argc, char **argv)
{
    // The web view shares its rendering contexts with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    NewsPageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "NewsPage_test.moc"
