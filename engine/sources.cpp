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

// An empty set answers for a process without a run object.
const sourceRegistrations& currentRegistrations()
{
    const sourceRegistrations* r = registrations();
    return r ? *r : noSourceRegistrations();
}

} // namespace

const sourceRegistrations& noSourceRegistrations()
{
    static const sourceRegistrations none;
    return none;
}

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

source_t currentSource(const sourceRegistrations& sources)
{
    if (iskilled()) return source_t::S_KILL();
    currentSourceProvider* p = sources.source.load();
    return p ? p->which() : source_t::S_DISK();
}

void distributeMetadata(const sourceRegistrations& sources, const metadataSink::metaEntry& entry,
                        const source_t& source, bool crossfade)
{
    if (currentSourceProvider* p = sources.source.load()) p->distributeMetadata(entry, source, crossfade);
}

void distributeMetadata(const sourceRegistrations& sources, std::shared_ptr<const metadataSink::metaEntry> entry,
                        const source_t& source, bool crossfade)
{
    if (!entry) return;
    if (currentSourceProvider* p = sources.source.load())
        p->distributeSharedMetadata(std::move(entry), source, crossfade);
}

void restoreLastMetadata(const sourceRegistrations& sources, const source_t& source, bool crossfade, bool force)
{
    if (currentSourceProvider* p = sources.source.load()) p->restoreLastMetadata(source, crossfade, force);
}

void clearLastMetadata(const sourceRegistrations& sources, const source_t& source)
{
    if (currentSourceProvider* p = sources.source.load()) p->clearLastMetadata(source);
}

void setTimedContent(const sourceRegistrations& sources, bool timed)
{
    if (timedContentSink* s = sources.timedContent.load()) s->setTimedContent(timed);
}

bool activeDJInfo(const sourceRegistrations& sources, djMapInfo& record, std::string& streamType,
                  std::string& peerAddress, int& peerPort)
{
    djSourceProvider* p = sources.dj.load();
    return p && p->activeDJInfo(record, streamType, peerAddress, peerPort);
}

void djDisallowTransition(const sourceRegistrations& sources)
{
    if (djSourceProvider* p = sources.dj.load()) p->disallowTransition();
}

void djAllowTransition(const sourceRegistrations& sources)
{
    if (djSourceProvider* p = sources.dj.load()) p->allowTransition();
}

bool activeRelayInfo(const sourceRegistrations& sources, std::string& streamType, int& bitRate, std::string& source)
{
    relaySourceProvider* p = sources.relay.load();
    return p && p->activeRelayInfo(streamType, bitRate, source);
}

void relayDisallowTransition(const sourceRegistrations& sources)
{
    if (relaySourceProvider* p = sources.relay.load()) p->disallowTransition();
}

void relayAllowTransition(const sourceRegistrations& sources)
{
    if (relaySourceProvider* p = sources.relay.load()) p->allowTransition();
}

bool waitForReplayGainHeadStart(const sourceRegistrations& sources, int ms)
{
    replayGainHeadStart* h = sources.headStart.load();
    return !h || h->waitForHeadStart(ms);
}

source_t currentSource() { return currentSource(currentRegistrations()); }

void distributeMetadata(const metadataSink::metaEntry& entry, const source_t& source, bool crossfade)
{
    distributeMetadata(currentRegistrations(), entry, source, crossfade);
}

void distributeMetadata(std::shared_ptr<const metadataSink::metaEntry> entry, const source_t& source, bool crossfade)
{
    distributeMetadata(currentRegistrations(), std::move(entry), source, crossfade);
}

void restoreLastMetadata(const source_t& source, bool crossfade, bool force)
{
    restoreLastMetadata(currentRegistrations(), source, crossfade, force);
}

void clearLastMetadata(const source_t& source) { clearLastMetadata(currentRegistrations(), source); }

void setTimedContent(bool timed) { setTimedContent(currentRegistrations(), timed); }

bool activeDJInfo(djMapInfo& record, std::string& streamType, std::string& peerAddress, int& peerPort)
{
    return activeDJInfo(currentRegistrations(), record, streamType, peerAddress, peerPort);
}

void djDisallowTransition() { djDisallowTransition(currentRegistrations()); }

void djAllowTransition() { djAllowTransition(currentRegistrations()); }

bool activeRelayInfo(std::string& streamType, int& bitRate, std::string& source)
{
    return activeRelayInfo(currentRegistrations(), streamType, bitRate, source);
}

void relayDisallowTransition() { relayDisallowTransition(currentRegistrations()); }

void relayAllowTransition() { relayAllowTransition(currentRegistrations()); }

bool waitForReplayGainHeadStart(int ms) { return waitForReplayGainHeadStart(currentRegistrations(), ms); }
