// SPDX-License-Identifier: GPL-3.0-or-later
#include "CommandLine.h"

#include "HostAddress.h"
#include "RateText.h"
#include "ToolOutput.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

#include <cstdio>

using ToolOutput::printError;
using ToolOutput::printLine;

namespace {

// Turns the program's arguments into a checked CommandLine, or into the status to exit with.
// Options are declared, then parsed; help and version are answered next, and only then are the
// command, the server, the rate and --hosts checked in turn. A check that fails prints one error
// and returns at once, so a run reports the first problem it meets. Entering the game directory
// comes last because it changes the state of the whole process. The text below is added to the
// parser's description, and its statuses must stay in step with ExitStatus.
const char *const helpText = R"(Commands:
  check    Tells what an update would fetch. Writes nothing.
  apply    Updates the game directory as the launcher's window does.
  verify   Checks the installed files against the accepted checksum file
           (maj.sha256), offline.
  repair   Verifies, then fetches the missing and different files again.

Exit statuses:
  0   success: up to date, updated, verified clean, repaired
  1   usage error
  2   server failure: the server cannot be reached, is in maintenance, or
      did not serve a file
  3   refused by the integrity checks: signature, serie, expiry, checksum
      file, or a file whose size or SHA-256 is not the announced one
  4   verify found missing or different files (repair: some remain)
  5   local failure: the game directory cannot be entered or written, or
      the update does not fit on its disk
  6   verify: no accepted checksum file describes the local manifest
  7   apply, repair: another program (the launcher's window, another
      update-game) is updating the game directory; nothing was changed
  10  check: an update is available
  130 interrupted by SIGINT
  143 interrupted by SIGTERM

The server address defaults to the one built in. Game files are fetched
from <server>/Fichiers_jeu/Vellamoria/, the manifest from
<server>/Fichiers_jeu/maj.txt. Game files also come from the mirrors that
the accepted checksum file names (its miroir lines), spread by their
speed; the manifest, the checksum file and its signature always come from
the server. On a terminal, apply and repair end with the bytes each host
served.)";

} // namespace

// Needs the QCoreApplication to exist, since the arguments are read from it. The caller must ask
// which alternative the variant holds, not whether the status is zero: help and version end the
// run with Success.
std::variant<CommandLine, ExitStatus> CommandLine::parse()
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Checks, installs, verifies and repairs the game files of a game directory without the "
                       "launcher's window.\n\n")
        + QString::fromUtf8(helpText));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    const QCommandLineOption dirOption(QStringLiteral("dir"),
        QStringLiteral("The game directory (default: the current directory)."), QStringLiteral("GAMEDIR"));
    // The built-in address is the option's default value, so parser.value() returns it when
    // --server is absent and the address check further down covers both cases.
    const QCommandLineOption serverOption(QStringLiteral("server"),
        QStringLiteral("The update server: http(s)://host[:port] (default: %1).").arg(QStringLiteral(ADRESSE_SERVEUR)),
        QStringLiteral("URL"), QStringLiteral(ADRESSE_SERVEUR));
    const QCommandLineOption quietOption(
        QStringLiteral("quiet"), QStringLiteral("Only errors and results: no progress, no summary line."));
    const QCommandLineOption limitRateOption(QStringLiteral("limit-rate"),
        QStringLiteral("At most this many bytes a second over all connections and hosts together, as curl "
                       "takes it: 500K, 2M, 1G (powers of 1024) or a plain number of bytes."),
        QStringLiteral("RATE"));
    const QCommandLineOption hostsOption(QStringLiteral("hosts"),
        QStringLiteral("check: also list the server and the mirrors of the accepted checksum file, and "
                       "whether each answers."));
    parser.addOption(dirOption);
    parser.addOption(serverOption);
    parser.addOption(quietOption);
    parser.addOption(limitRateOption);
    parser.addOption(hostsOption);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("check, apply, verify or repair."));

    // parse() only reports, where process() would print its own message and exit by itself. The
    // price is that help and version have to be handled by hand below.
    if (!parser.parse(QCoreApplication::arguments())) {
        printError(parser.errorText());
        return UsageError;
    }
    // Looked at before the command, so --help alone succeeds although no command is given. An
    // unknown option next to it is still a usage error, because parsing has failed by then.
    if (parser.isSet(helpOption)) {
        std::fputs(parser.helpText().toLocal8Bit().constData(), stdout);
        return Success;
    }
    if (parser.isSet(versionOption)) {
        printLine(stdout, QStringLiteral("update-game ") + QCoreApplication::applicationVersion());
        return Success;
    }
    const QStringList arguments = parser.positionalArguments();
    static const QStringList commands
        = { QStringLiteral("check"), QStringLiteral("apply"), QStringLiteral("verify"), QStringLiteral("repair") };
    // The size is tested first, so first() is reached with exactly one argument. The comparison is
    // case-sensitive: "Check" is an unknown command, and "check apply" gets the message about one
    // command.
    if (arguments.size() != 1 || !commands.contains(arguments.first())) {
        printError(arguments.isEmpty() ? QStringLiteral("no command given; see --help")
                : arguments.size() > 1 ? QStringLiteral("one command expected; see --help")
                                       : QStringLiteral("unknown command \"%1\"; see --help").arg(arguments.first()));
        return UsageError;
    }
    // An empty result means the address was not accepted. The returned text, not what the user
    // typed, is what goes into the command line.
    const QString server = HostAddress::server(parser.value(serverOption));
    if (server.isEmpty()) {
        printError(QStringLiteral("\"%1\" is not a server address: http(s)://host[:port] expected")
                       .arg(parser.value(serverOption)));
        return UsageError;
    }
    // Zero stands for no limit and stays when the option is absent. When the option is given, an
    // empty optional ends the run here, so the dereference at the end has a value.
    std::optional<qint64> rateLimit = 0;
    if (parser.isSet(limitRateOption)) {
        rateLimit = RateText::parse(parser.value(limitRateOption));
        if (!rateLimit) {
            printError(QStringLiteral("--limit-rate takes a positive number of bytes a second, optionally followed "
                                      "by K, M or G: \"%1\" is not one")
                           .arg(parser.value(limitRateOption)));
            return UsageError;
        }
    }
    // Refused instead of ignored, so that nobody takes a run of apply for one that also probed the
    // hosts. The command is known to be valid by now.
    if (parser.isSet(hostsOption) && arguments.first() != QLatin1String("check")) {
        printError(QStringLiteral("--hosts goes with check only"));
        return UsageError;
    }
    // The core works relative to the current directory.
    if (parser.isSet(dirOption) && !QDir::setCurrent(parser.value(dirOption))) {
        // A directory that cannot be entered gives status 5, not 1: the command line was well
        // formed. Relative file names used after this point resolve inside the game directory.
        printError(QStringLiteral("cannot enter the game directory \"%1\"").arg(parser.value(dirOption)));
        return LocalFailure;
    }
    CommandLine commandLine;
    commandLine.command = arguments.first();
    commandLine.server = server;
    commandLine.quiet = parser.isSet(quietOption);
    commandLine.rateLimit = *rateLimit;
    commandLine.listHosts = parser.isSet(hostsOption);
    return commandLine;
}
