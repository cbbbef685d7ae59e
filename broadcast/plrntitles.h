#pragma once
// The two Pelorin title documents of a title update, and their chunks: each
// frame of a 0x3901 or 0x3902 message carries a 6-byte prefix (message id 1,
// span, index, 16-bit big-endian each) and the next piece of the document.
// Stateless; the document makers read the configuration.

#include "engine/sources.h"

#include <string>
#include <vector>

// The song document (0x3901) and the frame-keyed document (0x3902) of an
// entry: a Pelorin document of the same kind passes unchanged, one of the
// other kind is converted, other titles are built from tags or the file name.
uniString::utf8 make3901Metadata(const metadataSink::metaEntry& entry);
uniString::utf8 make3902Metadata(const metadataSink::metaEntry& entry);

// The most document bytes a title may have: 32 chunks of maxPayload - 6.
size_t plrnTitleLimit(unsigned maxPayload);
// The chunk payloads of a document, in index order; none for an empty
// document, or when maxPayload leaves no room for data or the document
// exceeds plrnTitleLimit.
std::vector<std::string> plrnTitleChunks(const uniString::utf8& document, unsigned maxPayload);
