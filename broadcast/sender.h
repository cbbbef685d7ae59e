#pragma once
// One endpoint's sender, whatever its protocol: the stream sender and the
// title sink it is, with the threads it runs. Made from the protocol table
// (senders.cpp), one small factory per protocol in its sender's own file.

#include "audio/encoders/encoder.h"
#include "broadcast/broadcaster.h"
#include "broadcast/streamrate.h"
#include "config/config.h"
#include "engine/sources.h"

#include <functional>
#include <memory>
#include <string>

class endpointSender {
public:
    virtual ~endpointSender() = default;

    // Starts the sender's threads; throws when one cannot start.
    virtual void start() = 0;
    // Ends every wait at once; thread-safe.
    virtual void stop() noexcept = 0;
    // Joins whatever start() started.
    virtual void join() noexcept = 0;

    // The stream sender: status, bytes sent and special files (thread-safe).
    virtual baseBroadcaster& broadcaster() = 0;
    virtual metadataSink& titleSink() = 0;

    uniString::utf8 getStatus() { return broadcaster().getStatus(); }
    uint64_t getBytesSent() { return broadcaster().getBytesSent(); }
};

// What the endpoint manager hands a sender it makes. The references outlive the sender.
struct senderParts {
    const config::endpointInfo_t& endpoint;
    // The endpoint's number from 1, for the thread names.
    unsigned long number;
    const streamRate& rate;
    encoderBuffer& encoderOutput;
    broadcastStallManager& stalls;
    replayGainHeadStart* headStart;
    // Run on a sender's thread when its audio stream failed.
    std::function<void()> onStreamFailure;
};

using senderFactory = std::unique_ptr<endpointSender> (*)(const senderParts& parts);

// The factory of a protocol number; null for one without a sender.
senderFactory findSenderFactory(int protocol);

// Why an endpoint with these settings could not go on the air, the setting
// named as the XML API names it; an empty key when it could. Asked before a
// start and before a change is taken. Thread-safe.
encoderRefusal refusedEndpointSettings(const config::endpointInfo_t& e);

// The factories, in their senders' files.
std::unique_ptr<endpointSender> makeCorvane1Sender(const senderParts& parts);
std::unique_ptr<endpointSender> makePlrnSender(const senderParts& parts);
