// SPDX-License-Identifier: GPL-3.0-or-later
// Replacing a small file whole: the new bytes or the old ones, never a mix, and no temporary
// file left beside it either way.
#include "AtomicFile.h"
#include "FileSizeLimit.h"
#include "NoPermissionOverride.h"
#include "SystemError.h"
#include "WorkingDirectory.h"

#include <QFileInfo>
#include <QTest>

#include <optional>

#include <cerrno>

namespace {

// What stands in the way of the replacement.
enum class Obstacle {
    None,
    FullDisk, // writes fail past a few bytes
    ReadOnlyDirectory, // no temporary file can be made beside the target
    DirectoryInPlace, // a directory has the target's name
    NoDirectory, // the target's directory does not exist
};

const QString target = QStringLiteral("maj.conf");

} // namespace

Q_DECLARE_METATYPE(Obstacle)

class AtomicFileTest : public QObject
{
    Q_OBJECT

private slots:
    void replacesWholeOrNotAtAll_data();
    void replacesWholeOrNotAtAll();
};

void AtomicFileTest::replacesWholeOrNotAtAll_data()
{
    QTest::addColumn<Obstacle>("obstacle");
    QTest::addColumn<QByteArray>("oldBytes"); // null: no file before
    QTest::addColumn<QByteArray>("newBytes");
    QTest::addColumn<QString>("error"); // how the error sentence starts; empty: success

    const QByteArray record = "* Vellamoria.exe 3\n* Data/Maps/carte.map 7\n$";
    const QByteArray large(4096, 'x');
    QTest::newRow("new file") << Obstacle::None << QByteArray() << record << QString();
    QTest::newRow("longer file over a shorter one") << Obstacle::None << QByteArray("$") << record << QString();
    QTest::newRow("shorter file over a longer one") << Obstacle::None << record << QByteArray("$") << QString();
    QTest::newRow("empty file") << Obstacle::None << record << QByteArray("") << QString();
    QTest::newRow("the disk fills up while writing")
        << Obstacle::FullDisk << record << large << QStringLiteral("cannot write ");
    QTest::newRow("the directory is read-only")
        << Obstacle::ReadOnlyDirectory << record << large << QStringLiteral("cannot write ");
    QTest::newRow("a directory stands in the file's place")
        << Obstacle::DirectoryInPlace << QByteArray() << record << QStringLiteral("cannot ");
    QTest::newRow("no such directory") << Obstacle::NoDirectory << QByteArray() << record
                                       << QStringLiteral("cannot write ");
}

void AtomicFileTest::replacesWholeOrNotAtAll()
{
    QFETCH(Obstacle, obstacle);
    QFETCH(QByteArray, oldBytes);
    QFETCH(QByteArray, newBytes);
    QFETCH(QString, error);

    WorkingDirectory directory;
    QVERIFY(directory.isValid());
    if (!oldBytes.isNull())
        directory.write(target, oldBytes);
    if (obstacle == Obstacle::DirectoryInPlace)
        QVERIFY(QDir(directory.path()).mkdir(target));
    const QString fileName = obstacle == Obstacle::NoDirectory ? directory.filePath(QStringLiteral("absent/") + target)
                                                               : directory.filePath(target);
    const WorkingDirectory::Contents before = directory.contents();

    QString message;
    {
        std::optional<FileSizeLimit> fullDisk;
        if (obstacle == Obstacle::FullDisk) {
            fullDisk.emplace(64);
            QVERIFY(fullDisk->isActive());
        }
        if (obstacle == Obstacle::ReadOnlyDirectory)
            QVERIFY(QFile::setPermissions(directory.path(), QFile::ReadOwner | QFile::ExeOwner));
        const NoPermissionOverride permissionsBind;
        QVERIFY(permissionsBind.isActive());
        message = writeFileAtomically(fileName, newBytes);
    }
    QVERIFY(QFile::setPermissions(directory.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    if (error.isEmpty()) {
        QCOMPARE(message, QString());
        QCOMPARE(directory.contents(), (WorkingDirectory::Contents { { target, newBytes } }));
        return;
    }
    // The error names the file; the old bytes, or the obstacle, stay as they were, alone.
    QVERIFY2(message.startsWith(error) && message.contains(fileName), qPrintable(message));
    // With the system's reason, never Qt's "Unknown error".
    if (obstacle == Obstacle::FullDisk)
        QVERIFY2(message.endsWith(SystemError::text(EFBIG)), qPrintable(message));
    QCOMPARE(directory.contents(), before);
    QCOMPARE(QFileInfo(directory.filePath(target)).isDir(), obstacle == Obstacle::DirectoryInPlace);
    QCOMPARE(QDir(directory.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        oldBytes.isNull() && obstacle != Obstacle::DirectoryInPlace ? QStringList() : QStringList { target });
}

QTEST_GUILESS_MAIN(AtomicFileTest)
#include "AtomicFile_test.moc"
