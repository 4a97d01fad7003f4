// SPDX-License-Identifier: GPL-3.0-or-later
#include "NewsPage.h"

#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>

NewsPage::NewsPage(QObject *parent)
    : QWebEnginePage(new QWebEngineProfile, parent) // a profile without a name is off the record
{
    // As a child the profile is deleted after the page is torn down, which the toolkit requires.
    profile()->setParent(this);
    connect(profile(), &QWebEngineProfile::downloadRequested, this,
        [](QWebEngineDownloadRequest *download) { download->cancel(); });

    m_loadTimer.setSingleShot(true);
    m_loadTimer.setInterval(loadTimeLimit);
    connect(&m_loadTimer, &QTimer::timeout, this, [this] { triggerAction(Stop); });
    connect(this, &QWebEnginePage::loadStarted, &m_loadTimer, qOverload<>(&QTimer::start));
    connect(this, &QWebEnginePage::loadFinished, &m_loadTimer, &QTimer::stop);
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
