// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <variant>

enum ExitStatus {
    Success = 0, // done, up to date, verified clean
    UsageError = 1,
    ServerFailure = 2, // server unreachable, in maintenance, a file not served
    Refused = 3, // the integrity checks refused the update or a file
    FilesDamaged = 4, // verify: missing or different files; repair: some left so
    LocalFailure = 5, // cannot write in the game directory, not enough disk space, ...
    NoReference = 6, // verify: nothing to verify against
    Busy = 7, // another program (the launcher's window, another update-game) updates the game directory
    UpdateAvailable = 10, // check: files to fetch
    // Interrupted: 128 + the signal's number, 130 for SIGINT and 143 for SIGTERM.
};

// update-game's command line, checked: a command and what goes with it.
struct CommandLine
{
    QString command; // check, apply, verify or repair
    QString server;
    bool quiet = false;
    qint64 rateLimit = 0; // bytes a second, 0 for none
    bool listHosts = false;

    // Reads the application's arguments and enters the game directory. A status to exit with
    // when the run ends here: help or the version printed, or a usage error or a directory that
    // cannot be entered, told on standard error.
    static std::variant<CommandLine, ExitStatus> parse();
};
