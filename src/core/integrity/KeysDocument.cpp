// SPDX-License-Identifier: GPL-3.0-or-later
#include "KeysDocument.h"

#include "AtomicFile.h"
#include "TextFields.h"

#include <QStringList>

// Reads, writes and accepts the signed documents that say which root key and release keys are in
// force. Parsing goes line by line and gives up at the first fault, so a caller gets a complete
// document or none. Acceptance checks the root's signature over the raw bytes before it parses
// them, then the version and, when the root changes, a second signature by the new root. Reading
// the stored document back uses the parser alone. Expiry is parsed and carried along but not
// judged here: that is left to the caller.
std::optional<KeysDocument> KeysDocument::parse(const QByteArray &text, QString *error)
{
    KeysDocument document;
    bool haveVersion = false;
    bool haveRoot = false;
    TextFields::LineReader lines(text);
    const auto fail = [&](const QString &reason) -> std::optional<KeysDocument> {
        if (error)
            *error = lines.error(reason);
        return std::nullopt;
    };
    if (text.size() > maximumSize)
        return fail(QStringLiteral("larger than %1 bytes").arg(maximumSize));

    QByteArrayView line;
    while (lines.next(line)) {
        const QByteArrayView word = TextFields::firstWord(line);
        // Skips exactly one separator: in "version 3" the word has 7 characters and the value
        // starts at index 8. The length test keeps a bare keyword from being sliced past its end;
        // its value is empty.
        const QByteArrayView value = line.size() > word.size() ? line.sliced(word.size() + 1) : QByteArrayView();
        QString keyError;
        if (word == "version") {
            if (haveVersion)
                return fail(QStringLiteral("a second version line"));
            const std::optional<qint64> version = TextFields::parseDecimal(value);
            // Versions start at 1, so the field's default of 0 cannot be mistaken for a parsed
            // version.
            if (!version || *version <= 0)
                return fail(QStringLiteral("the version is not a positive integer"));
            document.version = *version;
            haveVersion = true;
        } else if (word == "racine") {
            if (haveRoot)
                return fail(QStringLiteral("a second racine line"));
            const std::optional<Minisign::PublicKey> root = Minisign::PublicKey::parseKeyLine(value, &keyError);
            if (!root)
                return fail(QStringLiteral("the racine line is not a minisign key line: ") + keyError);
            document.root = *root;
            haveRoot = true;
        } else if (word == "cle") {
            // Tested before the key is decoded: the sixteenth cle line is taken and a seventeenth
            // is refused whatever it holds.
            if (document.releaseKeys.size() >= maximumReleaseKeys)
                return fail(QStringLiteral("more than %1 cle lines").arg(maximumReleaseKeys));
            const std::optional<Minisign::PublicKey> key = Minisign::PublicKey::parseKeyLine(value, &keyError);
            if (!key)
                return fail(QStringLiteral("the cle line is not a minisign key line: ") + keyError);
            for (const Minisign::PublicKey &listed : std::as_const(document.releaseKeys)) {
                // Only the ids are compared, so the same key repeated and two different keys
                // sharing an id are both refused.
                if (listed.keyId == key->keyId)
                    return fail(QStringLiteral("key id %1 listed twice").arg(key->keyIdText()));
            }
            document.releaseKeys.append(*key);
        } else if (word == "expire") {
            // The optional itself records that the line was seen, since a time that does not parse
            // ends the reading just below.
            if (document.expire)
                return fail(QStringLiteral("a second expire line"));
            document.expire = TextFields::parseUtcTime(value);
            if (!document.expire)
                return fail(QStringLiteral("the expiry is not a UTC time of the form YYYY-MM-DDTHH:MM:SSZ"));
        } else if (!TextFields::isLowerCaseWord(word)) {
            // Other lower-case keywords fall through and are ignored, so a document may carry new
            // kinds of line without being refused here.
            return fail(QStringLiteral("not a keyword line"));
        }
    }

    if (lines.hasCarriageReturn())
        return fail(TextFields::LineReader::carriageReturnError);
    // The required lines are looked for after the whole text is read, so they may come in any
    // order.
    if (!haveVersion)
        return fail(QStringLiteral("no version line"));
    if (!haveRoot)
        return fail(QStringLiteral("no racine line"));
    if (document.releaseKeys.isEmpty())
        return fail(QStringLiteral("no cle line"));
    return document;
}

// Checks none of the limits that parse() sets: version 0 or an empty key list gives text that
// parse() refuses. Release keys keep the order of the list. A signature covers these exact bytes,
// so a change of spacing or order here gives a text that earlier signatures no longer fit.
QByteArray KeysDocument::format(qint64 version, const Minisign::PublicKey &root,
    const QList<Minisign::PublicKey> &releaseKeys, const std::optional<QDateTime> &expire)
{
    QByteArray text = "version " + QByteArray::number(version) + '\n';
    text += "racine " + root.keyLine() + '\n';
    for (const Minisign::PublicKey &key : releaseKeys)
        text += "cle " + key.keyLine() + '\n';
    if (expire)
        text += "expire " + TextFields::formatUtcTime(*expire) + '\n';
    return text;
}

QString KeysDocument::description() const
{
    QStringList ids;
    for (const Minisign::PublicKey &key : releaseKeys)
        ids.append(key.keyIdText());
    // The last three values are filled in by one call, so a percent sign inside one of them is not
    // taken for a placeholder.
    return QStringLiteral("version %1, root %2, release keys %3, %4")
        .arg(version)
        .arg(root.keyIdText(), ids.join(QStringLiteral(" ")),
            expire ? QStringLiteral("expires ") + QString::fromLatin1(TextFields::formatUtcTime(*expire))
                   : QStringLiteral("no expiry"));
}

QString KeysDocument::path(qint64 version)
{
    return QStringLiteral("cles/%1.txt").arg(version);
}

std::optional<KeysDocument> acceptKeysDocument(const Minisign::PublicKey &rootInForce, qint64 version,
    const QByteArray &text, const QByteArray &signature, const std::optional<QByteArray> &rootSignature, QString *error)
{
    const auto fail = [error](const QString &reason) -> std::optional<KeysDocument> {
        if (error)
            *error = reason;
        return std::nullopt;
    };
    // parse() has the same limit, but it runs after the signature check; testing here keeps
    // oversized bytes from being hashed and verified first.
    if (text.size() > KeysDocument::maximumSize)
        return fail(QStringLiteral("it is larger than %1 bytes").arg(KeysDocument::maximumSize));
    QString why;
    if (!Minisign::verify(rootInForce, text, signature, &why))
        return fail(QStringLiteral("its signature by the root key in force is not valid: ") + why);
    std::optional<KeysDocument> document = KeysDocument::parse(text, &why);
    if (!document)
        return fail(QStringLiteral("it is not a keys document: ") + why);
    // The signature proves who signed the text, not which name it was served under. Without this
    // test a genuine document 2 served as document 3 would pass.
    if (document->version != version)
        return fail(QStringLiteral("its version line says %1").arg(document->version));
    // The old root has already signed for the change; the new root's signature over the same bytes
    // shows that its secret key is really held, so that it can sign the next document. When the
    // root stays the same, `rootSignature` is not looked at.
    if (document->root != rootInForce) {
        if (!rootSignature)
            return fail(
                QStringLiteral("it names a new root key %1 without the new root's signature (%2)")
                    .arg(document->root.keyIdText(), KeysDocument::path(version) + KeysDocument::rootSignatureSuffix));
        if (!Minisign::verify(document->root, text, *rootSignature, &why))
            return fail(QStringLiteral("its signature by the new root key is not valid: ") + why);
    }
    return document;
}

StoredKeys readStoredKeys(const QString &path)
{
    StoredKeys result;
    const SmallFile file = readSmallFile(path, KeysDocument::maximumSize);
    result.present = file.present;
    // `present` is copied before this return, so that a caller can tell a file that is there but
    // unusable from one that does not exist.
    if (!file.bytes) {
        result.englishError = file.englishError;
        return result;
    }
    QString error;
    result.document = KeysDocument::parse(*file.bytes, &error);
    if (!result.document)
        result.englishError = QStringLiteral("%1 is not a keys document: %2").arg(path, error);
    return result;
}
