#include "broadcast/plrnbroadcaster.h"

#include "broadcast/plrnnegotiation.h"
#include "broadcast/plrntitles.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"
#include "metadata/text.h"


namespace {

// Titles more than this late when their turn comes are dropped.
constexpr int64_t staleMs = 300 * 1000;
// A title whose successor follows this soon would only flash past.
constexpr int64_t overtakeGraceMs = 250;
// The longest a due title waits for the audio it heads, and file frames for
// that audio behind a title (scaled): an encoder starting on a loaded
// machine may take a while.
constexpr int64_t titleHoldMs = 3000;

} // namespace

bool plrn2Broadcaster::frameNext()
{
    // Titles before files, both before audio; but the audio a title heads
    // follows it before any file frame.
    if (metadataCheck()) return true;
    if (m_titleHeadsAudio) {
        if (queueAudio()) {
            m_titleHeadsAudio = false;
            return true;
        }
        if (scaledSteadyMs() - m_titleSentMs < titleHoldMs) return false;
        m_titleHeadsAudio = false;
    }
    // A title waiting for the credit goes ahead of the audio it is due with.
    return specialFileCheck() || (m_titleHeldSinceMs < 0 && queueAudio());
}

bool plrn2Broadcaster::metadataCheck()
{
    queuedTitle front;
    bool found = false;
    m_titleQueue.has_front(front, found);
    if (m_resendDue) {
        // The title of the last connection goes again only while no newer one waits.
        m_resendDue = false;
        std::optional<timedEntry> again = std::move(m_resendTitle);
        m_resendTitle.reset();
        if (again && !found) {
            again->sendTimeMs = epochMs();
            again->sendTime = static_cast<long>(again->sendTimeMs / 1000);
            return sendTitle(*again);
        }
    }
    if (!found) return false;
    const int64_t now = epochMs();
    const uint64_t framed = audioFramed();
    // Audio that never comes holds a title only until it is stale.
    const bool stale = now - front.title.dueMs() > staleMs;
    if (framed < front.position && !stale) return false;
    // The audio it heads goes right behind it, not after a file frame: a title
    // waits a little for that audio to be encoded and for the credit to take it.
    const bool audioNow =
        m_encoderOutput.readAvail() > 0 && m_pacer.msUntilCredit(m_encoderOutput.measuredBitrate()) <= 1;
    if (!stale && !audioNow) {
        const int64_t t = scaledSteadyMs();
        if (m_titleHeldSinceMs < 0) m_titleHeldSinceMs = t;
        if (t - m_titleHeldSinceMs < titleHoldMs) return false;
    }
    m_titleHeldSinceMs = -1;
    m_titleQueue.pop();
    // A title whose audio the next one's has reached too would only flash past.
    const auto grace = static_cast<uint64_t>(m_rate.bytesPerSecond()) * overtakeGraceMs / 1000;
    for (queuedTitle next;; front = next) {
        m_titleQueue.has_front(next, found);
        if (!found || framed + grace < next.position || next.position < front.position) break;
        m_titleQueue.pop();
        logInfo(m_logPrefix + "dropped metadata that the next title overtook");
    }
    if (now - front.title.dueMs() > staleMs) {
        logWarning(m_logPrefix + "dropped stale metadata");
        return false;
    }
    return sendTitle(front.title);
}

bool plrn2Broadcaster::sendTitle(const timedEntry& title)
{
    {
        stackLock l(m_lastLocalLock);
        m_lastLocal = title;
    }
    const uniString::utf8 p3901 = cleanMetadataText(make3901Metadata(*title));
    const uniString::utf8 p3902 = cleanMetadataText(make3902Metadata(*title));
    const size_t limit = plrnTitleLimit(m_maxPayload);
    for (const auto& [on, doc] :
         {std::pair(m_endpoint.radioMetadata, &p3901), std::pair(m_endpoint.newMetadata, &p3902)}) {
        if (on && doc->size() > limit) {
            logWarning(m_logPrefix + "Metadata is too large [" + OVN_logger::logSafeText(*doc) + "]");
            return false;
        }
    }
    clearSendBuffer();
    if (m_endpoint.radioMetadata) sendMetadataPackets(p3901, plrnMsg::METADATAXML);
    if (m_endpoint.newMetadata) sendMetadataPackets(p3902, plrnMsg::METADATAXMLNEW);
    m_titleInFlight = title;
    m_titleHeadsAudio = true;
    m_titleSentMs = scaledSteadyMs();
    return true;
}

void plrn2Broadcaster::sendMetadataPackets(const uniString::utf8& document, uint16_t type)
{
    for (const std::string& chunk : plrnTitleChunks(document, m_maxPayload)) writeStringPacket(chunk, type);
    logInfo(m_logPrefix + "Sending metadata " + stringUtil::tohex(type) + " [" + std::to_string(document.size()) +
            " bytes] content=" + stringUtil::eol() + OVN_logger::logSafeText(document));
}
