// SPDX-License-Identifier: GPL-3.0-or-later
// Signature verification against signatures made in the test with libsodium, each part of the
// signature file damaged in turn, and both ways against Debian's minisign program.
#include "Minisign.h"
#include "MinisignProgram.h"
#include "TestSigner.h"
#include "WorkingDirectory.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The digit 5 occurs once, in the first line; the row that tampers with a legacy signature's
// message relies on it being there.
const QByteArray message = "serie 1765843200\nmanifeste " + QByteArray(64, 'a') + " 10497\n";

// The signature file's lines, so that one field can be changed and the file written back.
QList<QByteArray> linesOf(const QByteArray &signatureFile)
{
    // A final line feed leaves an empty last element, which is why the rows below end their lists
    // with an empty QByteArray() when they rebuild a file.
    return signatureFile.split('\n');
}

QByteArray joined(const QList<QByteArray> &lines)
{
    // The exact inverse of linesOf(): no line feed is added after the last element.
    return lines.join('\n');
}

// Replaces `count` bytes at `offset` of the base64 line `index` by `bytes`.
QByteArray withDecodedBytes(const QByteArray &signatureFile, int index, int offset, const QByteArray &bytes)
{
    // The offset counts decoded bytes, not base64 characters. As many bytes go out as come in, so
    // within the line's bounds the length stays the same and a row fails for the changed value,
    // not for the shape of the line.
    QList<QByteArray> lines = linesOf(signatureFile);
    QByteArray decoded = QByteArray::fromBase64(lines.at(index));
    decoded.replace(offset, bytes.size(), bytes);
    lines[index] = decoded.toBase64();
    return joined(lines);
}

QByteArray withFlippedBit(const QByteArray &signatureFile, int index, int offset)
{
    // XOR with 1 changes the byte whatever its value was, where writing a fixed byte could happen
    // to leave it as it was. The offset must lie within the decoded line.
    const QByteArray decoded = QByteArray::fromBase64(linesOf(signatureFile).at(index));
    return withDecodedBytes(signatureFile, index, offset, QByteArray(1, char(decoded.at(offset) ^ 1)));
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    // Opening for writing empties an existing file, which lets a test replace its message. The
    // file is closed, and its buffer flushed, when the function returns, before another program
    // reads it.
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class MinisignTest : public QObject
{
    Q_OBJECT

private:
    // QTest runs every slot on the same object, so the rows made in a _data function and the test
    // that reads them share these two key pairs. The rows for a foreign key need the two signers
    // to differ in key and id.
    TestSigner signer;
    TestSigner otherSigner;

    // QVERIFY returns without a value on failure and cannot be used in a function that returns
    // one, so a key that does not parse aborts the run instead.
    Minisign::PublicKey publicKey(const TestSigner &owner) const
    {
        const std::optional<Minisign::PublicKey> key = Minisign::PublicKey::parse(owner.publicKeyFile());
        if (!key)
            qFatal("the test signer's public key does not parse");
        return *key;
    }

    // minisign with a closed standard input, so that a question for a password cannot hang.
private slots:
    void publicKeyFile_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("valid");

        const QList<QByteArray> lines = signer.publicKeyFile().split('\n');
        // Decoded, the key line is the two letters of the algorithm, the key id and the key, so
        // the rows below can alter one part and encode it again.
        const QByteArray decoded = QByteArray::fromBase64(lines.at(1));
        QTest::newRow("as written") << signer.publicKeyFile() << true;
        QTest::newRow("CRLF line ends") << QByteArray(lines.at(0) + "\r\n" + lines.at(1) + "\r\n") << true;
        QTest::newRow("no final line feed") << QByteArray(lines.at(0) + '\n' + lines.at(1)) << true;
        QTest::newRow("key line alone") << QByteArray(lines.at(1) + '\n') << false;
        QTest::newRow("comment without its prefix")
            << QByteArray("minisign public key\n" + lines.at(1) + '\n') << false;
        // Only the two letters change; the id and key after them are intact, so the refusal must
        // come from the algorithm.
        QTest::newRow("not Ed") << QByteArray(lines.at(0) + '\n' + ("ED" + decoded.mid(2)).toBase64() + '\n') << false;
        QTest::newRow("key one byte short")
            << QByteArray(lines.at(0) + '\n' + decoded.chopped(1).toBase64() + '\n') << false;
        QTest::newRow("key one byte long")
            << QByteArray(lines.at(0) + '\n' + (decoded + 'x').toBase64() + '\n') << false;
        // Four characters are exchanged for four, so the length of the line still fits and only
        // the alphabet is wrong.
        QTest::newRow("garbage base64") << QByteArray(lines.at(0) + "\n!!!!" + lines.at(1).mid(4) + '\n') << false;
        QTest::newRow("another line after the key")
            << QByteArray(signer.publicKeyFile() + otherSigner.publicKeyFile()) << false;
    }

    void publicKeyFile()
    {
        QFETCH(QByteArray, file);
        QFETCH(bool, valid);

        QString error;
        const std::optional<Minisign::PublicKey> key = Minisign::PublicKey::parse(file, &error);

        QCOMPARE(key.has_value(), valid);
        // A message must be given exactly when the file is refused, and none left behind when it
        // is accepted.
        QCOMPARE(error.isEmpty(), valid);
        if (key) {
            QCOMPARE(key->keyId, signer.keyId());
            QCOMPARE(key->key.size(), 32);
        }
    }

    void verification_data()
    {
        QTest::addColumn<QByteArray>("signatureFile");
        QTest::addColumn<bool>("otherKey");
        QTest::addColumn<QByteArray>("signedMessage");
        // For a refusal this holds a fragment of the expected message, so each row also pins down
        // which check refused the file.
        QTest::addColumn<QString>("error"); // empty when valid

        const QByteArray prehashed = signer.sign(message);
        const QByteArray legacy = signer.sign(message, TestSigner::Algorithm::Legacy);
        // Index 0 is the untrusted comment, 1 the signature, 2 the trusted comment and 3 the
        // global signature.
        const QList<QByteArray> lines = linesOf(prehashed);

        QTest::newRow("valid ED") << prehashed << false << message << QString();
        QTest::newRow("valid legacy Ed") << legacy << false << message << QString();
        // The global signature covers the trusted comment, so the carriage return must not be
        // taken as part of that comment. The copy keeps replace() from altering `prehashed` for
        // the later rows.
        QTest::newRow("valid with CRLF line ends")
            << QByteArray(prehashed).replace("\n", "\r\n") << false << message << QString();
        QTest::newRow("valid, empty message") << signer.sign(QByteArray()) << false << QByteArray() << QString();
        // The foreign key id gives this one away, before the signature itself matters.
        QTest::newRow("signed by another key")
            << otherSigner.sign(message) << false << message << QStringLiteral("not with the trusted key");
        // verification() puts the signer's id on the other key, so the id check passes and the
        // signature has to fail by itself.
        QTest::newRow("another key with the same id")
            << prehashed << true << message << QStringLiteral("does not match the file");
        // Here the signature bytes stay as they were and only the id, at offset 2, changes. The +
        // binds tighter than <<, so the printed id joins the expected text before it is streamed.
        QTest::newRow("another key id") << withDecodedBytes(prehashed, 1, 2, otherSigner.keyId()) << false << message
                                        << QStringLiteral("not with the trusted key ")
                // as minisign prints it, at the end of the public key's comment
                + QString::fromLatin1(signer.publicKeyFile().split('\n').at(0).split(' ').last());
        QTest::newRow("tampered message, ED")
            << prehashed << false << QByteArray(message + ' ') << QStringLiteral("does not match the file");
        // The timestamp 1765843200 becomes 1766843200: same length, one digit off.
        QTest::newRow("tampered message, Ed")
            << legacy << false << QByteArray(message).replace('5', '6') << QStringLiteral("does not match the file");
        // A legacy signature is made over the message itself, an ED one over its hash, so the same
        // bytes cannot pass under the other label.
        QTest::newRow("Ed signature relabelled ED")
            << withDecodedBytes(legacy, 1, 0, "ED") << false << message << QStringLiteral("does not match the file");
        QTest::newRow("unknown algorithm") << withDecodedBytes(prehashed, 1, 0, "XX") << false << message
                                           << QStringLiteral("unknown signature algorithm");
        // The algorithm takes 2 bytes and the key id 8, so offset 40 is byte 30 of the signature
        // itself.
        QTest::newRow("tampered signature")
            << withFlippedBit(prehashed, 1, 40) << false << message << QStringLiteral("does not match the file");
        // The signature of the message still holds here; only the global signature covers the
        // trusted comment.
        QTest::newRow("tampered trusted comment")
            << joined({ lines.at(0), lines.at(1), lines.at(2) + 'x', lines.at(3), QByteArray() }) << false << message
            << QStringLiteral("global signature");
        QTest::newRow("trusted comment of another signature")
            << joined({ lines.at(0), lines.at(1), "trusted comment: timestamp:0", lines.at(3), QByteArray() }) << false
            << message << QStringLiteral("global signature");
        QTest::newRow("tampered global signature")
            << withFlippedBit(prehashed, 3, 0) << false << message << QStringLiteral("global signature");
        // No signature covers this comment, so any text passes as long as the prefix is there, as
        // the next row shows.
        QTest::newRow("untrusted comment changed freely")
            << joined({ "untrusted comment: anything", lines.at(1), lines.at(2), lines.at(3), QByteArray() }) << false
            << message << QString();
        QTest::newRow("untrusted comment without its prefix")
            << joined({ "comment", lines.at(1), lines.at(2), lines.at(3), QByteArray() }) << false << message
            << QStringLiteral("untrusted comment");
        QTest::newRow("trusted comment without its prefix")
            << joined({ lines.at(0), lines.at(1), "timestamp:0", lines.at(3), QByteArray() }) << false << message
            << QStringLiteral("not a trusted comment");
        QTest::newRow("truncated after the signature line")
            << joined({ lines.at(0), lines.at(1), QByteArray() }) << false << message << QStringLiteral("four lines");
        // 64 bytes make 88 base64 characters. Without the last 8, the 80 left are well-formed and
        // decode to 60 bytes, so it is the length that must be refused, under the same message.
        QTest::newRow("truncated global signature")
            << joined({ lines.at(0), lines.at(1), lines.at(2), lines.at(3).chopped(8), QByteArray() }) << false
            << message << QStringLiteral("global signature is not base64");
        QTest::newRow("signature line one byte short") << joined(
            { lines.at(0), QByteArray::fromBase64(lines.at(1)).chopped(1).toBase64(), lines.at(2), lines.at(3),
                QByteArray() }) << false << message << QStringLiteral("signature line is not base64");
        QTest::newRow("garbage base64") << joined(
            { lines.at(0), "*" + lines.at(1).mid(1), lines.at(2), lines.at(3), QByteArray() })
                                        << false << message << QStringLiteral("signature line is not base64");
        // The 74 bytes of the signature line need one padding character; without it the line is
        // refused though its bytes could still be worked out.
        QTest::newRow("base64 without padding")
            << joined({ lines.at(0), QByteArray(lines.at(1)).replace('=', ""), lines.at(2), lines.at(3), QByteArray() })
            << false << message << QStringLiteral("not base64");
        QTest::newRow("a second signature glued after")
            << QByteArray(prehashed + prehashed) << false << message << QStringLiteral("four lines");
        QTest::newRow("empty file") << QByteArray() << false << message << QStringLiteral("four lines");
        QTest::newRow("public key file instead")
            << signer.publicKeyFile() << false << message << QStringLiteral("four lines");
    }

    void verification()
    {
        QFETCH(QByteArray, signatureFile);
        QFETCH(bool, otherKey);
        QFETCH(QByteArray, signedMessage);
        QFETCH(QString, error);

        Minisign::PublicKey key = publicKey(otherKey ? otherSigner : signer);
        // Gives the wrong key the right id, so that the check of the id cannot hide the check of
        // the signature.
        if (otherKey)
            key.keyId = signer.keyId();
        QString actualError;
        const bool valid = Minisign::verify(key, signedMessage, signatureFile, &actualError);

        QCOMPARE(valid, error.isEmpty());
        // A valid signature must leave no message; otherwise the message has to contain the row's
        // fragment.
        QVERIFY2(error.isEmpty() ? actualError.isEmpty() : actualError.contains(error), qPrintable(actualError));
    }

    void minisignProgram_data()
    {
        // These are added to the signing command, and whether the list is empty also decides which
        // algorithm our own signature uses further down.
        QTest::addColumn<QStringList>("signOptions");
        QTest::newRow("prehashed, minisign's default") << QStringList();
        QTest::newRow("legacy") << QStringList { QStringLiteral("-l") };
    }

    // Keys and signatures of Debian's minisign are accepted, and minisign accepts ours.
    void minisignProgram()
    {
        QFETCH(QStringList, signOptions);
        if (!minisignInstalled())
            QSKIP("minisign is not installed");
        // The directory goes with its secret key when the test returns, also when a check fails
        // half-way.
        QTemporaryDir directory;
        QVERIFY(directory.isValid());
        const QString publicKeyPath = directory.filePath(QStringLiteral("maj.pub"));
        const QString secretKeyPath = directory.filePath(QStringLiteral("maj.key"));
        const QString messagePath = directory.filePath(QStringLiteral("maj.sha256"));
        QVERIFY(writeFile(messagePath, message));
        QString output;

        // -W makes a secret key without a password, so neither this step nor the signing asks for
        // one.
        QCOMPARE(runMinisign({ QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"), publicKeyPath,
                                 QStringLiteral("-s"), secretKeyPath },
                     &output),
            0);
        // Without a path for the signature, minisign writes it beside the message with .minisig
        // added, where it is read below.
        QCOMPARE(
            runMinisign(QStringList { QStringLiteral("-S"), QStringLiteral("-s"), secretKeyPath, QStringLiteral("-t"),
                            QStringLiteral("serie 1765843200"), QStringLiteral("-m"), messagePath }
                    + signOptions,
                &output),
            0);
        QString error;
        const std::optional<Minisign::PublicKey> key = Minisign::PublicKey::parse(readFile(publicKeyPath), &error);
        QVERIFY2(key, qPrintable(error));
        const QByteArray signature = readFile(messagePath + QStringLiteral(".minisig"));
        QVERIFY2(Minisign::verify(*key, message, signature, &error), qPrintable(error));
        // One more line feed, or another key, must be refused: the acceptance above would prove
        // little without these two.
        QVERIFY(!Minisign::verify(*key, message + '\n', signature));
        QVERIFY(!Minisign::verify(publicKey(signer), message, signature));

        const QString ourPublicKeyPath = directory.filePath(QStringLiteral("ours.pub"));
        const QString ourSignaturePath = directory.filePath(QStringLiteral("ours.minisig"));
        QVERIFY(writeFile(ourPublicKeyPath, signer.publicKeyFile()));
        // Follows the row, so that each of the two algorithms is tried in both directions.
        const TestSigner::Algorithm algorithm
            = signOptions.isEmpty() ? TestSigner::Algorithm::Prehashed : TestSigner::Algorithm::Legacy;
        QVERIFY(writeFile(ourSignaturePath, signer.sign(message, algorithm)));
        // -x is needed because minisign would otherwise take the signature beside the message,
        // which is the one it made itself.
        const QStringList verifyOurs { QStringLiteral("-V"), QStringLiteral("-p"), ourPublicKeyPath,
            QStringLiteral("-x"), ourSignaturePath, QStringLiteral("-m"), messagePath };
        QVERIFY2(runMinisign(verifyOurs, &output) == 0, qPrintable(output));
        // minisign prints the trusted comment it has verified, so this shows that it read ours.
        QVERIFY2(output.contains(QStringLiteral("timestamp:1765843200")), qPrintable(output));
        // And minisign refuses what we refuse.
        QVERIFY(writeFile(messagePath, message + ' '));
        // The arguments and signature are the ones accepted above; only the message file has grown
        // by a space.
        QVERIFY(runMinisign(verifyOurs) != 0);
    }
};

// Nothing here opens a window, so the tests run without a display.
QTEST_GUILESS_MAIN(MinisignTest)
#include "Minisign_test.moc"
