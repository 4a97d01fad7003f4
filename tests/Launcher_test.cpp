// SPDX-License-Identifier: GPL-3.0-or-later
#include "GameDirectory.h"
#include "Launcher.h"
#include "LauncherFixture.h"
#include "NoPermissionOverride.h"
#include "TestHttpServer.h"

#include <QBitmap>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWebEngineView>

namespace {

// The background picture the window is shaped from.
enum class Background { Missing, Opaque, TransparentOutline };

// The manifest the last run left in the game directory.
enum class LocalManifest { Missing, EmptyReadable, Unreadable };

} // namespace

// The columns of a data table hold their values as QVariant, which needs a metatype for these
// enums. The macro must stand at global scope, so it follows the closed namespace.
Q_DECLARE_METATYPE(Background)
Q_DECLARE_METATYPE(LocalManifest)

// The window as it is built: geometry, shape, widgets, wiring.
class LauncherTest : public LauncherWindowTest
{
    Q_OBJECT

private slots:
    void placesWindowOnScreen_data();
    void placesWindowOnScreen();
    void takesGeometryFromPrimaryScreen();
    void shapesWindowFromBackground_data();
    void shapesWindowFromBackground();
    void buildsWidgets_data();
    void buildsWidgets();
    void setsStartupStyleSheets();
    void stacksWidgetsInCreationOrder();
    void probesLocalManifest_data();
    void probesLocalManifest();
    void loadsNewsPage();
    void endsEventLoopWithStatusZero_data();
    void endsEventLoopWithStatusZero();
    void disabledUpdateButtonDoesNothing();
    void showsSameOptionsDialogModally();
};

// The window of 500 x 600 is centred: x is (width - 500) / 2 and y is (height - 600) / 2, so 1024
// x 768 gives 262 and 84.
void LauncherTest::placesWindowOnScreen_data()
{
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QPoint>("topLeft");

    QTest::newRow("1024 x 768") << QSize(1024, 768) << QPoint(262, 84);
    // (1025 - 500) / 2 is 262.5 and is cut to 262, the same place as on a screen one pixel
    // narrower.
    QTest::newRow("1025 x 768 as 1024") << QSize(1025, 768) << QPoint(262, 84);
    QTest::newRow("1280 x 1024") << QSize(1280, 1024) << QPoint(390, 212);
    QTest::newRow("1366 x 768") << QSize(1366, 768) << QPoint(433, 84);
    QTest::newRow("800 x 600") << QSize(800, 600) << QPoint(150, 0);
    // The result is not held at 0: (480 - 600) / 2 = -60 puts the top edge above the screen.
    QTest::newRow("640 x 480 runs off the screen") << QSize(640, 480) << QPoint(70, -60);
}

// The position is worked out from a size alone, so these screens need not exist and no window has
// to be built.
void LauncherTest::placesWindowOnScreen()
{
    QFETCH(QSize, screen);
    QFETCH(QPoint, topLeft);
    QCOMPARE(Launcher::positionFenetre(screen), topLeft);
}

void LauncherTest::takesGeometryFromPrimaryScreen()
{
    GameDirectory game;
    Launcher launcher;
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    // The expected corner is derived from the screen the test happens to run on, so the comparison
    // holds on displays of different sizes.
    QCOMPARE(launcher.geometry(), QRect(Launcher::positionFenetre(screen), QSize(500, 600)));
    QVERIFY(launcher.isWindow());
    // The constructor does not show the window; a caller has to call show().
    QVERIFY(!launcher.isVisible());
}

void LauncherTest::shapesWindowFromBackground_data()
{
    QTest::addColumn<Background>("picture");
    QTest::addColumn<bool>("masked");

    QTest::newRow("missing picture") << Background::Missing << false;
    QTest::newRow("picture without alpha") << Background::Opaque << false;
    QTest::newRow("picture with alpha") << Background::TransparentOutline << true;
}

void LauncherTest::shapesWindowFromBackground()
{
    QFETCH(Background, picture);
    QFETCH(bool, masked);

    GameDirectory game;
    if (picture != Background::Missing) {
        const bool alpha = picture == Background::TransparentOutline;
        // RGB32 has no alpha channel and ARGB32 has one, which is the difference that decides
        // whether the window gets a mask.
        QImage image(500, 600, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        image.fill(QColor(120, 80, 40));
        if (alpha) {
            // Cuts a square of 50 x 50 out of the top left corner. The point (10, 10) lies in it;
            // (250, 400) and the last pixel (499, 599) lie outside and must stay part of the
            // window.
            for (int y = 0; y < 50; ++y)
                for (int x = 0; x < 50; ++x)
                    image.setPixelColor(x, y, Qt::transparent);
        }
        // Relative paths lead into the game directory, so GameDirectory has to be constructed
        // first. The picture must be saved before the launcher is built, as the constructor loads
        // it.
        QDir().mkpath(QStringLiteral("Data/Menus/Launcher"));
        QVERIFY(image.save(QStringLiteral("Data/Menus/Launcher/Fond.png")));
    }

    Launcher launcher;
    QCOMPARE(launcher.imageFond->isNull(), picture == Background::Missing);
    // A widget without a mask returns an empty region, which means that its whole rectangle is
    // shown and not that nothing is.
    QCOMPARE(!launcher.mask().isEmpty(), masked);
    if (masked) {
        QVERIFY(!launcher.mask().contains(QPoint(10, 10)));
        QVERIFY(launcher.mask().contains(QPoint(250, 400)));
        QVERIFY(launcher.mask().contains(QPoint(499, 599)));
    }
    // The size stays the same in each row, so it does not depend on whether a picture could be
    // loaded.
    QCOMPARE(launcher.size(), QSize(500, 600));
    // No frame of a window manager: the picture is the window's outline.
    QVERIFY(launcher.windowFlags().testFlag(Qt::FramelessWindowHint));
}

void LauncherTest::buildsWidgets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("enabled");

    QTest::newRow("boutonJouer") << QStringLiteral("boutonJouer") << QStringLiteral("Jouer") << QRect(114, 324, 271, 32)
                                 << true;
    // The update button is the one that starts disabled: it has nothing to offer until a check has
    // found something.
    QTest::newRow("boutonMiseAJour") << QStringLiteral("boutonMiseAJour") << QStringLiteral("Mettre le jeu à jour")
                                     << QRect(114, 360, 271, 32) << false;
    QTest::newRow("boutonOptions") << QStringLiteral("boutonOptions") << QStringLiteral("Options")
                                   << QRect(114, 448, 271, 32) << true;
    QTest::newRow("boutonQuitter") << QStringLiteral("boutonQuitter") << QStringLiteral("Quitter")
                                   << QRect(186, 484, 128, 32) << true;
}

void LauncherTest::buildsWidgets()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    QFETCH(bool, enabled);

    GameDirectory game;
    // A local manifest that cannot be written stops the check before it changes any button.
    QVERIFY(QDir().mkdir(QStringLiteral("maj.txt")));
    Launcher launcher;
    // The rows are filled in before a window exists, so they can only carry names; this table
    // turns a name into the button of the window under test.
    const QHash<QString, QPushButton *> buttons { { QStringLiteral("boutonJouer"), launcher.boutonJouer },
        { QStringLiteral("boutonMiseAJour"), launcher.boutonMiseAJour },
        { QStringLiteral("boutonOptions"), launcher.boutonOptions },
        { QStringLiteral("boutonQuitter"), launcher.boutonQuitter } };
    QPushButton *button = buttons.value(name);
    QCOMPARE(button->text(), text);
    QCOMPARE(button->geometry(), geometry);
    QCOMPARE(button->isEnabled(), enabled);
    QVERIFY(!button->isHidden());

    for (QProgressBar *bar : { launcher.barreFichier, launcher.barreTotale }) {
        QCOMPARE(bar->value(), 0);
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        QVERIFY(!bar->isTextVisible());
        QVERIFY(!bar->isHidden()); // shown as the check starts
    }
    QCOMPARE(launcher.barreFichier->geometry(), QRect(121, 400, 260, 20));
    QCOMPARE(launcher.barreTotale->geometry(), QRect(121, 422, 260, 20));
    // The page leaves 2 pixels free on each side of its frame: 2 + 368 + 2 = 372 in width and 2 +
    // 156 + 2 = 160 in height, the size of the frame checked below.
    QCOMPARE(launcher.pageNouvelles->geometry(), QRect(2, 2, 368, 156));
    QCOMPARE(launcher.pageNouvelles->contentsMargins(), QMargins(0, 0, 0, 0));
    auto *frame = qobject_cast<QFrame *>(launcher.pageNouvelles->parentWidget());
    QVERIFY(frame);
    QCOMPARE(frame->parentWidget(), &launcher);
    QCOMPARE(frame->geometry(), QRect(64, 160, 372, 160));
    QCOMPARE(frame->frameShape(), QFrame::StyledPanel);
    // Still the starting value, since no update sequence has begun.
    QCOMPARE(launcher.indiceFichier, -2);
    // The check gives up on the local file before it asks the server, so no request is counted.
    QCOMPARE(m_server.hits("/Fichiers_jeu/maj.txt"), 0);
}

void LauncherTest::setsStartupStyleSheets()
{
    GameDirectory game;
    Launcher launcher;
    // The sheets are compared as whole strings, spaces included, so a change to a style needs the
    // same change here. The picture paths are relative and depend on the game directory being the
    // current one.
    QCOMPARE(launcher.boutonJouer->styleSheet(),
        QStringLiteral("QPushButton { border-radius: 6px;background-image: url(\"Data/Menus/Launcher/Button1.png\"); "
                       "font-size: 18px;font-weight: bold;color: #700e0e;font-family: Charlemagne Std; } "
                       "QPushButton:hover {background-image: url(\"Data/Menus/Launcher/Button2.png\"); color: "
                       "#235824; }QPushButton:disabled {background-image: "
                       "url(\"Data/Menus/Launcher/Button5.png\"); color: #700e0e; } "));
    // Differs from the sheet of boutonJouer only in the font size, 14 instead of 18 pixels.
    // Nothing in this test runs the event loop before the comparison, so no answer to the check
    // has changed the sheet yet.
    QCOMPARE(launcher.boutonMiseAJour->styleSheet(),
        QStringLiteral("QPushButton { border-radius: 6px;background-image: url(\"Data/Menus/Launcher/Button1.png\"); "
                       "font-size: 14px;font-weight: bold;color: #700e0e;font-family: Charlemagne Std; } "
                       "QPushButton:hover {background-image: url(\"Data/Menus/Launcher/Button2.png\"); color: "
                       "#235824; }QPushButton:disabled {background-image: "
                       "url(\"Data/Menus/Launcher/Button5.png\"); color: #700e0e; } "));
    // Unlike the two sheets above, the rule for the disabled state sets no colour.
    QCOMPARE(launcher.boutonOptions->styleSheet(),
        QStringLiteral("QPushButton { border-radius: 6px;background-image: url(\"Data/Menus/Launcher/Button1.png\"); "
                       "font-size: 18px;font-weight: bold;color: #700e0e;font-family: Charlemagne Std; } "
                       "QPushButton:hover {background-image: url(\"Data/Menus/Launcher/Button2.png\"); color: "
                       "#235824; }QPushButton:disabled {background-image: "
                       "url(\"Data/Menus/Launcher/Button5.png\");  } "));
    // Uses a pair of pictures of its own and has no rule for the disabled state.
    QCOMPARE(launcher.boutonQuitter->styleSheet(),
        QStringLiteral("QPushButton { border-radius: 6px;background-image: url(\"Data/Menus/Launcher/Button3.png\"); "
                       "font-size: 18px;font-weight: bold;color: #700e0e;font-family: Charlemagne Std; } "
                       "QPushButton:hover {background-image: url(\"Data/Menus/Launcher/Button4.png\"); color: "
                       "#235824; }"));
    const QString bars = QStringLiteral(
        " QProgressBar { border-radius: 6px;border: 2px solid #d5a764;background-image: "
        "url(\"Data/Menus/Launcher/barre.png\");background-color: #eebb65;}QProgressBar::chunk {    background-image: "
        "url(\"Data/Menus/Launcher/barre2.png\");    width: 16px;}");
    QCOMPARE(launcher.barreFichier->styleSheet(), bars);
    QCOMPARE(launcher.barreTotale->styleSheet(), bars);
    QCOMPARE(launcher.pageNouvelles->parentWidget()->styleSheet(),
        QStringLiteral(" QFrame, QLabel, QToolTip {   border: 2px inset black;  border-radius: 4px;   padding: 2px;}"));
    // The sheet used while files are installed and for the maintenance text: a smaller plain font
    // and no rule for hovering.
    QCOMPARE(Launcher::styleCompact,
        QStringLiteral("QPushButton { border-radius: 6px;background-image: url(\"Data/Menus/Launcher/Button1.png\"); "
                       "font-weight: bold;color: #700e0e;font-family: Arial;font-size: 12px; }QPushButton:disabled "
                       "{background-image: url(\"Data/Menus/Launcher/Button5.png\");  } "));
}

void LauncherTest::stacksWidgetsInCreationOrder()
{
    GameDirectory game;
    Launcher launcher;
    QList<QWidget *> widgets;
    // children() lists objects in the order of their creation, and later siblings are drawn over
    // earlier ones. fond has to come first, or it would cover the buttons.
    for (QObject *child : launcher.children()) {
        // The launcher also owns objects that are no widgets, such as timers; they have no place
        // in the stacking order.
        if (auto *widget = qobject_cast<QWidget *>(child); widget && widget->parentWidget() == &launcher)
            widgets.append(widget);
    }
    const QList<QWidget *> expected { launcher.fond, launcher.boutonJouer, launcher.boutonMiseAJour,
        launcher.boutonOptions, launcher.boutonQuitter, launcher.pageNouvelles->parentWidget(), launcher.barreFichier,
        launcher.barreTotale };
    QCOMPARE(widgets, expected);
    // The dialog is a member without a parent widget, so it is not in the list above, and its life
    // is bound to the launcher object and not to Qt's parent ownership.
    QVERIFY(!launcher.optionsJeu.parentWidget());
}

void LauncherTest::probesLocalManifest_data()
{
    QTest::addColumn<LocalManifest>("manifest");
    QTest::addColumn<bool>("firstInstall");

    QTest::newRow("no maj.txt") << LocalManifest::Missing << true;
    // Being readable is enough: an empty file still tells of an earlier run, because the probe
    // does not look at the content.
    QTest::newRow("empty maj.txt") << LocalManifest::EmptyReadable << false;
    // The file exists but cannot be opened for reading, which counts the same as a missing one.
    QTest::newRow("maj.txt without read permission") << LocalManifest::Unreadable << true;
}

void LauncherTest::probesLocalManifest()
{
    QFETCH(LocalManifest, manifest);
    QFETCH(bool, firstInstall);

    GameDirectory game;
    if (manifest != LocalManifest::Missing)
        game.write(QStringLiteral("maj.txt"), QByteArray());
    // Takes away only the right to read; the file can still be opened for writing.
    if (manifest == LocalManifest::Unreadable)
        QVERIFY(QFile::setPermissions(QStringLiteral("maj.txt"), QFile::WriteOwner));
    // The check that follows the probe never reaches its end in this test.
    TestHttpServer::Route stall;
    stall.body = "* a a 1\n$";
    stall.fault = TestHttpServer::Fault::Stall;
    m_server.setRoute("/Fichiers_jeu/maj.txt", stall);
    // Stays in force to the end of the function, because the constructor below does the probing.
    // Without it, a test run as root could read the file and the last row would fail.
    const NoPermissionOverride permissionsBind;
    QVERIFY(permissionsBind.isActive());
    Launcher launcher;
    QCOMPARE(launcher.premiereInstallation, firstInstall);
}

void LauncherTest::loadsNewsPage()
{
    GameDirectory game;
    TestHttpServer::Route news;
    news.body = "<html><body><h1>Nouvelles</h1></body></html>";
    news.contentType = "text/html";
    m_server.setRoute("/pages/news.php", news);
    Launcher launcher;
    // The count shows that the server was asked for the page; the address compared next shows that
    // the view took it over under its own URL, although the launcher did the fetching.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.hits("/pages/news.php"), 1, 20000);
    // Fetched by the launcher, then handed to the engine: slower than a load on a busy machine.
    QTRY_COMPARE_WITH_TIMEOUT(
        launcher.pageNouvelles->url(), QUrl(m_server.baseUrl() + QStringLiteral("/pages/news.php")), 20000);
}

void LauncherTest::endsEventLoopWithStatusZero_data()
{
    QTest::addColumn<bool>("play");
    QTest::newRow("Quitter") << false;
    QTest::newRow("Jouer") << true;
}

void LauncherTest::endsEventLoopWithStatusZero()
{
    QFETCH(bool, play);
    GameDirectory game;
    Launcher launcher;
    launcher.show();
    // The click has to happen inside the running event loop. A quit requested before exec() has no
    // loop to end, and exec() would then not return.
    QTimer::singleShot(0, &launcher, [&] { (play ? launcher.boutonJouer : launcher.boutonQuitter)->click(); });
    QCOMPARE(QApplication::exec(), 0);
}

void LauncherTest::disabledUpdateButtonDoesNothing()
{
    GameDirectory game;
    // A directory in the place of maj.txt stops the check, so the button keeps its first text and
    // stays disabled.
    QVERIFY(QDir().mkdir(QStringLiteral("maj.txt")));
    Launcher launcher;
    launcher.show();
    // The click below is sent as mouse events, so the window should be on the screen first.
    QVERIFY(QTest::qWaitForWindowExposed(&launcher));
    QTest::mouseClick(launcher.boutonMiseAJour, Qt::LeftButton);
    // -2 is the value from construction, so the click has not started a sequence.
    QCOMPARE(launcher.indiceFichier, -2);
    QCOMPARE(launcher.boutonMiseAJour->text(), QStringLiteral("Mettre le jeu à jour"));
    QCOMPARE(launcher.boutonMiseAJour->styleSheet(), Launcher::styleDemarrageMiseAJour);
}

void LauncherTest::showsSameOptionsDialogModally()
{
    GameDirectory game;
    Launcher launcher;
    launcher.show();
    // Counted here and verified after the loop: a QVERIFY failing in the lambda would return
    // before close(), and the open dialog would block the test.
    int shown = 0;
    // The second round shows that the dialog can be opened again after it was closed.
    for (int round = 0; round < 2; ++round) {
        // Has to be queued before the click, because click() does not return while the dialog is
        // open. The timer fires in the dialog's own event loop, looks at its state and closes it.
        QTimer::singleShot(0, &launcher, [&] {
            if (launcher.optionsJeu.isVisible() && launcher.optionsJeu.isModal()
                && QApplication::activeModalWidget() == &launcher.optionsJeu)
                ++shown;
            launcher.optionsJeu.close();
        });
        launcher.boutonOptions->click(); // returns when the dialog is closed
    }
    QCOMPARE(shown, 2);
}

LAUNCHER_TEST_MAIN(LauncherTest)
#include "Launcher_test.moc"
