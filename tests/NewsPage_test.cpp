// SPDX-License-Identifier: GPL-3.0-or-later
#include "NewsPage.h"
#include "TestHttpServer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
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
    int alerts = 0;
    int confirmations = 0;

protected:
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

const QUrl pageAddress(QStringLiteral("http://127.0.0.1:9/pages/news.php"));

} // namespace

// Whatever the news page's script does, nothing appears in front of the launcher and its event
// loop keeps running: the page in a shown view, as in the window.
class NewsPageTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void answersScriptsWithoutShowingAnything_data();
    void answersScriptsWithoutShowingAnything();
    void staysOnPageThatAsksBeforeLeaving();
    void refusesDownloads();
    void keepsEventLoopRunningThroughEndlessAlerts();
    void stopsPageThatNeverEnds();

private:
    void load(const QString &html);
    QVariant runScript(const QString &script);
    void closeOtherWindows();

    std::unique_ptr<QWebEngineView> m_view;
    CountingNewsPage *m_page = nullptr;
    // Windows other than the view that were shown; closed at once so that a failure does not hang.
    QStringList m_otherWindows;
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
    connect(&m_windowWatch, &QTimer::timeout, this, &NewsPageTest::closeOtherWindows, Qt::UniqueConnection);
    m_windowWatch.start();
}

void NewsPageTest::cleanup()
{
    m_view.reset();
    closeOtherWindows();
    m_windowWatch.stop();
    QVERIFY2(m_otherWindows.isEmpty(), qPrintable(m_otherWindows.join(QStringLiteral(", "))));
}

void NewsPageTest::closeOtherWindows()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window != m_view.get() && window->isVisible()) {
            m_otherWindows.append(
                QStringLiteral("%1 \"%2\"")
                    .arg(QString::fromLatin1(window->metaObject()->className()), window->windowTitle()));
            window->close();
        }
    }
}

void NewsPageTest::load(const QString &html)
{
    QSignalSpy loaded(m_page, &QWebEnginePage::loadFinished);
    m_page->setHtml(html, pageAddress);
    QVERIFY(loaded.wait(20000));
    QVERIFY(loaded.first().first().toBool());
}

QVariant NewsPageTest::runScript(const QString &script)
{
    bool answered = false;
    QVariant result;
    m_page->runJavaScript(script, [&](const QVariant &value) {
        answered = true;
        result = value;
    });
    if (!QTest::qWaitFor([&] { return answered; }, 20000))
        return QStringLiteral("no answer");
    return result;
}

void NewsPageTest::answersScriptsWithoutShowingAnything_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QVariant>("answer");

    QTest::newRow("alert") << QStringLiteral("alert('Nouvelles'); 'fermée'") << QVariant(QStringLiteral("fermée"));
    QTest::newRow("confirm") << QStringLiteral("confirm('Continuer ?')") << QVariant(false);
    QTest::newRow("prompt") << QStringLiteral("prompt('Votre nom ?', 'Aldric') === null") << QVariant(true);
    QTest::newRow("window.open") << QStringLiteral("window.open('about:blank'); 'refusée'")
                                 << QVariant(QStringLiteral("refusée"));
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
            QTest::mouseClick(m_view->focusProxy(), Qt::LeftButton, {}, QPoint(20, 20));
            return runScript(QStringLiteral("navigator.userActivation.hasBeenActive")).toBool();
        },
        20000));

    runScript(QStringLiteral("location.href = 'about:blank'"));
    // The question before leaving reaches the page as a confirmation, answered no.
    QTRY_COMPARE(m_page->confirmations, 1);
    QCOMPARE(runScript(QStringLiteral("1")), QVariant(1));
    QCOMPARE(m_page->url(), pageAddress);
    QCOMPARE(runScript(QStringLiteral("document.querySelector('p').textContent")),
        QVariant(QStringLiteral("Nouvelles du jeu.")));
}

void NewsPageTest::refusesDownloads()
{
    QTemporaryDir downloads;
    QVERIFY(downloads.isValid());
    m_page->profile()->setDownloadPath(downloads.path());
    QList<QPointer<QWebEngineDownloadRequest>> requested;
    connect(m_page->profile(), &QWebEngineProfile::downloadRequested, this,
        [&](QWebEngineDownloadRequest *download) { requested.append(download); });

    load(QStringLiteral("<html><body><p>Nouvelles du jeu.</p></body></html>"));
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
        longestGap = std::max(longestGap, clock.elapsed() - lastTick);
        lastTick = clock.elapsed();
    });
    const int alertsBefore = m_page->alerts;
    ticker.start();
    QTest::qWait(2000);
    ticker.stop();
    qInfo("%d alerts in 2 s; the longest gap between ticks of a 10 ms timer was %lld ms", m_page->alerts - alertsBefore,
        longestGap);
    QVERIFY(m_page->alerts - alertsBefore > 10);
    QVERIFY2(longestGap < 500, qPrintable(QStringLiteral("the event loop stood still for %1 ms").arg(longestGap)));
}

void NewsPageTest::stopsPageThatNeverEnds()
{
    // The page's beginning arrives, then the server falls silent without ending its answer.
    TestHttpServer server;
    QVERIFY(server.listen());
    TestHttpServer::Route endless;
    endless.body = QByteArray("<html><body><p>Nouvelles du jeu.</p>") + QByteArray(1 << 20, ' ') + "</body></html>";
    endless.contentType = "text/html";
    endless.fault = TestHttpServer::Fault::Stall;
    endless.dropAfter = 4096;
    server.setRoute("/pages/news.php", endless);

    const auto limit = std::chrono::milliseconds(1500);
    m_page->setLoadTimeLimit(limit);
    QSignalSpy loaded(m_page, &QWebEnginePage::loadFinished);
    QElapsedTimer clock;
    clock.start();
    m_page->load(server.url("/pages/news.php"));
    QVERIFY(loaded.wait(20000));
    // Not before the limit; a coarse timer may fire up to 5 % early.
    QVERIFY2(clock.elapsed() >= limit.count() * 9 / 10, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(loaded.first().first().toBool(), false);
    QCOMPARE(runScript(QStringLiteral("document.querySelector('p').textContent")),
        QVariant(QStringLiteral("Nouvelles du jeu.")));
}

int main(int argc, char **argv)
{
    // The web view shares its rendering contexts with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    NewsPageTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "NewsPage_test.moc"
