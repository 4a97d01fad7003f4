// SPDX-License-Identifier: GPL-3.0-or-later
#include "ResolutionList.h"

#include <QFile>

#include <fstream>
#include <istream>
#include <locale>

namespace ResolutionList {

std::vector<coordonnee> read(std::istream &in)
{
    std::vector<coordonnee> resolutions;
    char character = 0;
    while (in.get(character)) {
        if (character == '$')
            break;
        if (character != '*')
            continue;
        int width = 0;
        int height = 0;
        // An incomplete entry is dropped and ends the list: the stream is failed, so nothing
        // after it could be read anyway.
        if (!(in >> width >> height))
            break;
        coordonnee entry;
        entry.x = width;
        entry.y = height;
        resolutions.push_back(entry);
    }
    return resolutions;
}

std::vector<coordonnee> readFile(const QString &fileName)
{
    std::ifstream file(QFile::encodeName(fileName).toStdString());
    if (!file)
        return {};
    file.imbue(std::locale::classic());
    return read(file);
}

} // namespace ResolutionList
