// SPDX-License-Identifier: GPL-3.0-or-later
#include "InterruptSignal.h"

#include <QSocketNotifier>

#include <csignal>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

namespace InterruptSignal {

namespace {

// Turns a signal into an immediate exit or, while a Stoppable lives, into a byte on a pipe that
// wakes the event loop, where the stop call may run ordinary code. install() must come first, as
// it makes the pipe.
int interruptPipe[2] = { -1, -1 };
volatile std::sig_atomic_t stoppable = 0;
volatile std::sig_atomic_t lastSignal = SIGINT;
std::function<void()> stopCall;
std::unique_ptr<QSocketNotifier> notifier;

extern "C" void onInterruptSignal(int signal)
{
    lastSignal = signal;
    // _exit may be called in a signal handler; exit may not.
    if (!stoppable)
        _exit(128 + signal);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(interruptPipe[1], &byte, 1);
}

} // namespace

void install()
{
    // Non-blocking, so a full pipe cannot hang the handler and the draining loop ends.
    if (pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onInterruptSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

Stoppable::Stoppable(std::function<void()> stop)
{
    if (interruptPipe[0] < 0)
        return;
    stopCall = std::move(stop);
    notifier = std::make_unique<QSocketNotifier>(interruptPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
        char bytes[16];
        while (::read(interruptPipe[0], bytes, sizeof bytes) > 0) { }
        if (stopCall)
            stopCall();
    });
    // Set last, when the notifier is ready; the destructor clears it first.
    stoppable = 1;
}

Stoppable::~Stoppable()
{
    stoppable = 0;
    notifier.reset();
    stopCall = {};
}

int exitStatus()
{
    return 128 + lastSignal;
}

} // namespace InterruptSignal
