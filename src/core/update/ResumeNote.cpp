// SPDX-License-Identifier: GPL-3.0-or-later
#include "ResumeNote.h"

#include <QFile>
#include <QList>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Far more than any note: a larger file is something else.
constexpr qint64 largestNote = 16 * 1024;

} // namespace

// Keeps a small text note beside a partial download and decides whether its bytes may be
// continued. What write() stores through format() comes back through read() and parse(), so both
// sides must agree on the line layout. allowsResuming() then compares the stored note with the one
// wanted now.
bool ResumeNote::allowsResuming(const ResumeNote &wanted) const
{
    return name == wanted.name && version == wanted.version && sha256 == wanted.sha256
        && (!validator.isEmpty() || !sha256.isEmpty());
}

QByteArray ResumeNote::format() const
{
    return name + '\n' + QByteArray::number(version) + '\n' + sha256.toHex() + '\n' + validator + '\n';
}

std::optional<ResumeNote> ResumeNote::parse(const QByteArray &text)
{
    const QList<QByteArray> lines = text.split('\n');
    // Four lines each ended by a line break split into five pieces, the last one empty; a note cut
    // short fails here.
    if (text.size() > largestNote || lines.size() != 5 || !lines.at(4).isEmpty())
        return std::nullopt;
    ResumeNote note;
    bool number = false;
    note.name = lines.at(0);
    note.version = lines.at(1).toInt(&number);
    note.sha256 = QByteArray::fromHex(lines.at(2));
    note.validator = lines.at(3);
    if (!number)
        return std::nullopt;
    return note;
}

std::optional<ResumeNote> ResumeNote::read(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QFile file;
    QByteArray text;
    // One byte beyond the limit is enough for parse() to see that the file is too large.
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
        text = file.read(largestNote + 1);
    else
        ::close(fd);
    // A failed open leaves the text empty, which splits into one piece and is refused.
    return parse(text);
}

bool ResumeNote::write(const QString &path) const
{
    const QByteArray notePath = QFile::encodeName(path);
    ::unlink(notePath.constData());
    // O_EXCL fails if the name exists, hence the unlink() before.
    const int fd = ::open(notePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    const QByteArray text = format();
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    if (!written)
        ::unlink(notePath.constData());
    return written;
}
