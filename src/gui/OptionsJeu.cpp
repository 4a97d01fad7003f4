// SPDX-License-Identifier: GPL-3.0-or-later
#include "OptionsJeu.h"

#include "ConfigurationError.h"
#include "ResolutionList.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>

#include <cmath>
#include <limits>

namespace {

// The percentage labels keep three digits so that their text never outgrows the label's
// natural size, fixed when the dialog is first shown.
struct PaddedFormats
{
    // Used for any number under 10, negative ones included; two zeros come first, so 7 reads 007.
    const char *belowTen;
    // Used from 10 to 99 with one zero in front, so 42 reads 042.
    const char *belowHundred;
    const char *other;
};

// asprintf reads its format as UTF-8, so accents may stand here. Each format must hold exactly one
// %i, because paddedText passes a single int and the compiler cannot check a format chosen at run
// time.
const PaddedFormats contrastFormats { "Taux de contrastes : 00%i", "Taux de contrastes : 0%i",
    "Taux de contrastes : %i" };
const PaddedFormats brightnessFormats { "Taux de luminosité : 00%i", "Taux de luminosité : 0%i",
    "Taux de luminosité : %i" };
const PaddedFormats volumeFormats { "Volume sonore : 00%i", "Volume sonore : 0%i", "Volume sonore : %i" };
const PaddedFormats alphaFormats { "Opacité alpha : 00%i", "Opacité alpha : 0%i", "Opacité alpha : %i" };

// The smallest bound is tested first, so each later test only has to rule out larger numbers: 7
// gives 007, 42 gives 042 and 100 gives 100.
QString paddedText(const PaddedFormats &formats, int number)
{
    if (number < 10)
        return QString::asprintf(formats.belowTen, number);
    if (number < 100)
        return QString::asprintf(formats.belowHundred, number);
    return QString::asprintf(formats.other, number);
}

QString lightText(int number)
{
    return QString::asprintf("Qualité des lumières : %i", number);
}

QString resolutionText(const coordonnee &resolution)
{
    return QString::asprintf("%i %i", resolution.x, resolution.y);
}

// float to int as a cast does for values an int can hold; beyond, the nearest int (NaN: 0).
// A hand-edited settings file can hold any float, and the cast of one out of range is undefined.
int saturatedInt(double value)
{
    // NaN must be caught first: it compares false with both limits below and would reach the cast.
    if (std::isnan(value))
        return 0;
    if (value <= double(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    if (value >= double(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    // The cast drops the fraction toward zero, so 49.9 gives 49.
    return static_cast<int>(value);
}

// Used only while the dialog is being built; the parent owns the slider.
QSlider *newSlider(QWidget *parent, const QRect &geometry, int minimum, int maximum, int value)
{
    auto *slider = new QSlider(Qt::Horizontal, parent);
    slider->setGeometry(geometry);
    // The range must come before the value: a new slider runs from 0 to 99, so an opacity of 255
    // set first would be cut to 99.
    slider->setRange(minimum, maximum);
    slider->setValue(value);
    return slider;
}

QCheckBox *newCheckBox(QWidget *parent, const QString &text, const QPoint &place, bool checked)
{
    auto *box = new QCheckBox(text, parent);
    box->move(place);
    box->setChecked(checked);
    return box;
}

// Only the place is set, not the size, so the label takes its natural size from the font and text
// given here.
QLabel *newLabel(QWidget *parent, const QPoint &place, const QString &text)
{
    auto *label = new QLabel(parent);
    // The sliders start 128 px to the right of their labels and lie above them: a slightly
    // tighter face keeps the numbers clear of the sliders with the usual desktop fonts.
    QFont font = label->font();
    // Caps the size at 8 points; a smaller desktop font keeps its own size.
    font.setPointSizeF(qMin(font.pointSizeF(), 8.0));
    font.setLetterSpacing(QFont::PercentageSpacing, 94);
    label->setFont(font);
    label->move(place);
    label->setText(text);
    return label;
}

} // namespace

OptionsJeu::OptionsJeu()
{
    // The list and the settings are read before any widget is made, since the widgets below take
    // their starting state from them. If Charger throws, no child widget exists yet.
    listeResolutions = ResolutionList::readFile(QStringLiteral("liste_resolution.conf"));
    configurationJeu.Charger();

    // Children are placed by absolute coordinates without a layout, so the window must not change
    // size.
    setFixedSize(600, 500);

    const Configuration &conf = configurationJeu;
    // Computed as the slots compute them, in a width that cannot overflow; a slider clamps its
    // position to its range.
    const int contrastPercent = saturatedInt((conf.contrast - 1) * 100 / 9);
    // The brightness is cut to an int first, then widened to 64 bits, because a saturated int
    // times 100 would overflow 32 bits. A brightness of 32 gives 3200 / 64 = 50.
    const int brightnessPercent = saturatedInt(double(qint64(saturatedInt(conf.brightness)) * 100 / 64));

    labelContraste = newLabel(this, { 128, 40 }, paddedText(contrastFormats, contrastPercent));
    labelLuminosite = newLabel(this, { 128, 72 }, paddedText(brightnessFormats, brightnessPercent));
    labelVolume = newLabel(this, { 128, 104 }, paddedText(volumeFormats, saturatedInt(conf.volume)));
    labelResolution = newLabel(this, { 128, 160 }, QStringLiteral("Résolution :"));
    labelLumiere = newLabel(this, { 128, 136 }, lightText(conf.light_quality));
    labelAlpha = newLabel(this, { 128, 316 }, paddedText(alphaFormats, conf.alpha_opacity));

    // Undoes the formula of ChangerContraste: a contrast of 5.5 puts the slider at 45.
    sliderContraste = newSlider(this, { 256, 32, 128, 32 }, 0, 90, saturatedInt((conf.contrast - 1) * 10));
    sliderLuminosite = newSlider(this, { 256, 64, 128, 32 }, 0, 64, saturatedInt(conf.brightness));
    sliderVolume = newSlider(this, { 256, 96, 128, 32 }, 0, 100, saturatedInt(conf.volume));
    sliderLumiere = newSlider(this, { 256, 128, 128, 32 }, 0, 2, conf.light_quality);
    // Clamping moves only the slider: a loaded opacity of 20 shows the slider at 64, while the
    // label and configurationJeu keep 20 until the slider is moved.
    sliderAlpha = newSlider(this, { 256, 310, 128, 32 }, 64, 255, conf.alpha_opacity);

    caseFenetre = newCheckBox(this, QStringLiteral("Mode fenêtré"), { 128, 176 }, conf.window);
    caseSynchro = newCheckBox(this, QStringLiteral("Syncronisation verticale"), { 128, 192 }, conf.vsync);
    caseOmbres = newCheckBox(this, QStringLiteral("Afficher les ombres"), { 128, 208 }, conf.shadows);
    casePostEffects = newCheckBox(this, QStringLiteral("Utiliser les post-effects"), { 128, 224 }, conf.postFX);
    caseSang = newCheckBox(this, QStringLiteral("Afficher le sang"), { 128, 240 }, conf.blood);
    caseHerbe = newCheckBox(this, QStringLiteral("Afficher l'herbe"), { 128, 256 }, conf.grass);
    caseParticules = newCheckBox(this, QStringLiteral("Afficher les particules"), { 128, 272 }, conf.particules);
    caseLissage = newCheckBox(this, QStringLiteral("Activer le lissage"), { 128, 288 }, conf.smooth);

    choixResolution = new QComboBox(this);
    bool loadedFound = false;
    // Items are added in list order, which keeps combo box and vector aligned. If the loaded
    // resolution is listed twice, the last match ends up selected.
    for (std::size_t i = 0; i < listeResolutions.size(); ++i) {
        const coordonnee &entry = listeResolutions[i];
        choixResolution->addItem(resolutionText(entry));
        if (entry.x == conf.resolution.x && entry.y == conf.resolution.y) {
            choixResolution->setCurrentIndex(static_cast<int>(i));
            loadedFound = true;
        }
    }
    // The loaded resolution is always offered, so the current index is always a valid entry.
    if (!loadedFound) {
        // Vector and combo box must grow together, as Quitter uses the combo box index to look up
        // the vector.
        listeResolutions.push_back(conf.resolution);
        choixResolution->addItem(resolutionText(conf.resolution));
        choixResolution->setCurrentIndex(choixResolution->count() - 1);
    }
    choixResolution->move(256, 160);

    boutonSauvegarder = new QPushButton(QStringLiteral("Sauvegarder et quitter"), this);
    boutonSauvegarder->setGeometry(128, 448, 256, 32);

    // Connected last, so that building the dialog calls no slot.
    connect(sliderLuminosite, &QSlider::valueChanged, this, &OptionsJeu::ChangerLuminosite);
    connect(sliderContraste, &QSlider::valueChanged, this, &OptionsJeu::ChangerContraste);
    connect(sliderVolume, &QSlider::valueChanged, this, &OptionsJeu::ChangerVolume);
    connect(sliderLumiere, &QSlider::valueChanged, this, &OptionsJeu::ChangerLumiere);
    connect(sliderAlpha, &QSlider::valueChanged, this, &OptionsJeu::ChangerAlpha);
    connect(boutonSauvegarder, &QPushButton::clicked, this, &OptionsJeu::Quitter);
}

// Deleting a child also takes it off its parent's list, so the base class destructor, which runs
// afterwards, does not delete it again.
OptionsJeu::~OptionsJeu()
{
    delete boutonSauvegarder;
    delete labelContraste;
    delete labelLuminosite;
    delete labelVolume;
    delete labelResolution;
    delete labelLumiere;
    delete labelAlpha;
    delete sliderContraste;
    delete sliderLuminosite;
    delete sliderVolume;
    delete sliderLumiere;
    delete sliderAlpha;
    delete caseFenetre;
    delete caseSynchro;
    delete caseOmbres;
    delete casePostEffects;
    delete caseSang;
    delete caseHerbe;
    delete caseParticules;
    delete caseLissage;
    delete choixResolution;
}

// Slider steps are tenths above 1: position 45 stores 5.5 and shows 45 * 10 / 9 = 50 percent, and
// 90 stores 10 and shows 100. The cast to float comes before the division, which would otherwise
// lose the tenths.
void OptionsJeu::ChangerContraste(int valeur)
{
    configurationJeu.contrast = static_cast<float>(valeur) / 10 + 1;
    labelContraste->setText(paddedText(contrastFormats, valeur * 10 / 9));
}

void OptionsJeu::ChangerLuminosite(int valeur)
{
    configurationJeu.brightness = static_cast<float>(valeur);
    // Multiplying before dividing keeps the integer result useful: 32 gives 50, whereas 32 / 64
    // alone would be 0.
    labelLuminosite->setText(paddedText(brightnessFormats, valeur * 100 / 64));
}

void OptionsJeu::ChangerVolume(int valeur)
{
    configurationJeu.volume = static_cast<float>(valeur);
    labelVolume->setText(paddedText(volumeFormats, valeur));
}

void OptionsJeu::ChangerLumiere(int valeur)
{
    configurationJeu.light_quality = valeur;
    labelLumiere->setText(lightText(valeur));
}

// The label shows the stored value itself, 64 to 255, not a percentage.
void OptionsJeu::ChangerAlpha(int valeur)
{
    configurationJeu.alpha_opacity = valeur;
    labelAlpha->setText(paddedText(alphaFormats, valeur));
}

// The sliders have already stored their values through their slots, so only the check boxes and
// the resolution are collected here before saving.
void OptionsJeu::Quitter()
{
    configurationJeu.window = caseFenetre->isChecked();
    configurationJeu.vsync = caseSynchro->isChecked();
    configurationJeu.shadows = caseOmbres->isChecked();
    configurationJeu.postFX = casePostEffects->isChecked();
    configurationJeu.blood = caseSang->isChecked();
    configurationJeu.grass = caseHerbe->isChecked();
    configurationJeu.particules = caseParticules->isChecked();
    configurationJeu.smooth = caseLissage->isChecked();

    // The constructor guarantees at least one item and a valid index. Should the index ever be -1,
    // the cast makes it huge and at() throws instead of reading outside the vector.
    const coordonnee &chosen = listeResolutions.at(static_cast<std::size_t>(choixResolution->currentIndex()));
    // The choice goes into x2 and y2; x and y, which the constructor compared with the list, stay
    // as loaded.
    configurationJeu.resolution.x2 = chosen.x;
    configurationJeu.resolution.y2 = chosen.y;

    try {
        configurationJeu.Sauvegarder();
    } catch (const ConfigurationError &error) {
        // The dialog stays open with every change still in memory, so the user can try again.
        QMessageBox message(
            QMessageBox::Warning, QStringLiteral("Erreur"), QString::fromUtf8(error.what()), QMessageBox::Ok, this);
        message.exec();
        // Returning here skips close(), which is reached only after a successful save.
        return;
    }
    // Closing hides the dialog without destroying it, so its widgets and configurationJeu keep
    // their state if it is shown again.
    close();
}
