// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QElapsedTimer>
#include <QString>

// One line on a terminal, rewritten in place on standard error (standard output stays for the
// results that scripts read); nothing when it is not enabled.
class ProgressLine
{
public:
    explicit ProgressLine(bool enabled);
    ~ProgressLine();

    bool isEnabled() const { return m_enabled; }

    // Shown when the last showing is old enough, or always with `force`.
    void show(const QString &text, bool force = false);
    void clear();

private:
    bool m_enabled;
    bool m_visible = false;
    QElapsedTimer m_sinceShown;
};
