#pragma once
// Puts together the title documents a Pelorin DJ sends in metadata frames
// (0x3901 song XML, 0x3902 frame XML): each frame carries one chunk of a
// message (id, span of 1 to 32 chunks, index), and a message is whole once
// every chunk of its span is held. Both types share one set of slots; a whole
// message takes the type of its last chunk. At most 32 chunks of one frame's
// payload each are held. One owner thread.

#include "core/unistring.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class plrnMetadataAssembler {
public:
    static constexpr unsigned maxSpan = 32;

    struct message {
        uint16_t type = 0;
        uniString::utf8 text; // the chunk texts joined in index order
    };

    // One frame's payload. A whole message comes back; a refused chunk leaves
    // the held ones as they are and sets error to the log text (the login in
    // it made safe); a payload of 5 bytes or fewer is ignored without a word.
    std::optional<message> add(uint16_t type, std::string_view payload, const uniString::utf8& login,
                               uniString::utf8& error);

private:
    int m_id = -1;
    std::vector<std::optional<std::string>> m_chunks;
};
