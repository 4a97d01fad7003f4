// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

// The one updater of a game directory: an exclusive lock on the directory itself, held by
// whichever program checks and updates it, from the update check to the end of the download.
// The kernel releases it when the holder ends, however it ends, so a crash never leaves the
// directory locked, and no file of its own is left in the game directory. Two processes never
// change the same game directory at once, and none sees another's temporary files as leftovers.
class GameDirectoryLock
{
public:
    GameDirectoryLock() = default;
    ~GameDirectoryLock() { release(); }
    GameDirectoryLock(const GameDirectoryLock &) = delete;
    GameDirectoryLock &operator=(const GameDirectoryLock &) = delete;

    enum class Result { Acquired, HeldElsewhere, Failed };
    // Takes the lock of the current directory without waiting. Failed: the directory cannot be
    // opened or locked (errorString() says why).
    Result tryAcquire();
    void release();

    bool isHeld() const { return m_fd >= 0; }
    QString errorString() const { return m_error; }

private:
    int m_fd = -1;
    QString m_error;
};
