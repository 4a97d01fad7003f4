// SPDX-License-Identifier: GPL-3.0-or-later
// The keys document reader on arbitrary bytes.
#include "KeysDocument.h"
#include "fuzz_check.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

// Feeds the input to the parser and takes a refusal as a normal end. An accepted document must
// keep the size, version and key limits, then survive being formatted and parsed again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    const std::optional<KeysDocument> parsed = KeysDocument::parse(bytes);
    if (!parsed)
        return 0;
    // Nothing here trims the input, so parse() itself has to refuse anything longer.
    FUZZ_CHECK(bytes.size() <= KeysDocument::maximumSize);
    FUZZ_CHECK(parsed->version > 0);
    FUZZ_CHECK(!parsed->releaseKeys.isEmpty() && parsed->releaseKeys.size() <= KeysDocument::maximumReleaseKeys);
    FUZZ_CHECK(parsed->root.keyId.size() == 8 && parsed->root.key.size() == 32);
    // What was read is written and read back to the same content.
    const QByteArray written = KeysDocument::format(parsed->version, parsed->root, parsed->releaseKeys, parsed->expire);
    const std::optional<KeysDocument> again = KeysDocument::parse(written);
    // Must come before the dereferences below.
    FUZZ_CHECK(again.has_value());
    // Fields are compared, not bytes, so input laid out otherwise than format() writes can still
    // pass.
    FUZZ_CHECK(again->version == parsed->version && again->root == parsed->root);
    FUZZ_CHECK(again->releaseKeys == parsed->releaseKeys && again->expire == parsed->expire);
    FUZZ_CHECK(!parsed->description().isEmpty());
    return 0;
}
