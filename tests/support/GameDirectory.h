// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "WorkingDirectory.h"

// A fresh game directory, made the working directory for the life of the object, with the
// settings file every game holds. It lies one level below its temporary root, so that a test
// can tell that nothing was written outside it.
class GameDirectory : public WorkingDirectory
{
public:
    GameDirectory()
        : WorkingDirectory(QStringLiteral("jeu"))
    {
        write(QStringLiteral("configuration.conf"), QByteArray());
    }
};
