// SPDX-License-Identifier: GPL-3.0-or-later
// What HttpTransfer and TransferSession share about each other on top of libcurl; not for callers.
#pragma once

#include "FileHash.h"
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

// How an attempt ended: the error that would end the transfer, and whether trying again may
// bring another outcome. No error: the body arrived whole.
struct AttemptEnd
{
    HttpTransfer::Error error = HttpTransfer::Error::None;
    QString reason;
    bool passing = false;
};

// One transfer's attempts on libcurl, from each request to its end, and the waits between them.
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
    AttemptEnd checkContent() const;
    // Ends the transfer, or schedules the next attempt when the failure passes. Taken by value:
    // it may be the refusal that this clears.
    void endAttempt(AttemptEnd attemptEnd);

    HttpTransfer *q; // null once the transfer object is gone and only curl still holds the handle
    TransferSession *session;
    CURL *easy = nullptr;
    bool inMulti = false;
    QIODevice *target = nullptr;
    QTimer *stallTimer = nullptr;
    int stallTimeoutMs = 0;
    qint64 lastActivityMs = 0;
    // When the server last sent a byte of the body or a whole answer, across attempts; -1 before
    // the first request went out.
    qint64 lastHeardMs = -1;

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
    // The body's SHA-256, computed beside the event loop while the body streams.
    std::unique_ptr<BackgroundSha256> hash;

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
};
