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
        FUZZ_CHECK(parsed->names.size() == parsed->files.size());
        QList<ChecksumFile::Entry> entries;
        for (const QByteArray &name : parsed->names) {
            const ChecksumFile::Entry *entry = parsed->find(name);
            FUZZ_CHECK(entry);
            FUZZ_CHECK(!name.isEmpty() && !name.contains('\n') && !name.contains('\r'));
            FUZZ_CHECK(entry->sha256.size() == 32 && entry->size >= 0);
            entries.append(*entry);
        }
        FUZZ_CHECK(!parsed->pack || (parsed->pack->sha256.size() == 32 && parsed->pack->threshold > 0));
        // A usable pack's slices follow each other from 0 to its size, each below the threshold.
        const std::optional<QList<ChecksumFile::Slice>> slices = parsed->packSlices();
        if (slices) {
            qint64 offset = 0;
            for (const ChecksumFile::Slice &slice : *slices) {
                FUZZ_CHECK(slice.offset == offset && slice.size < parsed->pack->threshold);
                offset += slice.size;
            }
            FUZZ_CHECK(offset == parsed->pack->size);
        }
        FUZZ_CHECK(parsed->mirrors.size() <= ChecksumFile::maximumMirrors);
        for (const QString &mirror : parsed->mirrors)
            FUZZ_CHECK(ChecksumFile::isMirrorUrl(mirror.toLatin1()));
        // What was read is written and read back to the same content.
        const QByteArray written = ChecksumFile::format(parsed->serie, parsed->expire, parsed->manifestSha256,
            parsed->manifestSize, parsed->names, entries, parsed->mirrors, parsed->pack);
        const std::optional<ChecksumFile> again = ChecksumFile::parse(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->serie == parsed->serie && again->expire == parsed->expire);
        FUZZ_CHECK(again->manifestSha256 == parsed->manifestSha256 && again->manifestSize == parsed->manifestSize);
        FUZZ_CHECK(again->names == parsed->names && again->mirrors == parsed->mirrors);
        FUZZ_CHECK(again->pack == parsed->pack);
        const std::optional<QList<ChecksumFile::Slice>> slicesAgain = again->packSlices();
        FUZZ_CHECK(slicesAgain.has_value() == slices.has_value());
        for (qsizetype i = 0; slices && i < slices->size(); ++i)
            FUZZ_CHECK(
                slicesAgain->at(i).name == slices->at(i).name && slicesAgain->at(i).offset == slices->at(i).offset);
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
