// SPDX-License-Identifier: GPL-3.0-or-later
// The checksum file's reader against every form the format allows and refuses, and the writer
// read back by the reader.
#include "ChecksumFile.h"

#include <QTest>

namespace {

const QByteArray hashA = QByteArray(64, 'a');
// Sixteen hex digits four times over, 64 characters. Because it contains digits it cannot be taken
// for a keyword of lower-case letters; a hash of letters alone can, and has rows of its own.
const QByteArray hashB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The two lines no valid file can do without. Both end in a line feed, so rows append further
// lines directly.
const QByteArray header = "serie 1765843200\nmanifeste " + hashA + " 10497\n";

} // namespace

// QTest finds the tests among the private slots through the meta-object, so a test needs both the
// slot section and Q_OBJECT. A failed QVERIFY or QCOMPARE returns from the slot at once, which is
// why later lines may dereference what an earlier one has checked.
class ChecksumFileTest : public QObject
{
    Q_OBJECT

private slots:
    void validFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("serie");
        QTest::addColumn<QString>("expire"); // ISO text, empty for none
        QTest::addColumn<QList<QByteArray>>("names");

        QTest::newRow("header only") << header << qint64(1765843200) << QString() << QList<QByteArray>();
        QTest::newRow("every kind of line") << QByteArray("serie 7\nexpire 2027-01-15T00:00:00Z\nmanifeste " + hashA
            + " 0\n" + hashB + " 4096 Data/Maps/carte.map\n" + hashA + " 120 Data/Scripts/quetes.lua\n")
                                            << qint64(7) << QStringLiteral("2027-01-15T00:00:00Z")
                                            << QList<QByteArray> { "Data/Maps/carte.map", "Data/Scripts/quetes.lua" };
        // The file line comes before the manifeste line, and the serie line last. "#serie 9" must
        // count as a comment: read as a serie it would clash with "serie 3".
        QTest::newRow("lines in any order, comments and empty lines")
            << QByteArray("# published by hand\n\n" + hashB + " 1 a\nmanifeste " + hashA
                   + " 5\n\n#serie 9\nexpire 2030-12-31T23:59:59Z\nserie 3\n")
            << qint64(3) << QStringLiteral("2030-12-31T23:59:59Z") << QList<QByteArray> { "a" };
        // The last line ends with the text instead of a line feed and must still give an entry.
        QTest::newRow("no final line feed")
            << QByteArray(header + hashB + " 1 a") << qint64(1765843200) << QString() << QList<QByteArray> { "a" };
        // The name runs from the second space to the line feed, so its inner spaces, its '#' and
        // its trailing space all belong to it. The literal is split after \xe9 because a hex
        // escape takes every hex digit that follows: the 'e' of "es" would become part of it.
        QTest::newRow("name with spaces, a '#' and Latin-1 bytes") << QByteArray(header + hashB
            + " 3 Donn\xe9"
              "es/mon #fichier .txt \n") << qint64(1765843200) << QString()
                                                                   << QList<QByteArray> { "Donn\xe9"
                                                                                          "es/mon #fichier .txt " };
        // 9223372036854775807 is 2^63 - 1, the largest qint64. "0042" must give 42, so a leading
        // zero does not mean octal.
        QTest::newRow("leading zeros and the largest size")
            << QByteArray("serie 0042\nmanifeste " + hashA + " 0\n" + hashB + " 9223372036854775807 gros\n")
            << qint64(42) << QString() << QList<QByteArray> { "gros" };
        // A lookup that ignored case would take the second line for a repeated name, which the
        // reader refuses.
        QTest::newRow("names differing in case are two files")
            << QByteArray(header + hashB + " 1 a\n" + hashB + " 1 A\n") << qint64(1765843200) << QString()
            << QList<QByteArray> { "a", "A" };
        // Later publications may add keywords: older readers pass over their lines.
        QTest::newRow("unknown lower-case keywords ignored")
            << QByteArray(header + "delta 1 blocs/\nsignataire\n" + hashB + " 1 a\nfutur " + hashB + " 2 b\n")
            << qint64(1765843200) << QString() << QList<QByteArray> { "a" };
        // 64 times 'f' also has the shape of an unknown keyword. If the reader tested for keywords
        // first, it would pass over the line and the file "a" would be missing without an error.
        QTest::newRow("a hash of letters alone is a hash, not a keyword")
            << QByteArray(header + QByteArray(64, 'f') + " 1 a\n") << qint64(1765843200) << QString()
            << QList<QByteArray> { "a" };
    }

    void validFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, serie);
        QFETCH(QString, expire);
        QFETCH(QList<QByteArray>, names);

        QString error;
        const std::optional<ChecksumFile> file = ChecksumFile::parse(text, &error);

        // On failure the message is the parser's own sentence, so the log shows which line it
        // refused.
        QVERIFY2(file, qPrintable(error));
        QCOMPARE(file->serie, serie);
        // An empty text in the column means that the field must hold no value at all, not an
        // invalid time.
        QCOMPARE(file->expire.has_value(), !expire.isEmpty());
        if (file->expire) {
            // The time must be marked as UTC, not merely show the right digits.
            QCOMPARE(file->expire->timeSpec(), Qt::UTC);
            QCOMPARE(file->expire->toString(Qt::ISODate), expire);
        }
        // The field holds the 32 raw bytes, not the 64 hex digits of the text, hence fromHex().
        QCOMPARE(file->manifestSha256, QByteArray::fromHex(hashA));
        // The list is compared in order: names must keep the order of their lines, because the
        // pack offsets are counted along it.
        QCOMPARE(file->names, names);
        for (const QByteArray &name : std::as_const(names))
            QVERIFY2(file->find(name), name.constData());
        // An unknown name gives null, so callers have to test the pointer before using it.
        QVERIFY(!file->find("absent"));
    }

    // Checks the values of single entries, which the table above leaves out. The error argument is
    // omitted here, as a caller may do when it needs no reason.
    void fileEntries()
    {
        const std::optional<ChecksumFile> file
            = ChecksumFile::parse(header + hashB + " 4096 Data/Maps/carte.map\n" + hashA + " 0 vide\n");
        QVERIFY(file);
        QCOMPARE(file->manifestSize, qint64(10497));
        QCOMPARE(file->manifestSha256.size(), 32);
        const ChecksumFile::Entry *map = file->find("Data/Maps/carte.map");
        QVERIFY(map);
        QCOMPARE(map->size, qint64(4096));
        QCOMPARE(map->sha256, QByteArray::fromHex(hashB));
        // An empty file is an entry with size 0 and so differs from an absent one, for which
        // find() gives null.
        QCOMPARE(file->find("vide")->size, qint64(0));
    }

    void invalidFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");

        const QByteArray manifest = "manifeste " + hashA + " 10\n";
        const QByteArray serie = "serie 5\n";

        // An empty text lacks both required lines; the missing serie is the one reported.
        QTest::newRow("empty") << QByteArray() << QStringLiteral("no serie line");
        QTest::newRow("no serie") << manifest << QStringLiteral("no serie line");
        QTest::newRow("no manifeste") << serie << QStringLiteral("no manifeste line");
        // The repeat is an error even though its value is higher: the reader neither takes the
        // last serie nor the greatest.
        QTest::newRow("two series") << QByteArray(serie + manifest + "serie 6\n")
                                    << QStringLiteral("line 3: a second serie");
        QTest::newRow("serie zero") << QByteArray("serie 0\n" + manifest) << QStringLiteral("line 1: the serie");
        QTest::newRow("serie negative") << QByteArray("serie -5\n" + manifest) << QStringLiteral("line 1: the serie");
        // Only digits may make up the number. Many number parsers accept a leading plus, so the
        // row makes sure the reader does not leave the check to one.
        QTest::newRow("serie with plus") << QByteArray("serie +5\n" + manifest) << QStringLiteral("line 1: the serie");
        QTest::newRow("serie not a number") << QByteArray("serie 5a\n" + manifest) << QStringLiteral("the serie");
        // 9223372036854775808 is 2^63, one more than a qint64 holds. It must be refused, not
        // wrapped to a negative serie or cut to the maximum.
        QTest::newRow("serie beyond 63 bits")
            << QByteArray("serie 9223372036854775808\n" + manifest) << QStringLiteral("the serie");
        QTest::newRow("serie with two spaces") << QByteArray("serie  5\n" + manifest) << QStringLiteral("the serie");
        QTest::newRow("serie with trailing space")
            << QByteArray("serie 5 \n" + manifest) << QStringLiteral("the serie");
        QTest::newRow("keyword alone") << QByteArray(serie + manifest + "serie\n") << QStringLiteral("line 3");
        // The keyword rule covers lower case only, so "SERIE" is neither known nor passed over as
        // a later addition.
        QTest::newRow("keyword in upper case")
            << QByteArray("SERIE 5\n" + manifest) << QStringLiteral("line 1: neither a known keyword");
        QTest::newRow("two expiries") << QByteArray(
            serie + manifest + "expire 2027-01-15T00:00:00Z\nexpire 2028-01-15T00:00:00Z\n")
                                      << QStringLiteral("line 4: a second expire");
        // The one accepted form is like 2027-01-15T00:00:00Z. Each entry departs from it in one
        // way: a space for the T, no zone, a numeric offset, milliseconds, a one-digit month, a
        // day that February lacks, hour 24, second 60, lower-case letters, a leading sign. Several
        // are valid ISO 8601, so a general date parser alone would let them through.
        const QStringList badTimes { QStringLiteral("2027-01-15 00:00:00Z"), QStringLiteral("2027-01-15T00:00:00"),
            QStringLiteral("2027-01-15T00:00:00+00:00"), QStringLiteral("2027-01-15T00:00:00.000Z"),
            QStringLiteral("2027-1-15T00:00:00Z"), QStringLiteral("2027-02-30T00:00:00Z"),
            QStringLiteral("2027-01-15T24:00:00Z"), QStringLiteral("2027-01-15T23:59:60Z"),
            QStringLiteral("2027-01-15t00:00:00z"), QStringLiteral("+2027-01-15T00:00:00Z") };
        for (const QString &time : badTimes)
            QTest::addRow("expire %s", qPrintable(time))
                << QByteArray(serie + manifest + "expire " + time.toLatin1() + '\n') << QStringLiteral("the expiry");
        QTest::newRow("two manifestes") << QByteArray(serie + manifest + manifest)
                                        << QStringLiteral("line 3: a second manifeste");
        QTest::newRow("manifeste without size")
            << QByteArray(serie + "manifeste " + hashA + "\n") << QStringLiteral("the manifeste line");
        // The manifeste line ends after its size. A third field is an error, although the line
        // would otherwise look like a file line behind a keyword.
        QTest::newRow("manifeste with a name")
            << QByteArray(serie + "manifeste " + hashA + " 10 maj.txt\n") << QStringLiteral("the manifeste line");
        // Upper-case hex is refused, so that a hash has one spelling only.
        QTest::newRow("upper-case hash") << QByteArray(serie + manifest + hashB.toUpper() + " 1 a\n")
                                         << QStringLiteral("line 3: neither a known keyword");
        // One digit is cut off for 63, and the next row adds one for 65; both sides of the exact
        // length are covered.
        QTest::newRow("short hash") << QByteArray(serie + manifest + hashB.chopped(1) + " 1 a\n")
                                    << QStringLiteral("line 3");
        QTest::newRow("long hash") << QByteArray(serie + manifest + hashB + "0 1 a\n") << QStringLiteral("line 3");
        QTest::newRow("negative size") << QByteArray(serie + manifest + hashB + " -1 a\n") << QStringLiteral("line 3");
        QTest::newRow("size beyond 63 bits")
            << QByteArray(serie + manifest + hashB + " 9223372036854775808 a\n") << QStringLiteral("line 3");
        // 400 digits fit no integer type, so the reader has to notice the overflow whatever the
        // length of the number.
        QTest::newRow("overlong size") << QByteArray(serie + manifest + hashB + ' ' + QByteArray(400, '9') + " a\n")
                                       << QStringLiteral("line 3");
        // Here the line stops after the size. The next row has the space that introduces a name
        // but nothing behind it, and gets an error of its own.
        QTest::newRow("no name") << QByteArray(serie + manifest + hashB + " 1\n") << QStringLiteral("line 3");
        QTest::newRow("empty name") << QByteArray(serie + manifest + hashB + " 1 \n")
                                    << QStringLiteral("line 3: a file line without a name");
        QTest::newRow("two spaces before the size")
            << QByteArray(serie + manifest + hashB + "  1 a\n") << QStringLiteral("line 3");
        QTest::newRow("same name twice") << QByteArray(serie + manifest + hashB + " 1 a\n" + hashA + " 2 a\n")
                                         << QStringLiteral("line 4: a second line for the same name");
        // The carriage return is reported as such and not as a bad serie, which tells the
        // publisher that the line ends are wrong.
        QTest::newRow("CRLF line ends") << QByteArray("serie 5\r\n" + manifest)
                                        << QStringLiteral("line 1: carriage return");
        QTest::newRow("carriage return in a name")
            << QByteArray(serie + manifest + hashB + " 1 a\rb\n") << QStringLiteral("line 3: carriage return");
        // A line holding one space is not an empty line and is refused. Likewise, in the next row,
        // '#' opens a comment only as the first character.
        QTest::newRow("blank line") << QByteArray(serie + " \n" + manifest) << QStringLiteral("line 2");
        QTest::newRow("comment after white space")
            << QByteArray(serie + manifest + " # note\n") << QStringLiteral("line 3");
        // Words that miss the keyword form by a digit, a capital, a hyphen, a Latin-1 letter or a
        // leading space. They must fail instead of being passed over like "futur", or a damaged
        // line could vanish unnoticed.
        for (const QByteArray &word : { QByteArray("futur2"), QByteArray("Futur"), QByteArray("mot-cle"),
                 QByteArray("\xe9t\xe9"), QByteArray(" futur") })
            QTest::addRow("not a keyword: \"%s\"", word.constData())
                << QByteArray(serie + manifest + word + " 1\n") << QStringLiteral("line 3: neither a known keyword");
        // The counterpart of the valid hash of letters: when the size is bad, the reader must not
        // fall back to treating the 64 letters as an unknown keyword and drop the line.
        QTest::newRow("hash of letters alone with a bad size")
            << QByteArray(serie + manifest + QByteArray(64, 'f') + " x a\n") << QStringLiteral("line 3");
        // The fields are hash, size of the stream and threshold. No file line adds up to the size
        // 10, but that is no parse error; packSlices() is what checks the sum.
        const QByteArray pack = "paquet " + hashB + " 10 1048576\n";
        QTest::newRow("two paquet lines")
            << QByteArray(serie + manifest + pack + pack) << QStringLiteral("line 4: a second paquet line");
        // In order: threshold missing, zero, negative, a fourth field, a doubled space, a trailing
        // space, an upper-case hash, a threshold of 2^63, a size that is no number. The row name
        // takes the last 16 bytes, where most of the variants differ, since the full hash would
        // hide them.
        for (const QByteArray &fields : { QByteArray(hashB + " 10"), QByteArray(hashB + " 10 0"),
                 QByteArray(hashB + " 10 -1"), QByteArray(hashB + " 10 1048576 x"), QByteArray(hashB + "  10 1048576"),
                 QByteArray(hashB + " 10 1048576 "), QByteArray(hashB.toUpper() + " 10 1048576"),
                 QByteArray(hashB + " 10 9223372036854775808"), QByteArray(hashB + " a 1048576") })
            QTest::addRow("paquet %s", fields.right(16).constData()) << QByteArray(
                serie + manifest + "paquet " + fields + '\n') << QStringLiteral("line 3: the paquet line");
        // A known keyword without a value is an error, while the unknown "signataire" alone on its
        // line is passed over.
        QTest::newRow("known keyword without its value")
            << QByteArray(serie + manifest + "miroir\n") << QStringLiteral("line 3");
        const QList<QByteArray> badMirrors { "ftp://miroir.example", "HTTP://miroir.example", "miroir.example",
            "//miroir.example", "http://", "http:///jeu", "http://miroir.example/", "http://miroir.example/jeu/",
            "http://miroir.example/jeu?v=1", "http://miroir.example/jeu#haut", "http://moi@miroir.example",
            "http://miroir.example:", "http://miroir.example:0", "http://miroir.example:65536",
            "http://miroir.example:8o", "http://miroir.example/le jeu", "http://miroir.example/%zz",
            "http://miroir.example/d\xe9p\xf4t", " http://miroir.example", "http://miroir.example ",
            "http://m.example/" + QByteArray(ChecksumFile::maximumMirrorUrlBytes - 16, 'p'), "",
            // Another form than the one a request carries, or a path that a server reads as another.
            "http://0x7f.1/jeu", "http://2130706433", "http://127.000.000.001", "http://miroir.example:0080",
            "http://MIROIR.example", "http://[0:0::1]:81", "http://miroir.example/a/../b",
            "http://miroir.example/a/./b", "http://miroir.example//b", "http://miroir.example/a/%2Fb",
            "http://miroir.example/a/%2fb", "http://miroir.example/a/%2E%2E/b", "http://miroir.example/%41b",
            "http://miroir.example/d%c3%a9", "http://miroir.example/a%5Cb", "http://miroir.example/a%00b",
            "http://miroir.example/.." };
        // The name is cut to 40 bytes so that the overlong URL does not fill the log.
        for (const QByteArray &url : badMirrors)
            QTest::addRow("miroir \"%s\"", url.left(40).constData())
                << QByteArray(serie + manifest + "miroir " + url + '\n') << QStringLiteral("line 3: the miroir line");
        QByteArray tooMany = serie + manifest;
        for (int i = 0; i <= ChecksumFile::maximumMirrors; ++i)
            tooMany += "miroir https://m" + QByteArray::number(i) + ".example\n";
        // The sentence spells out 64 while the line number follows the constant: a change of the
        // limit has to be made in this text too.
        QTest::newRow("more miroir lines than allowed")
            << tooMany << QStringLiteral("line %1: more than 64 miroir lines").arg(ChecksumFile::maximumMirrors + 3);
    }

    void invalidFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);

        QString actualError;
        QVERIFY(!ChecksumFile::parse(text, &actualError));
        // A fragment is enough, so the rest of the sentence can be reworded without touching the
        // table.
        QVERIFY2(actualError.contains(error), qPrintable(actualError));
    }

    // The offsets of the small files come from the order of the lines alone; a paquet line whose
    // size is not the sum of their sizes gives none.
    void packSlices_data()
    {
        QTest::addColumn<QByteArray>("lines"); // after the header
        QTest::addColumn<QByteArrayList>("names"); // expected, in stream order
        QTest::addColumn<QList<qint64>>("offsets");
        // False means that packSlices() must give no value. That differs from an empty list, which
        // is a usable pack without files.
        QTest::addColumn<bool>("usable");

        // All files get the same hash, as only size, name and position matter for the offsets.
        const auto line = [](qint64 size, const QByteArray &name) {
            return hashB + ' ' + QByteArray::number(size) + ' ' + name + '\n';
        };
        // Unless a row says otherwise the threshold is 100: files of 99 bytes are in the stream,
        // files of 100 are not.
        const auto pack = [](qint64 size, qint64 threshold = 100) {
            return "paquet " + hashA + ' ' + QByteArray::number(size) + ' ' + QByteArray::number(threshold) + '\n';
        };
        QTest::newRow("one file") << QByteArray(pack(7) + line(7, "a")) << QByteArrayList { "a" } << QList<qint64> { 0 }
                                  << true;
        // The lines' order, not the names' order.
        QTest::newRow("names in odd orders")
            << QByteArray(line(3, "z/b") + line(5, "A") + pack(17) + line(9, "a") + line(0, "\xe9t\xe9"))
            << QByteArrayList { "z/b", "A", "a", "\xe9t\xe9" } << QList<qint64> { 0, 3, 8, 17 } << true;
        // An empty file starts where the next one does: the sizes 0, 4, 0, 0 give the offsets 0,
        // 0, 4, 4.
        QTest::newRow("empty files add nothing")
            << QByteArray(pack(4) + line(0, "a") + line(4, "b") + line(0, "c") + line(0, "d"))
            << QByteArrayList { "a", "b", "c", "d" } << QList<qint64> { 0, 0, 4, 4 } << true;
        // "a" with 99 bytes and "c" with 1 make up the 100 of the paquet line. "b" sits between
        // them in the file but adds nothing to the offset of "c", which stays 99.
        QTest::newRow("files at the threshold are not in the stream")
            << QByteArray(pack(99 + 1) + line(99, "a") + line(100, "b") + line(1, "c") + line(101, "d"))
            << QByteArrayList { "a", "c" } << QList<qint64> { 0, 99 } << true;
        QTest::newRow("only empty files")
            << QByteArray(pack(0) + line(0, "a")) << QByteArrayList { "a" } << QList<qint64> { 0 } << true;
        // With a threshold of 1 the file of 5 bytes is outside, and the sum of no files is 0, as
        // the paquet line says.
        QTest::newRow("no small file") << QByteArray(pack(0, 1) + line(5, "a")) << QByteArrayList {} << QList<qint64> {}
                                       << true;
        QTest::newRow("no paquet line") << line(5, "a") << QByteArrayList {} << QList<qint64> {} << false;
        // The sizes add up to 8. The line says 7 here and 9 in the next row, and either way all
        // offsets are withheld, even those before the mismatch.
        QTest::newRow("size one byte short")
            << QByteArray(pack(7) + line(3, "a") + line(5, "b")) << QByteArrayList {} << QList<qint64> {} << false;
        QTest::newRow("size one byte over")
            << QByteArray(pack(9) + line(3, "a") + line(5, "b")) << QByteArrayList {} << QList<qint64> {} << false;
        // 103 is 3 + 100, but the file of 100 bytes is at the threshold and does not count, so the
        // true sum is 3.
        QTest::newRow("size counting a file at the threshold")
            << QByteArray(pack(103) + line(3, "a") + line(100, "b")) << QByteArrayList {} << QList<qint64> {} << false;
        // Both sizes are 2^63 - 2, just below the threshold, so both count. Their sum of 2^64 - 4
        // does not fit in a qint64; the addition has to be guarded, as signed overflow is
        // undefined in C++.
        QTest::newRow("sizes that would overflow the sum") << QByteArray(pack(9223372036854775807, 9223372036854775807)
            + line(9223372036854775806, "a") + line(9223372036854775806, "b"))
                                                           << QByteArrayList {} << QList<qint64> {} << false;
    }

    void packSlices()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QByteArrayList, names);
        QFETCH(QList<qint64>, offsets);
        QFETCH(bool, usable);

        QString error;
        const std::optional<ChecksumFile> file = ChecksumFile::parse(header + lines, &error);
        // Even the rows with a wrong sum must parse: a bad pack size costs the pack only, not the
        // checksum file.
        QVERIFY2(file, qPrintable(error));
        const std::optional<QList<ChecksumFile::Slice>> slices = file->packSlices();
        QCOMPARE(slices.has_value(), usable);
        if (!slices)
            return;
        // Compared first, since at(i) below needs as many slices as there are names.
        QCOMPARE(slices->size(), names.size());
        for (qsizetype i = 0; i < names.size(); ++i) {
            QCOMPARE(slices->at(i).name, names.at(i));
            QCOMPARE(slices->at(i).offset, offsets.at(i));
            QCOMPARE(slices->at(i).size, file->find(names.at(i))->size);
        }
    }

    void formatWritesPack()
    {
        // The size 5 is the sum of the two entries, 1 + 4, and both are below the threshold, so
        // the text read back must yield slices.
        const ChecksumFile::Pack pack { QByteArray::fromHex(hashB), 5, 1048576 };
        const QByteArray text = ChecksumFile::format(2, std::nullopt, QByteArray::fromHex(hashA), 5, { "z", "a" },
            { { 1, QByteArray::fromHex(hashB) }, { 4, QByteArray::fromHex(hashA) } },
            { QStringLiteral("http://m.example") }, pack);

        // Fixes the place of the paquet line, after the mirrors and before the files, and shows
        // that "z" stays ahead of "a": sorting the names would shift every offset.
        QCOMPARE(text,
            QByteArray("serie 2\nmanifeste " + hashA + " 5\nmiroir http://m.example\npaquet " + hashB + " 5 1048576\n"
                + hashB + " 1 z\n" + hashA + " 4 a\n"));
        const std::optional<ChecksumFile> file = ChecksumFile::parse(text);
        QVERIFY(file);
        QCOMPARE(file->pack, pack);
        QCOMPARE(file->names, QByteArrayList({ "z", "a" }));
        QVERIFY(file->packSlices());
        // "a" comes second, behind the single byte of "z".
        QCOMPARE(file->packSlices()->at(1).offset, qint64(1));
    }

    void mirrors_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<QStringList>("mirrors");

        QTest::newRow("none") << QByteArray() << QStringList();
        QTest::newRow("host alone") << QByteArray("miroir http://miroir.example\n")
                                    << QStringList { QStringLiteral("http://miroir.example") };
        // Escapes stay as written and are not decoded. Their upper-case digits matter, as "%c3%a9"
        // is among the refused forms.
        QTest::newRow("port, path, escapes and an address")
            << QByteArray("miroir https://cdn.example:8443/vellamoria/d%C3%A9p%C3%B4t\nmiroir http://[::1]:81\n"
                          "miroir http://192.0.2.7/a/b\n")
            << QStringList { QStringLiteral("https://cdn.example:8443/vellamoria/d%C3%A9p%C3%B4t"),
                   QStringLiteral("http://[::1]:81"), QStringLiteral("http://192.0.2.7/a/b") };
        // The order tells which mirror was named first, so a repeat must not move its URL to the
        // end.
        QTest::newRow("a mirror given again is kept once, in its first place")
            << QByteArray("miroir http://b.example\nmiroir http://a.example\nmiroir http://b.example\n")
            << QStringList { QStringLiteral("http://b.example"), QStringLiteral("http://a.example") };
        QByteArray most;
        QStringList mostMirrors;
        for (int i = 0; i < ChecksumFile::maximumMirrors; ++i) {
            mostMirrors << QStringLiteral("https://m%1.example").arg(i);
            most += "miroir " + mostMirrors.last().toLatin1() + '\n';
        }
        QTest::newRow("as many as allowed") << most << mostMirrors;
        const QByteArray longest = "http://m.example/" + QByteArray(ChecksumFile::maximumMirrorUrlBytes - 17, 'p');
        QTest::newRow("the longest URL") << QByteArray("miroir " + longest + '\n')
                                         << QStringList { QString::fromLatin1(longest) };
    }

    void mirrors()
    {
        QFETCH(QByteArray, lines);
        QFETCH(QStringList, mirrors);

        QString error;
        // The file line behind the mirrors shows that reading goes on normally after them.
        const std::optional<ChecksumFile> file = ChecksumFile::parse(header + lines + hashB + " 1 a\n", &error);

        QVERIFY2(file, qPrintable(error));
        QCOMPARE(file->mirrors, mirrors);
        QVERIFY(file->find("a"));
        // isMirrorUrl() must agree with the parser on each URL that it accepted.
        for (const QString &mirror : std::as_const(mirrors))
            QVERIFY(ChecksumFile::isMirrorUrl(mirror.toLatin1()));
    }

    void formatWritesExactBytes()
    {
        const QByteArray manifestHash = QByteArray::fromHex(hashA);
        // "z" appears twice with different entries. Names and entries are matched by index, so the
        // third entry belongs to the second "z".
        const QList<QByteArray> names { "z",
            "Donn\xe9"
            "es/a b",
            "z" };
        const QList<ChecksumFile::Entry> entries { { 4096, QByteArray::fromHex(hashB) }, { 0, manifestHash },
            { 1, manifestHash } };
        // 01:02:03 UTC becomes 02:02:03 at the offset of 3600 seconds used below. The output must
        // show 01:02:03Z, so writing the local digits would fail.
        const QDateTime expire(QDate(2027, 1, 15), QTime(1, 2, 3), Qt::UTC);

        // The expiry is written in UTC whatever the time's own zone; a repeated name once.
        const QByteArray text
            = ChecksumFile::format(17, expire.toOffsetFromUtc(3600), manifestHash, 10497, names, entries);

        // Of the two "z" the first wins, with size 4096; the later size 1 appears nowhere.
        QCOMPARE(text,
            QByteArray("serie 17\nexpire 2027-01-15T01:02:03Z\nmanifeste " + hashA + " 10497\n" + hashB + " 4096 z\n"
                + hashA
                + " 0 Donn\xe9"
                  "es/a b\n"));
        const std::optional<ChecksumFile> file = ChecksumFile::parse(text);
        QVERIFY(file);
        QCOMPARE(file->serie, qint64(17));
        QCOMPARE(*file->expire, expire);
        QCOMPARE(file->manifestSize, qint64(10497));
        QCOMPARE(file->files.size(), 2);
        QCOMPARE(file->find("z")->sha256, QByteArray::fromHex(hashB));
        QCOMPARE(file->find("Donn\xe9"
                            "es/a b")
                     ->size,
            qint64(0));

        // Without an expiry and without files only the two required lines remain, and no empty
        // expire line.
        QCOMPARE(ChecksumFile::format(1, std::nullopt, manifestHash, 0, {}, {}),
            QByteArray("serie 1\nmanifeste " + hashA + " 0\n"));
    }

    void formatWritesMirrors()
    {
        const QStringList mirrors { QStringLiteral("https://b.example/jeu"), QStringLiteral("http://a.example:81"),
            QStringLiteral("https://b.example/jeu") };
        const QByteArray text = ChecksumFile::format(
            2, std::nullopt, QByteArray::fromHex(hashA), 5, { "z" }, { { 1, QByteArray::fromHex(hashB) } }, mirrors);

        QCOMPARE(text,
            QByteArray("serie 2\nmanifeste " + hashA + " 5\nmiroir https://b.example/jeu\nmiroir http://a.example:81\n"
                + hashB + " 1 z\n"));
        const std::optional<ChecksumFile> file = ChecksumFile::parse(text);
        QVERIFY(file);
        // The third URL repeats the first and is not written, so the first two are what comes
        // back.
        QCOMPARE(file->mirrors, mirrors.first(2));
    }
};

// Runs on a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(ChecksumFileTest)
#include "ChecksumFile_test.moc"
