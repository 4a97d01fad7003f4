// SPDX-License-Identifier: GPL-3.0-or-later
#include "Launcher.h"

#include "AtomicFile.h"
#include "DiskSpace.h"
#include "GameLayout.h"
#include "HttpTransfer.h"
#include "LauncherGeometry.h"
#include "NewsPage.h"
#include "RecordFormat.h"
#include "TemporaryName.h"
#include "WindowOutline.h"

#include <QApplication>
#include <QBitmap>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QWebEngineView>

#include <cstdio>
#include <fstream>
#include <string>

const QString Launcher::styleDemarrageJouer = QStringLiteral(
    "QPushButton { border-radius: 6px;background-image: url(\"Data/Menus/Launcher/Button1.png\"); font-size: 18px;font-weight: bold;color: #700e0e;font-family: Charlemagne Std; } QPushButton:hover {background-image: url(\"Data/Menus/Launcher/Button2.png\"); color: #235824; }QPushButton:disabled {background-image: url(\"Data/Menus/Launcher/Button5.png\"); color: #700e0e; } ");
const QString Launcher::styleDemarrageMiseAJour = QStringLiteral(
    "QPushButton { border-radius: 6px;background-image: url(\"Data/Menus/Launcher/Button1.png\"); font-size: 14px;font-weight: bold;color: #700e0e;font-family: Charlemagne Std; } QPushButton:hover {background-image: url(\"Data/Menus/Launcher/Button2.png\"); color: #235824; }QPushButton:disabled {background-image: url(\"Data/Menus/Launcher/Button5.png\"); color: #700e0e; } ");
const QString Launcher::styleDemarrageOptions = QStringLiteral(
    "QPushButton { border-radius: 6px;background-image: url(\"Data/Menus/Launcher/Button1.png\"); font-size: 18px;font-weight: bold;color: #700e0e;font-family: Charlemagne Std; } QPushButton:hover {background-image: url(\"Data/Menus/Launcher/Button2.png\"); color: #235824; }QPushButton:disabled {background-image: url(\"Data/Menus/Launcher/Button5.png\");  } ");
const QString Launcher::styleDemarrageQuitter = QStringLiteral(
    "QPushButton { border-radius: 6px;background-image: url(\"Data/Menus/Launcher/Button3.png\"); font-size: 18px;font-weight: bold;color: #700e0e;font-family: Charlemagne Std; } QPushButton:hover {background-image: url(\"Data/Menus/Launcher/Button4.png\"); color: #235824; }");
const QString Launcher::styleCompact = QStringLiteral(
    "QPushButton { border-radius: 6px;background-image: url(\"Data/Menus/Launcher/Button1.png\"); font-weight: bold;color: #700e0e;font-family: Arial;font-size: 12px; }QPushButton:disabled {background-image: url(\"Data/Menus/Launcher/Button5.png\");  } ");
const QString Launcher::styleCadreNouvelles
    = QStringLiteral(" QFrame, QLabel, QToolTip {   border: 2px inset black;  border-radius: 4px;   padding: 2px;}");
const QString Launcher::styleBarres = QStringLiteral(
    " QProgressBar { border-radius: 6px;border: 2px solid #d5a764;background-image: url(\"Data/Menus/Launcher/barre.png\");background-color: #eebb65;}QProgressBar::chunk {    background-image: url(\"Data/Menus/Launcher/barre2.png\");    width: 16px;}");

namespace {

// The bars and the update button follow the engine at most this often: thousands of small
// files must not cost thousands of repaints. With the web view in it, each repaint composes the
// whole window through OpenGL, about 8 ms of processor without a graphics card (llvmpipe): at
// ten a second, an eighth of the launcher's processor time while thousands of small files came
// over loopback. Five a second still read as steady progress.
constexpr int intervalleAffichageMs = 200;

// How often a window that waits for another program's update looks whether it has finished.
constexpr int intervalleAttenteVerrouMs = 500;

} // namespace

QPoint Launcher::positionFenetre(const QSize &ecran)
{
    return { ecran.width() / 2 - LauncherGeometry::window.width() / 2,
        ecran.height() / 2 - LauncherGeometry::window.height() / 2 };
}

QString Launcher::nomTemporaire(const QString &nomFichier)
{
    return TemporaryName::forTarget(nomFichier);
}

Launcher::Launcher()
{
    indiceFichier = -2;

    const QRect ecran = QGuiApplication::primaryScreen()->geometry();
    setGeometry(QRect(positionFenetre(ecran.size()), LauncherGeometry::window));

    fond = new QLabel(this);
    imageFond = new QPixmap(QStringLiteral("Data/Menus/Launcher/Fond.png"));
    fond->setPixmap(*imageFond);
    setMask(imageFond->mask());
    WindowOutline::apply(this);

    boutonJouer = new QPushButton(QStringLiteral("Jouer"), this);
    boutonJouer->setGeometry(LauncherGeometry::boutonJouer);
    boutonMiseAJour = new QPushButton(QStringLiteral("Mettre le jeu à jour"), this);
    boutonMiseAJour->setGeometry(LauncherGeometry::boutonMiseAJour);
    boutonMiseAJour->setEnabled(false);
    boutonOptions = new QPushButton(QStringLiteral("Options"), this);
    boutonOptions->setGeometry(LauncherGeometry::boutonOptions);
    boutonQuitter = new QPushButton(QStringLiteral("Quitter"), this);
    boutonQuitter->setGeometry(LauncherGeometry::boutonQuitter);

    auto *cadreNouvelles = new QFrame(this);
    cadreNouvelles->setFrameShape(QFrame::StyledPanel);
    cadreNouvelles->setGeometry(LauncherGeometry::cadreNouvelles);
    cadreNouvelles->setStyleSheet(styleCadreNouvelles);

    boutonJouer->setStyleSheet(styleDemarrageJouer);
    boutonMiseAJour->setStyleSheet(styleDemarrageMiseAJour);
    boutonOptions->setStyleSheet(styleDemarrageOptions);
    boutonQuitter->setStyleSheet(styleDemarrageQuitter);

    pageNouvelles = new QWebEngineView(cadreNouvelles);
    auto *nouvelles = new NewsPage(pageNouvelles);
    pageNouvelles->setPage(nouvelles);
    pageNouvelles->setGeometry(LauncherGeometry::pageNouvelles);
    // Through tr(), so that a translation may point the news at a page in its own language; none
    // is installed, so the address stays as built.
    nouvelles->loadNews(QUrl(tr("%1/pages/news.php").arg(adresseServeur)));
    pageNouvelles->setContentsMargins(0, 0, 0, 0);

    // A manifest left by an earlier run tells that the game was installed before.
    premiereInstallation = std::ifstream(QFile::encodeName(GameLayout::manifestFileName).constData()).fail();

    dossier = new QDir(QString());

    barreFichier = new QProgressBar(this);
    barreTotale = new QProgressBar(this);
    for (QProgressBar *barre : { barreFichier, barreTotale }) {
        barre->setValue(0);
        barre->hide();
        barre->setTextVisible(false);
    }
    barreFichier->setGeometry(LauncherGeometry::barreFichier);
    barreTotale->setGeometry(LauncherGeometry::barreTotale);
    barreFichier->setStyleSheet(styleBarres);
    barreTotale->setStyleSheet(styleBarres);

    connect(boutonQuitter, &QPushButton::clicked, qApp, &QCoreApplication::quit);
    // clicked(bool checked) must not reach telechargerFichier(bool erreur).
    connect(boutonMiseAJour, &QPushButton::clicked, this, [this] { telechargerFichier(); });
    connect(boutonOptions, &QPushButton::clicked, this, &Launcher::Options);
    connect(boutonOptions, &QPushButton::clicked, &optionsJeu, &QDialog::exec);
    connect(boutonJouer, &QPushButton::clicked, qApp, &QCoreApplication::quit);
    connect(boutonJouer, &QPushButton::clicked, this, &Launcher::LancerJeu);

    moteur.setFilesUrl(GameLayout::gameFilesUrl(adresseServeur));
    moteur.setChunkStoreUrl(GameLayout::chunkStoreUrl(adresseServeur));
    connect(&moteur, &UpdateEngine::fileEnded, this, [this](int, bool echec) { surFichierTermine(echec); });
    connect(&moteur, &UpdateEngine::progress, this, &Launcher::surProgression);
    // The directory is free for another program as soon as the engine has ended and written its
    // record, not only once the window has shown it.
    connect(&moteur, &UpdateEngine::finished, this, [this] { verrou.release(); });
    attenteVerrou.setParent(this);
    attenteVerrou.setObjectName(QStringLiteral("attenteVerrou"));
    attenteVerrou.setInterval(intervalleAttenteVerrouMs);
    connect(&attenteVerrou, &QTimer::timeout, this, [this] {
        const GameDirectoryLock::Result verrouillage = verrou.tryAcquire();
        if (verrouillage == GameDirectoryLock::Result::HeldElsewhere)
            return;
        attenteVerrou.stop();
        boutonMiseAJour->setStyleSheet(styleDemarrageMiseAJour);
        boutonJouer->setEnabled(true);
        if (verrouillage == GameDirectoryLock::Result::Failed)
            refuserSansVerrou();
        else
            verifier();
    });
    minuterieAffichage.setSingleShot(true);
    minuterieAffichage.setInterval(intervalleAffichageMs);
    connect(&minuterieAffichage, &QTimer::timeout, this, &Launcher::afficherEtatMoteur);

    downloadFile();
}

Launcher::~Launcher()
{
    // A transfer in flight is stopped without starting the next one, its temporary file is
    // removed, and the files already in place stay on record.
    moteur.shutDown();
    verification.reset();

    // The widgets go here, in this order, while the rest of the window still exists; left to the
    // widget base they would go last, after the options dialog and the update state.
    delete boutonJouer;
    delete boutonQuitter;
    delete boutonMiseAJour;
    delete fond;
    delete barreFichier;
    delete barreTotale;
    delete boutonOptions;
    delete imageFond;
    delete dossier;
    delete pageNouvelles;
    delete fichier;
}

void Launcher::LancerJeu()
{
}

void Launcher::Options()
{
}

void Launcher::downloadFile()
{
    fichier = new QFile;
    barreFichier->show();
    barreTotale->show();

    // Another program is updating the game directory: nothing is touched, and the game is not
    // started half-updated, until it has finished.
    switch (verrou.tryAcquire()) {
    case GameDirectoryLock::Result::HeldElsewhere:
        // On two lines in the compact lettering: one is wider than the button.
        boutonMiseAJour->setStyleSheet(styleCompact);
        boutonMiseAJour->setText(QStringLiteral("Mise à jour en cours\ndans un autre programme…"));
        boutonJouer->setEnabled(false);
        attenteVerrou.start();
        return;
    case GameDirectoryLock::Result::Failed:
        refuserSansVerrou();
        return;
    case GameDirectoryLock::Result::Acquired:
        break;
    }
    verifier();
}

void Launcher::refuserSansVerrou()
{
    // Without the lock nothing tells that no other program is updating: nothing is touched, as
    // update-game refuses too, and the installed game stays playable.
    std::fprintf(stderr, "%s\n", qPrintable(verrou.errorString()));
    boutonJouer->setEnabled(true);
    boutonMiseAJour->setText(QStringLiteral("Dossier du jeu impossible à verrouiller."));
    boutonMiseAJour->setEnabled(false);
}

void Launcher::verifier()
{
    fichier->setFileName(GameLayout::manifestFileName);
    if (!fichier->open(QIODevice::WriteOnly))
        return;

    boutonMiseAJour->setText(QStringLiteral("Téléchargement de la base de données..."));

    UpdateCheck::Effects effets;
    effets.streamManifestInto = fichier;
    effets.storeChecksums = true;
    effets.prepareFiles = true;
    verification = std::make_unique<UpdateCheck>(&session, adresseServeur, effets);
    connect(verification.get(), &UpdateCheck::finished, this, &Launcher::terminerVerification);
    http = verification->fetchManifest();
    connect(http, &HttpTransfer::dataReadProgress, this, &Launcher::miseAJourBarre2);
    connect(http, &HttpTransfer::done, this, &Launcher::downloadAll);
}

void Launcher::miseAJourBarre2(qint64 progressions, qint64 temp)
{
    if (temp == 0)
        return;
    const int p = int(progressions * 100 / temp);
    barreFichier->setValue(p);
    // Closed as soon as every announced byte is in: the local manifest is whole on disk before the
    // transfer reports its end.
    if (p > 99)
        fichier->close();
}

void Launcher::downloadAll(bool)
{
    fichiersFaits = -1;
    nombreFichiers = 0;
    verification->continueAfterManifest();
}

void Launcher::terminerVerification()
{
    const UpdateCheck::Result &resultat = verification->result();
    if (!resultat.englishReason.isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(resultat.englishReason));
    if (resultat.outcome != UpdateCheck::Outcome::Ready)
        verrou.release();

    if (resultat.outcome == UpdateCheck::Outcome::ManifestUnavailable) {
        boutonJouer->setEnabled(true);
        boutonMiseAJour->setText(QStringLiteral("Mise à jour impossible"));
        boutonMiseAJour->setEnabled(false);
        return;
    }

    // The lists share the check's data: nothing is copied.
    nomsInstalles = resultat.record.names;
    versionsInstallees = resultat.record.versions;
    nomsBDD = nomsInstalles;
    versionsBDD = versionsInstallees;
    if (!resultat.record.found)
        premiereInstallation = true;
    nomsServeur = resultat.manifest.names;
    cheminsServeur = resultat.manifest.paths;
    versionsServeur = resultat.manifest.versions;

    switch (resultat.outcome) {
    case UpdateCheck::Outcome::Maintenance:
        boutonMiseAJour->setStyleSheet(styleCompact);
        boutonJouer->setEnabled(true);
        boutonMiseAJour->setText(QStringLiteral("Maintenance du système.\n Veuillez rééssayer dans quelques minutes."));
        boutonMiseAJour->setEnabled(false);
        return;
    case UpdateCheck::Outcome::Refused:
    case UpdateCheck::Outcome::LocalFailure:
        boutonJouer->setEnabled(true);
        boutonMiseAJour->setText(resultat.frenchReason);
        boutonMiseAJour->setEnabled(false);
        return;
    case UpdateCheck::Outcome::NoSpace:
        boutonJouer->setEnabled(true);
        // On two lines in the compact lettering: one is wider than the button.
        boutonMiseAJour->setStyleSheet(styleCompact);
        boutonMiseAJour->setText(QStringLiteral("Espace disque insuffisant :\nil manque %1 Mo.")
                                     .arg(DiskSpace::megabytesOf(resultat.missingBytes)));
        boutonMiseAJour->setEnabled(false);
        return;
    case UpdateCheck::Outcome::ManifestUnavailable:
    case UpdateCheck::Outcome::Ready:
        break;
    }

    fichiersATelecharger = resultat.plan.names;
    cheminsATelecharger = resultat.plan.paths;
    versionsATelecharger = resultat.plan.versions;
    indiceFichier = -1;
    nombreFichiers = int(fichiersATelecharger.size());

    if (fichiersATelecharger.isEmpty()) {
        boutonMiseAJour->setEnabled(false);
        boutonMiseAJour->setText(QStringLiteral("Aucune mise à jour trouvée"));
    } else {
        boutonMiseAJour->setEnabled(true);
        boutonMiseAJour->setText(QStringLiteral("Mise à jour disponible."));
    }

    if (premiereInstallation) {
        boutonJouer->setEnabled(false);
        boutonMiseAJour->setEnabled(true);
        boutonMiseAJour->setText(QStringLiteral("Télécharger et installer"));
    }
    // Kept while the player may still start the download.
    if (!boutonMiseAJour->isEnabled())
        verrou.release();
}

void Launcher::telechargerFichier(bool erreur)
{
    // Setting a style sheet polishes the button again: do it only when it changes.
    if (boutonMiseAJour->styleSheet() != styleCompact)
        boutonMiseAJour->setStyleSheet(styleCompact);

    // The engine has put the file that ended in place and on record, or stopped on it.
    boutonMiseAJour->setEnabled(false);
    boutonJouer->setEnabled(false);
    const bool interrompu = erreur && moteur.failure() == HttpTransfer::Error::Aborted;

    ++indiceFichier;

    if (erreur) {
        // Also when the failed file was the last one: a failure is never reported as success.
        reprendreBDD();
        verrou.release();
        QMessageBox::information(nullptr, QStringLiteral("Erreur"),
            interrompu ? QStringLiteral("Mise à jour intérrompue.") : QStringLiteral("Mise à jour impossible."));
        return;
    }

    const auto etapeCompteFichiers = [this] {
        ++fichiersFaits;
        miseAJourBarreTotale(float(fichiersFaits), nombreFichiers);
    };

    if (indiceFichier < fichiersATelecharger.size()) {
        etapeCompteFichiers();
        if (!nomIntermediaire)
            boutonMiseAJour->setText(QString::fromLatin1(fichiersATelecharger.at(indiceFichier)));
        if (indiceFichier == 0)
            demarrerMoteur();
        return;
    }

    etapeCompteFichiers();
    // The engine wrote the record at its end; without files it never ran, and the record is
    // written here.
    if (!reprendreBDD())
        MettreAJourBDD();
    verrou.release();
    boutonJouer->setText(QStringLiteral("Lancer le jeu !"));
    if (fichiersATelecharger.isEmpty()) {
        boutonMiseAJour->setText(QStringLiteral("Aucune mise à jour."));
    } else {
        boutonJouer->setEnabled(true);
        boutonMiseAJour->setText(QStringLiteral("Mise à jour terminée."));
        boutonMiseAJour->setStyleSheet(styleDemarrageMiseAJour);
    }
}

void Launcher::demarrerMoteur()
{
    moteur.setInstallRecord(GameLayout::recordFileName, nomsBDD, versionsBDD);
    moteur.start(verification->result().files);
    http = moteur.currentTransfer();
}

void Launcher::surFichierTermine(bool echec)
{
    http = moteur.currentTransfer();
    progressionEnAttente = false;
    if (echec) {
        // What came before the failure is shown first.
        afficherEtatMoteur();
        telechargerFichier(true);
        return;
    }
    ++fichiersTerminesEnAttente;
    if (!minuterieAffichage.isActive())
        minuterieAffichage.start();
}

void Launcher::surProgression(qint64 fait, qint64 total)
{
    progressionEnAttente = true;
    faitEnAttente = fait;
    totalEnAttente = total;
    if (!minuterieAffichage.isActive())
        minuterieAffichage.start();
}

void Launcher::afficherEtatMoteur()
{
    minuterieAffichage.stop();
    while (fichiersTerminesEnAttente > 0) {
        --fichiersTerminesEnAttente;
        // Only the last of the names is ever seen: the others are not set at all.
        nomIntermediaire = fichiersTerminesEnAttente > 0;
        telechargerFichier(false);
    }
    nomIntermediaire = false;
    if (progressionEnAttente) {
        progressionEnAttente = false;
        miseAJourBarre(faitEnAttente, totalEnAttente);
    }
}

// The engine keeps the record while it runs; the window's copy follows it when it stops.
bool Launcher::reprendreBDD()
{
    if (moteur.record().fileName().isEmpty())
        return false;
    nomsBDD = moteur.record().names();
    versionsBDD = moteur.record().versions();
    return true;
}

void Launcher::MettreAJourBDD()
{
    // Written through a temporary file and a rename: a crash leaves the old record whole.
    writeFileAtomically(GameLayout::recordFileName, RecordFormat::formatInstallRecord(nomsBDD, versionsBDD));
}

void Launcher::miseAJourBarre(qint64 fait, qint64 total)
{
    if (total == 0)
        return;
    barreFichier->setValue(int(fait * 100 / total));
    miseAJourBarreTotale(float(fichiersFaits + double(fait) / double(total)), nombreFichiers);
}

void Launcher::miseAJourBarreTotale(float progressions, int temp)
{
    if (temp == 0)
        return;
    barreTotale->setValue(int(100.0 * double(progressions) / temp));
}
