// SPDX-License-Identifier: GPL-3.0-or-later
#include "FileHash.h"

#include <QFile>

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Computes SHA-256 piece by piece on the caller's thread, beside it on a worker thread, or over a
// whole file. The background hasher starts inline and, once its inline allowance is spent or it is
// given a file's start, hands its hash to one worker fed through a ring buffer. Until that worker
// is joined the hash belongs to it and the calling side must leave it alone. Calls go in the order
// file start, added bytes, result. An OpenSSL failure ends the program through qFatal, while an
// unreadable file is reported to the caller.
struct DigestFree
{
    void operator()(EVP_MD *digest) const { EVP_MD_free(digest); }
};

// Fetched once: an implicit fetch on every initialisation costs a provider lookup each time,
// which shows when thousands of small files are hashed.
const EVP_MD *sha256Digest()
{
    // The initialisation of a local static is thread-safe, so hashers on several threads may get
    // here first at the same time.
    static const std::unique_ptr<EVP_MD, DigestFree> digest(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!digest)
        qFatal("OpenSSL offers no SHA-256");
    return digest.get();
}

} // namespace

struct Sha256::State
{
    struct ContextFree
    {
        void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, ContextFree> context { EVP_MD_CTX_new() };

    // Used both for the first start and after each digest: a finalised OpenSSL context takes no
    // more bytes until it is initialised again. The null test covers a failed allocation of the
    // context.
    void restart()
    {
        if (!context || EVP_DigestInit_ex2(context.get(), sha256Digest(), nullptr) != 1)
            qFatal("SHA-256 cannot be initialised");
    }
};

Sha256::Sha256()
    : state(std::make_unique<State>())
{
    state->restart();
}

Sha256::~Sha256() = default;

void Sha256::add(QByteArrayView bytes)
{
    if (EVP_DigestUpdate(state->context.get(), bytes.data(), size_t(bytes.size())) != 1)
        qFatal("SHA-256 cannot take more bytes");
}

QByteArray Sha256::result()
{
    QByteArray digest(32, Qt::Uninitialized);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state->context.get(), reinterpret_cast<unsigned char *>(digest.data()), &length) != 1
        || length != unsigned(digest.size()))
        qFatal("SHA-256 cannot be completed");
    state->restart();
    return digest;
}

// A ring buffer between the thread that adds and the worker that hashes. Each side copies or
// hashes outside the lock: the bytes between `start` and `start + filled` belong to the worker,
// the rest to the adder.
struct BackgroundSha256::Worker
{
    Worker(Sha256 &target, qsizetype bytes)
        : hash(target)
        , capacity(bytes)
        , ring(new char[size_t(bytes)])
    {
    }

    void run()
    {
        // The file's start comes first in the stream, so it is hashed before the ring is looked
        // at. Bytes added meanwhile wait in the ring, and once that is full add() blocks.
        if (fileStart >= 0) {
            hashFileStart();
            if (fileStartRead)
                fileStartRead();
        }
        std::unique_lock lock(mutex);
        for (;;) {
            // The adder does not signal for less than a batch, so a short tail stays in the ring
            // until end() sets `ending`. After that the loop goes on until `filled` is 0, unless
            // the work was cancelled.
            bytesAdded.wait(lock, [this] { return filled >= batch || ending || cancelled; });
            if (cancelled || filled == 0)
                return;
            const qsizetype from = start;
            // One pass stops at the physical end of the ring. With capacity 8, batch 2, start 6
            // and 4 bytes filled, it hashes positions 6 and 7, start becomes 0, and the next pass
            // takes positions 0 and 1.
            const qsizetype count = std::min({ filled, capacity - from, batch });
            lock.unlock();
            hash.add(QByteArrayView(ring.get() + from, count));
            lock.lock();
            // The room is given back only after hashing. Moving `start` earlier would let the
            // adder overwrite bytes still being read.
            start = (from + count) % capacity;
            filled -= count;
            roomFreed.notify_one();
        }
    }

    void add(QByteArrayView bytes)
    {
        while (!bytes.isEmpty()) {
            std::unique_lock lock(mutex);
            // This cannot wait for ever on a sleeping worker: a full ring holds at least one
            // batch, which is enough to wake it.
            roomFreed.wait(lock, [this] { return filled < capacity; });
            const qsizetype end = (start + filled) % capacity;
            // The free space may wrap round, so a piece can take two copies. With capacity 8,
            // start 6 and 1 byte filled, `end` is 7: the first copy takes 1 byte and the next goes
            // on from position 0.
            const qsizetype count = std::min({ bytes.size(), capacity - filled, capacity - end });
            lock.unlock();
            std::memcpy(ring.get() + end, bytes.data(), size_t(count));
            lock.lock();
            // Counted only after the copy, so the worker does not hash bytes that are not yet
            // written. Meanwhile the worker can only lower `filled`, which keeps the room computed
            // above valid.
            filled += count;
            const bool enough = filled >= batch;
            lock.unlock();
            if (enough)
                bytesAdded.notify_one();
            bytes = bytes.sliced(count);
        }
    }

    void hashFileStart()
    {
        QByteArray buffer(qsizetype(1) << 20, Qt::Uninitialized);
        qint64 done = 0;
        while (done < fileStartLength) {
            {
                // Looked at between chunks of at most 1 MiB, so that destroying the hasher does
                // not wait for a long file to be read through.
                const std::lock_guard lock(mutex);
                if (cancelled)
                    break;
            }
            // pread takes its own offset. The duplicated descriptor shares its file position with
            // the caller's, which a plain read would move.
            const ssize_t count = ::pread(
                fileStart, buffer.data(), size_t(std::min<qint64>(buffer.size(), fileStartLength - done)), off_t(done));
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                break;
            hash.add(QByteArrayView(buffer.constData(), count));
            done += count;
        }
        // False after a read error, a cancellation or a file shorter than promised; result() then
        // gives no digest.
        fileStartWhole = done == fileStartLength;
        ::close(fileStart);
        fileStart = -1;
    }

    // Lets the worker end, once everything is hashed or right away.
    void end(bool hashTheRest)
    {
        {
            // The flags change under the lock so that the worker cannot miss them between testing
            // its condition and going to sleep.
            const std::lock_guard lock(mutex);
            ending = true;
            cancelled = !hashTheRest;
        }
        bytesAdded.notify_one();
        // After the join the caller may again read the worker's fields and use the hash without
        // the lock.
        thread.join();
    }

    Sha256 &hash; // the worker's alone while it runs
    const qsizetype capacity;
    // The worker wakes for this much at once (or for the end) and hashes at most this much
    // between looks at the ring: few wake-ups, and room freed for the adder soon.
    const qsizetype batch = std::max<qsizetype>(1, capacity / 4);
    const std::unique_ptr<char[]> ring;
    std::mutex mutex;
    std::condition_variable bytesAdded;
    std::condition_variable roomFreed;
    qsizetype start = 0;
    qsizetype filled = 0;
    bool ending = false;
    bool cancelled = false;
    int fileStart = -1; // the worker's own descriptor, closed once read
    qint64 fileStartLength = 0;
    bool fileStartWhole = true;
    std::function<void()> fileStartRead;
    std::thread thread;
};

BackgroundSha256::BackgroundSha256(qsizetype inlineBytes, qsizetype bufferBytes)
    : inlineLeft(std::max<qsizetype>(0, inlineBytes))
    , workerBufferBytes(std::max<qsizetype>(1, bufferBytes))
{
}

BackgroundSha256::~BackgroundSha256()
{
    // A std::thread destroyed while still joinable terminates the program, so the worker is
    // stopped and joined first. After result() there is no worker left to stop.
    if (worker)
        worker->end(false);
}

void BackgroundSha256::startWorker(int fileStart, qint64 fileStartLength, std::function<void()> fileStartRead)
{
    auto started = std::make_unique<Worker>(hash, workerBufferBytes);
    started->fileStart = fileStart;
    started->fileStartLength = fileStartLength;
    started->fileStartRead = std::move(fileStartRead);
    try {
        // The fields above are set before the thread starts, since run() reads them without the
        // lock. The captured pointer stays good when ownership moves to `worker`, as the object
        // itself does not move.
        started->thread = std::thread([running = started.get()] { running->run(); });
    } catch (const std::system_error &) {
        // No thread to be had: hashing inline is slower, never wrong.
        inlineLeft = std::numeric_limits<qsizetype>::max();
        // The callback still has to come, now on the caller's thread, or a caller waiting for it
        // before adding would wait for ever.
        if (fileStart >= 0) {
            started->hashFileStart();
            fileStartUnread = !started->fileStartWhole;
            if (started->fileStartRead)
                started->fileStartRead();
        }
        return;
    }
    worker = std::move(started);
}

void BackgroundSha256::add(QByteArrayView bytes)
{
    if (!worker) {
        // With 1 MiB allowed and two pieces of 600 KiB, the first is hashed here, then 424 KiB of
        // the second, and its last 176 KiB go to the worker. Content of exactly 1 MiB starts no
        // thread.
        const qsizetype now = std::min(bytes.size(), inlineLeft);
        hash.add(bytes.first(now));
        inlineLeft -= now;
        bytes = bytes.sliced(now);
        if (bytes.isEmpty())
            return;
        startWorker();
        if (!worker) {
            hash.add(bytes);
            return;
        }
    }
    worker->add(bytes);
}

void BackgroundSha256::addFileStart(int fd, qint64 length, std::function<void()> whenRead)
{
    // The worker gets a descriptor of its own, so the caller may close `fd` while the reading goes
    // on.
    const int own = worker || length <= 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        fileStartUnread = fileStartUnread || (!worker && length > 0);
        if (whenRead)
            whenRead();
        return;
    }
    startWorker(own, length, std::move(whenRead));
}

QByteArray BackgroundSha256::result()
{
    if (worker) {
        worker->end(true);
        fileStartUnread = fileStartUnread || !worker->fileStartWhole;
        worker.reset();
    }
    // Taken even when the file's start is missing, which also resets the hash; the digest of an
    // incomplete stream is then withheld.
    const QByteArray digest = hash.result();
    return fileStartUnread ? QByteArray() : digest;
}

std::optional<QByteArray> sha256OfFile(const QString &path, qint64 *size, QString *error)
{
    QFile file(path);
    // Qt's own buffering is left out because the reads below already ask for 1 MiB at a time.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = QStringLiteral("cannot read \"%1\": %2").arg(path, file.errorString());
        return std::nullopt;
    }
    Sha256 hash;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 count = file.read(buffer.data(), buffer.size());
        if (count < 0) {
            if (error)
                *error = QStringLiteral("cannot read \"%1\": %2").arg(path, file.errorString());
            return std::nullopt;
        }
        if (count == 0)
            break;
        hash.add(QByteArrayView(buffer.constData(), count));
        total += count;
    }
    // Set only on success: after a read error part-way `size` keeps the value the caller gave it.
    // An empty file gives size 0 and the digest of no bytes.
    if (size)
        *size = total;
    return hash.result();
}
