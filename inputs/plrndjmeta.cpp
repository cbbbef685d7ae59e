/*
 * Sorts the chunks of a title document into slots by their index and returns the joined text when
 * the last empty slot is filled. Only one message is under way at a time: a chunk that does not
 * fit it starts a new one, and what was held is lost.
 */
#include "inputs/plrndjmeta.h"

#include "core/logtext.h"

#include <algorithm>

namespace {

unsigned be16(std::string_view p, size_t at)
{
    return (unsigned(static_cast<unsigned char>(p[at])) << 8) | static_cast<unsigned char>(p[at + 1]);
}

uniString::utf8 djPrefix(const uniString::utf8& login)
{
    return "[DJPROTOCOLPLRN] DJ `" + OVN_logger::logSafeText(login) + "' sent metadata ";
}

} // namespace

std::optional<plrnMetadataAssembler::message> plrnMetadataAssembler::add(uint16_t type, std::string_view payload,
                                                                         const uniString::utf8& login,
                                                                         uniString::utf8& error)
{
    error.clear();
    // The header takes six bytes, two each for id, span and index; a payload of exactly six is a
    // valid chunk with empty text.
    if (payload.size() <= 5) return std::nullopt;
    const int id = static_cast<int>(be16(payload, 0));
    const unsigned span = be16(payload, 2);
    const unsigned index = be16(payload, 4);
    if (span < 1 || span > maxSpan) {
        error = djPrefix(login) + "with out of range span " + std::to_string(span);
        return std::nullopt;
    }
    if (index < 1 || index > maxSpan) {
        error = djPrefix(login) + "with out of range index " + std::to_string(index);
        return std::nullopt;
    }
    if (index > span) {
        error = djPrefix(login) + "index value greater than span " + std::to_string(span) + "/" + std::to_string(index);
        return std::nullopt;
    }
    // A repeated index also starts afresh: with 1/3 and 2/3 held, another 2/3 leaves only itself.
    // A finished message stays in its slots, all of them full, so whichever chunk comes next
    // clears it. The size is compared first, which keeps the index within the vector.
    if (m_chunks.size() != span || id != m_id || m_chunks[index - 1]) m_chunks.clear();
    m_id = id;
    m_chunks.resize(span);

    std::string_view text = payload.substr(6);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    // An empty text still fills its slot, because the optional tells a chunk that came empty from
    // one still awaited.
    m_chunks[index - 1] = std::string(text);

    if (!std::all_of(m_chunks.begin(), m_chunks.end(), [](const auto& c) { return c.has_value(); }))
        return std::nullopt;
    message whole;
    whole.type = type;
    for (const auto& chunk : m_chunks) whole.text += *chunk;
    return whole;
}
