// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// SHA-256 fed piece by piece, for content that streams (a download, a file read in chunks).
// OpenSSL's, which uses the processor's SHA instructions where it has them.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(QByteArrayView bytes);
    // The 32-byte digest of everything added; the hasher then starts again from nothing.
    QByteArray result();

private:
    struct State;
    std::unique_ptr<State> state;
};

// SHA-256 of a long stream computed beside the thread that feeds it, so that a download's event
// loop only copies the bytes. The first `inlineBytes` are hashed on the caller's thread (for small
// content a thread costs more than it saves); past them a worker thread hashes from a buffer of
// `bufferBytes`, and add() waits while the worker is that far behind.
class BackgroundSha256
{
public:
    static constexpr qsizetype defaultInlineBytes = 1 << 20;
    static constexpr qsizetype defaultBufferBytes = 4 << 20;

    explicit BackgroundSha256(qsizetype inlineBytes = defaultInlineBytes, qsizetype bufferBytes = defaultBufferBytes);
    // Stops the worker without hashing what is left.
    ~BackgroundSha256();
    BackgroundSha256(const BackgroundSha256 &) = delete;
    BackgroundSha256 &operator=(const BackgroundSha256 &) = delete;

    void add(QByteArrayView bytes);
    // The first `length` bytes of the open file `fd` come before anything added: the worker reads
    // them itself (a resumed download's start, already on disk). `whenRead` is called once they
    // are hashed, or could not be read: on the worker's thread, or before this returns when there
    // is nothing to read or no thread to be had. add() would wait for them: call it once they are
    // read, so that the caller's thread never waits. Call before add().
    void addFileStart(int fd, qint64 length, std::function<void()> whenRead = {});
    // Waits until everything added is hashed and gives the 32-byte digest, or nothing when the
    // file's start could not be read whole. Call once, after the last add().
    QByteArray result();

private:
    struct Worker;
    void startWorker(int fileStart = -1, qint64 fileStartLength = 0, std::function<void()> fileStartRead = {});

    Sha256 hash; // the worker's while it runs
    qsizetype inlineLeft;
    bool fileStartUnread = false;
    qsizetype workerBufferBytes;
    std::unique_ptr<Worker> worker;
};

// The SHA-256 (32 raw bytes) of the file at `path`, read once in chunks; its size goes to `size`
// when given. Nothing when the file cannot be read; `error` (when given) then says why.
std::optional<QByteArray> sha256OfFile(const QString &path, qint64 *size = nullptr, QString *error = nullptr);
