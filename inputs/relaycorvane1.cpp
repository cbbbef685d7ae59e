/*
 * Each step reads one buffer of an ICY stream from the socket and feeds it to the demuxer, which
 * calls back at once or piece by piece: audio bytes go to writeAudio, title text to title.
 */
#include "inputs/relaycorvane1.h"

#include "core/log.h"
#include "core/logtext.h"

relay_corvane1::relay_corvane1(relayOutput out, const std::string& type, int interval)
    : microRelay(out), m_streamType(type), m_demux(interval)
{
    if (m_out.debug) logDebug("[SOURCERELAY] Creating Corvane 1 protocol object");
}

relay_corvane1::~relay_corvane1()
{
    if (m_out.debug) logDebug("[SOURCERELAY] Destroying Corvane 1 protocol object");
}

void relay_corvane1::step(int fd)
{
    const size_t got = loadBuffer(fd, m_receiveBuffer.data(), m_receiveBuffer.size());
    m_demux.feed(
        m_receiveBuffer.data(), got, [this](const unsigned char* p, size_t n) { writeAudio(p, n); },
        [this](const uniString::utf8& text) { title(text); });
}

// Servers repeat the title in every block; only a change is news.
void relay_corvane1::title(const uniString::utf8& text)
{
    // m_lastTitle holds no value on a new connection, so the first title is posted even when it is
    // empty.
    if (m_lastTitle == text) return;
    m_lastTitle = text;
    metadataSink::metaEntry entry;
    entry.title = text;
    entry.fromCorvaneDJ() = true;
    logInfo("[SOURCERELAY] Relaying metadata (" + OVN_logger::logSafeText(text) + ")", OVN_logger::fromRelay());
    m_out.titles.post(entry);
}
