// SPDX-License-Identifier: GPL-3.0-or-later
#include "NewsPage.h"

#include "HttpTransfer.h"
#include "TransferSession.h"

#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

const QString NewsPage::unavailableText = QStringLiteral("Nouvelles indisponibles pour le moment.");

namespace {

// The engine's limit on a page handed to it, as its percent-encoding counts (3 bytes per byte at
// worst), with room for the address's head.
static_assert(3 * NewsPage::maximumPageBytes + 64 <= 2 * 1024 * 1024);

// In the window's colours and lettering, centred in the frame.
const QString unavailablePage = QStringLiteral(
    "<!DOCTYPE html><html lang=\"fr\"><head><meta charset=\"utf-8\"><style>"
    "html, body { height: 100%; margin: 0; }"
    "body { display: flex; align-items: center; justify-content: center; background: #efe2bf; color: #700e0e;"
    " font: bold 16px 'Charlemagne Std', 'Liberation Serif', serif; text-align: center; overflow: hidden; }"
    "</style></head><body><p>%1</p></body></html>");

} // namespace

NewsPage::NewsPage(QObject *parent)
    : QWebEnginePage(new QWebEngineProfile, parent) // a profile without a name is off the record
    , m_session(std::make_unique<TransferSession>())
{
    // As a child the profile is deleted after the page is torn down, which the toolkit requires.
    profile()->setParent(this);
    connect(profile(), &QWebEngineProfile::downloadRequested, this,
        [](QWebEngineDownloadRequest *download) { download->cancel(); });

    m_loadTimer.setSingleShot(true);
    m_loadTimer.setInterval(loadTimeLimit);
    connect(&m_loadTimer, &QTimer::timeout, this, [this] {
        // What has arrived of the page is shown; the engine keeps what it has drawn.
        if (m_transfer)
            m_transfer->abort();
        else
            triggerAction(Stop);
    });
    connect(this, &QWebEnginePage::loadStarted, this, [this] {
        if (!m_transfer)
            m_loadTimer.start();
    });
    connect(this, &QWebEnginePage::loadFinished, this, [this] {
        if (!m_transfer)
            m_loadTimer.stop();
    });
}

NewsPage::~NewsPage()
{
    if (m_transfer)
        m_transfer->abort();
    delete m_transfer;
}

void NewsPage::loadNews(const QUrl &url)
{
    if (m_transfer) {
        // Its end is of no interest any more.
        m_transfer->disconnect(this);
        m_transfer->abort();
        m_transfer->deleteLater();
    }
    m_address = url;
    m_body.close();
    m_body.setData(QByteArray());
    m_body.open(QIODevice::WriteOnly);

    m_transfer = new HttpTransfer(m_session.get(), this);
    m_transfer->setFailOnHttpError(true);
    m_transfer->setMaximumBodySize(maximumPageBytes);
    connect(m_transfer, &HttpTransfer::done, this, &NewsPage::fetched);
    m_loadTimer.start();
    m_transfer->get(url.toString(), &m_body);
}

void NewsPage::fetched(bool failed)
{
    const HttpTransfer::Error error = m_transfer->error();
    m_transfer->deleteLater();
    m_transfer = nullptr;
    m_loadTimer.stop();
    m_body.close();
    const QByteArray page = m_body.data();
    m_body.setData(QByteArray());

    // A page cut by the size or time limit, or by the connection, is shown as far as it came, as
    // the engine shows a page that stops arriving; an error page of the server is not news.
    if (page.isEmpty() || (failed && error == HttpTransfer::Error::HttpStatus)) {
        showUnavailable();
        return;
    }
    setContent(page, QStringLiteral("text/html"), m_address);
    emit newsFetched(true);
}

void NewsPage::showUnavailable()
{
    setHtml(unavailablePage.arg(unavailableText));
    emit newsFetched(false);
}

// A link followed in the page goes through the same fetch as the page, with its limits. A
// fetch sends no query: an address with one, and a move within the page, are left to the engine.
bool NewsPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    const bool fromPage
        = type == NavigationTypeLinkClicked || type == NavigationTypeRedirect || type == NavigationTypeOther;
    const bool web = url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
    if (isMainFrame && fromPage && web && !url.hasQuery() && url.adjusted(QUrl::RemoveFragment) != m_address) {
        loadNews(url);
        return false;
    }
    return true;
}

QWebEnginePage *NewsPage::createWindow(WebWindowType)
{
    return nullptr;
}

QStringList NewsPage::chooseFiles(FileSelectionMode, const QStringList &, const QStringList &)
{
    return {};
}

void NewsPage::javaScriptAlert(const QUrl &, const QString &)
{
}

// Also asked before the page is left, when its script wants that question: the page then stays.
bool NewsPage::javaScriptConfirm(const QUrl &, const QString &)
{
    return false;
}

bool NewsPage::javaScriptPrompt(const QUrl &, const QString &, const QString &, QString *)
{
    return false;
}

// The player's terminal is no log of the news page.
void NewsPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &, int, const QString &)
{
}
