// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Whether hosts answer: a HEAD of one address on each, all at once, on a session of its own
// (the probes neither count as served bytes nor teach an update's session anything).
namespace HostProbe {

// A host that sends nothing for this long does not answer.
constexpr int timeoutMs = 5000;

struct Answer
{
    bool answers = false;
    int httpStatus = 0;
    qint64 milliseconds = -1; // until the answer or the failure
    QString errorString; // when it does not answer
};

// Runs an event loop until every address has answered or failed; the answers in their order.
QList<Answer> probe(const QStringList &urls);

} // namespace HostProbe
