#include "broadcast/endpointmanager.h"

#include "broadcast/sender.h"
#include "config/config.h"
#include "core/log.h"
#include "core/logtext.h"
#include "core/runflag.h"
#include "audio/link.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* const tag = "[SOURCEANDENDPOINTMANAGER] ";

// One endpoint's encoder and sender. The sender goes first: it reads the encoder's buffer.
struct endpoint {
    std::unique_ptr<abstractEncoder> encoder;
    bool encoderStarted = false;
    std::unique_ptr<streamRate> rate;
    std::unique_ptr<endpointSender> sender;

    void join() noexcept
    {
        if (sender) sender->join();
        if (encoderStarted) encoder->join();
        encoderStarted = false;
    }
    void reset() noexcept
    {
        sender.reset();
        encoder.reset();
    }
};

} // namespace

struct sourceAndEndpointManager::impl {
    impl(broadcastStallManager& s, replayGainHeadStart* h, decoderEncoderLink* l, const sourceRegistrations& r,
         encoderMaker_t m, clock_t c)
        : stalls(s), headStart(h), link(l), sources(r), makeEncoder(m ? std::move(m) : linkedEncoders(l)),
          clock(std::move(c))
    {
    }

    static encoderMaker_t linkedEncoders(decoderEncoderLink* link)
    {
        return [link](const config::endpointInfo_t& e) {
            if (!link) throw std::logic_error(std::string(tag) + "No decoder-to-encoder link for the stream encoders");
            return createStreamEncoder(e, *link);
        };
    }

    broadcastStallManager& stalls;
    replayGainHeadStart* const headStart;
    decoderEncoderLink* const link;
    const sourceRegistrations& sources;
    encoderMaker_t makeEncoder;
    clock_t clock;

    // Taken before the DJ manager's lock, the sinks' queue locks and the
    // encoder buffers' locks.
    OVN_namespace::mutex lock;
    // Guarded by lock, as are the three below; never null.
    std::map<source_t, std::shared_ptr<const metadataSink::metaEntry>> lastMetadata;
    source_t lastSource;
    // The title that went out last was lastSource's, and that source has
    // forgotten it since (a DJ's new set under the same login).
    bool lastForgotten = false;
    // Epoch milliseconds, per endpoint, so a slow endpoint never holds back a
    // fast one's titles; kept across runs.
    std::vector<int64_t> lastTimes;
    // Changed by init() and clear() only, under lock.
    std::vector<endpoint> endpoints;

    // Schedules entry on the endpoints from first on (all of them by default).
    void distributeLocked(const std::shared_ptr<const metadataSink::metaEntry>& entry, const source_t& source,
                          source_t current, size_t first = 0, size_t count = SIZE_MAX);
    // The stream of endpoint i failed: its server may have lost the current
    // title, the others' servers have it still.
    void resendCurrentTitle(size_t i, const source_t& current);
    void restoreLocked(const source_t& source, const source_t& current, size_t first, size_t count);
    int64_t sendTime(size_t i, int64_t now, double heldSeconds);
    void addEndpoint(const config::endpointInfo_t& e, unsigned long n, sourceAndEndpointManager& owner);
};

sourceAndEndpointManager::sourceAndEndpointManager(broadcastStallManager& stalls, replayGainHeadStart* headStart,
                                                   decoderEncoderLink* link, const sourceRegistrations& sources,
                                                   encoderMaker_t makeEncoder, clock_t clock)
    : m_impl(std::make_unique<impl>(stalls, headStart, link, sources, std::move(makeEncoder), std::move(clock)))
{
}

sourceAndEndpointManager::~sourceAndEndpointManager() { clear(); }

void sourceAndEndpointManager::init()
{
    {
        stackLock l(m_impl->lock);
        m_impl->lastMetadata.clear();
        m_impl->lastSource = source_t::S_KILL();
    }
    std::list<config::endpointInfo_t> list;
    gConfig.getEndpointList(list);
    unsigned long n = 1;
    for (const auto& e : list) m_impl->addEndpoint(e, n++, *this);
}

void sourceAndEndpointManager::impl::addEndpoint(const config::endpointInfo_t& e, unsigned long n,
                                                 sourceAndEndpointManager& owner)
{
    const std::string number = std::to_string(n);
    const int bitrate = e.encoderInfo.bitrate;
    // Titles are timed by bitrate / 8 bytes a second.
    if (bitrate < 8)
        throw std::runtime_error(std::string(tag) + "Bit rate " + std::to_string(bitrate) + " of endpoint " + number +
                                 " is too low");
    const senderFactory makeSender = findSenderFactory(e.networkInfo.protocol);
    if (!makeSender)
        throw std::runtime_error(std::string(tag) + "Unknown protocol " + std::to_string(e.networkInfo.protocol) +
                                 " of endpoint " + number);
    endpoint ep;
    ep.encoder = makeEncoder(e);
    if (!ep.encoder)
        throw std::runtime_error(std::string(tag) + "Unknown encoder type " + e.encoderInfo.encoder.hideAsString());
    ep.encoder->setThreadName("enc" + number);
    ep.rate = std::make_unique<streamRate>(bitrate);
    size_t index = 0;
    {
        stackLock l(lock);
        index = endpoints.size();
    }
    ep.sender = makeSender({e, n, *ep.rate, ep.encoder->getBufferReference(), stalls, headStart,
                            [this, &owner, index] { resendCurrentTitle(index, owner.which()); }});
    endpoint* added = nullptr;
    {
        stackLock l(lock);
        endpoints.push_back(std::move(ep));
        added = &endpoints.back();
        if (lastTimes.size() < endpoints.size()) lastTimes.resize(endpoints.size(), 0);
    }
    // Started only once in place: a sender's failure may schedule titles on every endpoint.
    logInfo(std::string(tag) + "Encoder thread " + number + " starting");
    added->encoder->start();
    added->encoderStarted = true;
    logInfo(std::string(tag) + "Broadcast thread " + number + " starting");
    added->sender->start();
}

void sourceAndEndpointManager::clear() noexcept
{
    std::vector<endpoint> gone;
    {
        stackLock l(m_impl->lock);
        m_impl->lastMetadata.clear();
        m_impl->lastSource = source_t::S_KILL();
    }
    // Joined without the lock: a sender ending its stream takes it.
    for (auto& ep : m_impl->endpoints) ep.sender->stop();
    for (auto& ep : m_impl->endpoints) ep.join();
    {
        stackLock l(m_impl->lock);
        gone.swap(m_impl->endpoints);
    }
    for (auto& ep : gone) ep.reset();
}

sourceAndEndpointManager::source_t sourceAndEndpointManager::which()
{
    if (iskilled()) return source_t::S_KILL();
    if (captureRunningFlag) return source_t::S_LIVE();
    djMapInfo dj;
    std::string streamType, peer;
    int peerPort = 0;
    if (activeDJInfo(m_impl->sources, dj, streamType, peer, peerPort)) return source_t::S_DJ(dj.login);
    int relayBitrate = 0;
    std::string relayText;
    if (activeRelayInfo(m_impl->sources, streamType, relayBitrate, relayText)) return source_t::S_RELAY();
    return source_t::S_DISK();
}

void sourceAndEndpointManager::distributeMetadata(const metadataSink::metaEntry& entry, const source_t& source,
                                                  bool crossfade)
{
    distributeSharedMetadata(std::make_shared<const metadataSink::metaEntry>(entry), source, crossfade);
}

void sourceAndEndpointManager::distributeSharedMetadata(std::shared_ptr<const metadataSink::metaEntry> entry,
                                                        const source_t& source, bool /*crossfade*/)
{
    if (!entry) return;
    stackLock l(m_impl->lock);
    auto& last = m_impl->lastMetadata[source];
    last = std::move(entry);
    m_impl->distributeLocked(last, source, which());
}

void sourceAndEndpointManager::restoreLastMetadata(const source_t& source, bool /*crossfade*/, bool force)
{
    stackLock l(m_impl->lock);
    impl& m = *m_impl;
    if (source == m.lastSource && !force && !m.lastForgotten) return;
    m.restoreLocked(source, which(), 0, SIZE_MAX);
}

void sourceAndEndpointManager::impl::resendCurrentTitle(size_t i, const source_t& current)
{
    stackLock l(lock);
    if (i < endpoints.size()) restoreLocked(current, current, i, 1);
}

void sourceAndEndpointManager::impl::restoreLocked(const source_t& source, const source_t& current, size_t first,
                                                   size_t count)
{
    const auto it = lastMetadata.find(source);
    if (it != lastMetadata.end()) return distributeLocked(it->second, source, current, first, count);
    // A DJ's title ends with its set: a source that has sent no title of its
    // own takes the air from a DJ with an empty one, not with the DJ's.
    static const auto none = std::make_shared<const metadataSink::metaEntry>();
    if (lastSource.which() == source_t::DJ) distributeLocked(none, source, current, first, count);
}

void sourceAndEndpointManager::restoreLastMetadata(bool crossfade, bool force)
{
    source_t last;
    {
        stackLock l(m_impl->lock);
        last = m_impl->lastSource;
    }
    restoreLastMetadata(last, crossfade, force);
}

void sourceAndEndpointManager::clearLastMetadata(const source_t& source)
{
    stackLock l(m_impl->lock);
    m_impl->lastMetadata.erase(source);
    if (source == m_impl->lastSource) m_impl->lastForgotten = true;
}

void sourceAndEndpointManager::impl::distributeLocked(const std::shared_ptr<const metadataSink::metaEntry>& entry,
                                                      const source_t& source, source_t current, size_t first,
                                                      size_t count)
{
    // A source that is not on the air only keeps its title.
    if (!(current == source)) return;
    lastSource = source;
    lastForgotten = false;
    const int64_t now = clock();
    // What the cross-fader holds back of the audio decoded next.
    const double held = link ? link->crossfadeDelaySeconds() : 0.0;
    const bool debug = gConfig.sourceAndEndpointManagerDebug();
    const size_t last = first + std::min(count, endpoints.size() - std::min(first, endpoints.size()));
    for (size_t i = first; i < last; ++i) {
        const int64_t due = sendTime(i, now, held);
        if (debug)
            logDebug(std::string(tag) + "fn: " + OVN_logger::logSafeText(entry->title) +
                     " toffset:" + std::to_string((due - now) / 1000));
        endpoints[i].sender->titleSink().postTitle({entry, static_cast<long>(due / 1000), due});
    }
}

int64_t sourceAndEndpointManager::impl::sendTime(size_t i, int64_t now, double heldSeconds)
{
    endpoint& ep = endpoints[i];
    const auto [adjustBytes, fudge] = ep.sender->titleSink().getTimingAdjustment();
    const long bytes = static_cast<long>(ep.encoder->getBufferReference().readAvail()) + adjustBytes;
    const int bytesPerSecond = std::max(ep.rate->bytesPerSecond(), 1);
    const double seconds = static_cast<double>(bytes) / static_cast<double>(bytesPerSecond) + heldSeconds + fudge;
    int64_t t = now + std::llround(seconds * 1000.0);
    // Never before an earlier title; an equal time keeps the queue's order,
    // and lets a sink see that the later title overtook the earlier one.
    t = std::max(t, lastTimes[i]);
    lastTimes[i] = t;
    return t;
}

baseBroadcaster* sourceAndEndpointManager::broadcaster(unsigned long n) const
{
    stackLock l(m_impl->lock);
    if (n >= m_impl->endpoints.size())
        throw std::runtime_error(std::string("broadcaster") + " index " + std::to_string(n) + " out of range");
    return &m_impl->endpoints[n].sender->broadcaster();
}

unsigned long sourceAndEndpointManager::broadcasterCount() const
{
    stackLock l(m_impl->lock);
    return m_impl->endpoints.size();
}

metadataSink* sourceAndEndpointManager::titleSink(unsigned long n) const
{
    stackLock l(m_impl->lock);
    return n < m_impl->endpoints.size() ? &m_impl->endpoints[n].sender->titleSink() : nullptr;
}
