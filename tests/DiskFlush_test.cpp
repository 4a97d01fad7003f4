// SPDX-License-Identifier: GPL-3.0-or-later
// Making the files put in place durable before the record names them: each file and the
// directory it was renamed into; a file or directory that cannot be flushed is named, and
// everything stays pending until a flush succeeds.
#include "DiskFlush.h"
#include "NoPermissionOverride.h"
#include "WorkingDirectory.h"

#include <QTest>

#include <optional>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// What stands in the way of the flush.
enum class Obstacle {
    None,
    FileRemoved, // a file put in place is gone before the flush
    UnreadableDirectory, // its directory cannot be opened (entries can still be made in it)
    WriteOnlyFile, // the player made the file write-only: it is flushed all the same
};

} // namespace

Q_DECLARE_METATYPE(Obstacle)

class DiskFlushTest : public QObject
{
    Q_OBJECT

private slots:
    void flushesFilesAndTheirDirectories_data();
    void flushesFilesAndTheirDirectories();
};

void DiskFlushTest::flushesFilesAndTheirDirectories_data()
{
    QTest::addColumn<QStringList>("files"); // put in place, relative to the game directory
    QTest::addColumn<Obstacle>("obstacle");
    QTest::addColumn<QString>("blocked"); // the file or directory the obstacle is at
    QTest::addColumn<QString>("error"); // how the error sentence starts; empty: success
    QTest::addColumn<int>("reason"); // the errno the sentence tells

    QStringList many;
    for (int i = 0; i < 60; ++i)
        many.append(QStringLiteral("Data/d%1/f%2").arg(i % 4).arg(i, 2, 10, QLatin1Char('0')));
    const QStringList few { QStringLiteral("Data/a"), QStringLiteral("Data/b"), QStringLiteral("top") };

    QTest::newRow("files in two directories") << few << Obstacle::None << QString() << QString() << 0;
    QTest::newRow("many files, flushed together") << many << Obstacle::None << QString() << QString() << 0;
    QTest::newRow("a file removed before the flush") << few << Obstacle::FileRemoved << QStringLiteral("Data/b")
                                                     << QStringLiteral("cannot flush Data/b to disk: ") << ENOENT;
    QTest::newRow("one of many files removed") << many << Obstacle::FileRemoved << QStringLiteral("Data/d2/f42")
                                               << QStringLiteral("cannot flush Data/d2/f42 to disk: ") << ENOENT;
    QTest::newRow("a directory that cannot be opened")
        << few << Obstacle::UnreadableDirectory << QStringLiteral("Data")
        << QStringLiteral("cannot flush the files put in place in Data/ to disk: ") << EACCES;
    QTest::newRow("a write-only file") << few << Obstacle::WriteOnlyFile << QStringLiteral("Data/a") << QString() << 0;
}

void DiskFlushTest::flushesFilesAndTheirDirectories()
{
    QFETCH(QStringList, files);
    QFETCH(Obstacle, obstacle);
    QFETCH(QString, blocked);
    QFETCH(QString, error);
    QFETCH(int, reason);

    WorkingDirectory game;
    QVERIFY(game.isValid());
    DiskFlush flush;
    QSet<QString> pending;
    for (const QString &file : std::as_const(files)) {
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        game.write(file, file.toUtf8());
        flush.addFile(file);
        const qsizetype slash = file.lastIndexOf(QLatin1Char('/'));
        pending << file << (slash < 0 ? QStringLiteral("./") : file.left(slash + 1));
    }

    std::optional<NoPermissionOverride> permissionsBind;
    if (obstacle == Obstacle::FileRemoved)
        QVERIFY(QFile::remove(blocked));
    if (obstacle == Obstacle::UnreadableDirectory || obstacle == Obstacle::WriteOnlyFile) {
        QVERIFY(
            ::chmod(QFile::encodeName(blocked).constData(), obstacle == Obstacle::WriteOnlyFile ? 0200 : 0300) == 0);
        // For the flush's threads too: they start from this one.
        permissionsBind.emplace();
        if (!permissionsBind->isActive())
            QSKIP("permission bits cannot be made to bind for this user");
    }

    const QString message = flush.flush();
    if (error.isEmpty()) {
        QCOMPARE(message, QString());
        QCOMPARE(flush.take(), QSet<QString>());
        return;
    }
    QCOMPARE(message, error + QString::fromLocal8Bit(std::strerror(reason)));

    // Nothing was taken off: once the obstacle is gone, the same paths are flushed, here in a
    // flush made elsewhere with the paths handed over and given back.
    const QSet<QString> handedOver = flush.take();
    QCOMPARE(handedOver, pending);
    QCOMPARE(DiskFlush::flush(handedOver), message);
    permissionsBind.reset();
    flush.giveBack(handedOver);
    if (obstacle == Obstacle::FileRemoved)
        game.write(blocked, "again");
    else
        QVERIFY(::chmod(QFile::encodeName(blocked).constData(), 0700) == 0);
    QCOMPARE(flush.flush(), QString());
    QCOMPARE(flush.take(), QSet<QString>());
}

QTEST_GUILESS_MAIN(DiskFlushTest)
#include "DiskFlush_test.moc"
