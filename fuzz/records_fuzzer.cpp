// SPDX-License-Identifier: GPL-3.0-or-later
// The record reader on arbitrary bytes, in both shapes on every input: the install record
// (name version) and the manifest (name path version).
#include "RecordFormat.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

namespace {

struct Records
{
    QList<QByteArray> names;
    QList<QByteArray> paths;
    QList<int> versions;
};

bool isToken(const QByteArray &field)
{
    return std::none_of(field.begin(), field.end(),
        [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; });
}

Records readChecked(const std::string &bytes, bool manifest)
{
    std::istringstream in(bytes);
    Records read;
    RecordFormat::read(in, read.names, manifest ? &read.paths : nullptr, read.versions);

    // The lists of one shape are parallel, and a record needs its own '*'.
    FUZZ_CHECK(read.names.size() == read.versions.size());
    FUZZ_CHECK(read.paths.size() == (manifest ? read.names.size() : 0));
    FUZZ_CHECK(read.names.size() <= qsizetype(std::count(bytes.begin(), bytes.end(), '*')));

    // The reader stops only at the end of the input, at a field that does not parse (both leave
    // the stream failed or at its end), or right after a '$'.
    if (in.good()) {
        const std::streamoff stoppedAt = in.tellg();
        FUZZ_CHECK(stoppedAt > 0 && bytes[std::size_t(stoppedAt) - 1] == '$');
    }

    for (const QByteArray &name : read.names)
        FUZZ_CHECK(isToken(name));
    for (const QByteArray &path : read.paths)
        FUZZ_CHECK(isToken(path));
    return read;
}

QByteArray format(const Records &records, bool manifest)
{
    return manifest ? RecordFormat::formatManifest(records.names, records.paths, records.versions)
                    : RecordFormat::formatInstallRecord(records.names, records.versions);
}

// Written and read back, the records come back as they were and are written again to the same
// bytes. Only records whose fields are non-empty tokens can be written so: an empty field
// (a record cut short by the end of the file) would shift the fields after it, and a field with
// white space would split. The reader never yields white space, so only empty fields are left out.
void checkRoundTrip(const Records &read, bool manifest)
{
    Records representable;
    for (qsizetype i = 0; i < read.names.size(); ++i) {
        if (read.names.at(i).isEmpty() || (manifest && read.paths.at(i).isEmpty()))
            continue;
        representable.names.append(read.names.at(i));
        if (manifest)
            representable.paths.append(read.paths.at(i));
        representable.versions.append(read.versions.at(i));
    }

    const QByteArray written = format(representable, manifest);
    const Records reread = readChecked(written.toStdString(), manifest);
    FUZZ_CHECK(reread.names == representable.names);
    FUZZ_CHECK(reread.paths == representable.paths);
    FUZZ_CHECK(reread.versions == representable.versions);
    FUZZ_CHECK(format(reread, manifest) == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    for (const bool manifest : { false, true })
        checkRoundTrip(readChecked(bytes, manifest), manifest);
    return 0;
}
