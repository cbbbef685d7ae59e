#pragma once
// The stream sender of a Pelorin 2.0 or 2.1 endpoint, which is also the
// endpoint's title sink. Its thread runs a stack of steps: connect, the
// negotiation (one request and its checked reply after another), then
// streaming passes that send due titles (0x3901/0x3902 chunks), intro and
// backup uploads (2.1) and the encoder's audio paced to the bit rate. Any
// failure drops the connection; after the stall waits it connects again, for
// as long as it runs.
//
// Runs as senderThread<plrn2Broadcaster>; after start() only its own thread
// touches it, except for the thread-safe operations: the title sink
// operations, the base's status, byte count and stop(), and
// relaySpecialFile/clearSpecialFile. No lock is held across a network call,
// a wait or file I/O; specialFileLock, the title queue's lock, lastLocal's
// lock and the audio counts' lock are each taken alone.

#include "broadcast/broadcaster.h"
#include "broadcast/pacing.h"
#include "broadcast/plrnaudioahead.h"
#include "broadcast/streamrate.h"
#include "broadcast/plrnframe.h"
#include "broadcast/senderthread.h"
#include "config/config.h"
#include "core/mtqueue.h"
#include "core/socketops.h"
#include "engine/sources.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct plrnReplyRule;

class plrn2Broadcaster : public metadataSink, public baseBroadcaster {
public:
    using serverFile_t = specialFileConverter::serverFile_t;

    struct settings {
        uniString::utf8 host;
        int port = 0;
        int streamId = 0;
        uniString::utf8 userId;
        uniString::utf8 password; // the endpoint's Pelorin authentication
        uniString::utf8 encoderType;
        int bitrate = 0;
        bool radioMetadata = false; // 0x3901 titles
        bool newMetadata = true;    // 0x3902 titles
        bool version21 = false;
    };
    // Scaled milliseconds.
    struct timeouts {
        int64_t connect = 15000;   // the TCP connect
        int64_t reply = 15000;     // a negotiation reply, and a send during the negotiation
        int64_t fileReply = 30000; // the reply to a file announcement; streaming goes on meanwhile
        int64_t sendStall = 30000; // a stream send during which no byte can go out
    };

    plrn2Broadcaster(const settings& endpoint, encoderBuffer& encoderOutput, broadcastStallManager& stalls,
                     replayGainHeadStart* headStart = nullptr);
    ~plrn2Broadcaster() override;

    uniString::utf8 name() const override { return "Corvane 2.0/2.1"; }

    // The thread body; returns 0 once stopped.
    int operator()();
    // Before start().
    void setTimeouts(const timeouts& t) { m_timeouts = t; }

    // ---- metadataSink (thread-safe)
    // A title goes once the audio buffered ahead of it at its time is framed:
    // a server that reads slowly, an upload and a catch-up shift its audio,
    // and the title with it.
    void postTitle(timedEntry title) override;
    timedEntry getLastLocal() override;
    std::pair<int, double> getTimingAdjustment() override;
    std::pair<int, double> getBufferedBytes() override;

    // ---- special files (2.1; thread-safe). The 2.0 form throws
    // "Pelorin 2.0 does not support special file relays".
    void relaySpecialFile(specialFileHandle file, serverFile_t type) override;
    void clearSpecialFile(serverFile_t type) override;

    // "intro" for 1, "backup" for 0; throws "Unknown special file type N".
    static std::string specialFileTypeName(serverFile_t type);

private:
    using step_t = void (plrn2Broadcaster::*)();

    // One upload (an open file) or clear request (no file) of a kind.
    struct specialFileEntry_t {
        specialFileHandle file{nullptr, uniString::utf8()};
        serverFile_t kind = specialFileConverter::backup;
        bool isClear() const { return file.file() == nullptr; }
    };
    enum class awaited_t { none, upload, clear };

    // ---- the step machine (plrnbroadcaster.cpp)
    void pushState(step_t s) { m_stateStack.push_back(s); }
    void clearStates() { m_stateStack.clear(); }
    void runStep();
    void state_Start();
    void state_CreateSocket();
    void state_Connect();
    void state_SendBuffer();
    void state_ReadPacket();
    // One recv of up to need bytes into the frame reader; false when none are there yet.
    bool receiveSome(size_t need);
    void state_StandbyResponse();
    void state_Streaming();
    void connectFailed(const char* warning);
    // A failing spell is logged once: true when text starts a new one.
    static bool newFailure(std::string& spell, const std::string& text);
    void disconnect(const std::string& reason);
    void waitAfterError();
    void closeSocket()
    {
        m_socket.reset();
        m_audioSent.reset();
        sendBufferChanged(); // nothing of a closed socket's queue reaches the server
    }
    bool debug() const;

    // ---- frames and the send buffer
    void clearSendBuffer();
    // Throw "writeTHROW overflow error." when the frame does not fit the send buffer.
    void appendHeader(uint16_t type, size_t length);
    void writePacket(const void* payload, size_t length, uint16_t type);
    void writeStringPacket(const std::string& payload, uint16_t type)
    {
        writePacket(payload.data(), payload.size(), type);
    }
    void writeAudioPacket(size_t length, uint16_t type);
    // What still waits for the server: the send buffer and the socket's queue,
    // and the audio among it.
    void sendBufferChanged();
    size_t unsentBytes() const { return m_send.size() - m_sent; }
    // The socket took the next n bytes of the send buffer.
    void handedToSocket(size_t n);

    // ---- streaming
    void startStreaming();
    // The next frames of a streaming pass; false when there is nothing to send yet.
    bool frameNext();
    bool queueAudio();
    void sendStreamBytes();
    void idleWait(bool fileWorkWaiting);
    void sendBufferDrained();

    // ---- negotiation (plrnnegotiate.cpp)
    void request(uint16_t type, const std::string& payload, step_t response);
    std::vector<std::string> reply(const plrnReplyRule& rule);
    void acceptReply(const plrnReplyRule& rule, step_t next);
    void requestIcy(uint16_t type, const uniString::utf8& value, const char* label, step_t response);
    void state_SendCipher();
    void state_CipherResponse();
    void state_SendAuthentication();
    void state_AuthenticationResponse();
    void state_SendMimeType();
    void state_MimeTypeResponse();
    void state_SendBroadcastSetup();
    void state_BroadcastSetupResponse();
    void state_SendBufferSize();
    void state_BufferSizeResponse();
    void state_SendPayloadSize();
    void state_PayloadSizeResponse();
    void state_SendIcyName();
    void state_IcyNameResponse();
    void state_SendIcyGenre();
    void state_IcyGenreResponse();
    void state_SendIcyUrl();
    void state_IcyUrlResponse();
    void state_SendIcyPub();
    void state_IcyPubResponse();
    void state_SendFlushMetadata();
    void state_FlushMetadataResponse();
    void state_SendStandby();

    // ---- titles (plrntitlestep.cpp)
    // A title and the stream position of its audio: the encoder bytes
    // framed or thrown away before it.
    struct queuedTitle {
        timedEntry title;
        uint64_t position = 0;
    };
    uint64_t audioFramed() const { return m_audioTaken + droppedBacklog(); }
    bool metadataCheck();
    bool sendTitle(const timedEntry& title);
    void sendMetadataPackets(const uniString::utf8& document, uint16_t type);

    // ---- special files (plrnuploads.cpp)
    bool specialFileCheck();
    bool startSpecialFile();
    bool sendSpecialFileData();
    void expectFileReply(awaited_t what, serverFile_t kind);
    void serviceFileReplies();
    void handleFileReply();
    void failAwaitedRequest();
    void finishFrontSpecialFile();
    void dropFrontSpecialFile();
    void requeueTransferredFiles();
    bool specialFileWorkWaiting();
    bool readingReplies() const { return m_awaiting != awaited_t::none || m_repliesOwed > 0; }
    void disposeSpecialFiles(std::vector<specialFileEntry_t>& entries);

    const bool m_version21;
    const std::string m_logPrefix; // "[PLRN2] " + a number + " "
    socketOps::uniqueSocket m_socket;
    std::string m_address; // dotted, from the host
    const settings m_endpoint;
    encoderBuffer& m_encoderOutput;
    timeouts m_timeouts;
    std::vector<step_t> m_stateStack;

    // Frames not yet sent: m_send from m_sent on, the payload of its audio
    // frame (if any) at [m_sendAudioBegin, m_sendAudioEnd). The title sink
    // reads the counts through m_unsent and m_counts, so the buffer
    // itself needs no lock.
    std::string m_send;
    size_t m_sent = 0;
    size_t m_sendAudioBegin = 0;
    size_t m_sendAudioEnd = 0;
    plrnAudioAhead m_audioSent;
    std::atomic<unsigned long> m_unsent{0};
    uint64_t m_audioTaken = 0; // encoder bytes framed, in the broadcaster's life
    // The audio still on its way and what went before it (m_audioTaken less
    // that), published together under a leaf lock: a title's time counts the
    // one and its position goes on from the other. m_timedDelivered: what
    // went before at the last getTimingAdjustment, for the title posted next.
    struct audioCounts {
        unsigned long unsent = 0;
        uint64_t delivered = 0;
    };
    mutable OVN_namespace::mutex m_countsLock;
    audioCounts m_counts;
    std::optional<uint64_t> m_timedDelivered;
    // The last title posted, under m_countsLock: a title due no sooner is
    // placed no earlier, whatever the clock moved between the two posts.
    int64_t m_lastPostedDueMs = INT64_MIN;
    uint64_t m_lastPostedPosition = 0;
    plrnFrameReader m_reader;
    int64_t m_replyDeadline = 0; // scaled ms
    int64_t m_blockedSinceMs = -1; // scaled ms; -1 while the stream's sends go out
    const streamRate m_rate; // from the endpoint's bit rate
    // The failure of the running spell; empty while none runs. Connecting
    // ends a connect spell, streaming a disconnect spell.
    std::string m_connectFailure;
    std::string m_lastFailure;

    sendPacer m_pacer;
    uint64_t m_bytesStreamed = 0; // never reset
    unsigned m_maxPayload = plrnMaxPayload;
    uint16_t m_audioType = 0;
    std::vector<unsigned char> m_cipherKey; // a secret: never logged

    // Titles. m_lastLocal: the title last taken for sending (m_lastLocalLock).
    // The others belong to the thread: the title whose frames are on their way,
    // the last one whose frames all went out, and the one to send again once
    // a new connection streams.
    MT_queue<queuedTitle> m_titleQueue;
    mutable OVN_namespace::mutex m_lastLocalLock;
    timedEntry m_lastLocal;
    std::optional<timedEntry> m_titleInFlight;
    std::optional<timedEntry> m_lastSentTitle;
    std::optional<timedEntry> m_resendTitle;
    bool m_resendDue = false;
    bool m_titleHeadsAudio = false; // audio goes before file frames again
    int64_t m_titleSentMs = 0;      // scaled
    int64_t m_titleHeldSinceMs = -1; // scaled: since the due front title waits for its audio

    // Special files: the queue and the transferred files under
    // m_specialFileLock (the converter appends); the rest is the thread's. Only
    // this thread removes the queue's front, so it reads that file unlocked.
    OVN_namespace::mutex m_specialFileLock;
    std::deque<specialFileEntry_t> m_specialFileQueue;
    std::map<serverFile_t, specialFileEntry_t> m_transferredFiles;
    bool m_specialFileTurn = true;
    long m_uploadPosition = -1;
    long m_uploadLength = -1;
    awaited_t m_awaiting = awaited_t::none;
    serverFile_t m_awaitedKind = specialFileConverter::backup;
    int64_t m_fileReplyDeadline = 0;
    unsigned m_repliesOwed = 0; // replies still to come for requests given up on
};

using plrnBroadcasterThread = senderThread<plrn2Broadcaster>;

// The settings of a Pelorin endpoint (protocol 2 or 3).
plrn2Broadcaster::settings plrnSettingsOf(const config::endpointInfo_t& endpoint);

