// SPDX-License-Identifier: GPL-3.0-or-later
#include "KeysDocument.h"
#include "MinisignKey.h"

#include <QTest>

#include <optional>

// The keys document's reading and its place in the chain, with keys and signatures made by
// Debian's minisign.
class KeysDocumentTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before the other slots, and a failure here keeps them from running.
    void initTestCase();
    void parses_data();
    void parses();
    void acceptsInChain_data();
    void acceptsInChain();
    void formatReadsBack();

private:
    // The key line comes without a line feed, so callers add one where the text goes on.
    QByteArray line(const MinisignKey &key) const { return key.keyLine(); }

    // Four separate key pairs, made together with the test object and shared by the rows of all
    // tests.
    MinisignKey m_root;
    MinisignKey m_newRoot;
    MinisignKey m_release;
    MinisignKey m_other;
};

void KeysDocumentTest::initTestCase()
{
    // Checked once here, so that a key that could not be made is reported with its own reason
    // instead of as puzzling failures in the rows.
    for (const MinisignKey *key : { &m_root, &m_newRoot, &m_release, &m_other })
        QVERIFY2(key->isValid(), qPrintable(key->error()));
}

void KeysDocumentTest::parses_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("releaseKeys"); // -1: refused
    QTest::addColumn<QString>("error"); // part of the reason when refused

    // These pieces end with their line feed, so rows can join them in any order and still know the
    // number of each line.
    const QByteArray root = "racine " + line(m_root) + '\n';
    const QByteArray cle = "cle " + line(m_release) + '\n';
    const QByteArray other = "cle " + line(m_other) + '\n';

    // `+` binds tighter than `<<`, so the whole text is joined before it goes into its column.
    QTest::newRow("minimal") << "version 1\n" + root + cle << 1 << QString();
    // The lowercase unknown keyword is skipped, unlike `Cle` in a later row, which is refused. Two
    // cle lines give the count of 2.
    QTest::newRow("comments, blanks, unknown keywords, expiry, no last line feed") << "# keys\n\nversion 12\n" + root
            + cle + other + "signataire inconnu\nexpire 2030-01-01T00:00:00Z" << 2 << QString();
    // The same key under racine and cle is no duplicate; what is refused further down is two equal
    // cle lines.
    QTest::newRow("the root is also a release key") << "version 1\n" + root + "cle " + line(m_root) << 1 << QString();
    QTest::newRow("no version") << root + cle << -1 << QStringLiteral("no version line");
    QTest::newRow("two versions") << "version 1\nversion 1\n" + root + cle << -1
                                  << QStringLiteral("line 2: a second version line");
    // Versions start at 1, so zero is refused with the same reason as a malformed number.
    QTest::newRow("version zero") << "version 0\n" + root + cle << -1 << QStringLiteral("not a positive integer");
    QTest::newRow("version with a sign") << "version +1\n" + root + cle << -1
                                         << QStringLiteral("not a positive integer");
    QTest::newRow("no racine") << "version 1\n" + cle << -1 << QStringLiteral("no racine line");
    QTest::newRow("two racines") << "version 1\n" + root + root + cle << -1 << QStringLiteral("a second racine");
    QTest::newRow("no cle") << "version 1\n" + root << -1 << QStringLiteral("no cle line");
    QTest::newRow("a key listed twice") << "version 1\n" + root + cle + cle << -1 << QStringLiteral("listed twice");
    // 30 bytes are the 4 of "cle " and the first 26 of the key, so the keyword is still read and
    // the key is what fails.
    QTest::newRow("a key line cut short") << "version 1\n" + root + cle.left(30) + '\n'
                                          << -1 << QStringLiteral("line 3: the cle line is not a minisign key line");
    // A .pub file starts with its comment line, so the text after "racine " is that comment and
    // not a key.
    QTest::newRow("a whole .pub file as racine")
        << "version 1\nracine " + m_root.publicKeyFile() + cle << -1 << QStringLiteral("line 2:");
    QTest::newRow("carriage return") << "version 1\r\n" + root + cle << -1 << QStringLiteral("carriage return");
    QTest::newRow("keyword without its value") << "version 1\n" + root + cle + "cle\n"
                                               << -1 << QStringLiteral("line 4: the cle line");
    // One space separates keyword and value; the second one counts as part of the value, which is
    // then no integer.
    QTest::newRow("two spaces") << "version  1\n" + root + cle << -1 << QStringLiteral("not a positive integer");
    QTest::newRow("not a keyword") << "version 1\n" + root + cle + "Cle " + line(m_other) + '\n'
                                   << -1 << QStringLiteral("line 4: not a keyword line");
    QTest::newRow("bad expiry") << "version 1\n" + root + cle + "expire 2030-01-01\n"
                                << -1 << QStringLiteral("the expiry is not a UTC time");
    // The comment alone is 65537 bytes, one over the limit. The lines before it are valid, so the
    // size is the sole reason to refuse.
    QTest::newRow("over 64 KiB") << "version 1\n" + root + cle + '#' + QByteArray(64 * 1024, 'x') << -1
                                 << QStringLiteral("larger than 65536 bytes");

    // Built for the two rows at the limit of 16 cle lines. The loop makes 17 keys but writes the
    // first 16; the last one is added by the second row alone.
    QByteArray sixteen = "version 1\n" + root;
    std::vector<std::unique_ptr<MinisignKey>> keys;
    for (int i = 0; i < 17; ++i) {
        keys.push_back(std::make_unique<MinisignKey>());
        if (i < 16)
            sixteen += "cle " + keys.back()->keyLine() + '\n';
    }
    QTest::newRow("16 release keys") << sixteen << 16 << QString();
    QTest::newRow("17 release keys") << sixteen + "cle " + keys.back()->keyLine() + '\n'
                                     << -1 << QStringLiteral("line 19: more than 16 cle lines");
}

void KeysDocumentTest::parses()
{
    QFETCH(QByteArray, text);
    QFETCH(int, releaseKeys);
    QFETCH(QString, error);

    QString why;
    const std::optional<KeysDocument> document = KeysDocument::parse(text, &why);
    // A refusal must give both no document and the expected reason, so that a row cannot pass by
    // failing for something else.
    if (releaseKeys < 0) {
        QVERIFY(!document);
        QVERIFY2(why.contains(error), qPrintable(why));
        return;
    }
    QVERIFY2(document, qPrintable(why));
    QCOMPARE(document->releaseKeys.size(), releaseKeys);
    // The accepted rows all have m_root as their racine, so it needs no column of its own.
    QCOMPARE(document->root.keyLine(), line(m_root));
}

// The root in force is m_root in all rows; what changes is the text, the name's number and who
// signed.
void KeysDocumentTest::acceptsInChain_data()
{
    QTest::addColumn<int>("version"); // the N of the file's name
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("signer"); // 0 root, 1 new root, 2 release key, 3 other; -1 signature damaged
    QTest::addColumn<int>("rootSigner"); // -1: no .racine.minisig
    QTest::addColumn<QString>("error"); // empty: accepted

    // The two texts differ in their racine line: the first keeps the root in force, the second
    // names m_newRoot and so needs a second signature.
    const QByteArray keeps = "version 4\nracine " + line(m_root) + "\ncle " + line(m_release) + '\n';
    const QByteArray handsOver = "version 4\nracine " + line(m_newRoot) + "\ncle " + line(m_release) + '\n';
    QTest::newRow("signed by the root in force") << 4 << keeps << 0 << -1 << QString();
    // Being listed as a cle in the document gives no right to sign it.
    QTest::newRow("signed by a release key")
        << 4 << keeps << 2 << -1 << QStringLiteral("its signature by the root key in force");
    QTest::newRow("signature damaged") << 4 << keeps << -1 << -1 << QStringLiteral("its signature by the root key");
    // The signature is good here, so the refusal comes from comparing 5 with the 4 of the text.
    QTest::newRow("version line is not the name's")
        << 5 << keeps << 0 << -1 << QStringLiteral("its version line says 4");
    QTest::newRow("new root signed by both") << 4 << handsOver << 0 << 1 << QString();
    QTest::newRow("new root without its signature")
        << 4 << handsOver << 0 << -1 << QStringLiteral("without the new root's signature");
    QTest::newRow("new root signed by another key")
        << 4 << handsOver << 0 << 3 << QStringLiteral("its signature by the new root key is not valid");
    // The new root signs in both places, which proves it holds its key but not that the old root
    // agreed.
    QTest::newRow("new root alone") << 4 << handsOver << 1 << 1 << QStringLiteral("by the root key in force");
}

void KeysDocumentTest::acceptsInChain()
{
    QFETCH(int, version);
    QFETCH(QByteArray, text);
    QFETCH(int, signer);
    QFETCH(int, rootSigner);
    QFETCH(QString, error);

    // The order must match the numbers of the signer and rootSigner columns.
    const MinisignKey *keys[] = { &m_root, &m_newRoot, &m_release, &m_other };
    // A signer of -1 takes the root's key, so the signature would be valid but for the damage done
    // next.
    QByteArray signature = keys[qMax(signer, 0)]->sign(text);
    // The first line of a minisign signature is a comment; the changed bit is in the second line,
    // which carries the signature itself.
    if (signer < 0)
        signature[signature.indexOf('\n') + 20] ^= 1;
    // No signature is passed as nullopt, not as empty bytes.
    const std::optional<QByteArray> rootSignature
        = rootSigner < 0 ? std::nullopt : std::optional<QByteArray>(keys[rootSigner]->sign(text));
    const std::optional<Minisign::PublicKey> inForce = Minisign::PublicKey::parse(m_root.publicKeyFile());
    QVERIFY(inForce);

    QString why;
    const std::optional<KeysDocument> document
        = acceptKeysDocument(*inForce, version, text, signature, rootSignature, &why);
    if (!error.isEmpty()) {
        QVERIFY(!document);
        QVERIFY2(why.contains(error), qPrintable(why));
        return;
    }
    QVERIFY2(document, qPrintable(why));
    QCOMPARE(document->version, version);
}

// What publish-update writes is what the launcher reads, and minisign's key lines are kept as
// minisign wrote them.
void KeysDocumentTest::formatReadsBack()
{
    const auto root = Minisign::PublicKey::parse(m_root.publicKeyFile());
    const auto release = Minisign::PublicKey::parse(m_release.publicKeyFile());
    QVERIFY(root && release);
    // All fields are different and below ten where they can be, so a swapped field or a lost
    // leading zero shows in the text.
    const QDateTime expire(QDate(2031, 2, 3), QTime(4, 5, 6), Qt::UTC);
    const QByteArray text = KeysDocument::format(7, *root, { *release }, expire);
    // Compared byte by byte: this fixes the order of the lines and the last line feed. The keys
    // went through PublicKey::parse, so it also shows that their lines survive it unchanged.
    QCOMPARE(
        text, "version 7\nracine " + line(m_root) + "\ncle " + line(m_release) + "\nexpire 2031-02-03T04:05:06Z\n");
    const std::optional<KeysDocument> document = KeysDocument::parse(text);
    QVERIFY(document);
    QCOMPARE(document->expire, std::optional<QDateTime>(expire));
}

// No window is needed, so the test runs without a display.
QTEST_GUILESS_MAIN(KeysDocumentTest)
#include "KeysDocument_test.moc"
