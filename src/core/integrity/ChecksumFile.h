// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// maj.sha256: the SHA-256 and size of maj.txt and of every game file it names, with a serial
// number and an optional expiry. Text, LF line ends:
//   serie N                    exactly once, N > 0
//   expire YYYY-MM-DDTHH:MM:SSZ at most once, UTC
//   manifeste HASH SIZE        exactly once: maj.txt as served
//   HASH SIZE NAME             one per game file; NAME is the rest of the line, raw bytes
//   miroir URL                 at most 64: another host of the game files, at the same paths
//   paquet HASH SIZE THRESHOLD at most once: the stream of the small files (see Pack)
// Lines beginning with '#' and empty lines are ignored, and so is a line whose first word is a
// lower-case keyword (letters only) not listed above, so that later publications may add
// keywords; any other line makes the file invalid.
class ChecksumFile
{
public:
    struct Entry
    {
        qint64 size = 0;
        QByteArray sha256; // 32 raw bytes
    };

    // The stream of every listed file smaller than `threshold` bytes, concatenated in the order of
    // their lines: its SHA-256 names its chunk index. Kept as read; packSlices() says whether it
    // may be used.
    struct Pack
    {
        QByteArray sha256; // 32 raw bytes
        qint64 size = 0;
        qint64 threshold = 0; // > 0

        friend bool operator==(const Pack &a, const Pack &b)
        {
            return a.sha256 == b.sha256 && a.size == b.size && a.threshold == b.threshold;
        }
    };
    // Where one small file lies in the stream.
    struct Slice
    {
        QByteArray name;
        qint64 offset = 0;
        qint64 size = 0;
    };

    qint64 serie = 0;
    std::optional<QDateTime> expire; // UTC
    QByteArray manifestSha256; // 32 raw bytes
    qint64 manifestSize = 0;
    QHash<QByteArray, Entry> files;
    // The keys of `files` in the order of their lines.
    QList<QByteArray> names;
    std::optional<Pack> pack;
    // In the order of their lines, each once.
    QStringList mirrors;

    static constexpr int maximumMirrors = 64;
    static constexpr int maximumMirrorUrlBytes = 1024;

    // Strict reading; on failure `error` (when given) names the line and the fault. Choices where
    // the format leaves room: fields are separated by exactly one space; a carriage return
    // anywhere is refused (a CRLF file is a damaged file, and a name with CR could never match
    // a manifest name); a name given twice is refused (two answers for one file); an empty name
    // is refused; sizes and the serie are plain decimal digits (leading zeros allowed) that fit
    // in 63 bits; the last line may lack its line feed; a mirror given again is kept once.
    static std::optional<ChecksumFile> parse(const QByteArray &text, QString *error = nullptr);

    // Whether `url` may stand on a miroir line: "http://" or "https://" in lower case, a host, an
    // optional port, an optional path without a trailing slash, in printable ASCII and at most
    // maximumMirrorUrlBytes; no user information, query or fragment; each part in the one form
    // that a request carries (see the definition). A file is asked of it at `url` followed by its
    // path below the origin's address. publish-update's --miroir and the reader both use it.
    static bool isMirrorUrl(QByteArrayView url);

    // The exact bytes of a checksum file: "serie N\n", "expire T\n" when set, "manifeste H S\n",
    // "miroir URL\n" per mirror, "paquet H S T\n" when given, then "H S NAME\n" per name in the
    // order given; a name or a mirror given again is written once. `names` and `entries` run in
    // parallel.
    static QByteArray format(qint64 serie, const std::optional<QDateTime> &expire, const QByteArray &manifestSha256,
        qint64 manifestSize, const QList<QByteArray> &names, const QList<Entry> &entries,
        const QStringList &mirrors = {}, const std::optional<Pack> &pack = std::nullopt);

    // Every file smaller than the pack's threshold, in the order of the lines, with its offset in
    // the stream: the sum of the sizes of those before it (files of size 0 have an empty slice).
    // Nothing when there is no paquet line or when its size is not the sum of these files' sizes:
    // such a pack is not used.
    std::optional<QList<Slice>> packSlices() const;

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
