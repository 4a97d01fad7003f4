// SPDX-License-Identifier: GPL-3.0-or-later
// The checksum file reader and the signature reader on arbitrary bytes.
#include "ChecksumFile.h"
#include "Minisign.h"
#include "fuzz_check.h"

#include <QByteArray>
#include <QList>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    if (const std::optional<ChecksumFile> parsed = ChecksumFile::parse(bytes)) {
        FUZZ_CHECK(parsed->serie > 0);
        FUZZ_CHECK(parsed->manifestSha256.size() == 32);
        QList<QByteArray> names;
        QList<ChecksumFile::Entry> entries;
        for (auto it = parsed->files.cbegin(); it != parsed->files.cend(); ++it) {
            FUZZ_CHECK(!it.key().isEmpty() && !it.key().contains('\n') && !it.key().contains('\r'));
            FUZZ_CHECK(it->sha256.size() == 32 && it->size >= 0);
            names.append(it.key());
            entries.append(*it);
        }
        FUZZ_CHECK(parsed->mirrors.size() <= ChecksumFile::maximumMirrors);
        for (const QString &mirror : parsed->mirrors)
            FUZZ_CHECK(ChecksumFile::isMirrorUrl(mirror.toLatin1()));
        // What was read is written and read back to the same content.
        const QByteArray written = ChecksumFile::format(parsed->serie, parsed->expire, parsed->manifestSha256,
            parsed->manifestSize, names, entries, parsed->mirrors);
        const std::optional<ChecksumFile> again = ChecksumFile::parse(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->serie == parsed->serie && again->expire == parsed->expire);
        FUZZ_CHECK(again->manifestSha256 == parsed->manifestSha256 && again->manifestSize == parsed->manifestSize);
        FUZZ_CHECK(again->files.size() == parsed->files.size() && again->mirrors == parsed->mirrors);
        for (auto it = parsed->files.cbegin(); it != parsed->files.cend(); ++it) {
            const ChecksumFile::Entry *entry = again->find(it.key());
            FUZZ_CHECK(entry && entry->size == it->size && entry->sha256 == it->sha256);
        }
    }

    // The same bytes as a key file and as a signature file: read without fault, never accepted
    // for a key that did not sign them.
    if (const std::optional<Minisign::PublicKey> key = Minisign::PublicKey::parse(bytes)) {
        FUZZ_CHECK(key->keyId.size() == 8 && key->key.size() == 32);
        FUZZ_CHECK(!Minisign::verify(*key, QByteArrayLiteral("message"), bytes));
    }
    return 0;
}
