// SPDX-License-Identifier: GPL-3.0-or-later
#include "SystemError.h"

#include <QIODevice>

#include <cerrno>
#include <cstring>

namespace SystemError {

QString text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString last()
{
    return text(errno);
}

bool writeAll(QIODevice &device, QByteArrayView data, QString *reason)
{
    qint64 written = 0;
    while (written < data.size()) {
        errno = 0;
        const qint64 count = device.write(data.data() + written, data.size() - written);
        if (count <= 0) {
            // The failed system call's reason; a device that is no file has its own.
            const int error = errno;
            if (reason)
                *reason = error != 0 ? text(error) : device.errorString();
            return false;
        }
        written += count;
    }
    return true;
}

} // namespace SystemError
