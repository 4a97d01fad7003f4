// SPDX-License-Identifier: GPL-3.0-or-later
#include "Launcher.h"

#include "AtomicFile.h"
#include "HttpTransfer.h"
#include "UpdatePlan.h"
#include "UpdateRecords.h"

#include <QApplication>
#include <QBitmap>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QWebEngineView>

#include <cstdio>
#include <fstream>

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

const QString fichierManifeste = QStringLiteral("maj.txt");
const QString fichierEnregistrement = QStringLiteral("maj.conf");

// A rewrite of maj.conf after a file is always made while the record is small compared with
// the files recorded since the last one; otherwise at most this often, and never sooner than
// this many times the last rewrite's own duration, so that rewrites take a bounded share of the
// time however large the record grows.
constexpr int rapportEnregistrement = 8;
constexpr qint64 intervalleEnregistrementMs = 250;
constexpr qint64 facteurDureeEnregistrement = 20;

} // namespace

QPoint Launcher::positionFenetre(const QSize &ecran)
{
    return { ecran.width() / 2 - 250, ecran.height() / 2 - 300 };
}

QString Launcher::nomTemporaire(const QString &nomFichier)
{
    // Beside the target, so that the rename stays on one file system; of a fixed short length, so
    // that a name at the file system's limit still gets one; the same at every run, so that a
    // leftover of an interrupted run is taken up again by the next download of that file.
    const qsizetype slash = nomFichier.lastIndexOf(QLatin1Char('/'));
    const QByteArray empreinte
        = QCryptographicHash::hash(nomFichier.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
    return nomFichier.left(slash + 1) + QStringLiteral(".maj-") + QString::fromLatin1(empreinte)
        + QStringLiteral(".part");
}

Launcher::Launcher()
{
    indiceFichier = -2;

    const QRect ecran = QGuiApplication::primaryScreen()->geometry();
    setGeometry(QRect(positionFenetre(ecran.size()), QSize(500, 600)));

    fond = new QLabel(this);
    imageFond = new QPixmap(QStringLiteral("Data/Menus/Launcher/Fond.png"));
    fond->setPixmap(*imageFond);
    setMask(imageFond->mask());

    boutonJouer = new QPushButton(QStringLiteral("Jouer"), this);
    boutonJouer->setGeometry(114, 324, 271, 32);
    boutonMiseAJour = new QPushButton(QStringLiteral("Mettre le jeu à jour"), this);
    boutonMiseAJour->setGeometry(114, 360, 271, 32);
    boutonMiseAJour->setEnabled(false);
    boutonOptions = new QPushButton(QStringLiteral("Options"), this);
    boutonOptions->setGeometry(114, 448, 271, 32);
    boutonQuitter = new QPushButton(QStringLiteral("Quitter"), this);
    boutonQuitter->setGeometry(186, 484, 128, 32);

    auto *cadreNouvelles = new QFrame(this);
    cadreNouvelles->setFrameShape(QFrame::StyledPanel);
    cadreNouvelles->setGeometry(64, 160, 372, 160);
    cadreNouvelles->setStyleSheet(styleCadreNouvelles);

    boutonJouer->setStyleSheet(styleDemarrageJouer);
    boutonMiseAJour->setStyleSheet(styleDemarrageMiseAJour);
    boutonOptions->setStyleSheet(styleDemarrageOptions);
    boutonQuitter->setStyleSheet(styleDemarrageQuitter);

    pageNouvelles = new QWebEngineView(cadreNouvelles);
    pageNouvelles->setGeometry(2, 2, 368, 156);
    pageNouvelles->load(QUrl(tr("%1/pages/news.php").arg(adresseServeur)));
    pageNouvelles->setContentsMargins(0, 0, 0, 0);

    // A manifest left by an earlier run tells that the game was installed before.
    premiereInstallation = std::ifstream(QFile::encodeName(fichierManifeste).constData()).fail();

    dossier = new QDir(QString());

    barreFichier = new QProgressBar(this);
    barreTotale = new QProgressBar(this);
    for (QProgressBar *barre : { barreFichier, barreTotale }) {
        barre->setValue(0);
        barre->hide();
        barre->setTextVisible(false);
    }
    barreFichier->setGeometry(121, 400, 260, 20);
    barreTotale->setGeometry(121, 422, 260, 20);
    barreFichier->setStyleSheet(styleBarres);
    barreTotale->setStyleSheet(styleBarres);

    connect(boutonQuitter, &QPushButton::clicked, qApp, &QCoreApplication::quit);
    // clicked(bool checked) must not reach telechargerFichier(bool erreur).
    connect(boutonMiseAJour, &QPushButton::clicked, this, [this] { telechargerFichier(); });
    connect(boutonOptions, &QPushButton::clicked, this, &Launcher::Options);
    connect(boutonOptions, &QPushButton::clicked, &optionsJeu, &QDialog::exec);
    connect(boutonJouer, &QPushButton::clicked, qApp, &QCoreApplication::quit);
    connect(boutonJouer, &QPushButton::clicked, this, &Launcher::LancerJeu);

    downloadFile();
}

Launcher::~Launcher()
{
    abandonnerTransfertEnCours();
    if (enregistrementsEnAttente > 0)
        MettreAJourBDD();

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
    delete http;
    delete fichier;
}

void Launcher::abandonnerTransfertEnCours()
{
    if (!http || http->isFinished() || !fichier || !fichier->isOpen())
        return;
    // The window is going away: the end of this transfer must not start the next one.
    disconnect(http, nullptr, this, nullptr);
    http->abort();
    // A game file arrives under its temporary name; the manifest is written in place.
    if (fichier->fileName() != fichierManifeste)
        fichier->remove();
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
    http = new HttpTransfer;
    barreFichier->show();
    barreTotale->show();

    fichier->setFileName(fichierManifeste);
    if (!fichier->open(QIODevice::WriteOnly))
        return;

    boutonMiseAJour->setText(QStringLiteral("Téléchargement de la base de données..."));

    http->get(adresseServeur + QStringLiteral("/Fichiers_jeu/maj.txt"), fichier);
    connect(http, &HttpTransfer::dataReadProgress, this, &Launcher::miseAJourBarre2);
    connect(http, &HttpTransfer::done, this, &Launcher::downloadAll);
}

void Launcher::miseAJourBarre2(qint64 progressions, qint64 temp)
{
    if (temp == 0)
        return;
    const int p = int(progressions * 100 / temp);
    barreFichier->setValue(p);
    if (p > 99)
        fichier->close();
}

void Launcher::downloadAll(bool erreur)
{
    // Whatever arrived is on disk before it is read, also when no size was announced.
    fichier->close();

    if (erreur) {
        boutonJouer->setEnabled(true);
        boutonMiseAJour->setText(QStringLiteral("Mise à jour impossible"));
        boutonMiseAJour->setEnabled(false);
        return;
    }

    fichiersFaits = -1;
    nombreFichiers = 0;

    if (UpdateRecords::readFile(fichierEnregistrement, nomsInstalles, nullptr, versionsInstallees)) {
        nomsBDD = nomsInstalles;
        versionsBDD = versionsInstallees;
    } else {
        premiereInstallation = true;
    }
    UpdateRecords::readFile(fichierManifeste, nomsServeur, &cheminsServeur, versionsServeur);

    if (nomsServeur.isEmpty()) {
        boutonMiseAJour->setStyleSheet(styleCompact);
        boutonJouer->setEnabled(true);
        boutonMiseAJour->setText(QStringLiteral("Maintenance du système.\n Veuillez rééssayer dans quelques minutes."));
        boutonMiseAJour->setEnabled(false);
        return;
    }

    UpdatePlan::Files plan
        = UpdatePlan::filesToFetch(nomsInstalles, versionsInstallees, nomsServeur, cheminsServeur, versionsServeur);
    fichiersATelecharger = std::move(plan.names);
    cheminsATelecharger = std::move(plan.paths);
    versionsATelecharger = std::move(plan.versions);

    // Parents come before their children; a directory asked for twice is made once.
    QSet<QByteArray> dossiersCrees;
    for (const QByteArray &chemin : std::as_const(cheminsATelecharger)) {
        for (const QByteArray &prefixe : UpdatePlan::directoryPrefixes(chemin)) {
            if (!dossiersCrees.contains(prefixe)) {
                dossiersCrees.insert(prefixe);
                dossier->mkdir(QString::fromLatin1(prefixe));
            }
        }
    }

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
}

void Launcher::telechargerFichier(bool erreur)
{
    // Setting a style sheet polishes the button again: do it only when it changes.
    if (boutonMiseAJour->styleSheet() != styleCompact)
        boutonMiseAJour->setStyleSheet(styleCompact);

    const bool fichierEnCours = indiceFichier >= 0 && indiceFichier < fichiersATelecharger.size();
    bool interrompu = erreur && http && http->error() == HttpTransfer::Error::Aborted;
    if (fichierEnCours) {
        erreur = !installerFichierRecu(erreur);
        if (!erreur)
            enregistrerFichier(fichiersATelecharger.at(indiceFichier), versionsATelecharger.at(indiceFichier));
    }

    boutonMiseAJour->setEnabled(false);
    boutonJouer->setEnabled(false);

    ++indiceFichier;

    if (http)
        http->deleteLater();
    delete fichier;
    http = new HttpTransfer;
    fichier = new QFile;

    const auto etapeCompteFichiers = [this] {
        ++fichiersFaits;
        miseAJourBarreTotale(float(fichiersFaits), nombreFichiers);
    };

    if (indiceFichier < fichiersATelecharger.size() && erreur) {
        if (enregistrementsEnAttente > 0)
            MettreAJourBDD();
        QMessageBox::information(nullptr, QStringLiteral("Erreur"),
            interrompu ? QStringLiteral("Mise à jour intérrompue.") : QStringLiteral("Mise à jour impossible."));
        return;
    }

    if (indiceFichier < fichiersATelecharger.size()) {
        etapeCompteFichiers();
        const QString nom = QString::fromLatin1(fichiersATelecharger.at(indiceFichier));
        boutonMiseAJour->setText(nom);
        const QString url = adresseServeur + QStringLiteral("/Fichiers_jeu/Vellamoria/") + nom;

        connect(http, &HttpTransfer::done, this, &Launcher::telechargerFichier);
        connect(http, &HttpTransfer::dataReadProgress, this, &Launcher::miseAJourBarre);
        // The installed copy stays whole until the new one has fully arrived.
        http->setFailOnHttpError(true);
        fichier->setFileName(nomTemporaire(nom));
        // The transfer hands over large chunks: a second buffer would only copy them once more.
        if (fichier->open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            http->get(url, fichier);
        else
            http->failWithoutRequest(HttpTransfer::Error::LocalOpen);
        return;
    }

    etapeCompteFichiers();
    MettreAJourBDD();
    boutonJouer->setText(QStringLiteral("Lancer le jeu !"));
    if (fichiersATelecharger.isEmpty()) {
        boutonMiseAJour->setText(QStringLiteral("Aucune mise à jour."));
    } else {
        boutonJouer->setEnabled(true);
        boutonMiseAJour->setText(QStringLiteral("Mise à jour terminée."));
        boutonMiseAJour->setStyleSheet(styleDemarrageMiseAJour);
    }
}

// Puts the file that has just arrived in place of the installed one, or throws it away when its
// transfer failed. Returns whether the new file is installed.
bool Launcher::installerFichierRecu(bool erreur)
{
    if (!fichier || fichier->fileName().isEmpty())
        return false;
    const QString temporaire = fichier->fileName();
    if (!erreur && fichier->isOpen()) {
        fichier->close();
        const QString cible = QString::fromLatin1(fichiersATelecharger.at(indiceFichier));
        // rename(2) replaces the target in one step: there is never a moment without a whole file.
        if (fichier->error() == QFileDevice::NoError
            && std::rename(QFile::encodeName(temporaire).constData(), QFile::encodeName(cible).constData()) == 0)
            return true;
    }
    fichier->close();
    QFile::remove(temporaire);
    return false;
}

void Launcher::enregistrerFichier(const QByteArray &nom, int version)
{
    if (positionsBDD.isEmpty() && !nomsBDD.isEmpty()) {
        positionsBDD.reserve(nomsBDD.size());
        for (qsizetype i = 0; i < nomsBDD.size(); ++i)
            positionsBDD[nomsBDD.at(i)].append(i);
    }
    auto trouve = positionsBDD.find(nom);
    if (trouve != positionsBDD.end()) {
        for (qsizetype i : std::as_const(*trouve))
            versionsBDD[i] = version;
    } else {
        positionsBDD[nom].append(nomsBDD.size());
        nomsBDD.append(nom);
        versionsBDD.append(version);
    }
    ++enregistrementsEnAttente;
    enregistrerSiNecessaire();
}

// Each rewrite costs the size of the whole record. It is made after every file while the
// record is small next to the files recorded since the last rewrite, and otherwise once the
// interval has passed (longer when a rewrite has become slow), so that large updates stay
// linear while every file is on record soon after it has arrived.
void Launcher::enregistrerSiNecessaire()
{
    if (enregistrementsEnAttente == 0)
        return;
    if (qsizetype(enregistrementsEnAttente) * rapportEnregistrement >= nomsBDD.size()
        || !depuisDernierEnregistrement.isValid()
        || depuisDernierEnregistrement.elapsed()
            >= qMax(intervalleEnregistrementMs, facteurDureeEnregistrement * dureeDernierEnregistrementMs))
        MettreAJourBDD();
}

void Launcher::MettreAJourBDD()
{
    depuisDernierEnregistrement.start();
    // Written through a temporary file and a rename: a crash leaves the old record whole.
    writeFileAtomically(fichierEnregistrement, UpdateRecords::formatInstallRecord(nomsBDD, versionsBDD));
    enregistrementsEnAttente = 0;
    dureeDernierEnregistrementMs = depuisDernierEnregistrement.elapsed();
}

void Launcher::miseAJourBarre(qint64 fait, qint64 total)
{
    if (total == 0)
        return;
    barreFichier->setValue(int(fait * 100 / total));
    miseAJourBarreTotale(float(fichiersFaits + double(fait) / double(total)), nombreFichiers);
    enregistrerSiNecessaire();
}

void Launcher::miseAJourBarreTotale(float progressions, int temp)
{
    if (temp == 0)
        return;
    barreTotale->setValue(int(100.0 * double(progressions) / temp));
}
