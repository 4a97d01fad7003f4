// SPDX-License-Identifier: GPL-3.0-or-later
// The resolution list reader on arbitrary bytes.
#include "ResolutionList.h"
#include "fuzz_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<coordonnee> readChecked(const std::string &bytes)
{
    std::istringstream in(bytes);
    in.imbue(std::locale::classic());
    const std::vector<coordonnee> list = ResolutionList::read(in);

    // An entry needs its own '*'; the reader stops only at the end of the input, at an entry
    // that does not parse (both leave the stream failed or at its end), or right after a '$'.
    FUZZ_CHECK(list.size() <= std::size_t(std::count(bytes.begin(), bytes.end(), '*')));
    if (in.good()) {
        const std::streamoff stoppedAt = in.tellg();
        FUZZ_CHECK(stoppedAt > 0 && bytes[std::size_t(stoppedAt) - 1] == '$');
    }
    return list;
}

// The file's own layout, one "*width height" line per entry and a final "$".
std::string listFile(const std::vector<coordonnee> &list)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    for (const coordonnee &entry : list)
        out << '*' << entry.x << ' ' << entry.y << '\n';
    out << '$';
    return out.str();
}

bool sameResolutions(const std::vector<coordonnee> &a, const std::vector<coordonnee> &b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
        [](const coordonnee &left, const coordonnee &right) { return left.x == right.x && left.y == right.y; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::vector<coordonnee> list = readChecked(std::string(reinterpret_cast<const char *>(data), size));
    // Any list that was read, written in the file's layout, reads back the same.
    const std::string file = listFile(list);
    const std::vector<coordonnee> reread = readChecked(file);
    FUZZ_CHECK(sameResolutions(reread, list));
    return 0;
}
