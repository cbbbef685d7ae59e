/*
 * Turns a byte stream of Pelorin frames into relay audio and titles. Each step does at most one
 * read: a single byte while no frame is begun, otherwise up to what the frame reader still needs.
 * A finished frame closes any spell of dropped bytes, is handled by its type and is then cleared
 * to make room for the next. Metadata pieces wait in m_accumulators, one entry for each message
 * type, until the document is whole. The frame data lives in the reader's own buffer, so it must
 * be used before the reset.
 */
#include "inputs/relaycorvane2.h"

#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"

#include <stdexcept>
#include <string>

namespace {

// High byte first: 0x39 0x01 gives 0x3901.
unsigned be16(const unsigned char* p) { return (unsigned(p[0]) << 8) | p[1]; }

} // namespace

relay_corvane2::relay_corvane2(relayOutput out, const std::string& type, int maxMessageSize)
    : microRelay(out), m_streamType(type), m_maxMessageSize(maxMessageSize)
{
    if (m_out.debug) logDebug("[SOURCERELAY] Creating Corvane 2 protocol object");
}

relay_corvane2::~relay_corvane2()
{
    try {
        if (m_junk)
            logWarning("[SOURCERELAY] Connection ended in a sync search after " + stringUtil::tos(m_junkBytes) + " bytes", OVN_logger::fromRelay());
        if (m_out.debug) logDebug("[SOURCERELAY] Destroying Corvane 2 protocol object");
    } catch (...) {
        // A lost log record must not stop the connection's end.
    }
}

void relay_corvane2::step(int fd)
{
    // An empty reader means that no sync byte has been accepted yet; reset() after a good or a
    // refused frame brings the search back here.
    if (m_reader.size() == 0) {
        syncByte(fd);
        return;
    }
    size_t need = 0;
    if (!checkedNeed(need)) return;
    const size_t got = loadBuffer(fd, m_reader.writePos(), need);
    if (got == 0) return;
    m_reader.received(got);
    // The new bytes can complete the header and so raise the need or show a bad frame, hence the
    // second check. A need above 0 waits for the next step; 0 means that the frame is whole.
    if (!checkedNeed(need) || need > 0) return;
    if (m_junk) endOfJunk();
    handleFrame();
    m_reader.reset();
}

void relay_corvane2::syncByte(int fd)
{
    // The byte is read into the reader's buffer but counted only when it is the sync byte, so the
    // next read overwrites a wrong one.
    if (loadBuffer(fd, m_reader.writePos(), 1) == 0) return;
    if (*m_reader.writePos() == 0x5A)
        m_reader.received(1);
    else
        dropped(1, "[SOURCERELAY] Sync search");
}

// Junk holds false sync bytes that start frames which are then dropped: all
// of it is one spell, however often it looks like a frame.
void relay_corvane2::dropped(size_t bytes, const std::string& firstRecord)
{
    if (!m_junk) logWarning(firstRecord, OVN_logger::fromRelay());
    m_junk = true;
    m_junkBytes += bytes;
}

void relay_corvane2::endOfJunk()
{
    // The counters go into the line before they are cleared for the next spell.
    std::string line = "[SOURCERELAY] Sync found after " + stringUtil::tos(m_junkBytes) + " bytes";
    if (m_junkFrames > 0) line += ", " + stringUtil::tos(m_junkFrames) + " frames dropped";
    logWarning(line, OVN_logger::fromRelay());
    m_junk = false;
    m_junkBytes = 0;
    m_junkFrames = 0;
}

bool relay_corvane2::checkedNeed(size_t& need)
{
    try {
        need = m_reader.need();
        return true;
    } catch (const std::runtime_error& e) {
        ++m_junkFrames;
        // The size has to be read before the reset, or the bytes of the refused frame would be
        // missing from the count.
        dropped(m_reader.size(), std::string("[SOURCERELAY] ") + e.what() + ", frame dropped");
        m_reader.reset();
        return false;
    }
}

void relay_corvane2::handleFrame()
{
    const unsigned char* frame = m_reader.data();
    const auto type = static_cast<uint16_t>(be16(frame + 2));
    const size_t length = be16(frame + 4);
    const unsigned char* payload = frame + plrnHeaderSize;
    if (type >= 0x7000)
        writeAudio(payload, length);
    else if (type == plrnMsg::METADATAXML || type == plrnMsg::METADATAXMLNEW)
        metadataPiece(type, payload, length);
    else
        logWarning("[SOURCERELAY] Unsupported packet type " + stringUtil::tohex<unsigned short>(type), OVN_logger::fromRelay());
}

void relay_corvane2::metadataPiece(uint16_t type, const unsigned char* payload, size_t length)
{
    if (length <= 5) {
        logError("[SOURCERELAY] Metadata packet size is too small", OVN_logger::fromRelay());
        return;
    }
    // Six bytes of id, span and index lead each piece, with the index counted from 1; a piece of
    // exactly 6 bytes carries empty text.
    const int id = static_cast<int>(be16(payload));
    const int span = static_cast<int>(be16(payload + 2));
    const int index = static_cast<int>(be16(payload + 4));
    if (span < 1 || span > maxSpan) {
        logError("[SOURCERELAY] Metadata has out of range span " + stringUtil::tos(span), OVN_logger::fromRelay());
        return;
    }
    if (index < 1 || index > maxSpan) {
        logError("[SOURCERELAY] Metadata index is out of range " + stringUtil::tos(index), OVN_logger::fromRelay());
        return;
    }
    if (index > span) {
        logError("[SOURCERELAY] Metadata index is greater than span " + stringUtil::tos(span) + "/" +
                 stringUtil::tos(index), OVN_logger::fromRelay());
        return;
    }
    metadataAccumulatorEntry& acc = m_accumulators[type];
    const auto slot = static_cast<size_t>(index - 1);
    // Another span or id, or a slot already filled, starts the document afresh. A finished
    // document keeps its slots filled, so when piece 1 of 2 comes again with the same id,
    // collection restarts. The size test must come first: it keeps spans[slot] in range.
    if (acc.spans.size() != static_cast<size_t>(span) || acc.id != id || acc.spans[slot]) acc.spans.clear();
    acc.id = id;
    acc.spans.resize(static_cast<size_t>(span));

    // Zero bytes that pad the end of a piece would otherwise land in the middle of the joined
    // text.
    size_t end = length;
    while (end > 6 && payload[end - 1] == 0) --end;
    acc.spans[slot] = std::string(reinterpret_cast<const char*>(payload + 6), end - 6);

    std::string text;
    for (const auto& piece : acc.spans) {
        // An unfilled slot ends the attempt until another piece comes; pieces may arrive in any
        // order.
        if (!piece) return;
        text += *piece;
    }
    // Sent again unchanged, it is no news.
    const auto last = m_lastText.find(type);
    if (last != m_lastText.end() && last->second == text) return;
    m_lastText[type] = text;
    logInfo("[SOURCERELAY] Relaying metadata." + OVN_logger::logSafeText(text), OVN_logger::fromRelay());
    metadataSink::metaEntry entry;
    entry.rawMetadata = text;
    if (type == plrnMsg::METADATAXML)
        entry.fromPlrnDJ1() = true;
    else
        entry.fromPlrnDJ2() = true;
    m_out.titles.post(entry);
}
