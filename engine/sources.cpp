#include "engine/sources.h"

#include "core/runflag.h"
#include "engine/run.h"

#include <stdexcept>
#include <string>

std::atomic<bool> captureRunningFlag{false};

namespace {

sourceRegistrations* registrations()
{
    serviceRun* run = serviceRun::current();
    return run ? &run->registrations() : nullptr;
}

template <typename T> void registerIn(std::atomic<T*> sourceRegistrations::*slot, T* value, const char* who)
{
    sourceRegistrations* r = registrations();
    if (!r) {
        if (value) throw std::logic_error(std::string(who) + " no service run");
        return;
    }
    (r->*slot).store(value);
}

template <typename T> T* registered(std::atomic<T*> sourceRegistrations::*slot)
{
    sourceRegistrations* r = registrations();
    return r ? (r->*slot).load() : nullptr;
}

} // namespace

metadataSink::timedEntry::timedEntry()
{
    // One empty entry serves every sink that has taken no title yet.
    static const std::shared_ptr<const metaEntry> none = std::make_shared<const metaEntry>();
    entry = none;
}

metadataSink::timedEntry::timedEntry(std::shared_ptr<const metaEntry> shared, long when, int64_t whenMs)
    : entry(shared ? std::move(shared) : timedEntry().entry), sendTime(when), sendTimeMs(whenMs)
{
}

metadataSink::timedEntry::timedEntry(const metaEntry& copied)
    : entry(std::make_shared<const metaEntry>(copied)), sendTime(copied.sendTime), sendTimeMs(copied.sendTimeMs)
{
}

void setCurrentSourceProvider(currentSourceProvider* provider)
{
    registerIn(&sourceRegistrations::source, provider, "setCurrentSourceProvider");
}

void setTimedContentSink(timedContentSink* sink)
{
    registerIn(&sourceRegistrations::timedContent, sink, "setTimedContentSink");
}

void setDjSourceProvider(djSourceProvider* provider)
{
    registerIn(&sourceRegistrations::dj, provider, "setDjSourceProvider");
}

void setRelaySourceProvider(relaySourceProvider* provider)
{
    registerIn(&sourceRegistrations::relay, provider, "setRelaySourceProvider");
}

void setReplayGainHeadStart(replayGainHeadStart* headStart)
{
    registerIn(&sourceRegistrations::headStart, headStart, "setReplayGainHeadStart");
}

source_t currentSource()
{
    if (iskilled()) return source_t::S_KILL();
    currentSourceProvider* p = registered(&sourceRegistrations::source);
    return p ? p->which() : source_t::S_DISK();
}

void distributeMetadata(const metadataSink::metaEntry& entry, const source_t& source, bool crossfade)
{
    if (currentSourceProvider* p = registered(&sourceRegistrations::source)) p->distributeMetadata(entry, source, crossfade);
}

void distributeMetadata(std::shared_ptr<const metadataSink::metaEntry> entry, const source_t& source, bool crossfade)
{
    if (!entry) return;
    if (currentSourceProvider* p = registered(&sourceRegistrations::source))
        p->distributeSharedMetadata(std::move(entry), source, crossfade);
}

void restoreLastMetadata(const source_t& source, bool crossfade, bool force)
{
    if (currentSourceProvider* p = registered(&sourceRegistrations::source)) p->restoreLastMetadata(source, crossfade, force);
}

void clearLastMetadata(const source_t& source)
{
    if (currentSourceProvider* p = registered(&sourceRegistrations::source)) p->clearLastMetadata(source);
}

void setTimedContent(bool timed)
{
    if (timedContentSink* s = registered(&sourceRegistrations::timedContent)) s->setTimedContent(timed);
}

bool activeDJInfo(djMapInfo& record, std::string& streamType, std::string& peerAddress, int& peerPort)
{
    djSourceProvider* p = registered(&sourceRegistrations::dj);
    return p && p->activeDJInfo(record, streamType, peerAddress, peerPort);
}

void djDisallowTransition()
{
    if (djSourceProvider* p = registered(&sourceRegistrations::dj)) p->disallowTransition();
}

void djAllowTransition()
{
    if (djSourceProvider* p = registered(&sourceRegistrations::dj)) p->allowTransition();
}

bool activeRelayInfo(std::string& streamType, int& bitRate, std::string& source)
{
    relaySourceProvider* p = registered(&sourceRegistrations::relay);
    return p && p->activeRelayInfo(streamType, bitRate, source);
}

void relayDisallowTransition()
{
    if (relaySourceProvider* p = registered(&sourceRegistrations::relay)) p->disallowTransition();
}

void relayAllowTransition()
{
    if (relaySourceProvider* p = registered(&sourceRegistrations::relay)) p->allowTransition();
}

bool waitForReplayGainHeadStart(int ms)
{
    replayGainHeadStart* h = registered(&sourceRegistrations::headStart);
    return !h || h->waitForHeadStart(ms);
}
