/*
 * Passes questions and commands about the sources on to whichever objects are registered in a
 * sourceRegistrations, so callers need not know which components are running. The functions load
 * the registered pointer once into a local and use that for both the null test and the call, so a
 * change in between cannot slip in a null. With nobody registered, commands do nothing and queries
 * give a fixed default.
 */
#include "engine/sources.h"

#include "core/runflag.h"

#include <string>

std::atomic<bool> captureRunningFlag{false};

const sourceRegistrations& noSourceRegistrations()
{
    // Lives until the program ends, so the returned reference can be kept.
    static const sourceRegistrations none;
    return none;
}

metadataSink::timedEntry::timedEntry()
{
    // One empty entry serves every sink that has taken no title yet.
    static const std::shared_ptr<const metaEntry> none = std::make_shared<const metaEntry>();
    entry = none;
}

// A null pointer is replaced by the shared empty entry, so readers need not test entry.
metadataSink::timedEntry::timedEntry(std::shared_ptr<const metaEntry> shared, long when, int64_t whenMs)
    : entry(shared ? std::move(shared) : timedEntry().entry), sendTime(when), sendTimeMs(whenMs)
{
}

// Copies the entry and takes both send times from it, whereas the constructor above shares the
// entry and is given the times.
metadataSink::timedEntry::timedEntry(const metaEntry& copied)
    : entry(std::make_shared<const metaEntry>(copied)), sendTime(copied.sendTime), sendTimeMs(copied.sendTimeMs)
{
}

// The stop flag outranks any provider, so S_KILL is the answer during shut-down even while a
// source is registered. Without a provider the answer is S_DISK.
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

// This overload hands the entry on without copying it. A null entry is dropped before the provider
// sees it.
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

// Without a DJ provider this is false and the output arguments keep the values they came with;
// activeRelayInfo works the same way.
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

// True when no head start is registered: there is nothing to wait for, so the caller goes on at
// once instead of spending ms.
bool waitForReplayGainHeadStart(const sourceRegistrations& sources, int ms)
{
    replayGainHeadStart* h = sources.headStart.load();
    return !h || h->waitForHeadStart(ms);
}

