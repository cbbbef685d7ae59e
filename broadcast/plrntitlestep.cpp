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

} // namespace

bool plrn2Broadcaster::metadataCheck()
{
    timedEntry title;
    bool found = false;
    m_titleQueue.has_front(title, found);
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
    const int64_t now = epochMs();
    if (!found || now < title.dueMs()) return false;
    m_titleQueue.pop();
    // A title whose time the next one has reached too would only flash past.
    for (timedEntry next;; title = next) {
        m_titleQueue.has_front(next, found);
        if (!found || now + overtakeGraceMs < next.dueMs() || next.dueMs() < title.dueMs()) break;
        m_titleQueue.pop();
        logInfo(m_logPrefix + "dropped metadata that the next title overtook");
    }
    if (now - title.dueMs() > staleMs) {
        logWarning(m_logPrefix + "dropped stale metadata");
        return false;
    }
    return sendTitle(title);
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
    return true;
}

void plrn2Broadcaster::sendMetadataPackets(const uniString::utf8& document, uint16_t type)
{
    for (const std::string& chunk : plrnTitleChunks(document, m_maxPayload)) writeStringPacket(chunk, type);
    logInfo(m_logPrefix + "Sending metadata " + stringUtil::tohex(type) + " [" + std::to_string(document.size()) +
            " bytes] content=" + stringUtil::eol() + OVN_logger::logSafeText(document));
}
