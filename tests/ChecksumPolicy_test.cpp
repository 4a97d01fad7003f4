// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a fetched checksum file is used, refused or passed over, in signed and unsigned mode,
// and the accepted floor and key read from a game directory.
#include "ChecksumPolicy.h"
#include "TestSigner.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Passes made-up checksum files, signatures and key files to acceptChecksumFile(),
// acceptedSerieOf() and readUpdateKey() and compares verdicts, floors and error texts. The
// acceptance rows are built against one manifest and one fixed time, and a key decides the mode:
// with it the signature, serie and expiry count, without it they are ignored and a bad file is
// merely not used. The signers are members of the test object, so the keys that sign rows in a
// _data slot are the same ones the test slot checks with.
const QByteArray manifest = "* Data/carte.map Data/ 12\n* notes.txt notes.txt 3\n$";
// Fixed, so that the expiry rows can lie exactly on the limit and do not depend on the day the
// test runs.
const QDateTime now(QDate(2026, 6, 1), QTime(12, 0, 0), Qt::UTC);

// toHex() writes lower-case digits, the only ones the checksum format takes.
QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Builds a file whose manifeste line fits manifestBytes. Passing other bytes than the manifest is
// how rows get a mismatch in an otherwise valid file. It has four lines with an expiry and three
// with an empty one, which matters for the line numbers in expected errors.
QByteArray checksumFile(qint64 serie, const QByteArray &expire, const QByteArray &manifestBytes)
{
    QByteArray text = "serie " + QByteArray::number(serie) + '\n';
    if (!expire.isEmpty())
        text += "expire " + expire + '\n';
    text += "manifeste " + sha256Hex(manifestBytes) + ' ' + QByteArray::number(manifestBytes.size()) + '\n';
    text += sha256Hex("carte") + " 5 Data/carte.map\n";
    return text;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as failure. The file is closed, and its buffer flushed, when the object
    // goes out of scope on return, so the caller can read the file straight away.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

using Verdict = ChecksumAcceptance::Verdict;

} // namespace

// The macro specializes a Qt template and has to stand at global scope, so it follows the unnamed
// namespace and uses the full name of the type.
Q_DECLARE_METATYPE(ChecksumAcceptance::Verdict)

class ChecksumPolicyTest : public QObject
{
    Q_OBJECT

private:
    TestSigner signer;
    // Has a key pair of its own; its signatures are well formed but belong to a key that
    // acceptance() does not pass on.
    TestSigner otherSigner;

private slots:
    void acceptance_data()
    {
        QTest::addColumn<bool>("signedMode");
        // No value means that the file could not be fetched. An empty QByteArray is a file that
        // arrived with nothing in it, and the two get different verdicts.
        QTest::addColumn<std::optional<QByteArray>>("checksum");
        QTest::addColumn<std::optional<QByteArray>>("signature");
        QTest::addColumn<qint64>("acceptedSerie");
        QTest::addColumn<Verdict>("verdict");
        QTest::addColumn<QString>("reason");

        using Bytes = std::optional<QByteArray>;
        const QByteArray valid = checksumFile(100, "2026-06-02T00:00:00Z", manifest);
        const Bytes none;

        QTest::newRow("signed: valid") << true << Bytes(valid) << Bytes(signer.sign(valid)) << qint64(99)
                                       << Verdict::Accepted << QString();
        QTest::newRow("signed: legacy signature")
            << true << Bytes(valid) << Bytes(signer.sign(valid, TestSigner::Algorithm::Legacy)) << qint64(0)
            << Verdict::Accepted << QString();
        // The floor is inclusive: serie 100 against an accepted 100 passes, or a second check of
        // an unchanged publication would fail. The next row, with a floor of 101, is the first to
        // be a rollback.
        QTest::newRow("signed: equal serie, the same file again")
            << true << Bytes(valid) << Bytes(signer.sign(valid)) << qint64(100) << Verdict::Accepted << QString();
        QTest::newRow("signed: lower serie")
            << true << Bytes(valid) << Bytes(signer.sign(valid)) << qint64(101) << Verdict::Rollback
            << QStringLiteral("serie 100, older than the accepted serie 101");
        // The space after "maj.sha256" matters: without it the text would also match a sentence
        // about maj.sha256.minisig.
        QTest::newRow("signed: missing checksum file") << true << none << Bytes(signer.sign(valid)) << qint64(0)
                                                       << Verdict::MissingChecksum << QStringLiteral("maj.sha256 ");
        QTest::newRow("signed: missing signature") << true << Bytes(valid) << none << qint64(0)
                                                   << Verdict::MissingSignature << QStringLiteral("maj.sha256.minisig");
        // With both files absent the checksum file is the one reported.
        QTest::newRow("signed: both missing")
            << true << none << none << qint64(0) << Verdict::MissingChecksum << QStringLiteral("maj.sha256 ");
        // The signature is genuine and made with the right key, but over a file with another
        // serie, so only the comparison with the content can reject it.
        QTest::newRow("signed: signature of another file")
            << true << Bytes(valid) << Bytes(signer.sign(checksumFile(101, "", manifest))) << qint64(0)
            << Verdict::BadSignature << QStringLiteral("does not match the file");
        QTest::newRow("signed: file changed after signing")
            << true << Bytes(checksumFile(100, "", manifest)) << Bytes(signer.sign(valid)) << qint64(0)
            << Verdict::BadSignature << QStringLiteral("signature of maj.sha256 is not valid");
        QTest::newRow("signed: other key") << true << Bytes(valid) << Bytes(otherSigner.sign(valid)) << qint64(0)
                                           << Verdict::BadSignature << QStringLiteral("trusted key");
        // The signature file did arrive, so this is a bad signature and not a missing one.
        QTest::newRow("signed: empty signature file") << true << Bytes(valid) << Bytes(QByteArray()) << qint64(0)
                                                      << Verdict::BadSignature << QStringLiteral("four lines");
        // Not a keyword of lower-case letters, which a reader passes over: a line that no format has.
        const QByteArray unparsable = valid + "Not a line\n";
        // The signature is good, so the verdict shows that a signed file still has to parse.
        QTest::newRow("signed: signed but unparsable") << true << Bytes(unparsable) << Bytes(signer.sign(unparsable))
                                                       << qint64(0) << Verdict::Unparsable << QStringLiteral("line 5");
        // One second before now. The row after the next one expires at now itself and is still
        // accepted: a file is expired only once its time has passed.
        const QByteArray expired = checksumFile(100, "2026-06-01T11:59:59Z", manifest);
        QTest::newRow("signed: expired a second ago")
            << true << Bytes(expired) << Bytes(signer.sign(expired)) << qint64(0) << Verdict::Expired
            << QStringLiteral("expired at 2026-06-01T11:59:59Z");
        const QByteArray expiresNow = checksumFile(100, "2026-06-01T12:00:00Z", manifest);
        QTest::newRow("signed: expires this very second") << true << Bytes(expiresNow) << Bytes(signer.sign(expiresNow))
                                                          << qint64(0) << Verdict::Accepted << QString();
        const QByteArray noExpiry = checksumFile(100, "", manifest);
        QTest::newRow("signed: no expiry")
            << true << Bytes(noExpiry) << Bytes(signer.sign(noExpiry)) << qint64(0) << Verdict::Accepted << QString();
        // Turns the single '3' of the manifest into a '4', so the size stays equal and only the
        // hash can tell. The copy is needed because replace() changes the array in place.
        const QByteArray otherHash = checksumFile(100, "", QByteArray(manifest).replace('3', '4'));
        QTest::newRow("signed: manifest of the same size, another hash")
            << true << Bytes(otherHash) << Bytes(signer.sign(otherHash)) << qint64(0) << Verdict::ManifestMismatch
            << QStringLiteral("another SHA-256");
        // The added line feed makes the recorded size 52 bytes, while the manifest passed to the
        // check has 51. The error must give both numbers, recorded size first.
        const QByteArray otherSize = checksumFile(100, "", manifest + '\n');
        QTest::newRow("signed: manifest of another size")
            << true << Bytes(otherSize) << Bytes(signer.sign(otherSize)) << qint64(0) << Verdict::ManifestMismatch
            << QStringLiteral("size of %1 bytes, but %2 arrived").arg(manifest.size() + 1).arg(manifest.size());

        QTest::newRow("unsigned: valid, used")
            << false << Bytes(noExpiry) << none << qint64(0) << Verdict::Accepted << QString();
        QTest::newRow("unsigned: a signature is not looked at")
            << false << Bytes(noExpiry) << Bytes(QByteArray("garbage")) << qint64(0) << Verdict::Accepted << QString();
        // The file expired a second ago and its serie 100 is far below the floor of 500; with a
        // key either would be refused.
        QTest::newRow("unsigned: serie and expiry are not looked at")
            << false << Bytes(expired) << none << qint64(500) << Verdict::Accepted << QString();
        // Without a key the checksum file is optional. What is an error in signed mode becomes
        // NotUsed here, with a reason to report but no failed check.
        QTest::newRow("unsigned: missing")
            << false << none << none << qint64(0) << Verdict::NotUsed << QStringLiteral("could not be fetched");
        QTest::newRow("unsigned: invalid") << false << Bytes(unparsable) << none << qint64(0) << Verdict::NotUsed
                                           << QStringLiteral("maj.sha256 is invalid: line 5");
        QTest::newRow("unsigned: manifest mismatch")
            << false << Bytes(otherHash) << none << qint64(0) << Verdict::NotUsed << QStringLiteral("another SHA-256");
    }

    void acceptance()
    {
        QFETCH(bool, signedMode);
        QFETCH(std::optional<QByteArray>, checksum);
        QFETCH(std::optional<QByteArray>, signature);
        QFETCH(qint64, acceptedSerie);
        QFETCH(Verdict, verdict);
        QFETCH(QString, reason);

        // The key is what selects the mode: no value means unsigned.
        const std::optional<Minisign::PublicKey> key
            = signedMode ? Minisign::PublicKey::parse(signer.publicKeyFile()) : std::nullopt;
        // Makes sure that the signer's key parsed. Otherwise the signed rows would run without a
        // key and test the unsigned mode instead.
        QCOMPARE(key.has_value(), signedMode);

        // The same instant as now, shown as 14:00 at two hours from UTC. The expiry must be
        // compared as an instant: by clock digits the file that expires at 12:00:00Z would be too
        // old.
        const ChecksumAcceptance result
            = acceptChecksumFile(key, checksum, signature, manifest, acceptedSerie, now.toOffsetFromUtc(7200));

        QCOMPARE(result.verdict, verdict);
        // The parsed file is handed out for Accepted only, so a caller cannot use the content of a
        // refused one by mistake.
        QCOMPARE(result.file.has_value(), verdict == Verdict::Accepted);
        // NotUsed counts as neither accepted nor failed: the update may go on without the checksum
        // file.
        QCOMPARE(result.failsCheck(), verdict != Verdict::Accepted && verdict != Verdict::NotUsed);
        // An empty reason in the table demands an empty sentence, not just any sentence.
        QVERIFY2(reason.isEmpty() ? result.englishReason.isEmpty() : result.englishReason.contains(reason),
            qPrintable(result.englishReason));
        if (result.file)
            QVERIFY(result.file->find("Data/carte.map"));
    }

    void acceptedSerieOfStoredFile_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("stored");
        // A floor of 0 is an answer, given when nothing is stored. No value means that a file is
        // there but gives no serie.
        QTest::addColumn<std::optional<qint64>>("serie");

        QTest::newRow("none stored") << std::optional<QByteArray>() << std::optional<qint64>(0);
        QTest::newRow("stored file") << std::optional<QByteArray>(checksumFile(1765843200, "", manifest))
                                     << std::optional<qint64>(1765843200);
        // Expiry limits how long a file may be newly accepted, not how long its serie counts.
        // Dropping the floor with it would let older publications back in.
        QTest::newRow("expired stored file still sets the floor")
            << std::optional<QByteArray>(checksumFile(7, "2000-01-01T00:00:00Z", manifest)) << std::optional<qint64>(7);
        // A floor that cannot be read is not a floor of 0: the caller must not go below it.
        QTest::newRow("damaged stored file")
            << std::optional<QByteArray>(checksumFile(7, "", manifest).chopped(30) + "\nx\n")
            << std::optional<qint64>();
        // An empty file was stored, so it is a damaged floor and not a missing one.
        QTest::newRow("empty stored file") << std::optional<QByteArray>(QByteArray()) << std::optional<qint64>();
    }

    void acceptedSerieOfStoredFile()
    {
        QFETCH(std::optional<QByteArray>, stored);
        QFETCH(std::optional<qint64>, serie);
        QTemporaryDir gameDirectory;
        QVERIFY(gameDirectory.isValid());
        const QString path = gameDirectory.filePath(QStringLiteral("maj.sha256"));
        if (stored)
            QVERIFY(writeFile(path, *stored));

        QString problem;
        QCOMPARE(acceptedSerieOf(path, &problem), serie);
        // The problem must name the path exactly when there is no serie; a missing file is no
        // problem to report.
        QCOMPARE(problem.contains(path), !serie.has_value());
    }

    void updateKey_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("keyFile");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("error");

        // Not usable, yet without an error: this is the normal state of a game directory in
        // unsigned mode.
        QTest::newRow("no key: unsigned mode") << std::optional<QByteArray>() << false << QString();
        QTest::newRow("key") << std::optional<QByteArray>(signer.publicKeyFile()) << true << QString();
        QTest::newRow("damaged key") << std::optional<QByteArray>(signer.publicKeyFile().chopped(5)) << false
                                     << QStringLiteral("is not a minisign public key");
        QTest::newRow("empty key file") << std::optional<QByteArray>(QByteArray()) << false
                                        << QStringLiteral("is not a minisign public key");
        // One mebibyte, far more than a key needs. The expected error is about the size, not about
        // the content.
        QTest::newRow("huge key file") << std::optional<QByteArray>(QByteArray(1 << 20, 'x')) << false
                                       << QStringLiteral("too large");
    }

    void updateKey()
    {
        QFETCH(std::optional<QByteArray>, keyFile);
        QFETCH(bool, usable);
        QFETCH(QString, error);
        QTemporaryDir gameDirectory;
        QVERIFY(gameDirectory.isValid());
        const QString path = gameDirectory.filePath(QStringLiteral("maj.pub"));
        if (keyFile)
            QVERIFY(writeFile(path, *keyFile));

        const UpdateKey key = readUpdateKey(path);

        // Follows the existence of the file, not its quality. With a damaged key present stays
        // true while key is empty, so a caller can tell a broken key from unsigned mode and need
        // not fall back to it.
        QCOMPARE(key.present, keyFile.has_value());
        QCOMPARE(key.key.has_value(), usable);
        QVERIFY2(error.isEmpty() ? key.englishError.isEmpty() : key.englishError.contains(error),
            qPrintable(key.englishError));
        // Shows that the key read is the signer's own and not just something that parsed.
        if (usable)
            QCOMPARE(key.key->keyId, signer.keyId());
    }
};

// No widget or window is involved, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(ChecksumPolicyTest)
#include "ChecksumPolicy_test.moc"
