#include "broadcast/plrnbroadcaster.h"

#include "broadcast/plrnnegotiation.h"
#include "broadcast/plrntitles.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/stringutil.h"
#include "metadata/text.h"

#include <ctime>

namespace {

// Titles more than this late when their turn comes are dropped.
constexpr long staleSeconds = 300;

} // namespace

bool plrn2Broadcaster::metadataCheck()
{
    metaEntry entry;
    bool found = false;
    m_titleQueue.has_front(entry, found);
    if (m_resendDue) {
        // The title of the last connection goes again only while no newer one waits.
        m_resendDue = false;
        std::optional<metaEntry> again = std::move(m_resendTitle);
        m_resendTitle.reset();
        if (again && !found) {
            again->sendTime = std::time(nullptr);
            return sendTitle(*again);
        }
    }
    if (!found) return false;
    const long now = std::time(nullptr);
    if (now < entry.sendTime) return false;
    m_titleQueue.pop();
    if (now - entry.sendTime > staleSeconds) {
        logWarning(m_logPrefix + "dropped stale metadata");
        return false;
    }
    return sendTitle(entry);
}

bool plrn2Broadcaster::sendTitle(const metaEntry& entry)
{
    {
        stackLock l(m_lastLocalLock);
        m_lastLocal = entry;
    }
    const uniString::utf8 p3901 = cleanMetadataText(make3901Metadata(entry));
    const uniString::utf8 p3902 = cleanMetadataText(make3902Metadata(entry));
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
    m_titleInFlight = entry;
    return true;
}

void plrn2Broadcaster::sendMetadataPackets(const uniString::utf8& document, uint16_t type)
{
    for (const std::string& chunk : plrnTitleChunks(document, m_maxPayload)) writeStringPacket(chunk, type);
    logInfo(m_logPrefix + "Sending metadata " + stringUtil::tohex(type) + " [" + std::to_string(document.size()) +
            " bytes] content=" + stringUtil::eol() + OVN_logger::logSafeText(document));
}
