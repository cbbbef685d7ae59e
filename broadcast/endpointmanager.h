#pragma once
// The source-and-endpoint manager: for every configured endpoint one encoder,
// one stream sender and one title sink, each in its own thread; the choice of
// the source that feeds the encoders; the last title of every source; and the
// schedule of each title on every endpoint for the moment the audio buffered
// ahead of it reaches that endpoint's server.
//
// init() and clear() run on the main thread while no title can arrive. The
// title operations are thread-safe: they take the manager's lock, and under it
// the DJ manager's, the sinks' queue locks and the encoder buffers' locks
// (never the other way round), and never wait on the network.

#include "broadcast/broadcaster.h"
#include "engine/run.h"
#include "audio/encoders/encoder.h"

#include <functional>
#include <memory>

class decoderEncoderLink;

class sourceAndEndpointManager : public endpointManager {
public:
    using source_t = ::source_t;
    using encoderMaker_t = std::function<std::unique_ptr<abstractEncoder>(const config::endpointInfo_t&)>;
    using clock_t = std::function<int64_t()>; // milliseconds since the epoch

    // The run's stall manager, head start (may be null), link (null: no
    // cross-fade ahead of the titles) and registrations (the DJ and relay on
    // the air) outlive the manager. Without an encoder
    // maker the stream encoders are made with the link, and init() throws
    // std::logic_error when there is none. The maker and the clock are for tests.
    sourceAndEndpointManager(broadcastStallManager& stalls, replayGainHeadStart* headStart, decoderEncoderLink* link,
                             const sourceRegistrations& sources, encoderMaker_t makeEncoder = {},
                             clock_t clock = epochMs);
    ~sourceAndEndpointManager() override;

    // Builds and starts the endpoints of the configuration. Throws
    // std::runtime_error for an endpoint it cannot set up (unknown encoder
    // type or protocol, bit rate below 8) or a thread that cannot start; the endpoints
    // built before it stay until clear().
    void init() override;
    // Stops the senders, joins every thread it started and removes the endpoints.
    void clear() noexcept override;

    source_t which() override;
    // Each endpoint's title is due when the audio ahead of it has reached the
    // server: its encoder's buffer, what its sink reports and what the
    // cross-fader still holds ahead of the next audio (the fade, when one
    // comes, is started first). The crossfade flags are not needed for that.
    void distributeMetadata(const metadataSink::metaEntry& entry, const source_t& source, bool crossfade) override;
    // Every sink and the source's last title share the one entry.
    void distributeSharedMetadata(std::shared_ptr<const metadataSink::metaEntry> entry, const source_t& source,
                                  bool crossfade) override;
    // Schedules the source's stored title again, unless the source's title
    // went out last and force is false.
    void restoreLastMetadata(const source_t& source, bool crossfade, bool force) override;
    void restoreLastMetadata(bool crossfade, bool force);
    void clearLastMetadata(const source_t& source) override;

    // The stream senders in endpoint order, for the XML API's status (their
    // status texts and byte counts are thread-safe). broadcaster() throws
    // std::runtime_error "broadcaster index N out of range".
    baseBroadcaster* broadcaster(unsigned long n) const override;
    unsigned long broadcasterCount() const override;
    // The title sink of sender n; null out of range.
    metadataSink* titleSink(unsigned long n) const;

private:
    struct impl;
    std::unique_ptr<impl> m_impl;
};
