// SPDX-License-Identifier: GPL-3.0-or-later
#include "ResponseHead.h"

#include <QTest>

#include <limits>

using Body = HeadVerdict::Body;
using Error = HttpTransfer::Error;
using Fields = QList<QByteArray>;

namespace {

// The head of `status` with `fields` ("Name: value"), as the transfer gathers it.
ResponseHead headOf(int status, const Fields &fields)
{
    ResponseHead head = ResponseHead::startedBy("HTTP/1.1 " + QByteArray::number(status) + " Reason");
    for (const QByteArray &field : fields) {
        const qsizetype colon = field.indexOf(':');
        head.addField(field.left(colon).trimmed().toLower(), field.mid(colon + 1).trimmed());
    }
    return head;
}

} // namespace

class ResponseHeadTest : public QObject
{
    Q_OBJECT

private slots:
    void readsStatusLine_data();
    void readsStatusLine();
    void tellsWhetherAnotherHeadFollows_data();
    void tellsWhetherAnotherHeadFollows();
    void namesStrongValidator_data();
    void namesStrongValidator();
    void judgesHead_data();
    void judgesHead();
};

void ResponseHeadTest::readsStatusLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("status");

    QTest::newRow("HTTP/1.1") << QByteArray("HTTP/1.1 206 Partial Content\r\n") << 206;
    QTest::newRow("HTTP/2 without reason") << QByteArray("HTTP/2 200\r\n") << 200;
    QTest::newRow("extra blanks") << QByteArray("HTTP/1.1   404   Not Found\r\n") << 404;
    QTest::newRow("tabs between words") << QByteArray("HTTP/1.1\t302\tFound\r\n") << 302;
    QTest::newRow("no status") << QByteArray("HTTP/1.1\r\n") << 0;
    QTest::newRow("status not a number") << QByteArray("HTTP/1.1 OK\r\n") << 0;
}

void ResponseHeadTest::readsStatusLine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, status);

    QCOMPARE(ResponseHead::startedBy(line).status, status);
}

void ResponseHeadTest::tellsWhetherAnotherHeadFollows_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<bool>("another");

    QTest::newRow("100 continue") << 100 << Fields {} << true;
    QTest::newRow("103 early hints") << 103 << Fields { "Link: </a>" } << true;
    QTest::newRow("302 with a location") << 302 << Fields { "Location: /b" } << true;
    QTest::newRow("location in any letter case") << 301 << Fields { "LOCATION: /b" } << true;
    QTest::newRow("302 without a location") << 302 << Fields {} << false;
    QTest::newRow("304 not modified") << 304 << Fields {} << false;
    QTest::newRow("200 with a location") << 200 << Fields { "Location: /b" } << false;
    QTest::newRow("404") << 404 << Fields {} << false;
}

void ResponseHeadTest::tellsWhetherAnotherHeadFollows()
{
    QFETCH(int, status);
    QFETCH(Fields, fields);
    QFETCH(bool, another);

    QCOMPARE(headOf(status, fields).leadsToAnother(), another);
}

void ResponseHeadTest::namesStrongValidator_data()
{
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<QByteArray>("validator");

    const QByteArray date = "Fri, 01 Mar 2024 12:00:00 GMT";
    QTest::newRow("ETag") << Fields { "ETag: \"v1\"", "Last-Modified: " + date } << QByteArray("\"v1\"");
    QTest::newRow("weak ETag: the date") << Fields { "ETag: W/\"v1\"", "Last-Modified: " + date } << date;
    QTest::newRow("weak ETag alone") << Fields { "ETag: W/\"v1\"" } << QByteArray();
    QTest::newRow("date alone") << Fields { "Last-Modified: " + date } << date;
    QTest::newRow("neither") << Fields {} << QByteArray();
}

void ResponseHeadTest::namesStrongValidator()
{
    QFETCH(Fields, fields);
    QFETCH(QByteArray, validator);

    QCOMPARE(headOf(200, fields).validator(), validator);
}

void ResponseHeadTest::judgesHead_data()
{
    // The answer and what was asked.
    QTest::addColumn<int>("status");
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<qint64>("rangeFrom");
    QTest::addColumn<qint64>("knownLength");
    QTest::addColumn<qint64>("expectedSize");
    QTest::addColumn<bool>("failOnHttpError");
    // The verdict.
    QTest::addColumn<Body>("body");
    QTest::addColumn<bool>("startsOver");
    QTest::addColumn<Error>("error");
    QTest::addColumn<bool>("passing");
    QTest::addColumn<QString>("reasonHas");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("completeLength");
    QTest::addColumn<bool>("namesContent");

    const auto accepted = [](const char *name, int status, const Fields &fields, qint64 rangeFrom, qint64 knownLength,
                              qint64 expectedSize, bool failOnHttpError, Body body, bool startsOver, qint64 total,
                              qint64 completeLength, bool namesContent) {
        QTest::newRow(name) << status << fields << rangeFrom << knownLength << expectedSize << failOnHttpError << body
                            << startsOver << Error::None << false << QString() << total << completeLength
                            << namesContent;
    };
    const auto refused = [](const char *name, int status, const Fields &fields, qint64 rangeFrom, qint64 knownLength,
                             qint64 expectedSize, bool failOnHttpError, bool startsOver, Error error, bool passing,
                             const char *reasonHas) {
        QTest::newRow(name) << status << fields << rangeFrom << knownLength << expectedSize << failOnHttpError
                            << Body::Refused << startsOver << error << passing << QString::fromLatin1(reasonHas)
                            << qint64(0) << knownLength << false;
    };
    const QByteArray length = "Content-Length: 1000";
    const QByteArray gzip = "Content-Encoding: gzip";
    const QByteArray rest = "Content-Range: bytes 400-999/1000";

    // The whole body asked for.
    accepted("200", 200, { length }, -1, -1, -1, true, Body::Whole, false, 1000, 1000, true);
    accepted("200, length known before", 200, { length }, -1, 1000, -1, true, Body::Whole, false, 1000, 1000, true);
    accepted("200 chunked", 200, { "Transfer-Encoding: chunked" }, -1, -1, -1, true, Body::Whole, false, 0, -1, true);
    accepted("200 chunked with a length", 200, { "Transfer-Encoding: chunked", length }, -1, -1, -1, true, Body::Whole,
        false, 0, -1, true);
    accepted("200 without length", 200, {}, -1, -1, -1, true, Body::Whole, false, 0, -1, true);
    accepted("length near 2^63", 200, { "Content-Length: 9223372036854775807" }, -1, -1, -1, true, Body::Whole, false,
        std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(), true);
    // libcurl reads such a length as none, and the body then ends with the connection.
    accepted("length beyond 63 bits: none", 200, { "Content-Length: 99999999999999999999" }, -1, -1, -1, true,
        Body::Whole, false, 0, -1, true);
    accepted("negative length: none", 200, { "Content-Length: -5" }, -1, -1, -1, true, Body::Whole, false, 0, -1, true);
    accepted("200 of no bytes", 200, { "Content-Length: 0" }, -1, -1, -1, true, Body::Whole, false, 0, -1, true);
    accepted("204 when statuses pass: an empty body", 204, {}, -1, -1, -1, false, Body::Whole, false, 0, -1, true);
    refused("204 holds no file", 204, {}, -1, -1, -1, true, false, Error::HttpStatus, false, "HTTP 204");
    refused("203 is not the file as stored", 203, { length }, -1, -1, -1, true, false, Error::HttpStatus, false,
        "HTTP 203");
    refused("other 2xx", 299, { length }, -1, -1, -1, true, false, Error::HttpStatus, false, "HTTP 299");
    accepted("identity encoding", 200, { "Content-Encoding: identity", length }, -1, -1, -1, true, Body::Whole, false,
        1000, 1000, true);
    accepted("same length twice", 200, { length, length }, -1, -1, -1, true, Body::Whole, false, 1000, 1000, true);
    accepted("same length twice in one field", 200, { "Content-Length: 1000, 1000" }, -1, -1, -1, true, Body::Whole,
        false, 1000, 1000, true);
    accepted("404 page when statuses pass", 404, { "Content-Length: 20" }, -1, 1000, -1, false, Body::Whole, false, 20,
        1000, false);
    accepted("416 page to a whole request when statuses pass", 416, { "Content-Length: 20" }, -1, -1, -1, false,
        Body::Whole, false, 20, -1, false);
    refused("404 when statuses fail", 404, { length }, -1, -1, -1, true, false, Error::HttpStatus, false, "HTTP 404");
    refused("503 when statuses fail", 503, { length }, -1, -1, -1, true, false, Error::HttpStatus, true, "HTTP 503");
    refused("416 to a whole request", 416, {}, -1, -1, -1, true, false, Error::HttpStatus, false, "HTTP 416");
    refused("302 without location when statuses fail", 302, {}, -1, -1, -1, true, false, Error::HttpStatus, false,
        "HTTP 302");
    refused("error status goes before framing", 404, { gzip }, -1, -1, -1, true, false, Error::HttpStatus, false,
        "HTTP 404");
    refused("two different lengths", 200, { length, "Content-Length: 500" }, -1, -1, -1, true, false, Error::Protocol,
        false, "conflicting");
    refused("two different lengths in one field", 200, { "Content-Length: 1000, 500" }, -1, -1, -1, true, false,
        Error::Protocol, false, "conflicting");
    refused(
        "gzip not asked for", 200, { gzip }, -1, -1, -1, true, false, Error::Protocol, false, "content encoding gzip");
    refused("gzip after identity", 200, { "Content-Encoding: identity, GZIP" }, -1, -1, -1, true, false,
        Error::Protocol, false, "content encoding gzip");
    refused("gzip on an error page when statuses pass", 500, { gzip }, -1, -1, -1, false, false, Error::Protocol, false,
        "content encoding gzip");
    refused("transfer encoding other than chunked", 200, { "Transfer-Encoding: gzip, chunked" }, -1, -1, -1, true,
        false, Error::Protocol, false, "transfer encoding gzip");
    refused("206 not asked for", 206, { "Content-Range: bytes 0-999/2000" }, -1, -1, -1, true, false, Error::Protocol,
        false, "part of the file (206)");
    refused("206 not asked for when statuses pass", 206, { "Content-Range: bytes 0-999/2000" }, -1, -1, -1, false,
        false, Error::Protocol, false, "part of the file (206)");

    // The rest asked for, from byte 400.
    accepted("206 with the rest", 206, { rest, "Content-Length: 600" }, 400, 1000, -1, true, Body::Rest, false, 1000,
        1000, false);
    accepted("206 with the rest, length first learnt", 206, { rest }, 400, -1, -1, true, Body::Rest, false, 1000, 1000,
        false);
    accepted("206 with the rest of the expected size", 206, { rest }, 400, -1, 1000, true, Body::Rest, false, 1000,
        1000, false);
    accepted("206 with the last byte", 206, { "Content-Range: bytes 999-999/1000" }, 999, 1000, -1, true, Body::Rest,
        false, 1000, 1000, false);
    refused("206 from a misplaced start", 206, { "Content-Range: bytes 0-999/1000" }, 400, 1000, -1, true, false,
        Error::Protocol, false, "another part");
    refused("206 not to the end", 206, { "Content-Range: bytes 400-899/1000" }, 400, 1000, -1, true, false,
        Error::Protocol, false, "another part");
    refused("206 beyond the end", 206, { "Content-Range: bytes 400-1000/1000" }, 400, 1000, -1, true, false,
        Error::Protocol, false, "another part");
    refused("206 of another complete length", 206, { "Content-Range: bytes 400-1199/1200" }, 400, 1000, -1, true, false,
        Error::Protocol, false, "another part");
    refused("206 of another size than expected", 206, { "Content-Range: bytes 400-1199/1200" }, 400, -1, 1000, true,
        false, Error::Protocol, false, "another part");
    refused("206 of unknown complete length", 206, { "Content-Range: bytes 400-999/*" }, 400, 1000, -1, true, false,
        Error::Protocol, false, "another part");
    refused("206 in other units", 206, { "Content-Range: pages 400-999/1000" }, 400, 1000, -1, true, false,
        Error::Protocol, false, "another part");
    refused("206 without Content-Range", 206, {}, 400, 1000, -1, true, false, Error::Protocol, false, "another part");
    // Numbers from the network are checked before any arithmetic on them.
    accepted("206 of a complete length near 2^63", 206,
        { "Content-Range: bytes 400-9223372036854775806/9223372036854775807" }, 400, -1, -1, true, Body::Rest, false,
        std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(), false);
    refused("206 of a complete length of -2^63", 206, { "Content-Range: bytes 400-999/-9223372036854775808" }, 400, -1,
        -1, true, false, Error::Protocol, false, "another part");
    refused("206 of a complete length beyond 63 bits", 206,
        { "Content-Range: bytes 400-99999999999999999999/100000000000000000000" }, 400, -1, -1, true, false,
        Error::Protocol, false, "another part");
    refused("206 from a negative start", 206, { "Content-Range: bytes -400-999/1000" }, 400, -1, -1, true, false,
        Error::Protocol, false, "another part");
    refused("206 with the rest, gzipped", 206, { rest, gzip }, 400, 1000, -1, true, false, Error::Protocol, false,
        "content encoding gzip");
    accepted("200: the whole body again", 200, { length }, 400, 1000, -1, true, Body::Whole, true, 1000, 1000, true);
    accepted("200 of another length", 200, { "Content-Length: 1200" }, 400, 1000, -1, true, Body::Whole, true, 1200,
        1200, true);
    accepted("404 page when statuses pass, to a range request", 404, { "Content-Length: 20" }, 400, 1000, -1, false,
        Body::Whole, true, 20, 1000, false);
    refused("416: the bytes kept are not the file's start", 416, {}, 400, 1000, -1, true, true, Error::HttpStatus, true,
        "(416)");
    refused("416 even when statuses pass", 416, {}, 400, 1000, -1, false, true, Error::HttpStatus, true, "(416)");
    // A busy server's answer leaves the bytes kept for the next attempt.
    refused("503 to a range request", 503, {}, 400, 1000, -1, true, false, Error::HttpStatus, true, "HTTP 503");
    refused("429 to a range request", 429, { "Retry-After: 1" }, 400, 1000, -1, true, false, Error::HttpStatus, true,
        "HTTP 429");
    refused("404 to a range request", 404, {}, 400, 1000, -1, true, false, Error::HttpStatus, false, "HTTP 404");
    refused("204 to a range request", 204, {}, 400, 1000, -1, true, false, Error::HttpStatus, false, "HTTP 204");
    accepted("503 page when statuses pass, to a range request", 503, { "Content-Length: 20" }, 400, 1000, -1, false,
        Body::Whole, true, 20, 1000, false);
    refused("200 gzipped to a range request", 200, { gzip }, 400, 1000, -1, true, true, Error::Protocol, false,
        "content encoding gzip");
}

void ResponseHeadTest::judgesHead()
{
    QFETCH(int, status);
    QFETCH(Fields, fields);
    QFETCH(qint64, rangeFrom);
    QFETCH(qint64, knownLength);
    QFETCH(qint64, expectedSize);
    QFETCH(bool, failOnHttpError);
    QFETCH(Body, body);
    QFETCH(bool, startsOver);
    QFETCH(Error, error);
    QFETCH(bool, passing);
    QFETCH(QString, reasonHas);
    QFETCH(qint64, total);
    QFETCH(qint64, completeLength);
    QFETCH(bool, namesContent);

    const HeadVerdict verdict
        = judgeHead(headOf(status, fields), { rangeFrom, knownLength, expectedSize, failOnHttpError });
    QCOMPARE(verdict.body, body);
    QCOMPARE(verdict.startsOver, startsOver);
    QCOMPARE(verdict.error, error);
    QCOMPARE(verdict.passing, passing);
    QCOMPARE(verdict.reason.isEmpty(), reasonHas.isEmpty());
    QVERIFY2(verdict.reason.contains(reasonHas), qPrintable(verdict.reason));
    if (body == Body::Refused)
        return;
    QCOMPARE(verdict.total, total);
    QCOMPARE(verdict.completeLength, completeLength);
    QCOMPARE(verdict.namesContent, namesContent);
}

QTEST_GUILESS_MAIN(ResponseHeadTest)
#include "ResponseHead_test.moc"
