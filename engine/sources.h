#pragma once
// What the decode thread asks of the components around it: which source is
// current and where titles go (source-and-endpoint manager), whether content
// is timed (broadcast stall manager), the active DJ and relay with their
// transition-allowed flags, and the ReplayGain calculator's head start.
//
// Each component implements its interface; the registrations belong to the
// run object (engine/run.h), which sets them when it makes a component
// and clears them before the component goes. With nothing registered (or no
// run object) the current source is the playlist (S_KILL once stopping), no DJ
// or relay is active, titles go nowhere and there is no head start to wait for.
// The run hands its registrations to the decode thread, which asks them
// through the forwarding functions; those are thread-safe, and an
// implementation is called on the decode thread and locks its own data.

#include "core/unistring.h"
#include "metadata/metadata.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

struct djMapInfo;

// The source that feeds the encoders: a kind, and the DJ's login for S_DJ.
// Ordered by kind, then by name, so each DJ is its own key of a title map.
class source_t {
public:
    enum kind_t : int { DISK = 0, DJ = 1, LIVE = 2, RELAY = 3, KILL = 4 };

    // KILL: also the value before any source has been chosen.
    source_t() : m_kind(KILL) {}

    static source_t S_DISK() { return source_t(DISK); }
    static source_t S_DJ(const uniString::utf8& djName) { return source_t(DJ, djName); }
    static source_t S_LIVE() { return source_t(LIVE); }
    static source_t S_RELAY() { return source_t(RELAY); }
    static source_t S_KILL() { return source_t(KILL); }

    int which() const { return m_kind; }
    const uniString::utf8& djName() const { return m_djName; }
    // Kind and DJ name.
    bool operator==(const source_t& other) const { return m_kind == other.m_kind && m_djName == other.m_djName; }
    bool operator<(const source_t& other) const
    {
        if (m_kind != other.m_kind) return m_kind < other.m_kind;
        return m_djName < other.m_djName;
    }

private:
    explicit source_t(kind_t kind, const uniString::utf8& djName = uniString::utf8()) : m_kind(kind), m_djName(djName)
    {
    }
    kind_t m_kind;
    uniString::utf8 m_djName;
};

// The receiver of title updates that every endpoint's title sender
// implements. The operations are thread-safe and never wait on the network.
class metadataSink {
public:
    // One title update. Sources hand over plain text; a sender escapes what
    // it sends in its own protocol. At most one of the three flags is set.
    struct metaEntry {
        metaEntry() = default;
        metaEntry(const uniString::utf8& titleText, const metadata& tags, long when)
            : title(titleText), songMetadata(tags), sendTime(when)
        {
        }
        bool& fromCorvaneDJ() { return m_fromCorvaneDJ; }
        const bool& fromCorvaneDJ() const { return m_fromCorvaneDJ; }
        bool& fromPlrnDJ1() { return m_fromPlrnDJ1; }
        const bool& fromPlrnDJ1() const { return m_fromPlrnDJ1; }
        bool& fromPlrnDJ2() { return m_fromPlrnDJ2; }
        const bool& fromPlrnDJ2() const { return m_fromPlrnDJ2; }

        // A Corvane 1 DJ's or relay's title, "Live" for capture, or the path of
        // the playing file. Plain text everywhere: an input that receives it
        // escaped (a DJ's URL-form title, a relay's ICY field) decodes it once,
        // at entry, and each sender escapes what its protocol needs.
        uniString::utf8 title;
        // A Pelorin title document as a Pelorin DJ or relay sent it.
        uniString::utf8 rawMetadata;
        metadata songMetadata;
        // The "<extension>" XML of the current and coming playlist titles.
        uniString::utf8 extensionXML;
        // time() seconds at which a sink sends an entry posted to it directly
        // (postMetadata). The manager leaves both times alone: it schedules
        // each sink's own time beside the shared entry (timedEntry).
        long sendTime = 0;
        // The same moment in epoch milliseconds, where the caller knows it
        // that finely; 0 otherwise.
        int64_t sendTimeMs = 0;
        // When a sink sends it, in epoch milliseconds.
        int64_t dueMs() const { return sendTimeMs != 0 ? sendTimeMs : static_cast<int64_t>(sendTime) * 1000; }

    private:
        bool m_fromCorvaneDJ = false; // title from a Corvane 1 DJ or relay
        bool m_fromPlrnDJ1 = false;   // rawMetadata is a 0x3901 song document
        bool m_fromPlrnDJ2 = false;   // rawMetadata is a 0x3902 frame-keyed document
    };

    // One title as a sink holds it: the entry that every sink shares, never
    // changed once posted, and this sink's own send time beside it.
    struct timedEntry {
        // An empty entry, due at 0.
        timedEntry();
        timedEntry(std::shared_ptr<const metaEntry> shared, long when, int64_t whenMs);
        // A copy of the entry, at the entry's own time.
        explicit timedEntry(const metaEntry& copied);

        const metaEntry& operator*() const { return *entry; }
        const metaEntry* operator->() const { return entry.get(); }
        // When a sink sends it, in epoch milliseconds.
        int64_t dueMs() const { return sendTimeMs != 0 ? sendTimeMs : static_cast<int64_t>(sendTime) * 1000; }

        std::shared_ptr<const metaEntry> entry; // never null
        long sendTime = 0;      // time() seconds
        int64_t sendTimeMs = 0; // epoch milliseconds; 0 where only the seconds are known
    };

    virtual ~metadataSink() = default;
    // Queues the title for sending at its time.
    virtual void postTitle(timedEntry title) = 0;
    // Queue a copy of the entry, at its own time.
    void postMetadata(const metaEntry& entry) { postTitle(timedEntry(entry)); }
    void postMetadata(const uniString::utf8& title, const metadata& md, long time)
    {
        postMetadata(metaEntry(title, md, time));
    }
    // The title this sink last took from its queue for sending.
    virtual timedEntry getLastLocal() = 0;
    // Bytes of audio ahead of a title inside this sink's own path, and its
    // fudge seconds: both go into the title's send time.
    virtual std::pair<int, double> getTimingAdjustment() = 0;
    // The same bytes without the fudge.
    virtual std::pair<int, double> getBufferedBytes() = 0;
};

// ---- source-and-endpoint manager ----
class currentSourceProvider {
public:
    virtual ~currentSourceProvider() = default;
    // S_KILL once stopping, else S_LIVE while capture runs, else S_DJ while a DJ
    // is active, else S_RELAY while a relay is active, else S_DISK.
    virtual source_t which() = 0;
    // Keeps the entry as that source's last title; sends it when the source is current.
    virtual void distributeMetadata(const metadataSink::metaEntry& entry, const source_t& source, bool crossfade) = 0;
    // The same with an entry the caller built to share: it must not change it
    // afterwards. Forwards to the copying form unless overridden.
    virtual void distributeSharedMetadata(std::shared_ptr<const metadataSink::metaEntry> entry, const source_t& source,
                                          bool crossfade)
    {
        distributeMetadata(*entry, source, crossfade);
    }
    // Sends the source's last title again when another source's title went out
    // last, or when force is set.
    virtual void restoreLastMetadata(const source_t& source, bool crossfade, bool force) = 0;
    // Forgets the source's last title (a relay connection that ended).
    virtual void clearLastMetadata(const source_t& source) { (void)source; }
};

// ---- broadcast stall manager ----
class timedContentSink {
public:
    virtual ~timedContentSink() = default;
    // true for live, DJ and relay content, false for the playlist.
    virtual void setTimedContent(bool timed) = 0;
};

// ---- DJ manager ----
class djSourceProvider {
public:
    virtual ~djSourceProvider() = default;
    // The active DJ's account, the stream type its connection reported and its
    // peer; false when no DJ is active.
    virtual bool activeDJInfo(djMapInfo& record, std::string& streamType, std::string& peerAddress, int& peerPort) = 0;
    // While transitions are disallowed and no DJ is active, no DJ gets run permission.
    virtual void disallowTransition() = 0;
    virtual void allowTransition() = 0;
};

// ---- relay source ----
class relaySourceProvider {
public:
    virtual ~relaySourceProvider() = default;
    // The active relay's stream type, bit rate and source text; false when none.
    virtual bool activeRelayInfo(std::string& streamType, int& bitRate, std::string& source) = 0;
    // While transitions are disallowed a newly connected relay waits before it becomes active.
    virtual void disallowTransition() = 0;
    virtual void allowTransition() = 0;
};

// ---- ReplayGain calculator ----
class replayGainHeadStart {
public:
    virtual ~replayGainHeadStart() = default;
    // Waits at most ms; true once the calculator has its head start or has
    // nothing to measure. Must return within about ms.
    virtual bool waitForHeadStart(int ms) = 0;
};

// Set by the sound-card capture while it runs; cleared by the service at each start.
extern std::atomic<bool> captureRunningFlag;

// ---- registration ----

// The registrations of one run, held by its run object.
struct sourceRegistrations {
    std::atomic<currentSourceProvider*> source{nullptr};
    std::atomic<timedContentSink*> timedContent{nullptr};
    std::atomic<djSourceProvider*> dj{nullptr};
    std::atomic<relaySourceProvider*> relay{nullptr};
    std::atomic<replayGainHeadStart*> headStart{nullptr};
};

// Nothing registered: the playlist is current, no DJ or relay is on the air.
const sourceRegistrations& noSourceRegistrations();

// ---- forwarding ----
// To the providers registered in `sources`; the decode thread asks the
// registrations it was handed. Thread-safe: each reads its slot once.
// S_KILL whenever the stop flag is set, whatever the provider says.
source_t currentSource(const sourceRegistrations& sources);
void distributeMetadata(const sourceRegistrations& sources, const metadataSink::metaEntry& entry,
                        const source_t& source, bool crossfade);
void distributeMetadata(const sourceRegistrations& sources, std::shared_ptr<const metadataSink::metaEntry> entry,
                        const source_t& source, bool crossfade);
void restoreLastMetadata(const sourceRegistrations& sources, const source_t& source, bool crossfade, bool force);
void clearLastMetadata(const sourceRegistrations& sources, const source_t& source);
void setTimedContent(const sourceRegistrations& sources, bool timed);
bool activeDJInfo(const sourceRegistrations& sources, djMapInfo& record, std::string& streamType,
                  std::string& peerAddress, int& peerPort);
void djDisallowTransition(const sourceRegistrations& sources);
void djAllowTransition(const sourceRegistrations& sources);
bool activeRelayInfo(const sourceRegistrations& sources, std::string& streamType, int& bitRate, std::string& source);
void relayDisallowTransition(const sourceRegistrations& sources);
void relayAllowTransition(const sourceRegistrations& sources);
// true without a registered calculator.
bool waitForReplayGainHeadStart(const sourceRegistrations& sources, int ms);

