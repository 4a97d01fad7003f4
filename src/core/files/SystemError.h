// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArrayView>
#include <QString>

class QIODevice;

// The system's reason for a failed call, told once for every part of the launcher.
namespace SystemError {

// The text of an errno value ("No space left on device").
QString text(int error);
// The text of errno as it is now: call it first thing after the call that failed.
QString last();

// Writes the whole of `data` to `device`. A file that takes fewer bytes than given (a disk
// filling up, a file size limit) is asked for the rest, so that the failure comes with the
// system's reason rather than Qt's "Unknown error"; false with that reason in `reason`.
bool writeAll(QIODevice &device, QByteArrayView data, QString *reason);

} // namespace SystemError
