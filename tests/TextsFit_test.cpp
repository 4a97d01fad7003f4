// SPDX-License-Identifier: GPL-3.0-or-later
// Every text that the window and the options dialog show fits its widget, in the face that the
// style sheet's family resolves to with the launcher's font substitutions.
#include "GameDirectory.h"
#include "Launcher.h"
#include "LauncherFixture.h"
#include "LauncherFonts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionButton>

#include <functional>
#include <memory>

namespace {

// A widget of the window or of the dialog, as the test reaches it.
using WindowPart = std::function<QPushButton *(const Launcher &)>;
using DialogPart = std::function<QWidget *(const OptionsJeu &)>;
using DialogSlider = std::function<QSlider *(const OptionsJeu &)>; // empty: the text never changes

// Keeps a pointer to member, not a widget, because rows are built before any dialog exists:
// dialogTextsFit makes its own dialog for each row and applies the stored part to it. The template
// accepts labels, check boxes and push buttons alike, and the declared return type turns each into
// a plain QWidget pointer, so that one column type serves them all.
template <typename Widget> DialogPart dialogPart(Widget *OptionsJeu::*member)
{
    return [member](const OptionsJeu &dialog) -> QWidget * { return dialog.*member; };
}

DialogSlider dialogSlider(QSlider *OptionsJeu::*member)
{
    return [member](const OptionsJeu &dialog) { return dialog.*member; };
}

// The face a family should resolve to: itself when installed, else the launcher's substitute.
QString expectedFace(const QString &family, const QString &resolved)
{
    // The callers compare the result with `resolved` itself, so an installed family passes here
    // without a look at the substitutions.
    if (resolved == family)
        return family;
    for (const LauncherFonts::Substitution &substitution : LauncherFonts::substitutions)
        if (substitution.family == family)
            return substitution.substitute;
    // Neither installed nor substituted: the result then differs from `resolved`, so the caller's
    // comparison fails and prints both names.
    return family;
}

// Where a widget draws its text: the style's contents rectangle, inside the style sheet's
// border and padding and, for a check box, beside its indicator.
QRect textRoom(QWidget *widget)
{
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->contentsRect();
    auto *button = qobject_cast<QAbstractButton *>(widget);
    // A null rectangle is 0 x 0, so a widget that is neither label nor button fails the fit for
    // any text that takes up space.
    if (!button)
        return {};
    QStyleOptionButton option;
    // initFrom copies the widget's rectangle, state and font metrics but knows nothing of button
    // texts, so the text is set by hand.
    option.initFrom(button);
    option.text = button->text();
    const bool isCheckBox = qobject_cast<QCheckBox *>(button) != nullptr;
    return button->style()->subElementRect(
        isCheckBox ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
}

// The text's extent laid out as the widget lays it out (advance widths, line spacing), in the
// widget's polished font.
QSize textExtent(QWidget *widget, const QString &text, const QRect &room)
{
    // Without a word-wrap flag, lines break only at a newline, so a text that is too long shows as
    // a larger width and is not folded into more lines. For buttons, an ampersand that marks a
    // shortcut key takes no width.
    const int flags = qobject_cast<QLabel *>(widget) ? int(Qt::AlignLeft | Qt::AlignVCenter)
                                                     : int(Qt::AlignCenter | Qt::TextShowMnemonic);
    // The rectangle returned may be larger than `room`, which serves only to align the text; the
    // size alone is compared afterwards.
    return QFontMetrics(widget->font()).boundingRect(room, flags, text).size();
}

QString describeFit(QWidget *widget, const QString &text, const QSize &extent, const QRect &room)
{
    // QFontInfo gives the face and pixel size really in use, where the font itself would only
    // repeat what was asked for.
    return QStringLiteral("\"%1\" needs %2 x %3 px in %4 %5 px, has %6 x %7")
        .arg(text)
        .arg(extent.width())
        .arg(extent.height())
        .arg(QFontInfo(widget->font()).family())
        .arg(QFontInfo(widget->font()).pixelSize())
        .arg(room.width())
        .arg(room.height());
}

bool fits(const QSize &extent, const QRect &room)
{
    // The limits are inclusive: a text 120 px wide fits a room of 120 px, and one of 121 px does
    // not.
    return extent.width() <= room.width() && extent.height() <= room.height();
}

} // namespace

// Test columns carry their values as meta types. The declarations have to stand outside the
// unnamed namespace and ahead of the first addColumn or QFETCH that names the type.
Q_DECLARE_METATYPE(WindowPart)
Q_DECLARE_METATYPE(DialogPart)
Q_DECLARE_METATYPE(DialogSlider)

class TextsFitTest : public LauncherWindowTest
{
    Q_OBJECT

private slots:
    // Qt Test pairs each test with its rows by name: the slot ending in _data runs first, then the
    // test runs once per row. Renaming one of the two means renaming the other.
    void substitutesAreInstalled_data();
    void substitutesAreInstalled();
    void windowTextFits_data();
    void windowTextFits();
    void dialogTextsFit_data();
    void dialogTextsFit();

private:
    Launcher &window();

    GameDirectory m_game;
    // Declared after m_game, so it is destroyed before it.
    std::unique_ptr<Launcher> m_window;
};

// One window for every row: its update check has ended, so no reply changes a button while a
// row measures it.
Launcher &TextsFitTest::window()
{
    // Made on the first call and then kept, so a button still has the style sheet and text of the
    // previous row until windowTextFits sets its own.
    if (!m_window)
        m_window = checkedLauncher();
    return *m_window;
}

void TextsFitTest::substitutesAreInstalled_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("substitute");

    for (const LauncherFonts::Substitution &substitution : LauncherFonts::substitutions)
        QTest::newRow(qPrintable(substitution.family)) << substitution.family << substitution.substitute;
}

// Without the package that holds the substitute, fontconfig's default face would stand in.
void TextsFitTest::substitutesAreInstalled()
{
    QFETCH(QString, family);
    QFETCH(QString, substitute);

    // A family that is not installed resolves to some other face, so getting the same name back
    // shows that the substitute is present.
    QCOMPARE(QFontInfo(QFont(substitute)).family(), substitute);
    QFont named(family);
    named.setBold(true);
    const QString resolved = QFontInfo(named).family();
    QCOMPARE(resolved, expectedFace(family, resolved));
}

void TextsFitTest::windowTextFits_data()
{
    // The order of the columns is the order of the << values in each row, and QFETCH finds them by
    // these names and types.
    QTest::addColumn<WindowPart>("button");
    QTest::addColumn<QString>("styleSheet");
    QTest::addColumn<QString>("text");
    const WindowPart play = [](const Launcher &launcher) { return launcher.boutonJouer; };
    const WindowPart update = [](const Launcher &launcher) { return launcher.boutonMiseAJour; };
    const WindowPart options = [](const Launcher &launcher) { return launcher.boutonOptions; };
    const WindowPart quit = [](const Launcher &launcher) { return launcher.boutonQuitter; };

    const QString playStyle = Launcher::styleDemarrageJouer;
    QTest::newRow("play") << play << playStyle << QStringLiteral("Jouer");
    QTest::newRow("play: launch") << play << playStyle << QStringLiteral("Lancer le jeu !");
    QTest::newRow("options") << options << Launcher::styleDemarrageOptions << QStringLiteral("Options");
    QTest::newRow("quit") << quit << Launcher::styleDemarrageQuitter << QStringLiteral("Quitter");

    const QString updateStyle = Launcher::styleDemarrageMiseAJour;
    // The texts are written out here, so a message added to the launcher is measured only once it
    // has a row of its own.
    for (const QString &text :
        { QStringLiteral("Mettre le jeu à jour"), QStringLiteral("Téléchargement de la base de données..."),
            QStringLiteral("Mise à jour impossible"), QStringLiteral("Aucune mise à jour trouvée"),
            QStringLiteral("Mise à jour disponible."), QStringLiteral("Télécharger et installer"),
            QStringLiteral("Mise à jour terminée."), QStringLiteral("Mise à jour refusée : signature absente."),
            QStringLiteral("Mise à jour refusée : signature invalide."),
            QStringLiteral("Mise à jour refusée : liste de contrôle illisible."),
            QStringLiteral("Mise à jour refusée : signature expirée."),
            QStringLiteral("Mise à jour refusée : liste des fichiers altérée."),
            QStringLiteral("Mise à jour refusée : version plus ancienne."),
            QStringLiteral("Mise à jour refusée : clé illisible."),
            QStringLiteral("Mise à jour refusée : fichier non signé."),
            QStringLiteral("Mise à jour refusée : liste locale illisible."),
            QStringLiteral("Écriture impossible dans le dossier du jeu."),
            QStringLiteral("Dossier du jeu impossible à verrouiller.") })
        QTest::newRow(qPrintable(QStringLiteral("update: ") + text)) << update << updateStyle << text;

    // Most of these texts have two lines, so the height matters as much as the width: the extent
    // covers both lines and the spacing between them.
    const QString compactStyle = Launcher::styleCompact;
    QTest::newRow("compact: maintenance")
        << update << compactStyle
        << QStringLiteral("Maintenance du système.\n Veuillez rééssayer dans quelques minutes.");
    QTest::newRow("compact: another program updates")
        << update << compactStyle << QStringLiteral("Mise à jour en cours\ndans un autre programme…");
    // The shortfall of a large game on a nearly full disk.
    QTest::newRow("compact: disk full") << update << compactStyle
                                        << QStringLiteral("Espace disque insuffisant :\nil manque 999999 Mo.");
    QTest::newRow("compact: nothing to update") << update << compactStyle << QStringLiteral("Aucune mise à jour.");
}

void TextsFitTest::windowTextFits()
{
    QFETCH(WindowPart, button);
    QFETCH(QString, styleSheet);
    QFETCH(QString, text);
    QPushButton *shown = button(window());
    if (shown->styleSheet() != styleSheet)
        shown->setStyleSheet(styleSheet);
    shown->setText(text);
    // The style sheet's font reaches the widget when it is polished; font() and the contents
    // rectangle are read only after that.
    shown->ensurePolished();

    const QString resolved = QFontInfo(shown->font()).family();
    // Checked before measuring, since a fit found in some other face would say nothing about the
    // one expected.
    QCOMPARE(resolved, expectedFace(shown->font().family(), resolved));
    const QRect room = textRoom(shown);
    const QSize extent = textExtent(shown, text, room);
    QVERIFY2(fits(extent, room), qPrintable(describeFit(shown, text, extent, room)));
}

void TextsFitTest::dialogTextsFit_data()
{
    QTest::addColumn<DialogPart>("widget");
    QTest::addColumn<DialogSlider>("slider");

    // An empty function tests as false, which makes dialogTextsFit measure the text once and move
    // no slider.
    const DialogSlider fixedText;
    // Label and slider must belong together: moving another slider would leave this label's text
    // as it was, and the same text would be measured over and over.
    QTest::newRow("contrast label") << dialogPart(&OptionsJeu::labelContraste)
                                    << dialogSlider(&OptionsJeu::sliderContraste);
    QTest::newRow("brightness label") << dialogPart(&OptionsJeu::labelLuminosite)
                                      << dialogSlider(&OptionsJeu::sliderLuminosite);
    QTest::newRow("volume label") << dialogPart(&OptionsJeu::labelVolume) << dialogSlider(&OptionsJeu::sliderVolume);
    QTest::newRow("light label") << dialogPart(&OptionsJeu::labelLumiere) << dialogSlider(&OptionsJeu::sliderLumiere);
    QTest::newRow("alpha label") << dialogPart(&OptionsJeu::labelAlpha) << dialogSlider(&OptionsJeu::sliderAlpha);
    QTest::newRow("resolution label") << dialogPart(&OptionsJeu::labelResolution) << fixedText;
    QTest::newRow("windowed box") << dialogPart(&OptionsJeu::caseFenetre) << fixedText;
    QTest::newRow("vsync box") << dialogPart(&OptionsJeu::caseSynchro) << fixedText;
    QTest::newRow("shadows box") << dialogPart(&OptionsJeu::caseOmbres) << fixedText;
    QTest::newRow("post-effects box") << dialogPart(&OptionsJeu::casePostEffects) << fixedText;
    QTest::newRow("blood box") << dialogPart(&OptionsJeu::caseSang) << fixedText;
    QTest::newRow("grass box") << dialogPart(&OptionsJeu::caseHerbe) << fixedText;
    QTest::newRow("particles box") << dialogPart(&OptionsJeu::caseParticules) << fixedText;
    QTest::newRow("smoothing box") << dialogPart(&OptionsJeu::caseLissage) << fixedText;
    QTest::newRow("save button") << dialogPart(&OptionsJeu::boutonSauvegarder) << fixedText;
}

// The dialog's widgets keep the size they took when it was first shown; a label's text then
// changes with its slider, through every value the slider can take. Each text must fit its
// widget, and the widget must stay clear of the sliders and the resolution choice beside it.
void TextsFitTest::dialogTextsFit()
{
    QFETCH(DialogPart, widget);
    QFETCH(DialogSlider, slider);
    OptionsJeu dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QWidget *shown = widget(dialog);

    // geometry() is relative to the parent widget, so this check and the overlap check below hold
    // for widgets placed directly in the dialog.
    QVERIFY(dialog.rect().contains(shown->geometry()));
    QList<QWidget *> controls { dialog.choixResolution };
    // Takes every slider at any depth, so a label is checked against its neighbours' sliders as
    // well as its own.
    for (QSlider *control : dialog.findChildren<QSlider *>())
        controls << control;
    // Rectangles that only touch do not intersect: a label covering x 0 to 99 may stand beside a
    // slider that starts at 100.
    for (QWidget *control : std::as_const(controls))
        QVERIFY2(!shown->geometry().intersects(control->geometry()),
            qPrintable(QStringLiteral("%1 x %2 px at (%3, %4) runs into a control at (%5, %6)")
                           .arg(shown->width())
                           .arg(shown->height())
                           .arg(shown->x())
                           .arg(shown->y())
                           .arg(control->x())
                           .arg(control->y())));

    // With no slider both bounds are 0 and the loop runs exactly once. A slider from 0 to 100
    // gives 101 passes, both ends included.
    QSlider *moved = slider ? slider(dialog) : nullptr;
    const int first = moved ? moved->minimum() : 0;
    const int last = moved ? moved->maximum() : 0;
    for (int value = first; value <= last; ++value) {
        if (moved)
            moved->setValue(value);
        // Labels and buttons have no common base class with a text() method, but both have a
        // "text" property. It is read after the slider has moved, so the measured text is the one
        // now shown.
        const QString text = shown->property("text").toString();
        const QRect room = textRoom(shown);
        const QSize extent = textExtent(shown, text, room);
        QVERIFY2(fits(extent, room), qPrintable(describeFit(shown, text, extent, room)));
    }
}

LAUNCHER_TEST_MAIN(TextsFitTest)
#include "TextsFit_test.moc"
