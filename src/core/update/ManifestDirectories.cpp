// SPDX-License-Identifier: GPL-3.0-or-later
#include "ManifestDirectories.h"

#include "GameLayout.h"

#include <QFile>
#include <QSet>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ManifestDirectories {

void create(const QList<QByteArray> &paths)
{
    QSet<QByteArray> made;
    for (const QByteArray &path : paths) {
        const QByteArray directories = path.left(path.lastIndexOf('/') + 1);
        if (directories.isEmpty() || made.contains(directories))
            continue;
        made.insert(directories);

        const QByteArray local = QFile::encodeName(GameLayout::localPath(directories));
        int parent = AT_FDCWD;
        qsizetype start = 0;
        for (qsizetype slash = local.indexOf('/'); slash >= 0; start = slash + 1, slash = local.indexOf('/', start)) {
            // "a//b/": the empty component names the directory already reached.
            if (slash == start)
                continue;
            const QByteArray name = local.sliced(start, slash - start);
            // A directory made here is made durable in its parent at once: the install record
            // may name a file inside it before the next flush of the files looks at its parent.
            if (::mkdirat(parent, name.constData(), 0777) == 0) {
                const int madeIn = ::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (madeIn >= 0) {
                    ::fsync(madeIn);
                    ::close(madeIn);
                }
            }
            // Followed like the path itself would be: a link the player made to a directory
            // leads there.
            const int child = ::openat(parent, name.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (parent != AT_FDCWD)
                ::close(parent);
            if (child < 0) {
                parent = AT_FDCWD;
                break;
            }
            parent = child;
        }
        if (parent != AT_FDCWD)
            ::close(parent);
    }
}

} // namespace ManifestDirectories
