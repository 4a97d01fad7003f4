// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "GameDirectoryLock.h"
#include "OptionsJeu.h"
#include "TransferSession.h"
#include "UpdateCheck.h"
#include "UpdateEngine.h"

#include <QByteArray>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <memory>

class HttpTransfer;
class QDir;
class QFile;
class QLabel;
class QPixmap;
class QProgressBar;
class QPushButton;
class QWebEngineView;

// The launcher's one window: buttons, news page and progress bars over a shaped background,
// and the updater that keeps the game files current (manifest check at start, then the files
// when the update button is pressed). The update engine fetches and installs the files; the
// window shows its progress, at most once a frame.
class Launcher : public QWidget
{
    Q_OBJECT

public:
    Launcher();
    ~Launcher() override;

    // Base address of the update and news server: scheme, host, optional port, no trailing slash.
    static QString adresseServeur;

    // Top-left corner of the window, centred in a screen of that size.
    static QPoint positionFenetre(const QSize &ecran);

    // Temporary name under which a game file arrives, in the directory of the installed one,
    // before it replaces it.
    static QString nomTemporaire(const QString &nomFichier);

public slots:
    void downloadFile();
    void downloadAll(bool erreur);
    void LancerJeu();
    void Options();
    void MettreAJourBDD();
    void miseAJourBarre2(qint64 progressions, qint64 temp);
    void miseAJourBarreTotale(float progressions, int temp);
    void miseAJourBarre(qint64 fait, qint64 total);
    void telechargerFichier(bool erreur = false);

public:
    QPushButton *boutonJouer = nullptr;
    QPushButton *boutonQuitter = nullptr;
    QPushButton *boutonMiseAJour = nullptr;
    QPushButton *boutonOptions = nullptr;
    QLabel *fond = nullptr;
    QPixmap *imageFond = nullptr;
    QProgressBar *barreFichier = nullptr;
    QProgressBar *barreTotale = nullptr;
    QWebEngineView *pageNouvelles = nullptr;
    QFile *fichier = nullptr;
    Transfer *http = nullptr; // the current transfer: the manifest's, then each game file's fetch
    QDir *dossier = nullptr;

    QList<QByteArray> nomsInstalles;
    QList<int> versionsInstallees;
    QList<QByteArray> nomsBDD;
    QList<int> versionsBDD;
    QList<QByteArray> nomsServeur;
    QList<QByteArray> cheminsServeur;
    QList<int> versionsServeur;
    QList<QByteArray> fichiersATelecharger;
    QList<QByteArray> cheminsATelecharger;
    QList<int> versionsATelecharger;
    int indiceFichier = -2;
    int fichiersFaits = -1;
    int nombreFichiers = 0;
    bool premiereInstallation = false;

    // Connections shared by every transfer, and the engine that installs the files.
    TransferSession session;
    UpdateEngine moteur { &session };

    OptionsJeu optionsJeu;

    static const QString styleDemarrageJouer;
    static const QString styleDemarrageMiseAJour;
    static const QString styleDemarrageOptions;
    static const QString styleDemarrageQuitter;
    static const QString styleCompact;
    static const QString styleCadreNouvelles;
    static const QString styleBarres;

private:
    void verifier();
    // The game directory cannot be locked: the update is refused, the game stays playable.
    void refuserSansVerrou();
    void terminerVerification();
    void demarrerMoteur();
    void surFichierTermine(bool echec);
    void surProgression(qint64 fait, qint64 total);
    void afficherEtatMoteur();
    bool reprendreBDD(); // false when the engine never ran

    std::unique_ptr<UpdateCheck> verification;
    // Held from the update check to the end of the download; while another program holds it,
    // the window waits for it.
    GameDirectoryLock verrou;
    QTimer attenteVerrou;
    // What the engine reported since the window last showed it.
    QTimer minuterieAffichage;
    int fichiersTerminesEnAttente = 0;
    bool nomIntermediaire = false;
    bool progressionEnAttente = false;
    qint64 faitEnAttente = 0;
    qint64 totalEnAttente = 0;
};
