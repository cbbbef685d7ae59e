// The Corvane 1 endpoint: the stream client and the title updater, two
// classes in two threads, behind one sender.
#include "broadcast/corvanemetadata.h"
#include "broadcast/corvanestream.h"
#include "broadcast/sender.h"
#include "broadcast/senderthread.h"

namespace {

class corvane1Sender : public endpointSender {
public:
    explicit corvane1Sender(const senderParts& p)
        : m_titles(std::make_unique<Tthread<corvaneMetadata>>(p.endpoint.networkInfo.server,
                                                              p.endpoint.networkInfo.port,
                                                              p.endpoint.networkInfo.password)),
          m_stream(std::make_unique<senderThread<corvaneStream>>(
              p.endpoint.networkInfo.server, p.endpoint.networkInfo.port, p.endpoint.networkInfo.password, p.rate,
              p.endpoint.encoderInfo.encoder, p.encoderOutput, p.stalls, p.headStart))
    {
        const std::string number = std::to_string(p.number);
        m_titles->setName("titles" + number);
        m_stream->setName("stream" + number);
        m_stream->onStreamFailure(p.onStreamFailure);
        m_titles->setQueuedBytes([stream = m_stream.get()] { return stream->queuedBytes(); });
        // The first title waits for the stream, which starts later and logs in first.
        m_titles->setStreamLink(corvaneStream::link::expected);
        m_stream->onLinkChange([titles = m_titles.get()](corvaneStream::link l) { titles->setStreamLink(l); });
    }
    ~corvane1Sender() override
    {
        // Each thread calls into the other's object: both end before either goes.
        stop();
        join();
        // The title updater asks the stream for its queued bytes: it goes first.
        m_titles.reset();
        m_stream.reset();
    }

    void start() override
    {
        m_titles->start();
        m_stream->start();
    }
    void stop() noexcept override
    {
        m_stream->stop();
        m_titles->stop();
    }
    void join() noexcept override
    {
        if (m_stream->isRunning()) m_stream->join();
        if (m_titles->isRunning()) m_titles->join();
    }
    baseBroadcaster& broadcaster() override { return *m_stream; }
    metadataSink& titleSink() override { return *m_titles; }

private:
    std::unique_ptr<Tthread<corvaneMetadata>> m_titles;
    std::unique_ptr<senderThread<corvaneStream>> m_stream;
};

} // namespace

std::unique_ptr<endpointSender> makeCorvane1Sender(const senderParts& parts)
{
    return std::make_unique<corvane1Sender>(parts);
}
