// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QWebEnginePage>

// The page behind the launcher's news view. Whatever its script does, it puts no dialog, window
// or download in front of the launcher: dialogs are answered at once without being shown
// (an alert is dismissed, a confirmation, a prompt and a "leave this page?" question are
// refused), new windows and downloads are refused. It keeps a profile of its own, in memory only:
// the news leave nothing on disk, and the toolkit's default profile stays untouched.
class NewsPage : public QWebEnginePage
{
    Q_OBJECT

public:
    explicit NewsPage(QObject *parent = nullptr);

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
};
