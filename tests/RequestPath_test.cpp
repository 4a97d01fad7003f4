// SPDX-License-Identifier: GPL-3.0-or-later
#include "RequestPath.h"

#include <QTest>

class RequestPathTest : public QObject
{
    Q_OBJECT

private slots:
    void buildsRequestUrl_data();
    void buildsRequestUrl();
    void encodesRequestAsBuilt_data();
    void encodesRequestAsBuilt();
    void tellsWhetherRequestStaysBelow_data();
    void tellsWhetherRequestStaysBelow();
};

void RequestPathTest::buildsRequestUrl_data()
{
    QTest::addColumn<QString>("urlText");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("encodedPath");

    QTest::newRow("plain") << QStringLiteral("http://jeu.example/Fichiers_jeu/maj.txt") << QStringLiteral("http") << -1
                           << QByteArray("/Fichiers_jeu/maj.txt");
    QTest::newRow("https in mixed case") << QStringLiteral("HtTpS://jeu.example/a") << QStringLiteral("https") << -1
                                         << QByteArray("/a");
    QTest::newRow("explicit port") << QStringLiteral("https://jeu.example:8443/a") << QStringLiteral("https") << 8443
                                   << QByteArray("/a");
    QTest::newRow("other scheme is plain http")
        << QStringLiteral("ftp://jeu.example/a") << QStringLiteral("http") << -1 << QByteArray("/a");
    QTest::newRow("blank") << QStringLiteral("http://h/Vellamoria/mon fichier.txt") << QStringLiteral("http") << -1
                           << QByteArray("/Vellamoria/mon%20fichier.txt");
    QTest::newRow("Latin-1 e acute as UTF-8") << QStringLiteral("http://h/caf") + QChar(0xe9) + QStringLiteral(".txt")
                                              << QStringLiteral("http") << -1 << QByteArray("/caf%C3%A9.txt");
    QTest::newRow("question mark cuts the request")
        << QStringLiteral("http://h/a?b.txt") << QStringLiteral("http") << -1 << QByteArray("/a");
    QTest::newRow("number sign cuts the request")
        << QStringLiteral("http://h/a#b.txt") << QStringLiteral("http") << -1 << QByteArray("/a");
    QTest::newRow("sub-delimiters stay") << QStringLiteral("http://h/!$&'()*+,;=:@/x") << QStringLiteral("http") << -1
                                         << QByteArray("/!$&'()*+,;=:@/x");
    QTest::newRow("other characters are encoded")
        << QStringLiteral("http://h/a[b]{c}\"d<e>^`|") << QStringLiteral("http") << -1
        << QByteArray("/a%5Bb%5D%7Bc%7D%22d%3Ce%3E%5E%60%7C");
    QTest::newRow("lone percent") << QStringLiteral("http://h/100%.txt") << QStringLiteral("http") << -1
                                  << QByteArray("/100%25.txt");
}

void RequestPathTest::buildsRequestUrl()
{
    QFETCH(QString, urlText);
    QFETCH(QString, scheme);
    QFETCH(int, port);
    QFETCH(QByteArray, encodedPath);

    const QUrl url = RequestPath::requestUrl(urlText);
    QCOMPARE(url.scheme(), scheme);
    QCOMPARE(url.port(), port);
    QCOMPARE(url.path(QUrl::FullyEncoded).toLatin1(), encodedPath);
    QVERIFY(!url.hasQuery());
    QVERIFY(!url.hasFragment());
}

// The names of an update are encoded without a parse when they can be: the bytes sent are the
// same as those of the request built, whatever came before from another address.
void RequestPathTest::encodesRequestAsBuilt_data()
{
    QTest::addColumn<QStringList>("urlTexts");

    const QString update = QStringLiteral("http://127.0.0.1:18801/Fichiers_jeu/Vellamoria/");
    QTest::newRow("names of an update") << QStringList { update + QStringLiteral("Data/d000/f00000.dat"),
        update + QStringLiteral("Data/d000/f00001.dat"), update + QStringLiteral("a-b_c.d~e") };
    QTest::newRow("dot segments") << QStringList { update + QStringLiteral("a/./b"), update + QStringLiteral("a/../b"),
        update + QStringLiteral("a/.."), update + QStringLiteral("a/."), update + QStringLiteral("..a/b..") };
    QTest::newRow("empty segments") << QStringList { update + QStringLiteral("a//b"), update + QStringLiteral("a/"),
        QStringLiteral("http://h//a") };
    QTest::newRow("escapes and other characters") << QStringList { update + QStringLiteral("%41b"),
        update + QStringLiteral("mon fichier"), update + QStringLiteral("caf") + QChar(0xe9),
        update + QStringLiteral("a%2Fb"), update + QStringLiteral("!$&'()*+,;=:@") };
    QTest::newRow("query and fragment") << QStringList { update + QStringLiteral("a?b/c"),
        update + QStringLiteral("a#b"), QStringLiteral("http://h?x/a"), QStringLiteral("http://h#x/a") };
    QTest::newRow("addresses that change")
        << QStringList { QStringLiteral("HTTPS://Jeu.Example/a"), QStringLiteral("https://jeu.example:443/a"),
               QStringLiteral("http://jeu.example:0080/a"), QStringLiteral("http://joueur:secret@jeu.example/a"),
               QStringLiteral("http://127.1/a"), QStringLiteral("ftp://h/a"), QStringLiteral("http://h\\x/a"),
               QStringLiteral("http://h"), update + QStringLiteral("a") };
}

void RequestPathTest::encodesRequestAsBuilt()
{
    QFETCH(QStringList, urlTexts);

    for (const QString &urlText : urlTexts)
        QCOMPARE(RequestPath::encodedRequest(urlText), RequestPath::requestUrl(urlText).toEncoded());
}

void RequestPathTest::tellsWhetherRequestStaysBelow_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("below");

    QTest::newRow("plain name") << QStringLiteral("Data/carte.map") << true;
    QTest::newRow("parent that stays below") << QStringLiteral("a/../b") << true;
    QTest::newRow("current directory") << QStringLiteral("./a") << true;
    QTest::newRow("dots inside a name") << QStringLiteral("..a/b..") << true;
    QTest::newRow("parent") << QStringLiteral("../x") << false;
    QTest::newRow("parents up to the root") << QStringLiteral("a/../../../x") << false;
    QTest::newRow("escaped parent") << QStringLiteral("%2e%2E/x") << false;
    QTest::newRow("parent with an escaped slash") << QStringLiteral("..%2Fx") << false;
    QTest::newRow("back to the directory") << QStringLiteral("a/../") << true;
    QTest::newRow("back to the directory without its slash") << QStringLiteral("a/..") << false;
    QTest::newRow("parents after a query are not sent") << QStringLiteral("a?/../../x") << true;
    QTest::newRow("parents after a number sign are not sent") << QStringLiteral("a#/../../x") << true;
    QTest::newRow("Latin-1 name") << QStringLiteral("caf") + QChar(0xe9) << true;
}

void RequestPathTest::tellsWhetherRequestStaysBelow()
{
    QFETCH(QString, name);
    QFETCH(bool, below);

    QCOMPARE(RequestPath::staysBelow(QStringLiteral("/Fichiers_jeu/Vellamoria/"), name), below);
}

QTEST_GUILESS_MAIN(RequestPathTest)
#include "RequestPath_test.moc"
