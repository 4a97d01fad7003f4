// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "Configuration.h"
#include "coordonnee.h"

#include <QDialog>

#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;

// The game-settings dialog. Built once with the launcher; its constructor reads
// "liste_resolution.conf" and loads "configuration.conf" (a ConfigurationError passes out).
// Sliders store into configurationJeu at once; the check boxes and the resolution enter it,
// and the file is written, only through "Sauvegarder et quitter".
class OptionsJeu : public QDialog
{
    Q_OBJECT

public:
    OptionsJeu();
    ~OptionsJeu() override;

public slots:
    void ChangerContraste(int valeur);
    void ChangerLuminosite(int valeur);
    void ChangerVolume(int valeur);
    void ChangerLumiere(int valeur);
    void ChangerAlpha(int valeur);
    void Quitter();

public:
    QPushButton *boutonSauvegarder = nullptr;
    QLabel *labelContraste = nullptr;
    QLabel *labelLuminosite = nullptr;
    QLabel *labelVolume = nullptr;
    QLabel *labelResolution = nullptr;
    QLabel *labelLumiere = nullptr;
    QLabel *labelAlpha = nullptr;
    QSlider *sliderContraste = nullptr;
    QSlider *sliderLuminosite = nullptr;
    QSlider *sliderVolume = nullptr;
    QSlider *sliderLumiere = nullptr;
    QSlider *sliderAlpha = nullptr;
    QCheckBox *caseFenetre = nullptr;
    QCheckBox *caseSynchro = nullptr;
    QCheckBox *caseOmbres = nullptr;
    QCheckBox *casePostEffects = nullptr;
    QCheckBox *caseSang = nullptr;
    QCheckBox *caseHerbe = nullptr;
    QCheckBox *caseParticules = nullptr;
    QCheckBox *caseLissage = nullptr;
    QComboBox *choixResolution = nullptr;
    // One entry per item of choixResolution, index for index.
    std::vector<coordonnee> listeResolutions;
    Configuration configurationJeu;
};
