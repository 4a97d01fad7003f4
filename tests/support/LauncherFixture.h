// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Launcher.h"

#include <QPushButton>
#include <QTest>

#include <memory>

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
