#pragma once
// The special-file converter: turns the operator's intro or backup file into
// one upload per Pelorin 2.1 endpoint (decoded, through the special-file gain
// stage, resampled to the endpoint's rate and channels, encoded with its
// settings into a temporary file) and hands each file to that endpoint's
// broadcaster. An empty file name clears that kind on every 2.1 server
// instead. Runs on a thread of its own that serves one message at a time.
// The run's gain stages and endpoint manager, handed at construction, outlive it.

#include "broadcast/broadcaster.h"
#include "config/config.h"
#include "core/logger.h"
#include "engine/run.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class abstractDecoder;
class dspMgr;
class encoderBase;
class resampler;

// "backup", "intro", else "unknown".
const char* serverFileName(specialFileConverter::serverFile_t kind);

// The broadcasters the converter serves, by endpoint position: the manager's
// in the daemon, fakes in tests. broadcaster(n) is called for n < count() only.
struct specialFileRecipients {
    std::function<unsigned long()> count;
    std::function<baseBroadcaster*(unsigned long n)> broadcaster;
};

// The work of the converter thread; its fields belong to that thread.
class specialFileConversions {
public:
    using serverFile_t = specialFileConverter::serverFile_t;

    struct message {
        enum code_t { STOP = 0, CONVERT = 1 };
        code_t code = STOP;
        uniString::utf8 fileName;
        serverFile_t kind = specialFileConverter::backup;
    };
    static message stopMessage() { return message{}; }
    static message convertMessage(const uniString::utf8& file, serverFile_t kind)
    {
        return message{message::CONVERT, file, kind};
    }

    // gains: the file's ReplayGain decision and its special-file chain.
    // stopping: set when the converter is asked to stop; a conversion under way ends early.
    specialFileConversions(const std::list<config::endpointInfo_t>& endpoints, specialFileRecipients recipients,
                           dspMgr& gains, const std::atomic<bool>& stopping);
    ~specialFileConversions();

    // Serves one message; false ends the thread. Never throws.
    bool handleMsg(const message& m);
    // Throws std::runtime_error on failure; no temporary file survives it.
    void convert(const uniString::utf8& file, serverFile_t kind);
    void clearServerFile(serverFile_t kind);

private:
    struct target_t; // one endpoint's resampler, encoder and temporary file

    bool cancelled() const;
    void decodeAll(abstractDecoder& decoder);
    // A block from the decoder: through the gain stage into m_pcm, then on.
    void diskOutput(int sampleRate, int channels, const char* data, unsigned long bytes);
    void diskFunc(int sampleRate, int channels, const char* data, unsigned long bytes);
    void setUpTargets(int sampleRate, int channels);
    void encodeInto(target_t& target, const char* pcm, unsigned long bytes);
    void handOver(serverFile_t kind);
    // New temporary file in replaygaintmpdir ("sfc-XXXXXX"); throws when it cannot be made.
    static specialFileHandle createTempFile();
    void removeTempFiles();

    const std::list<config::endpointInfo_t> m_endpoints;
    const specialFileRecipients m_recipients;
    dspMgr& m_gains;
    const std::atomic<bool>& m_stopping;
    int m_sampleRate = 0;
    int m_channels = 0;
    unsigned long m_bytesDecoded = 0;
    std::vector<char> m_pcm; // the gain stage's output of the block at hand
    std::vector<char> m_resampled;
    std::vector<char> m_encoded;
    std::vector<std::unique_ptr<target_t>> m_targets;
};

// The engine's converter component: start() starts the thread, convert()
// queues a file, stop() queues the stop and ends a conversion under way.
class specialFileConverterThread : public specialFileConverter {
public:
    specialFileConverterThread(const std::list<config::endpointInfo_t>& endpoints, specialFileRecipients recipients,
                               dspMgr& gains);
    ~specialFileConverterThread() override;

    void start() override;
    void stop() noexcept override;
    void join() noexcept override;
    void convert(const uniString::utf8& file, serverFile_t kind) override;

private:
    std::atomic<bool> m_stopping{false};
    messageThread<specialFileConversions, specialFileConversions::message> m_thread;
};

// The broadcasters of the run's endpoint manager.
specialFileRecipients managerRecipients(const endpointManager& manager);
// The run's converter over its endpoint list, gain stages and endpoint manager.
std::unique_ptr<specialFileConverter> makeSpecialFileConverter(const std::list<config::endpointInfo_t>& endpoints,
                                                               dspMgr& gains, const endpointManager& manager);
