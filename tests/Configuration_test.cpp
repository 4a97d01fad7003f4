// SPDX-License-Identifier: GPL-3.0-or-later
#include "Configuration.h"
#include "ConfigurationError.h"
#include "FileSizeLimit.h"
#include "NoPermissionOverride.h"
#include "SettingsText.h"
#include "WorkingDirectory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

// Saves and loads Configuration records through a real configuration.conf and checks both the
// bytes in the file and the values that come back. QtTest runs init() and cleanup() around each
// data row, so a row starts in a fresh working directory and no file carries over to the next.
// Expected records are built from a default one by changing single members, and records are
// compared through their describe() text. The failure tests also check that a load or save that
// throws leaves the record, or the old file, as it was.
Q_DECLARE_METATYPE(Configuration)

namespace {

// Starts from a default record, so a row names just the members that matter to it. The
// expectations follow along when a default value changes.
Configuration changed(const std::function<void(Configuration &)> &change)
{
    Configuration c;
    change(c);
    return c;
}

// Loading gives x and y the same values as x2 and y2, so an expected record needs the size in both
// pairs.
void setResolution(Configuration &c, int width, int height)
{
    c.resolution = coordonnee { width, height, width, height };
}

// Every member away from its initial value, and the four float forms of the written file.
Configuration knownRecord()
{
    return changed([](Configuration &c) {
        // The two pairs differ on purpose: only 1920 1080 appears in knownRecordFile, which shows
        // that the second pair is the one written.
        c.resolution = coordonnee { 640, 480, 1920, 1080 };
        c.shadows = true;
        c.minimap = false;
        c.grass = false;
        c.vsync = false;
        c.window = true;
        c.postFX = false;
        c.blood = false;
        c.videos = false;
        c.particules = false;
        c.debug_mod = true;
        c.desactivate_console = false;
        c.smooth = false;
        // Together with shadows = true this is the combination that Charger() alters on loading,
        // while Sauvegarder() writes it out as it stands.
        c.light_quality = 0;
        c.console = -3;
        // Six significant digits switch to exponent form from 1e6 upwards and below 1e-4, so this
        // is written as 1e+06 and the saving frequency as 1e-05, while 0.1 and 1.5 stay plain.
        c.volume = 1e6f;
        c.saving_frequency = 1e-5f;
        c.light_refresh_rate = 0.1f;
        c.brightness = 64;
        c.contrast = 1.5f;
        c.alpha_opacity = 200;
    });
}

// The exact bytes expected for knownRecord(): key order, blank lines and the space after each
// colon all count. A change to the record or to the file format has to be made here too.
const QByteArray knownRecordFile = "DISPLAY\n"
                                   "resolution: 1920 1080\n"
                                   "brightness: 64\n"
                                   "contrast: 1.5\n"
                                   "window: 1\n"
                                   "vsync: 0\n"
                                   "\n"
                                   "light_quality: 0\n"
                                   "light_refresh_rate: 0.1\n"
                                   "shadows: 1\n"
                                   "videos: 0\n"
                                   "postFX: 0\n"
                                   "alpha_opacity: 200\n"
                                   "blood: 0\n"
                                   "grass: 0\n"
                                   "particules: 0\n"
                                   "smooth: 0\n"
                                   "\n"
                                   "\n"
                                   "SOUNDS\n"
                                   "volume: 1e+06\n"
                                   "\n"
                                   "\n"
                                   "INTERFACE\n"
                                   "minimap: 0\n"
                                   "console: -3\n"
                                   "\n"
                                   "\n"
                                   "OTHERS\n"
                                   "saving_frequency: 1e-05\n"
                                   "debug_mod: 1\n"
                                   "desactivate_console: 0\n";

// Selects the method that reading() calls. Charger turns shadows off when the light quality is 0,
// ChargerConf does not.
enum class Loader { Charger, ChargerConf };

// What stops the settings file from being saved.
enum class Obstacle { DirectoryInPlace, FileSizeLimit, ReadOnlyDirectory };

} // namespace

// Both enums are used as test data columns, so they need a metatype, declared outside the unnamed
// namespace.
Q_DECLARE_METATYPE(Loader)
Q_DECLARE_METATYPE(Obstacle)

class ConfigurationTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void reading_data();
    void reading();
    void missingFileThrowsAndChangesNothing();
    void savingWritesTheWholeFile_data();
    void savingWritesTheWholeFile();
    void failedSaveLeavesTheOldFile_data();
    void failedSaveLeavesTheOldFile();

private:
    // Writes raw bytes without going through Configuration, so a test can set up contents that
    // Sauvegarder() would not produce.
    void writeSettings(const QByteArray &contents) { directory->write(QStringLiteral("configuration.conf"), contents); }
    QByteArray readSettings() const { return directory->read(QStringLiteral("configuration.conf")); }

    // Holds a directory just between init() and cleanup(). The helpers above dereference it
    // unchecked, so they may be called only from a running test.
    std::unique_ptr<WorkingDirectory> directory;
};

void ConfigurationTest::init()
{
    directory = std::make_unique<WorkingDirectory>();
    // If this fails, QtTest does not run the test function for the row.
    QVERIFY(directory->isValid());
}

void ConfigurationTest::cleanup()
{
    // Without this, the next init() would build its new directory while the old one still existed,
    // as the assignment destroys the old object last.
    directory.reset();
}

// Saved and loaded records have separate columns because a round trip may change values: the
// resolution, the shadows and the digits of floats.
void ConfigurationTest::roundTrip_data()
{
    QTest::addColumn<Configuration>("saved");
    QTest::addColumn<Configuration>("loaded");

    Configuration typical = changed([](Configuration &c) {
        c.resolution = coordonnee { 640, 480, 1920, 1080 };
        c.minimap = false;
        c.window = true;
        c.debug_mod = true;
        c.light_quality = 2;
        c.console = 3;
        c.volume = 42.5f;
        c.saving_frequency = 10;
        c.light_refresh_rate = 0.25f;
        c.brightness = 7;
        c.contrast = 1.9f;
        c.alpha_opacity = 64;
    });
    Configuration typicalLoaded = typical;
    typicalLoaded.resolution = coordonnee { 1920, 1080, 1920, 1080 };
    QTest::newRow("x and y come back as the saved x2 and y2") << typical << typicalLoaded;

    Configuration known = knownRecord();
    Configuration knownLoaded = known;
    knownLoaded.resolution = coordonnee { 1920, 1080, 1920, 1080 };
    // The file says shadows: 1, yet light quality 0 overrides it on loading.
    knownLoaded.shadows = false;
    QTest::newRow("light quality 0 turns shadows off on loading") << known << knownLoaded;

    // Just 0 turns the shadows off, so -1 must leave them on. The default resolution already has
    // both pairs alike, which is why this record comes back equal.
    Configuration negative = changed([](Configuration &c) {
        c.light_quality = -1;
        c.shadows = true;
        // Written as a subtraction because 2147483648 does not fit an int, so -2147483648 would
        // not be an int literal.
        c.console = -2147483647 - 1;
        c.alpha_opacity = 2147483647;
        c.volume = -0.5f;
    });
    QTest::newRow("negative light quality keeps shadows, int limits") << negative << negative;

    Configuration precise = changed([](Configuration &c) {
        c.contrast = 1.23456789f;
        c.volume = 33.333333f;
        c.brightness = 1234567.f;
        c.light_refresh_rate = 0.000123456789f;
    });
    // What is left after writing six digits: 1234567 goes out as 1.23457e+06 and comes back as
    // 1234570.
    Configuration preciseLoaded = changed([](Configuration &c) {
        c.contrast = 1.23457f;
        c.volume = 33.3333f;
        c.brightness = 1234570.f;
        c.light_refresh_rate = 0.000123457f;
    });
    QTest::newRow("floats come back to six significant digits") << precise << preciseLoaded;
}

void ConfigurationTest::roundTrip()
{
    QFETCH(Configuration, saved);
    QFETCH(Configuration, loaded);

    saved.Sauvegarder();
    // A fresh record, so that each value differing from the defaults must have come from the file.
    Configuration reloaded;
    reloaded.Charger();
    QCOMPARE(describe(reloaded), describe(loaded));
}

void ConfigurationTest::reading_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<Configuration>("before");
    QTest::addColumn<Loader>("loader");
    QTest::addColumn<Configuration>("expected");

    const Configuration initial;
    // Covers the common case: load with Charger() into a default record and expect that record
    // with the given change. Rows that need another loader or starting record call newRow
    // themselves.
    const auto row
        = [&](const char *name, const QByteArray &contents, const std::function<void(Configuration &)> &change) {
              QTest::newRow(name) << contents << initial << Loader::Charger << changed(change);
          };
    const auto unchanged = [](Configuration &) {};

    row("value on the next line", "resolution:\n1280\n\n720\n", [](Configuration &c) { setResolution(c, 1280, 720); });
    row("several keys on one line", "volume: 12 brightness: 20\tconsole: 4", [](Configuration &c) {
        c.volume = 12;
        c.brightness = 20;
        c.console = 4;
    });
    row("CRLF line ends", "DISPLAY\r\nresolution: 800 600\r\nwindow: 1\r\nvolume: 9\r\n", [](Configuration &c) {
        setResolution(c, 800, 600);
        c.window = true;
        c.volume = 9;
    });
    row("no line end after the last value", "window: 1\nvolume: 55", [](Configuration &c) {
        c.window = true;
        c.volume = 55;
    });
    // The value that fails keeps its previous value; the keys after it are not read.
    row("a word for a bool stops the loading", "volume: 10\nvsync: true\nbrightness: 50\n",
        [](Configuration &c) { c.volume = 10; });
    // The volume before the bad value is kept, the window flag stays at its default, and
    // brightness is not reached.
    row("a bool other than 0 or 1 stops the loading", "volume: 10 window: 2 brightness: 50",
        [](Configuration &c) { c.volume = 10; });
    row("letters for a float stop the loading", "brightness: abc volume: 9", unchanged);
    row("a missing value at the end of the file", "volume: 10\nbrightness:", [](Configuration &c) { c.volume = 10; });
    // The width is taken over before the height fails, and the pairs still end up alike: 800 with
    // the default height of 768.
    row("a missing height keeps the old one", "resolution: 800", [](Configuration &c) {
        c.resolution = coordonnee { 800, 768, 800, 768 };
    });
    // Reading an int stops at the point. The remaining .7 is then passed over like an unknown
    // word, so volume is still found.
    row("an int key followed by 2.7 takes 2 and goes on", "light_quality: 2.7 volume: 9", [](Configuration &c) {
        c.light_quality = 2;
        c.volume = 9;
    });
    row("a float key takes an exponent", "volume: -1.5e2", [](Configuration &c) { c.volume = -150; });
    // Once the key is not recognised, 800 and 600 are just two more unknown words.
    row("a key in other letter case is skipped with its values", "Resolution: 800 600 volume: 9",
        [](Configuration &c) { c.volume = 9; });
    row("a key without its colon is skipped", "brightness 20 volume: 9", [](Configuration &c) { c.volume = 9; });
    // Words are split at white space, so brightness:20 is a single word and matches no key.
    row("a key joined to its value is skipped", "brightness:20 volume: 9", [](Configuration &c) { c.volume = 9; });
    row("unknown keys, sections and remarks are skipped",
        "DISPLAY\nfullscreen: 1\n# kept by hand\nSOUNDS\nvolume: 9\nOTHERS\n", [](Configuration &c) { c.volume = 9; });
    row("an empty file changes nothing", "", unchanged);
    row("a file without keys changes nothing", "just some words\n", unchanged);
    row("a key twice: the later value wins", "volume: 10\nbrightness: 3\nvolume: 20\n", [](Configuration &c) {
        c.volume = 20;
        c.brightness = 3;
    });

    const auto lightZero = [](Configuration &c) {
        c.light_quality = 0;
        c.shadows = false;
    };
    row("light quality 0 after shadows 1 turns shadows off", "shadows: 1 light_quality: 0", lightZero);
    // Here shadows: 1 comes last, so the rule has to be applied after the whole file is read.
    // Applied at the light_quality key, it would be undone by the next one.
    row("light quality 0 before shadows 1 turns shadows off", "light_quality: 0 shadows: 1", lightZero);
    QTest::newRow("the fix-up belongs to Charger, not ChargerConf")
        << QByteArray("light_quality: 0 shadows: 1") << initial << Loader::ChargerConf << changed([](Configuration &c) {
               c.light_quality = 0;
               c.shadows = true;
           });
    // A starting record that breaks the rule already. The file contributes nothing, so the change
    // can come only from the step after reading.
    const Configuration lightZeroBefore = changed([](Configuration &c) {
        c.light_quality = 0;
        c.shadows = true;
    });
    QTest::newRow("an empty file still gets the fix-up")
        << QByteArray() << lightZeroBefore << Loader::Charger << changed(lightZero);
}

void ConfigurationTest::reading()
{
    QFETCH(QByteArray, contents);
    QFETCH(Configuration, before);
    QFETCH(Loader, loader);
    QFETCH(Configuration, expected);

    writeSettings(contents);
    // Loading works on a copy of the starting record, so members that the file does not mention
    // must keep their earlier values.
    Configuration configuration = before;
    if (loader == Loader::Charger)
        configuration.Charger();
    else
        configuration.ChargerConf();
    QCOMPARE(describe(configuration), describe(expected));
}

void ConfigurationTest::missingFileThrowsAndChangesNothing()
{
    // This state would be changed by the light quality rule, so the last comparison can tell
    // whether that step ran despite the missing file.
    Configuration configuration = changed([](Configuration &c) {
        c.light_quality = 0;
        c.shadows = true;
    });
    const QString before = describe(configuration);
    try {
        configuration.Charger();
        // Reached only if nothing was thrown. QFAIL records the failure and returns from the test.
        QFAIL("loading a missing file did not throw");
    } catch (const ConfigurationError &error) {
        QCOMPARE(QString::fromUtf8(error.what()),
            QStringLiteral("Impossible de charger la configuration : configuration.conf"));
    }
    // Not even the fix-up ran.
    QCOMPARE(describe(configuration), before);
}

void ConfigurationTest::savingWritesTheWholeFile_data()
{
    QTest::addColumn<QByteArray>("oldContents");

    // A null array stands for no file at all. The test asks isNull(), so an empty but non-null
    // array would create an empty file.
    QTest::newRow("no old file") << QByteArray();
    // Longer than the new contents, so any old bytes left behind the new ones would show up in the
    // comparison.
    QTest::newRow("old file longer, with unknown keys and remarks")
        << QByteArray("# my settings\nmouse_speed: 3\n" + knownRecordFile + knownRecordFile + "extra: 1\n");
    QTest::newRow("old file shorter") << QByteArray("volume: 5\n");
}

void ConfigurationTest::savingWritesTheWholeFile()
{
    QFETCH(QByteArray, oldContents);
    if (!oldContents.isNull())
        writeSettings(oldContents);

    Configuration configuration = knownRecord();
    configuration.Sauvegarder();

    QCOMPARE(readSettings(), knownRecordFile);
    QCOMPARE(knownRecordFile.count('\n'), 32);
    // Saving must not touch the record in memory: x and y stay 640 and 480 although the file holds
    // 1920 1080.
    QCOMPARE(describe(configuration), describe(knownRecord()));
    // No temporary file stays behind.
    QCOMPARE(QDir(directory->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList { QStringLiteral("configuration.conf") });
}

void ConfigurationTest::failedSaveLeavesTheOldFile_data()
{
    QTest::addColumn<Obstacle>("obstacle");

    QTest::newRow("a directory stands in the file's place") << Obstacle::DirectoryInPlace;
    QTest::newRow("the disk fills up while writing") << Obstacle::FileSizeLimit;
    QTest::newRow("the directory is read-only") << Obstacle::ReadOnlyDirectory;
}

void ConfigurationTest::failedSaveLeavesTheOldFile()
{
    QFETCH(Obstacle, obstacle);
    const QByteArray oldContents = "volume: 5\nremark kept by hand\n";

    // Empty except in the row that needs it, so the limit starts and ends at chosen points instead
    // of with the scope.
    std::optional<FileSizeLimit> fullDisk;
    if (obstacle == Obstacle::DirectoryInPlace) {
        // A regular file cannot replace a directory of the same name. This row has no old
        // contents, so the end of the test checks for the directory instead.
        QVERIFY(QDir(directory->path()).mkdir(QStringLiteral("configuration.conf")));
    } else if (obstacle == Obstacle::FileSizeLimit) {
        // The old file has to be written before the limit is set, or the limit would apply to it
        // as well.
        writeSettings(oldContents);
        fullDisk.emplace(64);
        QVERIFY(fullDisk->isActive());
    } else {
        writeSettings(oldContents);
        // Without write permission no entry can be created, renamed or removed in the directory.
        // Execute permission stays, so the old file can still be reached.
        QVERIFY(QFile::setPermissions(directory->path(), QFile::ReadOwner | QFile::ExeOwner));
    }

    // Stays empty if the save does not throw, and the comparison with the expected text then
    // fails.
    QString message;
    {
        // Permission bits do not stop a privileged process such as root, which would make the
        // read-only row pass the save. The inner scope limits this object to the save attempt.
        const NoPermissionOverride permissionsBind;
        QVERIFY(permissionsBind.isActive());
        try {
            Configuration configuration = knownRecord();
            configuration.Sauvegarder();
        } catch (const ConfigurationError &error) {
            message = QString::fromUtf8(error.what());
        }
    }
    // The obstacles are lifted before the comparisons, because a failing QCOMPARE returns at once.
    // A directory left read-only could not be emptied afterwards.
    fullDisk.reset();
    QFile::setPermissions(directory->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    QCOMPARE(message, QStringLiteral("Impossible de sauvegarder la configuration"));
    const QStringList entries
        = QDir(directory->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // One entry only: a failed save must not leave a half-written temporary file behind either.
    QCOMPARE(entries, QStringList { QStringLiteral("configuration.conf") });
    if (obstacle == Obstacle::DirectoryInPlace)
        QVERIFY(QFileInfo(directory->filePath(QStringLiteral("configuration.conf"))).isDir());
    else
        QCOMPARE(readSettings(), oldContents);
}

QTEST_GUILESS_MAIN(ConfigurationTest)
#include "Configuration_test.moc"
