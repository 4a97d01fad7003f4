// SPDX-License-Identifier: GPL-3.0-or-later
// What HttpTransfer and TransferSession share about each other on top of libcurl; not for callers.
#pragma once

#include "FileHash.h"
#include "HostPool.h"
#include "HttpTransfer.h"
#include "ResponseHead.h"
#include "RetryPolicy.h"
#include "TransferSession.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>

#include <curl/curl.h>

#include <memory>

class QSocketNotifier;
class QTimer;

// Beside "no byte for the stall time": a body that averages fewer bytes a second than this over
// the stall time (rounded up to whole seconds) is a trickle that would never end usefully.
constexpr long trickleBytesPerSecond = 16;
// Less than this beyond a file's furthest byte is no growth: what a trickle brings in a stall
// time, or a server that sends a few bytes to each attempt and then goes silent.
constexpr qint64 growthBytes = trickleBytesPerSecond * TransferSession::defaultStallTimeoutMs / 1000;

// How an attempt ended: the error that would end the transfer, and whether trying again may
// bring another outcome. No error: the body arrived whole.
struct AttemptEnd
{
    HttpTransfer::Error error = HttpTransfer::Error::None;
    QString reason;
    bool passing = false;
};

// One transfer's attempts on libcurl, from each request to its end, and the waits between them
// (TransferAttempt.cpp); the host each attempt asks (TransferHosts.cpp).
class HttpTransfer::Private
{
public:
    Private(HttpTransfer *transfer, TransferSession *owner);
    ~Private();

    // Sends the request: the whole body, or the rest of it when the bytes kept can be vouched for.
    void startAttempt();
    // Empties the target for a body that starts over; false when it cannot be.
    bool startOver();

    // curl's callbacks while the answer arrives; `self` is the Private.
    static int onRequestReady(void *self, char *, char *, int, int);
    static size_t onHeader(char *bytes, size_t size, size_t count, void *self);
    static size_t onBody(char *bytes, size_t size, size_t count, void *self);
    void onHeaderLine(const QByteArray &line);
    void checkRedirect(const QByteArray &location);
    // The final head (not a redirect, not 1xx) decides what the body is.
    void takeFinalHead();
    // Inside a curl callback: the answer is refused. curl then stops with a write error, and
    // onCurlResult() ends the attempt with the first refusal.
    void refuse(const AttemptEnd &why);
    bool hasRefused() const { return refusal.error != Error::None; }

    void armStallClock();
    void onStallTimer();

    // curl is done with the attempt, with `result`.
    void onCurlResult(CURLcode result);
    AttemptEnd checkContent();
    // Ends the transfer, or schedules the next attempt when the failure passes. Taken by value:
    // it may be the refusal that this clears.
    void endAttempt(AttemptEnd attemptEnd);
    void scheduleAttempt(int waitMs);
    // Takes the attempt in flight out of libcurl: its stall clock stops, its refusal is forgotten.
    void dropAttempt();

    // Whether each attempt picks one of the session's hosts.
    bool choosesHost() const;
    // Points the attempt about to start at the host the session's pool picks.
    void chooseHost();
    // Sends the next attempt at once to another host, when one is left that has not failed this
    // request; true when it did. Otherwise the round of hosts is over, and `attemptEnd` tells
    // whether any of its failures passes.
    bool failOver(AttemptEnd &attemptEnd);
    // The attempt in flight is no longer counted on its host.
    void leaveHost();
    // When the host of the attempt in flight would take far longer to send the rest than
    // another host, the rest is asked of that one (with Range, as after a failure) and the
    // slow host is not blamed; true when it moved.
    bool moveIfSlow(qint64 nowMs);

    // libcurl's handle is paused until the session's rate limit lets more bytes in.
    bool paused = false;
    // Let go while paused: a reset may keep the pause, so the handle is not used again.
    bool leftPaused = false;

    HttpTransfer *q; // null once the transfer object is gone and only curl still holds the handle
    TransferSession *session;
    CURL *easy = nullptr;
    bool inMulti = false;
    QIODevice *target = nullptr;
    QTimer *stallTimer = nullptr;
    int stallTimeoutMs = 0;
    qint64 lastActivityMs = 0;
    // When the body's furthest byte last grew (by growthBytes or more), across attempts and
    // hosts; -1 before the first request went out. It grows again once the body reaches
    // growthMark, whatever an attempt that starts over brings before.
    qint64 grewAtMs = -1;
    qint64 growthMark = 0;

    qint64 received = 0;
    qint64 total = 0;
    qint64 reported = 0;
    bool progressQueued = false;

    AttemptEnd refusal; // of the answer being read; no error when none
    bool abortRequested = false;

    // Attempts.
    RetryPolicy retry;
    int attempts = 0;
    qint64 receivedAtAttemptStart = 0;
    QTimer *retryTimer = nullptr;
    int retryAfterMs = -1; // of the answer being read; -1 when it gave none
    QByteArray validator; // of the body in the target
    qint64 completeLength = -1; // of the whole body, when an answer gave it
    qint64 rangeFrom = -1; // this attempt asked for the body from here
    bool keptBytesUnchecked = false; // the bytes before rangeFrom may not be this content: no If-Range vouched for them
    curl_slist *rangeHeaders = nullptr;

    // The response head being read (a redirect or 1xx head is followed by another).
    ResponseHead head;

    bool expectContent = false;
    qint64 expectedSize = 0;
    QByteArray expectedSha256;
    // The body's SHA-256, computed beside the event loop while the body streams, and its result
    // once the body ended whole.
    std::unique_ptr<BackgroundSha256> hash;
    QByteArray bodySha256;

    // Hosts: a transfer below the session's origin counts its bytes on the host it asks; a
    // mirrorable one picks a host at each attempt when mirrors are named.
    bool mirrorable = false;
    int host = -1; // of the attempt in flight or the last one; -1 when none is chosen
    QString pathBelowHost; // appended to the host's base
    bool onHost = false; // the attempt in flight is counted on `host`
    QList<int> failedHosts; // hosts that failed this request in this round
    // Hosts this request was moved off as too slow: asked again only when no other host is left.
    QList<int> slowHosts;
    qint64 requestSentMs = -1; // when the attempt in flight had its connection; -1 before
    bool roundPasses = false; // a failure of this round may pass
    QList<int> missingOn; // mirrors that answered that they lack the file
    // The body's bytes in the target by the host that sent them.
    struct ServedPart
    {
        int host;
        qint64 offset;
        qint64 length;
    };
    QList<ServedPart> servedParts;
    void noteServed(qint64 length);

    char errorBuffer[CURL_ERROR_SIZE] = {};
};

class TransferSession::Private
{
public:
    explicit Private(TransferSession *session);
    ~Private();

    static int onSocket(CURL *easy, curl_socket_t socket, int what, void *self, void *socketData);
    static int onTimer(CURLM *multi, long timeoutMs, void *self);

    bool start(HttpTransfer::Private *transfer);
    // An ended transfer's handle is reset and kept for the next one: a new handle costs more
    // than the small file it would fetch.
    CURL *takeHandle();
    void keepHandle(CURL *easy);
    // Takes the transfer's handle out of the multi now, or right after curl returns when called
    // from within it. A transfer without its object is freed then.
    void detach(HttpTransfer::Private *transfer);
    void act(curl_socket_t socket, int events);
    // libcurl reads a readable socket again and again within one action (megabytes from a fast
    // server): a transfer that gets bytes once the action has run this long is paused and goes
    // on from the event loop, so that the window's own events are served in between.
    bool yieldsNow(HttpTransfer::Private *transfer);
    qint64 actionStartedNs = -1; // of the action under way; -1 outside one
    // After curl returns: progress reports, finished transfers, deferred removals.
    void afterAction();
    qint64 nowMs() const { return clock.elapsed(); }

    // libcurl made a connection's socket, or closes one (it is closed here).
    static int onSocketMade(void *self, curl_socket_t socket, curlsocktype purpose);
    static int onSocketClosing(void *self, curl_socket_t socket);

    struct SocketWatch
    {
        QSocketNotifier *read = nullptr;
        QSocketNotifier *write = nullptr;
        bool readWanted = false; // libcurl waits for the socket to be readable
        bool connection = false; // a connection's socket, open; its closing is told
    };
    void watchSocket(curl_socket_t socket, int what);
    void onReadable(curl_socket_t socket);

    TransferSession *q;
    CURLM *multi = nullptr;
    CURLSH *share = nullptr;
    curl_slist *requestHeaders = nullptr;
    QTimer *curlTimer = nullptr;
    QElapsedTimer clock;
    int insideCurl = 0;
    QHash<curl_socket_t, SocketWatch> sockets;
    QList<QPointer<HttpTransfer>> progressed;
    QList<HttpTransfer::Private *> deferredDetach;
    QSet<HttpTransfer::Private *> running;
    QList<CURL *> spareHandles;
    HostPool hosts;

    // The rate limit (TransferRate.cpp): a bucket of bytes shared by every transfer, refilled at `rateLimit` bytes
    // a second. It may go below zero by what a handle delivered at once: no more is let in until
    // that is paid back, so the average holds over any span.
    // Whether `transfer` may take `bytes` now; otherwise it is paused and told when to go on.
    bool admit(HttpTransfer::Private *transfer, qint64 bytes);
    void refill();
    void resumePaused();
    void stopPausing(HttpTransfer::Private *transfer);
    // The most a handle reads at once under the limit: what the bucket may overdraw.
    long limitedBufferSize(long wanted) const;
    qint64 rateLimit = 0;
    double allowance = 0;
    qint64 refilledAtNs = 0;
    QList<HttpTransfer::Private *> pausedTransfers; // in the order they were paused
    HttpTransfer::Private *resuming = nullptr; // taken off the list, its bytes on their way
    QTimer *resumeTimer = nullptr;

    // While mirrors are named and transfers run, each is looked at now and then for a move off a
    // slow host: a host's speed is known only once its requests are under way.
    void moveSlowTransfers();
    QTimer *moveTimer = nullptr;
};
