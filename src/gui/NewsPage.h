// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QTimer>
#include <QWebEnginePage>

#include <chrono>

// The page behind the launcher's news view. Whatever its script does, it puts no dialog, window
// or download in front of the launcher: dialogs are answered at once without being shown
// (an alert is dismissed, a confirmation, a prompt and a "leave this page?" question are
// refused), new windows and downloads are refused. It keeps a profile of its own, in memory only:
// the news leave nothing on disk, and the toolkit's default profile stays untouched. A page still
// loading after loadTimeLimit is stopped: a server that never ends its answer would otherwise
// have the page grow in memory without end, about 70 MB a second on a desktop.
class NewsPage : public QWebEnginePage
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds loadTimeLimit { 10000 };

    explicit NewsPage(QObject *parent = nullptr);

    // For tests, which cannot wait that long.
    void setLoadTimeLimit(std::chrono::milliseconds limit) { m_loadTimer.setInterval(limit); }

protected:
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
    QTimer m_loadTimer;
};
