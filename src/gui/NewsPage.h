// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QBuffer>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebEnginePage>

#include <chrono>
#include <memory>

class HttpTransfer;
class TransferSession;

// The page behind the launcher's news view. Whatever its script does, it puts no dialog, window
// or download in front of the launcher: dialogs are answered at once without being shown
// (an alert is dismissed, a confirmation, a prompt and a "leave this page?" question are
// refused), new windows and downloads are refused. It keeps a profile of its own, in memory only:
// the news leave nothing on disk, and the toolkit's default profile stays untouched.
//
// The news page itself is fetched by the launcher, at most maximumPageBytes of it, and handed to
// the engine with its address as base: a server that never ends its answer would otherwise have
// the engine grow by about 70 MB a second, and keep that memory after the page is stopped. A
// page (or its pictures) still loading after loadTimeLimit is stopped with what it has shown. A
// page that cannot be shown (no server, an error status, a refused certificate or redirect,
// nothing received in time) gives the launcher's own short French text instead of the engine's
// error page.
class NewsPage : public QWebEnginePage
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds loadTimeLimit { 10000 };
    // A news page is a few kB; a longer one is cut here. Percent-encoded, as the engine takes a
    // page handed to it, even a page of non-ASCII bytes stays under its limit of 2 MB.
    static constexpr qint64 maximumPageBytes = 128 * 1024;
    static const QString unavailableText;

    explicit NewsPage(QObject *parent = nullptr);
    ~NewsPage() override;

    // Fetches the page at `url` and shows it, or the text of unavailability.
    void loadNews(const QUrl &url);

    // For tests, which cannot wait that long.
    void setLoadTimeLimit(std::chrono::milliseconds limit) { m_loadTimer.setInterval(limit); }

signals:
    // The news fetch has ended: the page (whole or cut) was handed to the engine, or the text of
    // unavailability was.
    void newsFetched(bool available);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;
    QStringList chooseFiles(
        FileSelectionMode mode, const QStringList &oldFiles, const QStringList &acceptedMimeTypes) override;
    void javaScriptAlert(const QUrl &securityOrigin, const QString &message) override;
    bool javaScriptConfirm(const QUrl &securityOrigin, const QString &message) override;
    bool javaScriptPrompt(
        const QUrl &securityOrigin, const QString &message, const QString &defaultValue, QString *result) override;
    void javaScriptConsoleMessage(
        JavaScriptConsoleMessageLevel level, const QString &message, int lineNumber, const QString &sourceId) override;

private:
    void fetched(bool failed);
    void showUnavailable();

    std::unique_ptr<TransferSession> m_session;
    QPointer<HttpTransfer> m_transfer;
    QBuffer m_body;
    QUrl m_address;
    QTimer m_loadTimer;
};
