// SPDX-License-Identifier: GPL-3.0-or-later
// The message box answerer the window tests rely on: it must end a modal box the way a user
// would, with the button the box offers first, and tell the tests what was shown.
#include "MessageBoxCloser.h"

#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>

using Button = QMessageBox::StandardButton;
using Buttons = QMessageBox::StandardButtons;

// moc must see this class because Q_OBJECT stands in a .cpp file, hence the .moc include at the
// end.
class MessageBoxCloserTest : public QObject
{
    Q_OBJECT

private slots:
    void pressesDefaultElseFirstButton_data();
    void pressesDefaultElseFirstButton();
    void recordsEveryBoxInTurn();
};

void MessageBoxCloserTest::pressesDefaultElseFirstButton_data()
{
    QTest::addColumn<Buttons>("buttons");
    QTest::addColumn<Button>("defaultButton"); // NoButton: none set
    QTest::addColumn<Button>("pressed");

    // The cast to Buttons matters: QTest wants the exact type of the column, and a lone enumerator
    // would arrive as a StandardButton.
    QTest::newRow("one button") << Buttons(QMessageBox::Ok) << QMessageBox::NoButton << QMessageBox::Ok;
    // The box lists Yes first, so an answerer that took the first button would fail here.
    QTest::newRow("default button last") << (QMessageBox::Yes | QMessageBox::No) << QMessageBox::No << QMessageBox::No;
    QTest::newRow("default button first")
        << (QMessageBox::Yes | QMessageBox::No) << QMessageBox::Yes << QMessageBox::Yes;
    QTest::newRow("no default: the first button")
        << (QMessageBox::Ok | QMessageBox::Cancel) << QMessageBox::NoButton << QMessageBox::Ok;
}

void MessageBoxCloserTest::pressesDefaultElseFirstButton()
{
    QFETCH(Buttons, buttons);
    QFETCH(Button, defaultButton);
    QFETCH(Button, pressed);

    MessageBoxCloser closer;
    // The closer has to run before exec(), which blocks in its own event loop: nothing below that
    // call could start it in time.
    closer.start();
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Erreur"), QStringLiteral("Mise à jour impossible."), buttons);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    box.exec(); // returns only once the box is answered
    // clickedButton() gives a button object; standardButton() turns it back into the enumerator
    // the row names.
    QCOMPARE(box.standardButton(box.clickedButton()), pressed);
    // Comparing the whole list also shows that the one box was recorded once.
    QCOMPARE(closer.titles(), QStringList { QStringLiteral("Erreur") });
    QCOMPARE(closer.texts(), QStringList { QStringLiteral("Mise à jour impossible.") });
}

void MessageBoxCloserTest::recordsEveryBoxInTurn()
{
    MessageBoxCloser closer;
    // The spy is attached before the closer starts, so that the first box's signal is not missed.
    QSignalSpy closed(&closer, &MessageBoxCloser::boxClosed);
    closer.start();
    // The static functions run their own modal box, with Ok alone by default, and return the
    // button that ended it.
    QCOMPARE(QMessageBox::information(nullptr, QStringLiteral("Un"), QStringLiteral("premier")), QMessageBox::Ok);
    QCOMPARE(QMessageBox::critical(nullptr, QStringLiteral("Deux"), QStringLiteral("second")), QMessageBox::Ok);

    QCOMPARE(closer.count(), 2);
    QCOMPARE(closer.titles(), (QStringList { QStringLiteral("Un"), QStringLiteral("Deux") }));
    QCOMPARE(closer.texts(), (QStringList { QStringLiteral("premier"), QStringLiteral("second") }));
    QCOMPARE(closed.size(), 2);
    // Index 1 is the second box; the signal carries the title, then the text.
    QCOMPARE(closed.at(1), (QVariantList { QStringLiteral("Deux"), QStringLiteral("second") }));
}

QTEST_MAIN(MessageBoxCloserTest)
#include "MessageBoxCloser_test.moc"
