// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

// SIGINT and SIGTERM: before any file is being put in place the program simply ends; while a
// stoppable part runs (see Stoppable), the signal calls its stop from the event loop, so that
// temporary files are removed and the files already in place stay on record. Either way the
// status tells the signal, as a shell's would (128 + its number).
namespace InterruptSignal {

// Once, before the event loop runs.
void install();

// While alive, a signal calls `stop` from the event loop instead of ending the program.
class Stoppable
{
public:
    explicit Stoppable(std::function<void()> stop);
    ~Stoppable();
    Stoppable(const Stoppable &) = delete;
    Stoppable &operator=(const Stoppable &) = delete;
};

// 130 for SIGINT, 143 for SIGTERM: the last signal received.
int exitStatus();

} // namespace InterruptSignal
