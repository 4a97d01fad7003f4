// SPDX-License-Identifier: GPL-3.0-or-later
#include "ConfigurationError.h"
#include "MessageBoxCloser.h"
#include "OptionsJeu.h"
#include "SettingsText.h"
#include "WorkingDirectory.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Every key, each away from the record's initial value where the type allows. Lines appended
// to it override a key, since the last occurrence wins.
const QByteArray baseSettings = "DISPLAY\n"
                                "resolution: 1024 768\n"
                                "brightness: 32\n"
                                "contrast: 5.5\n"
                                "window: 1\n"
                                "vsync: 0\n"
                                "\n"
                                "light_quality: 2\n"
                                "light_refresh_rate: 0.25\n"
                                "shadows: 1\n"
                                "videos: 0\n"
                                "postFX: 0\n"
                                "alpha_opacity: 128\n"
                                "blood: 1\n"
                                "grass: 0\n"
                                "particules: 1\n"
                                "smooth: 0\n"
                                "\n"
                                "\n"
                                "SOUNDS\n"
                                "volume: 80\n"
                                "\n"
                                "\n"
                                "INTERFACE\n"
                                "minimap: 0\n"
                                "console: 3\n"
                                "\n"
                                "\n"
                                "OTHERS\n"
                                "saving_frequency: 7.5\n"
                                "debug_mod: 1\n"
                                "desactivate_console: 0\n";

// The resolution in baseSettings, 1024 768, is the second entry here, so a dialog built from both
// files starts at index 1. Tests that pick index 0 or 2 therefore make a real change.
const QByteArray baseResolutions = "*800 600\n*1024 768\n*1920 1080\n$\n";

// Names the dialog's five sliders, so that one test function can take the slider as a data column.
// sliderOf(), labelOf() and storedValue() turn a value into the widget or the stored number; a new
// enumerator needs a case in each of them.
enum class Setting { Contrast, Brightness, Volume, Light, Alpha };

// The switch has no default, which lets the compiler warn about an enumerator left out. The null
// after it is reached only by a value outside the enum, and callers use the result unchecked.
QSlider *sliderOf(const OptionsJeu &dialog, Setting setting)
{
    switch (setting) {
    case Setting::Contrast:
        return dialog.sliderContraste;
    case Setting::Brightness:
        return dialog.sliderLuminosite;
    case Setting::Volume:
        return dialog.sliderVolume;
    case Setting::Light:
        return dialog.sliderLumiere;
    case Setting::Alpha:
        return dialog.sliderAlpha;
    }
    return nullptr;
}

// Must pair each setting with the same slider as sliderOf(), since the tests check position and
// text together.
QLabel *labelOf(const OptionsJeu &dialog, Setting setting)
{
    switch (setting) {
    case Setting::Contrast:
        return dialog.labelContraste;
    case Setting::Brightness:
        return dialog.labelLuminosite;
    case Setting::Volume:
        return dialog.labelVolume;
    case Setting::Light:
        return dialog.labelLumiere;
    case Setting::Alpha:
        return dialog.labelAlpha;
    }
    return nullptr;
}

// Widens each setting to double so that floats and integers share one data column. The widening
// keeps a float's rounding: a stored 1.9f compares equal to double(1.9f) but not to 1.9.
double storedValue(const Configuration &c, Setting setting)
{
    switch (setting) {
    case Setting::Contrast:
        return double(c.contrast);
    case Setting::Brightness:
        return double(c.brightness);
    case Setting::Volume:
        return double(c.volume);
    case Setting::Light:
        return c.light_quality;
    case Setting::Alpha:
        return c.alpha_opacity;
    }
    return 0;
}

// The dialog's widgets in creation order, with the name the table of the dialog gives them.
QList<QPair<QString, QWidget *>> widgetsInCreationOrder(const OptionsJeu &d)
{
    // The order is part of what is tested: fixedSizeAndCreationOrder() compares this list with the
    // dialog's direct children and then with the keyboard focus order. A widget added to the
    // dialog has to be added here at the matching place.
    return { { QStringLiteral("labelContraste"), d.labelContraste },
        { QStringLiteral("labelLuminosite"), d.labelLuminosite }, { QStringLiteral("labelVolume"), d.labelVolume },
        { QStringLiteral("labelResolution"), d.labelResolution }, { QStringLiteral("labelLumiere"), d.labelLumiere },
        { QStringLiteral("labelAlpha"), d.labelAlpha }, { QStringLiteral("sliderContraste"), d.sliderContraste },
        { QStringLiteral("sliderLuminosite"), d.sliderLuminosite }, { QStringLiteral("sliderVolume"), d.sliderVolume },
        { QStringLiteral("sliderLumiere"), d.sliderLumiere }, { QStringLiteral("sliderAlpha"), d.sliderAlpha },
        { QStringLiteral("caseFenetre"), d.caseFenetre }, { QStringLiteral("caseSynchro"), d.caseSynchro },
        { QStringLiteral("caseOmbres"), d.caseOmbres }, { QStringLiteral("casePostEffects"), d.casePostEffects },
        { QStringLiteral("caseSang"), d.caseSang }, { QStringLiteral("caseHerbe"), d.caseHerbe },
        { QStringLiteral("caseParticules"), d.caseParticules }, { QStringLiteral("caseLissage"), d.caseLissage },
        { QStringLiteral("choixResolution"), d.choixResolution },
        { QStringLiteral("boutonSauvegarder"), d.boutonSauvegarder } };
}

// Lets a data row name its widget by a string, since no dialog exists yet when the rows are made.
// An unknown name gives null, which widgetPlaces() checks before using the result.
QWidget *widgetNamed(const OptionsJeu &dialog, const QString &name)
{
    // The loop keeps the temporary list alive while it runs. The widget returned belongs to the
    // dialog, not to the list, and is valid as long as the dialog is.
    for (const auto &[widgetName, widget] : widgetsInCreationOrder(dialog))
        if (widgetName == name)
            return widget;
    return nullptr;
}

// The eight check boxes with the member each one shows.
QList<QPair<QCheckBox *, bool Configuration::*>> checkBoxes(const OptionsJeu &d)
{
    // Pointers to members let one loop check a box against the same field in several records, such
    // as the loaded and the saved one, by writing record.*member.
    return { { d.caseFenetre, &Configuration::window }, { d.caseSynchro, &Configuration::vsync },
        { d.caseOmbres, &Configuration::shadows }, { d.casePostEffects, &Configuration::postFX },
        { d.caseSang, &Configuration::blood }, { d.caseHerbe, &Configuration::grass },
        { d.caseParticules, &Configuration::particules }, { d.caseLissage, &Configuration::smooth } };
}

// Keeps order and duplicates, both of which resolutionChoice() compares.
QStringList comboItems(const QComboBox *combo)
{
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

} // namespace

// Registers Setting with Qt's meta-type system, through which addColumn<Setting>() and QFETCH pass
// the values. The macro specialises a Qt template, so it stands at global scope, after the unnamed
// namespace has closed.
Q_DECLARE_METATYPE(Setting)

class OptionsJeuTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void missingSettingsFileFailsConstruction();
    void fixedSizeAndCreationOrder();
    // Qt Test calls the function with the _data suffix first, then runs its partner once for each
    // row, with init() and cleanup() around every run.
    void widgetPlaces_data();
    void widgetPlaces();
    void resolutionChoice_data();
    void resolutionChoice();
    void chosenResolutionEntersOnSave();
    void slidersWhenBuilt_data();
    void slidersWhenBuilt();
    void buildingChangesNothing_data();
    void buildingChangesNothing();
    void sliderMoveStoresAtOnce_data();
    void sliderMoveStoresAtOnce();
    void outOfRangeAlphaStaysUntilMoved();
    void checkBoxesEnterOnSave_data();
    void checkBoxesEnterOnSave();
    void saveWritesEverythingAndEndsTheModalRun();
    void closingWithoutSaveWritesNothing_data();
    void closingWithoutSaveWritesNothing();
    void lightQualityZeroTurnsShadowsOffAtNextLoad();
    void failedSaveShowsErrorAndKeepsDialogOpen();

private:
    Configuration savedSettings() const;

    // Exists only between init() and cleanup(), so each test function and each data row starts
    // from freshly written files and cannot see what an earlier one saved.
    std::unique_ptr<WorkingDirectory> directory;
};

// Runs before each test function and each data row. A test that needs other settings overwrites
// these files before it builds its dialog, because the dialog loads them in its constructor.
void OptionsJeuTest::init()
{
    directory = std::make_unique<WorkingDirectory>();
    // When this fails, Qt Test does not go on to the test function, which would otherwise work
    // without its files.
    QVERIFY(directory->isValid());
    directory->write(QStringLiteral("configuration.conf"), baseSettings);
    directory->write(QStringLiteral("liste_resolution.conf"), baseResolutions);
}

void OptionsJeuTest::cleanup()
{
    // Destroys the old directory before the next init() builds another. Left to the assignment in
    // init(), the new object would be constructed first and the old one destroyed after it.
    directory.reset();
}

// Loads a fresh record, so the values come from what was written and not from the dialog's memory.
Configuration OptionsJeuTest::savedSettings() const
{
    Configuration settings;
    settings.ChargerConf();
    return settings;
}

void OptionsJeuTest::missingSettingsFileFailsConstruction()
{
    // Takes away the file that init() has just written, leaving the resolution list in place, so
    // the settings are the only thing missing.
    QVERIFY(QFile::remove(directory->filePath(QStringLiteral("configuration.conf"))));
    // Counted before the attempt, so that the last check can tell whether the failed constructor
    // left a window behind.
    const int windowsBefore = QApplication::topLevelWidgets().size();
    try {
        // The constructor has to throw. If it returns, QFAIL on the next line records the failure
        // and leaves the function.
        OptionsJeu dialog;
        QFAIL("the dialog was built without settings");
    } catch (const ConfigurationError &error) {
        QCOMPARE(QString::fromUtf8(error.what()),
            QStringLiteral("Impossible de charger la configuration : configuration.conf"));
    }
    // The exception unwinds the partly built dialog, so the number of top-level widgets must be
    // back where it was.
    QCOMPARE(QApplication::topLevelWidgets().size(), windowsBefore);
}

void OptionsJeuTest::fixedSizeAndCreationOrder()
{
    OptionsJeu dialog;
    QCOMPARE(dialog.size(), QSize(600, 500));
    // Equal minimum and maximum sizes are what stop the user from resizing the window; the current
    // size alone would not show that.
    QCOMPARE(dialog.minimumSize(), QSize(600, 500));
    QCOMPARE(dialog.maximumSize(), QSize(600, 500));
    QVERIFY(dialog.isWindow());
    QVERIFY(!dialog.parentWidget());

    QList<QWidget *> expected;
    for (const auto &entry : widgetsInCreationOrder(dialog))
        expected << entry.second;
    // Restricted to direct children because composite widgets such as the combo box have children
    // of their own, which are not in the expected list. Qt keeps children in the order in which
    // they were added.
    const QList<QWidget *> created = dialog.findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    QCOMPARE(created, expected);

    // The creation order is also the keyboard focus order.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Only widgets reached with the Tab key count. The focus policy is a set of bits, so the test
    // with & also accepts policies that allow clicking as well as Tab; plain labels drop out.
    QList<QWidget *> focusable;
    for (QWidget *widget : expected)
        if (widget->focusPolicy() & Qt::TabFocus)
            focusable << widget;
    // Walks the focus chain from the first Tab widget and expects to meet the others in creation
    // order, for example caseFenetre right after sliderAlpha.
    QWidget *current = focusable.first();
    for (QWidget *next : focusable.mid(1)) {
        current = current->nextInFocusChain();
        // The chain also holds labels and the inner parts of composite widgets, which are stepped
        // over. The chain is circular and the walk starts on a listed widget, so the loop ends at
        // the latest when it comes back round to that one.
        while (!(current->focusPolicy() & Qt::TabFocus) || !focusable.contains(current))
            current = current->nextInFocusChain();
        QCOMPARE(current, next);
    }
}

void OptionsJeuTest::widgetPlaces_data()
{
    QTest::addColumn<QString>("widget");
    QTest::addColumn<QPoint>("place");
    QTest::addColumn<QSize>("size"); // invalid for widgets that keep their natural size
    QTest::addColumn<QString>("text"); // null where the text depends on the settings

    // A default QSize is -1 by -1 and so invalid, and a default QString is null. widgetPlaces()
    // tests for exactly these two states; an empty string that is not null would be compared with
    // the widget's text.
    const QSize natural;
    const QString variable;
    QTest::newRow("contrast label") << QStringLiteral("labelContraste") << QPoint(128, 40) << natural << variable;
    QTest::newRow("resolution label") << QStringLiteral("labelResolution") << QPoint(128, 160) << natural
                                      << QStringLiteral("Résolution :");
    QTest::newRow("light label") << QStringLiteral("labelLumiere") << QPoint(128, 136) << natural << variable;
    QTest::newRow("alpha label") << QStringLiteral("labelAlpha") << QPoint(128, 316) << natural << variable;
    QTest::newRow("contrast slider") << QStringLiteral("sliderContraste") << QPoint(256, 32) << QSize(128, 32)
                                     << variable;
    QTest::newRow("alpha slider") << QStringLiteral("sliderAlpha") << QPoint(256, 310) << QSize(128, 32) << variable;
    QTest::newRow("windowed box") << QStringLiteral("caseFenetre") << QPoint(128, 176) << natural
                                  << QStringLiteral("Mode fenêtré");
    QTest::newRow("vsync box") << QStringLiteral("caseSynchro") << QPoint(128, 192) << natural
                               << QStringLiteral("Syncronisation verticale");
    QTest::newRow("post-effects box") << QStringLiteral("casePostEffects") << QPoint(128, 224) << natural
                                      << QStringLiteral("Utiliser les post-effects");
    QTest::newRow("grass box") << QStringLiteral("caseHerbe") << QPoint(128, 256) << natural
                               << QStringLiteral("Afficher l'herbe");
    QTest::newRow("smoothing box") << QStringLiteral("caseLissage") << QPoint(128, 288) << natural
                                   << QStringLiteral("Activer le lissage");
    QTest::newRow("resolution choice") << QStringLiteral("choixResolution") << QPoint(256, 160) << natural << variable;
    QTest::newRow("save button") << QStringLiteral("boutonSauvegarder") << QPoint(128, 448) << QSize(256, 32)
                                 << QStringLiteral("Sauvegarder et quitter");
}

// Checks one widget per row, each time in a newly built dialog. Positions are relative to the
// dialog, whose children these widgets are.
void OptionsJeuTest::widgetPlaces()
{
    QFETCH(QString, widget);
    QFETCH(QPoint, place);
    QFETCH(QSize, size);
    QFETCH(QString, text);

    OptionsJeu dialog;
    dialog.show();
    // Showing the dialog first lets Qt finish applying style and fonts, on which the natural sizes
    // compared below depend.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QWidget *shown = widgetNamed(dialog, widget);
    // Catches a misspelt name in the data table before the pointer is used.
    QVERIFY(shown);
    QCOMPARE(shown->pos(), place);
    // A widget without a size in its row must have exactly the size it asks for through
    // sizeHint(), which varies with the font and style and so cannot be written as a number.
    if (size.isValid())
        QCOMPARE(shown->size(), size);
    else
        QCOMPARE(shown->size(), shown->sizeHint());
    // The text is read through the Qt property because labels and buttons both have one of that
    // name but share no base class with a text() function.
    if (!text.isNull())
        QCOMPARE(shown->property("text").toString(), text);
}

// Each row gives the list file, the resolution in the settings, the entries expected in the combo
// box and the index expected to be current.
void OptionsJeuTest::resolutionChoice_data()
{
    QTest::addColumn<QByteArray>("listFile"); // null: no file
    QTest::addColumn<QByteArray>("loaded");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("current");

    // With no list to read, the loaded resolution is still offered, as the only entry.
    QTest::newRow("no list file") << QByteArray() << QByteArray("800 600") << QStringList { QStringLiteral("800 600") }
                                  << 0;
    QTest::newRow("loaded resolution listed")
        << baseResolutions << QByteArray("1024 768")
        << QStringList { QStringLiteral("800 600"), QStringLiteral("1024 768"), QStringLiteral("1920 1080") } << 1;
    // Both the first and the third entry match the loaded resolution. Index 2 shows that the later
    // match wins and that the duplicate is kept.
    QTest::newRow("a duplicate: the second is current")
        << QByteArray("*1024 768\n*800 600\n*1024 768\n$\n") << QByteArray("1024 768")
        << QStringList { QStringLiteral("1024 768"), QStringLiteral("800 600"), QStringLiteral("1024 768") } << 2;
    QTest::newRow("loaded resolution missing: appended and current")
        << baseResolutions << QByteArray("1280 720")
        << QStringList { QStringLiteral("800 600"), QStringLiteral("1024 768"), QStringLiteral("1920 1080"),
               QStringLiteral("1280 720") }
        << 3;
    // The 1024 768 after the $ is not read. It appears in the result only because it is the loaded
    // resolution, which is missing from the list read so far and is therefore appended at index 1.
    QTest::newRow("entries after $ are not offered")
        << QByteArray("*800 600\n$\n*1024 768\n") << QByteArray("1024 768")
        << QStringList { QStringLiteral("800 600"), QStringLiteral("1024 768") } << 1;
    // The bad entry ends the reading as $ would, so the valid 1024 768 after it is lost. The
    // loaded 800 600 was already listed, so nothing is appended.
    QTest::newRow("* followed by letters ends the list")
        << QByteArray("*800 600\n*wide\n*1024 768\n$\n") << QByteArray("800 600")
        << QStringList { QStringLiteral("800 600") } << 0;
}

void OptionsJeuTest::resolutionChoice()
{
    QFETCH(QByteArray, listFile);
    QFETCH(QByteArray, loaded);
    QFETCH(QStringList, items);
    QFETCH(int, current);

    // isNull() tells a row without a list file from one with an empty file, which isEmpty() would
    // not.
    if (listFile.isNull())
        QVERIFY(QFile::remove(directory->filePath(QStringLiteral("liste_resolution.conf"))));
    else
        directory->write(QStringLiteral("liste_resolution.conf"), listFile);
    // baseSettings ends with a line break, so the added text forms a line of its own and overrides
    // the resolution above it.
    directory->write(QStringLiteral("configuration.conf"), baseSettings + "resolution: " + loaded + '\n');

    OptionsJeu dialog;
    QCOMPARE(comboItems(dialog.choixResolution), items);
    // The dialog holds the resolutions twice, as combo box texts and as its own list. The two must
    // agree entry by entry, appended resolution included.
    QCOMPARE(describe(dialog.listeResolutions), items);
    QCOMPARE(dialog.choixResolution->currentIndex(), current);
    // The list file is only read.
    QCOMPARE(directory->read(QStringLiteral("liste_resolution.conf")), listFile);
}

// Starts from a resolution that is not in the list file, so the test also shows that the entry
// appended for it is never written to that file.
void OptionsJeuTest::chosenResolutionEntersOnSave()
{
    directory->write(QStringLiteral("configuration.conf"), baseSettings + "resolution: 1280 720\n");
    OptionsJeu dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    dialog.choixResolution->setCurrentIndex(0);
    // Choosing in the combo box leaves the record alone, unlike moving a slider; the loaded 1280
    // 720 is still there until the save.
    QCOMPARE(dialog.configurationJeu.resolution.x2, 1280);
    QCOMPARE(dialog.configurationJeu.resolution.y2, 720);

    QTest::mouseClick(dialog.boutonSauvegarder, Qt::LeftButton);
    const coordonnee &resolution = dialog.configurationJeu.resolution;
    // The save puts the choice into x2 and y2 only. The x and y pair keeps the loaded 1280 720 for
    // as long as this dialog's record lives.
    QCOMPARE(resolution.x2, 800);
    QCOMPARE(resolution.y2, 600);
    QCOMPARE(resolution.x, 1280);
    QCOMPARE(resolution.y, 720);
    // The line breaks on both sides make this match a whole line, not part of a longer one.
    QVERIFY(directory->read(QStringLiteral("configuration.conf")).contains("\nresolution: 800 600\n"));
    QCOMPARE(directory->read(QStringLiteral("liste_resolution.conf")), baseResolutions);
}

// Position and label are separate columns because they part ways outside a slider's range: the
// slider stops at its end while the label is computed from the stored value.
void OptionsJeuTest::slidersWhenBuilt_data()
{
    QTest::addColumn<QByteArray>("settingsLine");
    QTest::addColumn<Setting>("setting");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("label");

    // Volume labels are filled with zeros to three digits.
    QTest::newRow("volume 5") << QByteArray("volume: 5") << Setting::Volume << 5
                              << QStringLiteral("Volume sonore : 005");
    // The fraction is cut off, not rounded: 42.9 gives 42 in both places.
    QTest::newRow("volume 42.9") << QByteArray("volume: 42.9") << Setting::Volume << 42
                                 << QStringLiteral("Volume sonore : 042");
    QTest::newRow("volume 100") << QByteArray("volume: 100") << Setting::Volume << 100
                                << QStringLiteral("Volume sonore : 100");
    // The slider ends at 100, but the label still tells the stored 150.
    QTest::newRow("volume 150") << QByteArray("volume: 150") << Setting::Volume << 100
                                << QStringLiteral("Volume sonore : 150");
    // Brightness is shown as a percentage of 64, cut to a whole number: 7 * 100 / 64 is 10.9,
    // shown as 010.
    QTest::newRow("brightness 7") << QByteArray("brightness: 7") << Setting::Brightness << 7
                                  << QStringLiteral("Taux de luminosité : 010");
    QTest::newRow("brightness 64") << QByteArray("brightness: 64") << Setting::Brightness << 64
                                   << QStringLiteral("Taux de luminosité : 100");
    QTest::newRow("contrast 1") << QByteArray("contrast: 1") << Setting::Contrast << 0
                                << QStringLiteral("Taux de contrastes : 000");
    // The slider counts tenths above 1 and the label gives the percentage of the span from 1 to
    // 10. For 5.5 that is 4.5 above the minimum: position 45, and 4.5 / 9 is 50 percent.
    QTest::newRow("contrast 5.5") << QByteArray("contrast: 5.5") << Setting::Contrast << 45
                                  << QStringLiteral("Taux de contrastes : 050");
    QTest::newRow("contrast 10") << QByteArray("contrast: 10") << Setting::Contrast << 90
                                 << QStringLiteral("Taux de contrastes : 100");
    // A negative number takes the format of the numbers below ten.
    QTest::newRow("contrast 0.5, below the range")
        << QByteArray("contrast: 0.5") << Setting::Contrast << 0 << QStringLiteral("Taux de contrastes : 00-5");
    // Beyond what an int holds: the slider stops at its end, the label at the nearest int.
    QTest::newRow("contrast 3e38") << QByteArray("contrast: 3e38") << Setting::Contrast << 90
                                   << QStringLiteral("Taux de contrastes : 2147483647");
    QTest::newRow("contrast -3e38") << QByteArray("contrast: -3e38") << Setting::Contrast << 0
                                    << QStringLiteral("Taux de contrastes : 00-2147483648");
    // Far beyond the slider's range, yet 3e7 * 100 / 64 is 46875000, which an int holds, so the
    // label shows it unchanged.
    QTest::newRow("brightness 3e7") << QByteArray("brightness: 3e7") << Setting::Brightness << 64
                                    << QStringLiteral("Taux de luminosité : 46875000");
    QTest::newRow("brightness 1e30") << QByteArray("brightness: 1e30") << Setting::Brightness << 64
                                     << QStringLiteral("Taux de luminosité : 2147483647");
    QTest::newRow("volume 1e30") << QByteArray("volume: 1e30") << Setting::Volume << 100
                                 << QStringLiteral("Volume sonore : 2147483647");
    // Unlike the other labels, light quality has no leading zeros.
    QTest::newRow("light quality 0") << QByteArray("light_quality: 0") << Setting::Light << 0
                                     << QStringLiteral("Qualité des lumières : 0");
    QTest::newRow("light quality 5") << QByteArray("light_quality: 5") << Setting::Light << 2
                                     << QStringLiteral("Qualité des lumières : 5");
    QTest::newRow("alpha 255") << QByteArray("alpha_opacity: 255") << Setting::Alpha << 255
                               << QStringLiteral("Opacité alpha : 255");
    QTest::newRow("alpha 300") << QByteArray("alpha_opacity: 300") << Setting::Alpha << 255
                               << QStringLiteral("Opacité alpha : 300");
    // The alpha slider starts at 64, so a stored 10 puts it at its lower end while the label keeps
    // 010.
    QTest::newRow("alpha 10") << QByteArray("alpha_opacity: 10") << Setting::Alpha << 64
                              << QStringLiteral("Opacité alpha : 010");
}

void OptionsJeuTest::slidersWhenBuilt()
{
    QFETCH(QByteArray, settingsLine);
    QFETCH(Setting, setting);
    QFETCH(int, position);
    QFETCH(QString, label);

    directory->write(QStringLiteral("configuration.conf"), baseSettings + settingsLine + '\n');
    OptionsJeu dialog;
    // The slider must come to rest at the nearest position it has, without that position replacing
    // the loaded value in the label.
    QCOMPARE(sliderOf(dialog, setting)->value(), position);
    QCOMPARE(labelOf(dialog, setting)->text(), label);
}

// Rows are chosen where a slider's position, if it were copied back into the record during
// construction, would change the value.
void OptionsJeuTest::buildingChangesNothing_data()
{
    QTest::addColumn<QByteArray>("settings");

    QTest::newRow("every value in range") << baseSettings;
    // Every one of these would be clamped by its slider, for example brightness 100 to 64 and
    // alpha 300 to 255.
    QTest::newRow("every slider value out of range") << QByteArray(
        baseSettings + "contrast: 0.5\nbrightness: 100\nvolume: 150\nlight_quality: 5\nalpha_opacity: 300\n");
    // The slider positions would give back 1.9, 7 and 42 in place of these values.
    QTest::newRow("fractions the sliders cannot show")
        << QByteArray(baseSettings + "contrast: 1.93\nbrightness: 7.5\nvolume: 42.9\n");
    // Loading turns shadows off when light quality is 0. The box must show the loaded state, while
    // the file keeps its own shadows line.
    QTest::newRow("light quality 0 with shadows on") << QByteArray(baseSettings + "light_quality: 0\n");
}

void OptionsJeuTest::buildingChangesNothing()
{
    QFETCH(QByteArray, settings);
    directory->write(QStringLiteral("configuration.conf"), settings);

    Configuration loaded;
    // A second record loaded without any dialog is the reference, so whatever loading itself
    // adjusts is the same on both sides.
    loaded.Charger();
    OptionsJeu dialog;
    QCOMPARE(describe(dialog.configurationJeu), describe(loaded));
    for (const auto &[box, member] : checkBoxes(dialog))
        QCOMPARE(box->isChecked(), loaded.*member);
    // Compared byte for byte: building the dialog must not save anything, not even the same values
    // in another form.
    QCOMPARE(directory->read(QStringLiteral("configuration.conf")), settings);
}

// The reverse direction of slidersWhenBuilt_data(): a position goes in, and the stored number and
// the label text come out.
void OptionsJeuTest::sliderMoveStoresAtOnce_data()
{
    QTest::addColumn<Setting>("setting");
    QTest::addColumn<int>("position");
    QTest::addColumn<double>("stored");
    QTest::addColumn<QString>("label");

    QTest::newRow("volume 5") << Setting::Volume << 5 << 5.0 << QStringLiteral("Volume sonore : 005");
    QTest::newRow("volume 42") << Setting::Volume << 42 << 42.0 << QStringLiteral("Volume sonore : 042");
    QTest::newRow("volume 100") << Setting::Volume << 100 << 100.0 << QStringLiteral("Volume sonore : 100");
    // 6 * 100 / 64 is 9.375, so the label says 009.
    QTest::newRow("brightness 6") << Setting::Brightness << 6 << 6.0 << QStringLiteral("Taux de luminosité : 009");
    QTest::newRow("brightness 7") << Setting::Brightness << 7 << 7.0 << QStringLiteral("Taux de luminosité : 010");
    QTest::newRow("brightness 64") << Setting::Brightness << 64 << 64.0 << QStringLiteral("Taux de luminosité : 100");
    QTest::newRow("contrast 0") << Setting::Contrast << 0 << 1.0 << QStringLiteral("Taux de contrastes : 000");
    // Position 9 stands for 1 + 9 / 10. The record holds it as a float, whose nearest value to 1.9
    // differs from the double 1.9, hence the cast. The label is 0.9 / 9, or 10 percent.
    QTest::newRow("contrast 9") << Setting::Contrast << 9 << double(1.9f) << QStringLiteral("Taux de contrastes : 010");
    QTest::newRow("contrast 90") << Setting::Contrast << 90 << 10.0 << QStringLiteral("Taux de contrastes : 100");
    QTest::newRow("light quality 0") << Setting::Light << 0 << 0.0 << QStringLiteral("Qualité des lumières : 0");
    QTest::newRow("alpha 64") << Setting::Alpha << 64 << 64.0 << QStringLiteral("Opacité alpha : 064");
    QTest::newRow("alpha 255") << Setting::Alpha << 255 << 255.0 << QStringLiteral("Opacité alpha : 255");
}

void OptionsJeuTest::sliderMoveStoresAtOnce()
{
    QFETCH(Setting, setting);
    QFETCH(int, position);
    QFETCH(double, stored);
    QFETCH(QString, label);

    // The base settings put every slider away from the positions above.
    OptionsJeu dialog;
    // Setting a slider to the position it already has emits no valueChanged signal, so such a row
    // would prove nothing.
    QVERIFY(sliderOf(dialog, setting)->value() != position);
    // A copy taken before the move, to which the one expected change is applied below.
    Configuration expected = dialog.configurationJeu;

    sliderOf(dialog, setting)->setValue(position);
    QCOMPARE(storedValue(dialog.configurationJeu, setting), stored);
    QCOMPARE(labelOf(dialog, setting)->text(), label);
    // Only that setting changed, and only in memory.
    switch (setting) {
    // Only the field belonging to this slider is changed in the copy. Comparing the whole records
    // afterwards also catches a slider wired to a second field.
    case Setting::Contrast:
        expected.contrast = float(stored);
        break;
    case Setting::Brightness:
        expected.brightness = float(stored);
        break;
    case Setting::Volume:
        expected.volume = float(stored);
        break;
    case Setting::Light:
        expected.light_quality = int(stored);
        break;
    case Setting::Alpha:
        expected.alpha_opacity = int(stored);
        break;
    }
    QCOMPARE(describe(dialog.configurationJeu), describe(expected));
    QCOMPARE(directory->read(QStringLiteral("configuration.conf")), baseSettings);
}

// A value beyond the slider's range belongs to the user until the slider is moved, so a save must
// write the record's 300 and not the slider's 255.
void OptionsJeuTest::outOfRangeAlphaStaysUntilMoved()
{
    directory->write(QStringLiteral("configuration.conf"), baseSettings + "alpha_opacity: 300\n");
    OptionsJeu dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.sliderAlpha->value(), 255);

    QTest::mouseClick(dialog.boutonSauvegarder, Qt::LeftButton);
    QVERIFY(directory->read(QStringLiteral("configuration.conf")).contains("\nalpha_opacity: 300\n"));

    // The save has closed the window, but the dialog object and its connections still work, so a
    // move is stored at once as before.
    dialog.sliderAlpha->setValue(200);
    QCOMPARE(dialog.configurationJeu.alpha_opacity, 200);
    QCOMPARE(dialog.labelAlpha->text(), QStringLiteral("Opacité alpha : 200"));
}

// One row per check box, named after its key in the settings file.
void OptionsJeuTest::checkBoxesEnterOnSave_data()
{
    QTest::addColumn<QByteArray>("key");

    for (const char *key : { "window", "vsync", "shadows", "postFX", "blood", "grass", "particules", "smooth" })
        QTest::newRow(key) << QByteArray(key);
}

void OptionsJeuTest::checkBoxesEnterOnSave()
{
    QFETCH(QByteArray, key);

    // Only this key on, so that a box tied to the wrong member shows.
    QByteArray settings = baseSettings;
    // Every key is appended, so these lines override all eight values of baseSettings. The
    // comparison is by content, as one side is a QByteArray. Light quality stays at 2, so loading
    // does not turn shadows off in the shadows row.
    for (const char *other : { "window", "vsync", "shadows", "postFX", "blood", "grass", "particules", "smooth" })
        settings += QByteArray(other) + ": " + (key == other ? "1" : "0") + '\n';
    directory->write(QStringLiteral("configuration.conf"), settings);

    OptionsJeu dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // A copy, not a reference: the save changes the dialog's record, and the checks after it need
    // the values as loaded.
    const Configuration loaded = dialog.configurationJeu;
    // Every box is flipped, not just the row's own. In the grass row only grass starts checked,
    // and afterwards all boxes but that one are.
    for (const auto &[box, member] : checkBoxes(dialog)) {
        QCOMPARE(box->isChecked(), loaded.*member);
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(box->isChecked(), !(loaded.*member));
    }
    // The boxes are read only when saving, so eight clicks must not have changed the record yet.
    QCOMPARE(describe(dialog.configurationJeu), describe(loaded));

    QTest::mouseClick(dialog.boutonSauvegarder, Qt::LeftButton);
    const Configuration saved = savedSettings();
    // The flipped values must have reached both the record in memory and the file; checking only
    // one would miss a key written from the wrong member.
    for (const auto &[box, member] : checkBoxes(dialog)) {
        QCOMPARE(dialog.configurationJeu.*member, !(loaded.*member));
        QCOMPARE(saved.*member, !(loaded.*member));
    }
}

// Runs the dialog through exec(), as a modal caller would, and drives it from a timer.
void OptionsJeuTest::saveWritesEverythingAndEndsTheModalRun()
{
    OptionsJeu dialog;
    // Neither Rejected (0) nor Accepted (1), so it cannot pass for a result of the dialog.
    int modalResult = -1;
    bool stillOpenAfterSave = false;
    // exec() blocks, so the steps are queued beforehand and run once its event loop starts. The
    // locals captured by reference outlive the call because exec() returns only afterwards.
    QTimer::singleShot(0, &dialog, [&] {
        dialog.sliderVolume->setValue(42);
        dialog.sliderContraste->setValue(9);
        dialog.caseSang->setChecked(false);
        dialog.choixResolution->setCurrentIndex(2);
        QTest::mouseClick(dialog.boutonSauvegarder, Qt::LeftButton);
        // Should the button not close the dialog, end its modal run here rather than hang.
        stillOpenAfterSave = dialog.isVisible();
        if (stillOpenAfterSave)
            dialog.done(QDialog::Accepted);
    });
    modalResult = dialog.exec();
    QVERIFY(!stillOpenAfterSave);
    // Saving closes the dialog without accepting it, so the result is the same as after a cancel.
    // A caller cannot tell from it whether anything was saved.
    QCOMPARE(modalResult, int(QDialog::Rejected));

    // Whatever the dialog does not edit is written back as it was read.
    Configuration expected;
    expected.Charger();
    expected.volume = 42;
    expected.contrast = 1.9f;
    expected.blood = false;
    expected.resolution = coordonnee { 1920, 1080, 1920, 1080 };
    Configuration saved;
    saved.Charger();
    QCOMPARE(describe(saved), describe(expected));
    // As many line breaks as baseSettings has: the save replaces the file in the same layout and
    // does not append to it.
    QCOMPARE(directory->read(QStringLiteral("configuration.conf")).count('\n'), 32);
}

void OptionsJeuTest::closingWithoutSaveWritesNothing_data()
{
    QTest::addColumn<bool>("escapeKey");

    QTest::newRow("the window's close button") << false;
    QTest::newRow("the Escape key") << true;
}

// Checks both ways of leaving without saving, then reopens the same object to show that the edits
// were kept in the dialog.
void OptionsJeuTest::closingWithoutSaveWritesNothing()
{
    QFETCH(bool, escapeKey);

    OptionsJeu dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.sliderVolume->setValue(42);
    QVERIFY(dialog.caseSang->isChecked());
    // baseSettings has blood on, so this click turns it off.
    QTest::mouseClick(dialog.caseSang, Qt::LeftButton);
    // Escape reaches the dialog as a key press, close() as a close event; both must hide it and
    // leave the file alone.
    if (escapeKey)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        QVERIFY(dialog.close());
    QVERIFY(!dialog.isVisible());
    // The slider has already stored 42 in the record, but that is in memory only; the file still
    // holds the original bytes.
    QCOMPARE(directory->read(QStringLiteral("configuration.conf")), baseSettings);

    // Shown again, it is as the user left it, and saving keeps both changes.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.sliderVolume->value(), 42);
    QVERIFY(!dialog.caseSang->isChecked());
    QTest::mouseClick(dialog.boutonSauvegarder, Qt::LeftButton);
    // Read back from the file, so both the volume stored by the slider and the box read during the
    // save are covered.
    const Configuration saved = savedSettings();
    QCOMPARE(saved.volume, 42.f);
    QCOMPARE(saved.blood, false);
}

// The rule that light quality 0 means no shadows is applied when the settings are loaded, not when
// they are edited or saved. Two dialogs in turn stand for two runs of the program.
void OptionsJeuTest::lightQualityZeroTurnsShadowsOffAtNextLoad()
{
    {
        OptionsJeu dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(dialog.caseOmbres->isChecked());
        dialog.sliderLumiere->setValue(0);
        QTest::mouseClick(dialog.boutonSauvegarder, Qt::LeftButton);
    }
    const QByteArray written = directory->read(QStringLiteral("configuration.conf"));
    // The file keeps shadows on beside quality 0, because the save writes the box as it stands and
    // moving the slider did not uncheck it.
    QVERIFY(written.contains("\nlight_quality: 0\n"));
    QVERIFY(written.contains("\nshadows: 1\n"));

    // Built from the file just written; here loading clears both the box and the field.
    OptionsJeu nextRun;
    QVERIFY(!nextRun.caseOmbres->isChecked());
    QCOMPARE(nextRun.configurationJeu.shadows, false);
}

void OptionsJeuTest::failedSaveShowsErrorAndKeepsDialogOpen()
{
    OptionsJeu dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // A directory in the file's place makes the save fail, also for root.
    QVERIFY(QFile::remove(directory->filePath(QStringLiteral("configuration.conf"))));
    // A directory cannot be opened for writing as a file, whatever the user's rights.
    QVERIFY(QDir(directory->path()).mkdir(QStringLiteral("configuration.conf")));
    dialog.sliderVolume->setValue(42);
    QTest::mouseClick(dialog.caseSang, Qt::LeftButton);

    // The closer has to be running before the click: the error box is modal, and the click does
    // not return until something closes it.
    MessageBoxCloser closer;
    closer.start();
    QTest::mouseClick(dialog.boutonSauvegarder, Qt::LeftButton);
    closer.stop();

    // Comparing whole lists also checks that exactly one box appeared.
    QCOMPARE(closer.titles(), QStringList { QStringLiteral("Erreur") });
    QCOMPARE(closer.texts(), QStringList { QStringLiteral("Impossible de sauvegarder la configuration") });
    QVERIFY(dialog.isVisible());
    // The failed save leaves the edits in the record, the check box included, so the user can try
    // again without entering them a second time.
    QCOMPARE(dialog.configurationJeu.volume, 42.f);
    QCOMPARE(dialog.configurationJeu.blood, false);

    // Once the way is clear again, the same dialog saves everything.
    QVERIFY(QDir(directory->path()).rmdir(QStringLiteral("configuration.conf")));
    // The rmdir() before this succeeds only on an empty directory, so the failed save left nothing
    // inside it.
    QTest::mouseClick(dialog.boutonSauvegarder, Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(savedSettings().volume, 42.f);
    QCOMPARE(savedSettings().blood, false);
}

// Widgets need a QApplication, which this macro creates before running the tests. The moc file is
// included below because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(OptionsJeuTest)
#include "OptionsJeu_test.moc"
