// SPDX-License-Identifier: GPL-3.0-or-later
// Times what hashing adds to a transfer and what SHA-256 costs by itself:
//   hashing-bench download URL OUT [SIZE SHA256HEX]   one GET into an unbuffered file, checked
//                                                      against SIZE and the hash when given
//   hashing-bench file PATH                           sha256OfFile of PATH
// Each prints the wall time in seconds on standard output, then the outcome on standard error.
#include "FileHash.h"
#include "HttpTransfer.h"
#include "TransferSession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

namespace {

int download(const QString &url, const QString &outPath, const QStringList &expected)
{
    QFile out(outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        std::fprintf(stderr, "cannot open %s\n", qPrintable(outPath));
        return 1;
    }
    TransferSession session;
    HttpTransfer transfer(&session);
    transfer.setFailOnHttpError(true);
    if (expected.size() == 2)
        transfer.setExpectedContent(expected.at(0).toLongLong(), QByteArray::fromHex(expected.at(1).toLatin1()));
    bool failed = true;
    QObject::connect(&transfer, &HttpTransfer::done, qApp, [&](bool result) {
        failed = result;
        QCoreApplication::quit();
    });
    QElapsedTimer timer;
    timer.start();
    transfer.get(url, &out);
    QCoreApplication::exec();
    const double seconds = timer.nsecsElapsed() / 1e9;
    std::printf("%.3f\n", seconds);
    std::fprintf(stderr, "%s %s\n", failed ? "failed:" : "ok", qPrintable(transfer.errorString()));
    return failed ? 1 : 0;
}

int hashFile(const QString &path)
{
    QElapsedTimer timer;
    timer.start();
    qint64 size = 0;
    QString error;
    const std::optional<QByteArray> digest = sha256OfFile(path, &size, &error);
    const double seconds = timer.nsecsElapsed() / 1e9;
    std::printf("%.3f\n", seconds);
    if (!digest) {
        std::fprintf(stderr, "failed: %s\n", qPrintable(error));
        return 1;
    }
    std::fprintf(stderr, "%s %lld bytes, %.0f MB/s\n", digest->toHex().constData(), static_cast<long long>(size),
        size / seconds / 1e6);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = application.arguments().mid(1);
    if (arguments.size() >= 3 && arguments.first() == QLatin1String("download"))
        return download(arguments.at(1), arguments.at(2), arguments.mid(3));
    if (arguments.size() == 2 && arguments.first() == QLatin1String("file"))
        return hashFile(arguments.at(1));
    std::fprintf(stderr, "usage: hashing-bench download URL OUT [SIZE SHA256HEX] | file PATH\n");
    return 2;
}
