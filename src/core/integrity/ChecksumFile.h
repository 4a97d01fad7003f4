// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <optional>

// maj.sha256: the SHA-256 and size of maj.txt and of every game file it names, with a serial
// number and an optional expiry. Text, LF line ends:
//   serie N                    exactly once, N > 0
//   expire YYYY-MM-DDTHH:MM:SSZ at most once, UTC
//   manifeste HASH SIZE        exactly once: maj.txt as served
//   HASH SIZE NAME             one per game file; NAME is the rest of the line, raw bytes
// Lines beginning with '#' and empty lines are ignored; any other line makes the file invalid.
class ChecksumFile
{
public:
    struct Entry
    {
        qint64 size = 0;
        QByteArray sha256; // 32 raw bytes
    };

    qint64 serie = 0;
    std::optional<QDateTime> expire; // UTC
    QByteArray manifestSha256; // 32 raw bytes
    qint64 manifestSize = 0;
    QHash<QByteArray, Entry> files;

    // Strict reading; on failure `error` (when given) names the line and the fault. Choices where
    // the format leaves room: fields are separated by exactly one space; a carriage return
    // anywhere is refused (a CRLF file is a damaged file, and a name with CR could never match
    // a manifest name); a name given twice is refused (two answers for one file); an empty name
    // is refused; sizes and the serie are plain decimal digits (leading zeros allowed) that fit
    // in 63 bits; the last line may lack its line feed.
    static std::optional<ChecksumFile> parse(const QByteArray &text, QString *error = nullptr);

    // The exact bytes of a checksum file: "serie N\n", "expire T\n" when set, "manifeste H S\n",
    // then "H S NAME\n" per name in the order given; a name given again is written once.
    // `names` and `entries` run in parallel.
    static QByteArray format(qint64 serie, const std::optional<QDateTime> &expire, const QByteArray &manifestSha256,
        qint64 manifestSize, const QList<QByteArray> &names, const QList<Entry> &entries);

    // The most bytes a checksum file for `names` names of `nameBytes` bytes in all can need: its
    // header, one line per name, and room for comments.
    static qint64 maximumSize(qsizetype names, qint64 nameBytes);

    // Why this file does not describe the manifest of exactly `manifestBytes` (its size and
    // SHA-256), in one English phrase; empty when it does.
    QString manifestMismatch(const QByteArray &manifestBytes) const;

    // The line for `name`, or null when the file has none.
    const Entry *find(const QByteArray &name) const;

    // The expiry's exact text form: YYYY-MM-DDTHH:MM:SSZ in UTC.
    static QByteArray formatTime(const QDateTime &time);
};
