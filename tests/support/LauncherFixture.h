// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Launcher.h"
#include "LauncherFonts.h"
#include "MessageBoxCloser.h"
#include "TestHttpServer.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <memory>

// Base of the tests that build the window: an update server of their own on 127.0.0.1, made the
// launcher's address before the first test and emptied before each. The test functions of the
// derived class run as usual; these two run before them.
class LauncherWindowTest : public QObject
{
    Q_OBJECT

protected:
    TestHttpServer m_server;

private slots:
    void initTestCase()
    {
        QVERIFY(m_server.listen());
        Launcher::adresseServeur = m_server.baseUrl();
    }
    void init() { m_server.clear(); }
};

// A launcher window whose update check at start has ended: its update button no longer says
// that the manifest is being fetched. Header only: the support library does not link the window.
inline std::unique_ptr<Launcher> checkedLauncher()
{
    const QString checking = QStringLiteral("Téléchargement de la base de données...");
    auto launcher = std::make_unique<Launcher>();
    if (launcher->boutonMiseAJour->text() == checking)
        [&] { QTRY_VERIFY_WITH_TIMEOUT(launcher->boutonMiseAJour->text() != checking, 15000); }();
    return launcher;
}

// Presses the update button and waits until the update has ended: every file to fetch has been
// handled, or a message box (answered by `boxes`) told of a failure.
inline void pressUpdateAndWait(Launcher &launcher, const MessageBoxCloser &boxes)
{
    QVERIFY(launcher.boutonMiseAJour->isEnabled());
    launcher.boutonMiseAJour->click();
    QTRY_VERIFY_WITH_TIMEOUT(
        launcher.indiceFichier >= launcher.fichiersATelecharger.size() || boxes.count() > 0, 15000);
}

// Test entry point for tests that build the launcher window: the news view needs its rendering
// contexts shared before the application object exists, and the fonts are those players get.
#define LAUNCHER_TEST_MAIN(TestClass)                                                                                  \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);                                                    \
        QApplication application(argc, argv);                                                                          \
        LauncherFonts::installSubstitutions();                                                                         \
        TestClass test;                                                                                                \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
