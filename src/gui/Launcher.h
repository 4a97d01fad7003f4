// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "OptionsJeu.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>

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
// one after another when the update button is pressed).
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
    HttpTransfer *http = nullptr;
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

    OptionsJeu optionsJeu;

    static const QString styleDemarrageJouer;
    static const QString styleDemarrageMiseAJour;
    static const QString styleDemarrageOptions;
    static const QString styleDemarrageQuitter;
    static const QString styleCompact;
    static const QString styleCadreNouvelles;
    static const QString styleBarres;

private:
    bool installerFichierRecu(bool erreur);
    void enregistrerFichier(const QByteArray &nom, int version);
    void enregistrerSiNecessaire();
    void abandonnerTransfertEnCours();

    // maj.conf is rewritten whole; on large updates the rewrites are spaced out so that the
    // record costs no more than a fraction of the download (see enregistrerSiNecessaire()).
    QHash<QByteArray, QList<qsizetype>> positionsBDD;
    int enregistrementsEnAttente = 0;
    QElapsedTimer depuisDernierEnregistrement; // started when the last rewrite began
    qint64 dureeDernierEnregistrementMs = 0;
};
