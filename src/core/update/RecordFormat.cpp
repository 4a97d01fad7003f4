// SPDX-License-Identifier: GPL-3.0-or-later
#include "RecordFormat.h"

#include <QFile>

#include <fstream>
#include <istream>
#include <streambuf>
#include <string>

namespace RecordFormat {

namespace {

// A read-only stream buffer over bytes held elsewhere: a manifest of hundreds of megabytes is
// read where it lies.
class ByteView : public std::streambuf
{
public:
    explicit ByteView(const QByteArray &bytes)
    {
        char *begin = const_cast<char *>(bytes.constData());
        setg(begin, begin, begin + bytes.size());
    }
};

} // namespace

void read(std::istream &in, QList<QByteArray> &names, QList<QByteArray> *paths, QList<int> &versions)
{
    // Reused from record to record: a name longer than the small-string buffer costs no
    // allocation of its own.
    std::string name;
    std::string path;
    char c = 0;
    while (in.get(c)) {
        if (c == '$')
            return;
        if (c != '*')
            continue;

        name.clear();
        path.clear();
        int version = 0;
        in >> name;
        if (paths)
            in >> path;
        // Nothing but white space left where the version should stand: the record was cut short
        // by the end of the file and is kept with what was read. A version that is there but
        // does not parse makes the record corrupt, and the scan could not move on anyway.
        const bool cutShort = !(in >> std::ws) || in.eof();
        if (!cutShort && !(in >> version))
            return;

        names.append(QByteArray(name.data(), qsizetype(name.size())));
        if (paths)
            paths->append(QByteArray(path.data(), qsizetype(path.size())));
        versions.append(version);

        if (in.eof())
            return;
    }
}

void readBytes(const QByteArray &bytes, QList<QByteArray> &names, QList<QByteArray> *paths, QList<int> &versions)
{
    ByteView view(bytes);
    std::istream in(&view);
    read(in, names, paths, versions);
}

bool readFile(const QString &fileName, QList<QByteArray> &names, QList<QByteArray> *paths, QList<int> &versions)
{
    std::ifstream in(QFile::encodeName(fileName).constData());
    if (!in)
        return false;
    read(in, names, paths, versions);
    return true;
}

QByteArray formatInstallRecord(const QList<QByteArray> &names, const QList<int> &versions)
{
    QByteArray out;
    out.reserve(names.size() * 32 + 1);
    for (qsizetype i = 0; i < names.size(); ++i)
        out.append("* ").append(names.at(i)).append(' ').append(QByteArray::number(versions.at(i))).append('\n');
    out.append('$');
    return out;
}

QByteArray formatManifest(const QList<QByteArray> &names, const QList<QByteArray> &paths, const QList<int> &versions)
{
    QByteArray out;
    out.reserve(names.size() * 64 + 1);
    for (qsizetype i = 0; i < names.size(); ++i) {
        out.append("* ").append(names.at(i)).append(' ').append(paths.at(i)).append(' ');
        out.append(QByteArray::number(versions.at(i))).append('\n');
    }
    out.append('$');
    return out;
}

} // namespace RecordFormat

ManifestRecords ManifestRecords::parse(const QByteArray &bytes)
{
    ManifestRecords manifest;
    manifest.bytes = bytes;
    RecordFormat::readBytes(manifest.bytes, manifest.names, &manifest.paths, manifest.versions);
    return manifest;
}
