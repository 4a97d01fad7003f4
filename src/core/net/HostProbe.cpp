// SPDX-License-Identifier: GPL-3.0-or-later
#include "HostProbe.h"

#include "HttpTransfer.h"
#include "TransferSession.h"

#include <QElapsedTimer>
#include <QEventLoop>

#include <memory>
#include <vector>

namespace HostProbe {

// Starts one HEAD transfer per address on a shared local session, then blocks in a nested event
// loop until the last done signal brings the pending count to zero. Each answer is stored under
// its address's index, whatever order they finish in.
QList<Answer> probe(const QStringList &urls)
{
    TransferSession probes;
    probes.setStallTimeoutMs(timeoutMs);
    // Declared after the session, so destroyed before it: a transfer's destructor still uses its
    // session.
    std::vector<std::unique_ptr<HttpTransfer>> transfers;
    QList<Answer> answers(urls.size());
    QElapsedTimer clock;
    QEventLoop loop;
    int pending = int(urls.size());
    clock.start();
    for (qsizetype i = 0; i < urls.size(); ++i) {
        transfers.push_back(std::make_unique<HttpTransfer>(&probes));
        HttpTransfer *transfer = transfers.back().get();
        transfer->setHeadOnly(true);
        QObject::connect(transfer, &HttpTransfer::done, &loop, [&, i, transfer] {
            Answer &answer = answers[i];
            answer.milliseconds = clock.elapsed();
            answer.answers = transfer->error() == HttpTransfer::Error::None;
            answer.httpStatus = transfer->httpStatus();
            if (!answer.answers)
                answer.errorString = transfer->errorString();
            if (--pending == 0)
                loop.quit();
        });
        transfer->get(urls.at(i), nullptr);
    }
    // With no addresses, or when all ended within get(), nothing would be left to quit the loop.
    if (pending > 0)
        loop.exec();
    return answers;
}

} // namespace HostProbe
