// SPDX-License-Identifier: GPL-3.0-or-later
// launcher-bench: times the real Launcher (offscreen) against a server, and the settings file.
// Each mode prints one line of key=value pairs for bench/run.sh to read.
//   install  --server URL --dir GAMEDIR   the download sequence, from the click to its end
//   check    --server URL --dir GAMEDIR   the update check (downloadAll) on the served manifest
//   settings --iterations N [--dir DIR]   Configuration::Charger and Sauvegarder, per call
//   engine   --server URL --dir GAMEDIR   diagnostic: the manifest's files installed by the
//                                         update engine alone, without the window

#include "Configuration.h"
#include "HttpTransfer.h"
#include "Launcher.h"
#include "RecordFormat.h"
#include "TransferSession.h"
#include "UpdateEngine.h"
#include "UpdatePlan.h"

#include <QApplication>
#include <QBuffer>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebEngineView>

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

const QString texteTermine = QStringLiteral("Mise à jour terminée.");

// One field of /proc/self/status ("VmRSS", "VmHWM"), in KiB; -1 when absent.
qint64 statusKiB(const std::string &field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = field + ':';
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::stoll(line.substr(prefix.size()));
    }
    return -1;
}

// Lets VmHWM start again from the current RSS, so that the peak of one phase can be told
// from the start-up's. Returns false where the kernel refuses it.
bool resetPeakRss()
{
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return bool(clearRefs);
}

// CPU time of every thread of this process so far.
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

qint64 maxRssKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs the event loop until `finished` holds, a message box shows up (the sequence stopped on a
// failure: the box is closed and its text kept), or the time is up. A 1 ms timer checks, so the
// end is seen at most about 1 ms late.
bool attendre(const std::function<bool()> &finished, int timeoutMs, QString *boiteVue = nullptr)
{
    if (finished())
        return true;
    QElapsedTimer depuis;
    depuis.start();
    QEventLoop boucle;
    QTimer sonde;
    sonde.setTimerType(Qt::PreciseTimer);
    sonde.setInterval(1);
    bool reussi = false;
    QObject::connect(&sonde, &QTimer::timeout, &boucle, [&] {
        if (finished()) {
            reussi = true;
            boucle.quit();
        } else if (QWidget *boite = QApplication::activeModalWidget()) {
            if (boiteVue) {
                const auto *message = qobject_cast<QMessageBox *>(boite);
                *boiteVue = message ? message->text() : boite->windowTitle();
            }
            boite->close();
            boucle.quit();
        } else if (depuis.elapsed() > timeoutMs) {
            boucle.quit();
        }
    });
    sonde.start();
    boucle.exec();
    return reussi;
}

bool verificationFinie(const Launcher &launcher)
{
    return launcher.indiceFichier == -1
        || launcher.boutonMiseAJour->text().startsWith(QStringLiteral("Mise à jour impossible"))
        || launcher.boutonMiseAJour->text().startsWith(QStringLiteral("Maintenance"));
}

int echec(const QString &message)
{
    std::fprintf(stderr, "launcher-bench: %s\n", message.toLocal8Bit().constData());
    return 1;
}

void prepareLauncher(const QString &serveur, const QString &dossierJeu)
{
    Launcher::adresseServeur = serveur;
    QDir::setCurrent(dossierJeu);
}

int modeInstall(const QString &serveur, const QString &dossierJeu)
{
    prepareLauncher(serveur, dossierJeu);
    Launcher launcher;
    bool pageChargee = false;
    QObject::connect(launcher.pageNouvelles, &QWebEngineView::loadFinished, [&] { pageChargee = true; });
    launcher.show();

    if (!attendre([&] { return verificationFinie(launcher); }, 600000))
        return echec(QStringLiteral("the update check did not end"));
    if (launcher.indiceFichier != -1 || !launcher.boutonMiseAJour->isEnabled())
        return echec(QStringLiteral("nothing to install: %1").arg(launcher.boutonMiseAJour->text()));
    // The news page's loading must not run during the measurement.
    attendre([&] { return pageChargee; }, 20000);

    const qint64 fichiers = launcher.fichiersATelecharger.size();
    const qint64 rssRepos = statusKiB("VmRSS");
    const bool picRemisAZero = resetPeakRss();

    QElapsedTimer chrono;
    QString boite;
    const double cpuAvant = cpuSeconds();
    chrono.start();
    launcher.boutonMiseAJour->click();
    const bool termine = attendre([&] { return launcher.boutonMiseAJour->text() == texteTermine; }, 3600000, &boite);
    const qint64 ns = chrono.nsecsElapsed();
    const double cpu = cpuSeconds() - cpuAvant;

    const qint64 pic = statusKiB("VmHWM");
    const qint64 rssFin = statusKiB("VmRSS");
    if (!termine)
        return echec(QStringLiteral("the download sequence did not end (button: %1, message box: %2)")
                         .arg(launcher.boutonMiseAJour->text(), boite));

    qint64 octets = 0;
    for (const QByteArray &nom : std::as_const(launcher.fichiersATelecharger))
        octets += QFileInfo(QString::fromLatin1(nom)).size();

    std::printf("install files=%lld bytes=%lld seconds=%.6f cpu_seconds=%.3f idle_rss_kib=%lld peak_rss_kib=%lld "
                "peak_growth_kib=%lld end_rss_kib=%lld maxrss_kib=%lld peak_reset=%d\n",
        fichiers, octets, double(ns) / 1e9, cpu, rssRepos, pic, pic - rssRepos, rssFin, maxRssKiB(),
        picRemisAZero ? 1 : 0);
    std::fflush(stdout);
    return 0;
}

int modeCheck(const QString &serveur, const QString &dossierJeu)
{
    prepareLauncher(serveur, dossierJeu);

    QElapsedTimer depuisConstruction;
    depuisConstruction.start();
    Launcher launcher;

    // The check runs from the manifest transfer's end (downloadAll) to the update button's
    // verdict, once the checksum file beside the manifest has been heard.
    qint64 transfertNs = -1;
    QObject::disconnect(launcher.http, &HttpTransfer::done, &launcher, &Launcher::downloadAll);
    QObject::connect(launcher.http, &HttpTransfer::done, &launcher, [&](bool erreur) {
        transfertNs = depuisConstruction.nsecsElapsed();
        launcher.downloadAll(erreur);
    });
    launcher.show();

    const QString enCours = QStringLiteral("Téléchargement de la base de données...");
    if (!attendre([&] { return transfertNs >= 0 && launcher.boutonMiseAJour->text() != enCours; }, 600000))
        return echec(QStringLiteral("the update check did not end"));
    const qint64 verificationNs = depuisConstruction.nsecsElapsed() - transfertNs;
    if (launcher.indiceFichier != -1)
        return echec(QStringLiteral("the update check failed: %1").arg(launcher.boutonMiseAJour->text()));

    std::printf("check manifest_entries=%lld record_entries=%lld to_fetch=%lld seconds=%.6f "
                "manifest_transfer_seconds=%.6f maxrss_kib=%lld\n",
        qint64(launcher.nomsServeur.size()), qint64(launcher.nomsInstalles.size()),
        qint64(launcher.fichiersATelecharger.size()), double(verificationNs) / 1e9, double(transfertNs) / 1e9,
        maxRssKiB());
    std::fflush(stdout);
    return 0;
}

// The update engine alone, without the window: the floor under the launcher's own figure.
int modeEngine(const QString &serveur, const QString &dossierJeu, int enAvance, int connexions)
{
    if (!QDir::setCurrent(dossierJeu))
        return echec(QStringLiteral("cannot enter %1").arg(dossierJeu));

    TransferSession session;
    if (connexions > 0)
        session.setMaxConnectionsPerHost(connexions);
    // The same check as the window's and update-game's.
    UpdateCheck::Effects effets;
    effets.prepareFiles = true;
    UpdateCheck verification(&session, serveur, effets);
    bool verifie = false;
    QObject::connect(&verification, &UpdateCheck::finished, [&] { verifie = true; });
    verification.start();
    if (!attendre([&] { return verifie; }, 600000) || verification.result().outcome != UpdateCheck::Outcome::Ready)
        return echec(QStringLiteral("the update check failed: %1").arg(verification.result().englishReason));
    const QList<FileToInstall> &fichiers = verification.result().files;

    UpdateEngine moteur(&session);
    moteur.setFilesUrl(GameLayout::gameFilesUrl(serveur));
    if (enAvance >= 0)
        moteur.setFetchAhead(enAvance);
    moteur.setInstallRecord(GameLayout::recordFileName, {}, {});
    bool fini = false;
    UpdateEngine::Outcome issue = UpdateEngine::Outcome::Failed;
    QObject::connect(&moteur, &UpdateEngine::finished, [&](UpdateEngine::Outcome o) {
        issue = o;
        fini = true;
    });

    QElapsedTimer chrono;
    const double cpuAvant = cpuSeconds();
    chrono.start();
    moteur.start(fichiers);
    attendre([&] { return fini; }, 3600000);
    const qint64 ns = chrono.nsecsElapsed();
    const double cpu = cpuSeconds() - cpuAvant;
    if (!fini || issue != UpdateEngine::Outcome::Finished)
        return echec(QStringLiteral("the update did not succeed: %1").arg(moteur.failureString()));
    std::printf("engine files=%lld seconds=%.6f cpu_seconds=%.3f maxrss_kib=%lld\n", qint64(fichiers.size()),
        double(ns) / 1e9, cpu, maxRssKiB());
    std::fflush(stdout);
    return 0;
}

int modeSettings(int iterations, const QString &dossier)
{
    QTemporaryDir temporaire;
    const QString ici = dossier.isEmpty() ? temporaire.path() : dossier;
    if (!QDir::setCurrent(ici))
        return echec(QStringLiteral("cannot enter %1").arg(ici));

    Configuration().Sauvegarder();
    qint64 chargementNs = 0;
    qint64 sauvegardeNs = 0;
    QElapsedTimer chrono;
    for (int i = 0; i < iterations; ++i) {
        Configuration configuration;
        chrono.start();
        configuration.Charger();
        chargementNs += chrono.nsecsElapsed();
        chrono.start();
        configuration.Sauvegarder();
        sauvegardeNs += chrono.nsecsElapsed();
    }
    const double n = iterations > 0 ? iterations : 1;
    std::printf("settings iterations=%d load_us=%.3f save_us=%.3f per_call_us=%.3f maxrss_kib=%lld\n", iterations,
        double(chargementNs) / 1e3 / n, double(sauvegardeNs) / 1e3 / n, double(chargementNs + sauvegardeNs) / 1e3 / n,
        maxRssKiB());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The news view shares its rendering contexts with the widgets, as in the launcher itself.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("launcher-bench"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Times the launcher's update and settings code."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("mode"), QStringLiteral("install, check, settings or engine"));
    const QCommandLineOption serveur(
        QStringLiteral("server"), QStringLiteral("Server address."), QStringLiteral("url"));
    const QCommandLineOption dossier(QStringLiteral("dir"), QStringLiteral("Game directory."), QStringLiteral("dir"));
    const QCommandLineOption iterations(
        QStringLiteral("iterations"), QStringLiteral("Settings rounds."), QStringLiteral("n"), QStringLiteral("10000"));
    const QCommandLineOption enAvance(QStringLiteral("fetch-ahead"),
        QStringLiteral("engine: files requested ahead (default: the engine's)."), QStringLiteral("n"),
        QStringLiteral("-1"));
    const QCommandLineOption connexions(QStringLiteral("connections"),
        QStringLiteral("engine: connections per host (default: the session's)."), QStringLiteral("n"),
        QStringLiteral("0"));
    parser.addOptions({ serveur, dossier, iterations, enAvance, connexions });
    parser.process(application);

    const QStringList positionnels = parser.positionalArguments();
    const QString mode = positionnels.value(0);
    if (mode == QLatin1String("settings"))
        return modeSettings(parser.value(iterations).toInt(), parser.value(dossier));
    if (mode != QLatin1String("install") && mode != QLatin1String("check") && mode != QLatin1String("engine"))
        parser.showHelp(2);
    if (!parser.isSet(serveur) || !parser.isSet(dossier))
        return echec(QStringLiteral("%1 needs --server and --dir").arg(mode));
    const QString dossierJeu = QFileInfo(parser.value(dossier)).absoluteFilePath();
    if (mode == QLatin1String("engine"))
        return modeEngine(
            parser.value(serveur), dossierJeu, parser.value(enAvance).toInt(), parser.value(connexions).toInt());
    return mode == QLatin1String("install") ? modeInstall(parser.value(serveur), dossierJeu)
                                            : modeCheck(parser.value(serveur), dossierJeu);
}
