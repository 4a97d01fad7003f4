// SPDX-License-Identifier: GPL-3.0-or-later
#include "ProgressLine.h"

#include <QChar>

#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The line is redrawn at most this often.
constexpr qint64 progressIntervalMs = 100;

} // namespace

ProgressLine::ProgressLine(bool enabled)
    : m_enabled(enabled)
{
}

ProgressLine::~ProgressLine()
{
    clear();
}

void ProgressLine::show(const QString &text, bool force)
{
    if (!m_enabled || (!force && m_sinceShown.isValid() && m_sinceShown.elapsed() < progressIntervalMs))
        return;
    m_sinceShown.start();
    winsize size = {};
    const int width = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    // A line longer than the terminal would wrap, and \r would no longer reach its start.
    const QString fitted = text.size() < width ? text : text.left(width - 2) + QChar(0x2026);
    std::fflush(stdout);
    std::fputs(("\r" + fitted.toLocal8Bit() + "\033[K").constData(), stderr);
    m_visible = true;
}

void ProgressLine::clear()
{
    if (!m_visible)
        return;
    std::fputs("\r\033[K", stderr);
    m_visible = false;
}
