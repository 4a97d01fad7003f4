// SPDX-License-Identifier: GPL-3.0-or-later
#include "ConfigurationError.h"
#include "Launcher.h"
#include "LauncherFonts.h"
#include "PlatformChoice.h"
#include "SingleInstance.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    // The news view shares its rendering contexts with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    PlatformChoice::preferWaylandSession();
    QApplication application(argc, argv);
    LauncherFonts::installSubstitutions();

    // A second launcher in the same game directory brings the first one forward and ends.
    SingleInstance instance(QDir::currentPath());
    if (!instance.claim())
        return 0;

    std::unique_ptr<Launcher> launcher;
    try {
        launcher = std::make_unique<Launcher>();
    } catch (const ConfigurationError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        QMessageBox::critical(nullptr, QStringLiteral("Erreur"), QString::fromUtf8(error.what()));
        return 1;
    }

    launcher->show();
    QObject::connect(&instance, &SingleInstance::activationRequested, launcher.get(), [&launcher] {
        launcher->showNormal();
        launcher->raise();
        launcher->activateWindow();
    });
    const int resultat = application.exec();
    launcher.reset();
    return resultat;
}
