#include "engine/sources.h"

#include "core/runflag.h"

std::atomic<bool> captureRunningFlag{false};

namespace {

std::atomic<currentSourceProvider*> gSourceProvider{nullptr};
std::atomic<timedContentSink*> gTimedContentSink{nullptr};
std::atomic<djSourceProvider*> gDjProvider{nullptr};
std::atomic<relaySourceProvider*> gRelayProvider{nullptr};
std::atomic<replayGainHeadStart*> gHeadStart{nullptr};

} // namespace

void setCurrentSourceProvider(currentSourceProvider* provider) { gSourceProvider = provider; }
void setTimedContentSink(timedContentSink* sink) { gTimedContentSink = sink; }
void setDjSourceProvider(djSourceProvider* provider) { gDjProvider = provider; }
void setRelaySourceProvider(relaySourceProvider* provider) { gRelayProvider = provider; }
void setReplayGainHeadStart(replayGainHeadStart* headStart) { gHeadStart = headStart; }

void clearSourceRegistrations()
{
    gSourceProvider = nullptr;
    gTimedContentSink = nullptr;
    gDjProvider = nullptr;
    gRelayProvider = nullptr;
    gHeadStart = nullptr;
}

source_t currentSource()
{
    if (iskilled()) return source_t::S_KILL();
    currentSourceProvider* p = gSourceProvider;
    return p ? p->which() : source_t::S_DISK();
}

void distributeMetadata(const metadataSink::metaEntry& entry, const source_t& source, bool crossfade)
{
    if (currentSourceProvider* p = gSourceProvider) p->distributeMetadata(entry, source, crossfade);
}

void restoreLastMetadata(const source_t& source, bool crossfade, bool force)
{
    if (currentSourceProvider* p = gSourceProvider) p->restoreLastMetadata(source, crossfade, force);
}

void setTimedContent(bool timed)
{
    if (timedContentSink* s = gTimedContentSink) s->setTimedContent(timed);
}

bool activeDJInfo(djMapInfo& record, std::string& streamType, std::string& peerAddress, int& peerPort)
{
    djSourceProvider* p = gDjProvider;
    return p && p->activeDJInfo(record, streamType, peerAddress, peerPort);
}

void djDisallowTransition()
{
    if (djSourceProvider* p = gDjProvider) p->disallowTransition();
}

void djAllowTransition()
{
    if (djSourceProvider* p = gDjProvider) p->allowTransition();
}

bool activeRelayInfo(std::string& streamType, int& bitRate, std::string& source)
{
    relaySourceProvider* p = gRelayProvider;
    return p && p->activeRelayInfo(streamType, bitRate, source);
}

void relayDisallowTransition()
{
    if (relaySourceProvider* p = gRelayProvider) p->disallowTransition();
}

void relayAllowTransition()
{
    if (relaySourceProvider* p = gRelayProvider) p->allowTransition();
}

bool waitForReplayGainHeadStart(int ms)
{
    replayGainHeadStart* h = gHeadStart;
    return !h || h->waitForHeadStart(ms);
}
