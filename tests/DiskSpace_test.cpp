// SPDX-License-Identifier: GPL-3.0-or-later
// The space check on small file systems of its own: what an update needs is measured where each
// file lands, with what is already on disk for it.
#include "DiskSpace.h"
#include "StagedFile.h"
#include "TemporaryName.h"
#include "WorkingDirectory.h"

#include <QScopeGuard>

#include <sys/mount.h>
#include <unistd.h>

namespace {

constexpr qint64 MB = 1000 * 1000;

bool writeZeros(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray block(1 << 16, 'z');
    for (qint64 written = 0; written < size; written += block.size()) {
        if (file.write(block.constData(), qMin<qint64>(block.size(), size - written)) < 0)
            return false;
    }
    return file.flush();
}

FileToInstall announced(const QByteArray &name, qint64 size)
{
    return { name, 1, size, QByteArray(32, 'h') };
}

} // namespace

class DiskSpaceTest : public QObject
{
    Q_OBJECT

private slots:
    void missingBytes_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<qint64>("least"); // missing bytes, in a range: the file systems' own
        QTest::addColumn<qint64>("most"); // bookkeeping takes a little room

        // 8 MB holding 5 MB of a 6 MB file: 1 MB more is all it needs.
        QTest::newRow("a resumable temporary file is progress") << "resumable" << qint64(0) << qint64(0);
        // The old copy of "été.dat" (5 MB) makes room for what comes after it.
        QTest::newRow("a non-ASCII name's old copy is freed") << "latin1" << qint64(0) << qint64(0);
        // Data/ leads to a disk of 4 MB: a 6 MB file there lacks about 2 MB, whatever room the
        // game directory's disk has.
        QTest::newRow("a linked directory is measured on its own disk") << "linked" << 19 * MB / 10 << 21 * MB / 10;
        QTest::newRow("nothing on disk yet") << "plain" << qint64(0) << qint64(0);
        QTest::newRow("more than the disk holds") << "tooLarge" << 19 * MB / 10 << 21 * MB / 10;
    }

    void missingBytes()
    {
        QFETCH(QString, situation);
        QFETCH(qint64, least);
        QFETCH(qint64, most);
        if (::geteuid() != 0)
            QSKIP("mounting small file systems needs root");
        WorkingDirectory game;
        const QByteArray gamePath = QFile::encodeName(QDir::currentPath());
        if (::mount("tmpfs", gamePath.constData(), "tmpfs", 0, "size=8000000") != 0)
            QSKIP("cannot mount a tmpfs here");
        const auto unmount = qScopeGuard([gamePath] {
            QDir::setCurrent(QStringLiteral("/"));
            ::umount2(gamePath.constData(), MNT_DETACH);
        });
        // Into the new file system, which now hides the directory the process stood in.
        QVERIFY(QDir::setCurrent(QFile::decodeName(gamePath)));
        QTemporaryDir otherDisk;
        QVERIFY(otherDisk.isValid());
        const QByteArray otherPath = QFile::encodeName(otherDisk.path());
        const auto unmountOther = qScopeGuard([otherPath] { ::umount2(otherPath.constData(), MNT_DETACH); });

        QList<FileToInstall> files;
        if (situation == QLatin1String("resumable")) {
            const QString temporary = TemporaryName::forTarget(StagedFile::stagingTarget(QStringLiteral("pack.dat")));
            QVERIFY(writeZeros(temporary, 5 * MB));
            files << announced("pack.dat", 6 * MB);
        } else if (situation == QLatin1String("latin1")) {
            QVERIFY(writeZeros(QStringLiteral("\u00e9t\u00e9.dat"), 5 * MB));
            files << announced("\xe9t\xe9.dat", 1 * MB) << announced("b.dat", 6 * MB);
        } else if (situation == QLatin1String("linked")) {
            QCOMPARE(::mount("tmpfs", otherPath.constData(), "tmpfs", 0, "size=4000000"), 0);
            QVERIFY(QFile::link(otherDisk.path(), QStringLiteral("Data")));
            files << announced("small.dat", MB) << announced("Data/pack.dat", 6 * MB);
        } else if (situation == QLatin1String("plain")) {
            files << announced("a.dat", 3 * MB) << announced("Data/Maps/b.dat", 3 * MB);
        } else if (situation == QLatin1String("tooLarge")) {
            files << announced("a.dat", 5 * MB) << announced("b.dat", 5 * MB);
        }

        const qint64 missing = DiskSpace::missingBytes(files);

        QVERIFY2(missing >= least && missing <= most, qPrintable(QString::number(missing)));
    }
};

QTEST_GUILESS_MAIN(DiskSpaceTest)
#include "DiskSpace_test.moc"
