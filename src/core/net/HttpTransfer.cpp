// SPDX-License-Identifier: GPL-3.0-or-later
#include "HttpTransfer.h"

#include <QCoreApplication>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace {

// Characters that may stand unencoded in a URL path besides the unreserved ones.
const QByteArray pathCharactersLeftAsIs = QByteArrayLiteral("!$&'()*+,;=:@/");

// Errors that Qt derives from an HTTP status once the response header has arrived (content
// 2xx, server 4xx of its enumeration), as opposed to the transport failing.
bool isHttpStatusError(QNetworkReply::NetworkError error)
{
    return (error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError)
        || (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError)
        || error == QNetworkReply::ProtocolInvalidOperationError;
}

} // namespace

HttpTransfer::HttpTransfer(QObject *parent)
    : QObject(parent)
{
}

HttpTransfer::~HttpTransfer()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

QNetworkAccessManager *HttpTransfer::networkManager()
{
    static QNetworkAccessManager *manager = [] {
        auto *created = new QNetworkAccessManager(QCoreApplication::instance());
        created->setTransferTimeout(defaultTransferTimeoutMs);
        return created;
    }();
    return manager;
}

QUrl HttpTransfer::requestUrl(const QString &urlText)
{
    const QUrl parsed(urlText, QUrl::TolerantMode);
    QUrl request;
    request.setScheme(
        parsed.scheme().toLower() == QLatin1String("https") ? QStringLiteral("https") : QStringLiteral("http"));
    request.setHost(parsed.host());
    request.setPort(parsed.port());
    const QByteArray encodedPath = QUrl::toPercentEncoding(parsed.path(QUrl::FullyDecoded), pathCharactersLeftAsIs);
    request.setPath(QString::fromLatin1(encodedPath), QUrl::TolerantMode);
    return request;
}

void HttpTransfer::get(const QString &urlText, QIODevice *target)
{
    m_target = target;
    QNetworkRequest request(requestUrl(urlText));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // The body is stored as it comes: ask for the bytes themselves, not a compressed form.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    m_reply = networkManager()->get(request);
    m_reply->setReadBufferSize(readBufferBytes);
    connect(m_reply, &QNetworkReply::readyRead, this, &HttpTransfer::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &HttpTransfer::onFinished);
}

void HttpTransfer::failWithoutRequest(Error kind)
{
    const QString message = kind == Error::LocalOpen ? QStringLiteral("the local file cannot be opened")
                                                     : QStringLiteral("the transfer was not started");
    finish(kind, message);
}

void HttpTransfer::abort()
{
    m_abortRequested = true;
    if (m_reply)
        m_reply->abort();
}

void HttpTransfer::onReadyRead()
{
    if (!m_reply)
        return;
    if (m_httpStatus == 0) {
        m_httpStatus = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        m_total = qMax<qint64>(0, m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
        // Redirect bodies are dropped by the toolkit; a final answer that is an error still
        // streams into the target unless the caller wants only successes.
    }
    // One buffer for every transfer of the thread: a chunk, or a small file, costs no
    // allocation of its own. The chunk is written out before this returns.
    thread_local QByteArray chunk(readBufferBytes, Qt::Uninitialized);
    qint64 got = 0;
    qint64 copied = 0;
    while ((got = m_reply->read(chunk.data(), chunk.size())) > 0) {
        if (!m_target || !m_target->isOpen() || m_target->write(chunk.constData(), got) != got) {
            const QString why = m_target ? m_target->errorString() : QString();
            m_reply->disconnect(this);
            m_reply->abort();
            finish(Error::LocalWrite, QStringLiteral("cannot write the downloaded data: %1").arg(why));
            return;
        }
        copied += got;
    }
    if (copied == 0)
        return;
    m_received += copied;
    emit dataReadProgress(m_received, m_total);
}

void HttpTransfer::onFinished()
{
    if (!m_reply || m_finished)
        return;
    if (m_reply->isOpen())
        onReadyRead();
    if (m_finished)
        return;

    m_httpStatus = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError replyError = m_reply->error();
    const bool success = m_httpStatus >= 200 && m_httpStatus < 300;

    if (replyError == QNetworkReply::NoError && (success || !m_failOnHttpError)) {
        finish(Error::None, {});
    } else if (replyError == QNetworkReply::OperationCanceledError) {
        // The toolkit reports its transfer timeout as a cancellation too.
        finish(m_abortRequested ? Error::Aborted : Error::TimedOut,
            m_abortRequested
                ? QStringLiteral("transfer aborted")
                : QStringLiteral("no data received for %1 s").arg(networkManager()->transferTimeout() / 1000));
    } else if (m_httpStatus > 0 && (replyError == QNetworkReply::NoError || isHttpStatusError(replyError))) {
        if (m_failOnHttpError)
            finish(Error::HttpStatus, QStringLiteral("the server answered HTTP %1").arg(m_httpStatus));
        else
            finish(Error::None, {});
    } else {
        finish(Error::Network, m_reply->errorString());
    }
}

void HttpTransfer::finish(Error kind, const QString &message)
{
    if (m_finished)
        return;
    m_finished = true;
    m_error = kind;
    m_errorString = message;
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->deleteLater();
        m_reply.clear();
    }
    // Always from the event loop: the receiver may replace or delete this transfer, and abort()
    // or a refused write must not see that happen under their feet.
    QMetaObject::invokeMethod(
        this, [this] { emit done(m_error != Error::None); }, Qt::QueuedConnection);
}
