// SPDX-License-Identifier: GPL-3.0-or-later
#include "UpdateCheck.h"

#include "AtomicFile.h"
#include "ChecksumCheck.h"
#include "ChecksumFile.h"
#include "DiskSpace.h"
#include "GameLayout.h"
#include "HttpTransfer.h"
#include "ManifestLimits.h"
#include "RecordFormat.h"
#include "SystemError.h"
#include "TransferSession.h"

#include <QFile>
#include <QIODevice>
#include <QLocale>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

RecordedInstall RecordedInstall::read(const QString &fileName)
{
    RecordedInstall record;
    record.found = RecordFormat::readFile(fileName, record.names, nullptr, record.versions);
    return record;
}

// Keeps the manifest's bytes as they arrive, and writes them on to the local copy when there is
// one: the bytes are read where they arrived, never back from the disk.
class UpdateCheck::ManifestSink : public QIODevice
{
public:
    explicit ManifestSink(QFile *localCopy)
        : m_localCopy(localCopy)
    {
        open(QIODevice::WriteOnly);
    }

    QByteArray takeBytes() { return std::exchange(m_bytes, {}); }
    bool hasTooManyRecords() const { return m_records > ManifestLimits::maximumManifestRecords; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        m_records += std::count(data, data + size, '*');
        if (hasTooManyRecords())
            return -1;
        QString reason;
        if (m_localCopy && !SystemError::writeAll(*m_localCopy, { data, size }, &reason)) {
            setErrorString(reason);
            return -1;
        }
        m_bytes.append(data, size);
        return size;
    }

private:
    QFile *m_localCopy;
    QByteArray m_bytes;
    qint64 m_records = 0;
};

UpdateCheck::UpdateCheck(TransferSession *session, const QString &server, const Effects &effects, QObject *parent)
    : QObject(parent)
    , m_session(session)
    , m_server(server)
    , m_effects(effects)
{
    connect(&m_background, &QFutureWatcher<Result>::finished, this, &UpdateCheck::onBackgroundStepEnded);
}

UpdateCheck::~UpdateCheck()
{
    abort();
}

void UpdateCheck::start()
{
    connect(fetchManifest(), &HttpTransfer::done, this, &UpdateCheck::continueAfterManifest);
}

HttpTransfer *UpdateCheck::fetchManifest()
{
    m_manifestSink = std::make_unique<ManifestSink>(m_effects.streamManifestInto);
    m_manifestTransfer = std::make_unique<HttpTransfer>(m_session);
    // Whatever body arrives is the manifest, error pages included: a page without records means
    // maintenance. Only a broken connection is tried again.
    m_manifestTransfer->setRetries(UpdateEngine::manifestRetries);
    m_manifestTransfer->setMaximumBodySize(ManifestLimits::maximumManifestSize);
    m_manifestTransfer->get(GameLayout::manifestUrl(m_server), m_manifestSink.get());
    return m_manifestTransfer.get();
}

void UpdateCheck::continueAfterManifest()
{
    const HttpTransfer &transfer = *m_manifestTransfer;
    if (m_effects.streamManifestInto)
        m_effects.streamManifestInto->close();
    if (transfer.error() != HttpTransfer::Error::None) {
        QString why = transfer.errorString();
        const bool oversized = transfer.error() == HttpTransfer::Error::Content || m_manifestSink->hasTooManyRecords();
        if (transfer.error() == HttpTransfer::Error::Content) {
            why = QStringLiteral("it is larger than %1")
                      .arg(QLocale::c().formattedDataSize(
                          ManifestLimits::maximumManifestSize, 1, QLocale::DataSizeIecFormat));
        } else if (m_manifestSink->hasTooManyRecords()) {
            why = QStringLiteral("it has more than %1 records").arg(ManifestLimits::maximumManifestRecords);
        }
        // A manifest beyond the limits, or cut by a full disk, is no manifest: nothing of it
        // stays on disk.
        if (m_effects.streamManifestInto && (oversized || transfer.error() == HttpTransfer::Error::LocalWrite))
            QFile::resize(m_effects.streamManifestInto->fileName(), 0);
        finish(Outcome::ManifestUnavailable,
            QStringLiteral("cannot fetch the manifest %1: %2").arg(GameLayout::manifestUrl(m_server), why));
        return;
    }

    // Reading and planning a manifest of a million records takes a second: not on the thread
    // of a window.
    const bool planFiles = m_effects.planFiles;
    m_background.setFuture(QtConcurrent::run([bytes = m_manifestSink->takeBytes(), planFiles] {
        Result result;
        result.manifest = ManifestRecords::parse(bytes);
        result.record = RecordedInstall::read(GameLayout::recordFileName);
        if (planFiles && !result.manifest.names.isEmpty()) {
            const ManifestRecords &manifest = result.manifest;
            result.plan = UpdatePlan::filesToFetch(
                result.record.names, result.record.versions, manifest.names, manifest.paths, manifest.versions);
        }
        return result;
    }));
    m_backgroundStep = [this] { onManifestRead(); };
}

void UpdateCheck::onBackgroundStepEnded()
{
    if (const auto step = std::exchange(m_backgroundStep, {}))
        step();
}

void UpdateCheck::onManifestRead()
{
    m_result = m_background.result();
    if (m_result.manifest.names.isEmpty()) {
        finish(Outcome::Maintenance,
            QStringLiteral("the server is in maintenance (its manifest lists no file); try again later"));
        return;
    }
    // Nothing is made on disk before the checksum file has been heard.
    m_checksums = std::make_unique<ChecksumCheck>(m_session);
    connect(m_checksums.get(), &ChecksumCheck::finished, this, &UpdateCheck::onChecksumsChecked);
    m_checksums->start(m_server, m_result.manifest);
}

void UpdateCheck::onChecksumsChecked()
{
    if (m_checksums->describesOtherManifest() && !m_fetchedAgain) {
        m_fetchedAgain = true;
        QTimer::singleShot(republishedWaitMs, this, &UpdateCheck::fetchAgain);
        return;
    }
    // Giving each file its checksum line, and what an install needs on disk, take time in
    // proportion to the files: also off the window's thread. The result is not touched here
    // meanwhile.
    m_background.setFuture(QtConcurrent::run([this] {
        prepareInstall();
        return Result();
    }));
    m_backgroundStep = [this] { finish(m_preparedOutcome, m_preparedReason); };
}

void UpdateCheck::prepareInstall()
{
    const UpdatePlan::Files &plan = m_result.plan;
    m_result.files.reserve(plan.names.size());
    for (qsizetype i = 0; i < plan.names.size(); ++i)
        m_result.files.append({ plan.names.at(i), plan.versions.at(i), -1, {} });
    m_preparedOutcome = Outcome::Ready;
    if (!applyChecksumsTo(m_result.files)) {
        m_result.files.clear();
        m_preparedOutcome = Outcome::Refused;
        m_preparedReason = m_checksums->englishReason();
        return;
    }
    // The unsigned mode's warning that the files go unchecked, if any.
    m_preparedReason = m_checksums->englishReason();

    const auto failLocally = [this](const QString &english) {
        m_result.files.clear();
        m_result.frenchReason = QStringLiteral("Écriture impossible dans le dossier du jeu.");
        m_preparedOutcome = Outcome::LocalFailure;
        m_preparedReason = english;
    };
    if (m_effects.prepareFiles) {
        // The sweep first: what stale temporary files hold is room for this update, and those
        // it keeps are counted as the progress they are.
        UpdateEngine::removeLeftovers(m_result.manifest.names, m_result.files);
        if (const qint64 missing = DiskSpace::missingBytes(m_result.files); missing > 0) {
            m_result.missingBytes = missing;
            m_result.files.clear();
            m_result.frenchReason
                = QStringLiteral("Espace disque insuffisant : il manque %1 Mo.").arg(DiskSpace::megabytesOf(missing));
            m_preparedOutcome = Outcome::NoSpace;
            m_preparedReason = QStringLiteral("not enough disk space in the game directory: %1 MB more are needed")
                                   .arg(DiskSpace::megabytesOf(missing));
            return;
        }
    }
    if (m_effects.keepManifest) {
        if (const QString error = writeFileAtomically(GameLayout::manifestFileName, m_result.manifest.bytes);
            !error.isEmpty()) {
            failLocally(error);
            return;
        }
    }
    if (m_effects.storeChecksums && !m_checksums->storeAccepted()) {
        failLocally(QStringLiteral("cannot store the accepted checksum file %1").arg(GameLayout::checksumFileName));
        return;
    }
    if (m_effects.prepareFiles)
        UpdateEngine::createDirectories(plan.paths);
}

// The second fetch follows the first one's steps without its caller: only the result is told.
void UpdateCheck::fetchAgain()
{
    m_result = {};
    m_checksums.reset();
    m_firstManifestTransfer = std::move(m_manifestTransfer);
    if (QFile *localCopy = m_effects.streamManifestInto; localCopy && !localCopy->open(QIODevice::WriteOnly)) {
        m_result.frenchReason = QStringLiteral("Écriture impossible dans le dossier du jeu.");
        finish(Outcome::LocalFailure,
            QStringLiteral("cannot write %1: %2").arg(localCopy->fileName(), localCopy->errorString()));
        return;
    }
    start();
}

const ChecksumFile *UpdateCheck::checksumFile() const
{
    return m_checksums ? m_checksums->checksumFile() : nullptr;
}

bool UpdateCheck::applyChecksumsTo(QList<FileToInstall> &files)
{
    if (m_checksums->applyTo(files))
        return true;
    m_result.frenchReason = m_checksums->frenchReason();
    m_result.englishReason = m_checksums->englishReason();
    return false;
}

void UpdateCheck::abort()
{
    m_backgroundStep = {};
    m_background.waitForFinished();
    if (m_manifestTransfer && !m_manifestTransfer->isFinished()) {
        m_manifestTransfer->disconnect(this);
        m_manifestTransfer->abort();
    }
    if (m_checksums)
        m_checksums->disconnect(this);
}

void UpdateCheck::finish(Outcome outcome, const QString &englishReason)
{
    // Only a checksum file that was accepted names mirrors: their bytes are checked against it.
    const ChecksumFile *checksums = outcome == Outcome::Ready ? checksumFile() : nullptr;
    m_session->setMirrors(m_server, checksums ? checksums->mirrors : QStringList());
    m_result.outcome = outcome;
    m_result.englishReason = englishReason;
    emit finished();
}
