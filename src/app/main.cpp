// SPDX-License-Identifier: GPL-3.0-or-later
#include "ConfigurationError.h"
#include "Launcher.h"
#include "LauncherFonts.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    // The news view shares its rendering contexts with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    LauncherFonts::installSubstitutions();

    std::unique_ptr<Launcher> launcher;
    try {
        launcher = std::make_unique<Launcher>();
    } catch (const ConfigurationError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        QMessageBox::critical(nullptr, QStringLiteral("Erreur"), QString::fromUtf8(error.what()));
        return 1;
    }

    launcher->show();
    const int resultat = application.exec();
    launcher.reset();
    return resultat;
}
