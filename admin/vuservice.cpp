/*
 * Connects the VU request handlers to the objects that serve them and ties those objects to a
 * daemon run. Picture requests look up the current pusher in a vuPictureHandOver, which the
 * handlers share with the run's picture component; while it holds no pusher, their sockets are
 * closed. Level requests go straight to vuMeterStream. Both components point the link's listener
 * at the process-wide board, and the pusher takes its levels from there.
 */
#include "admin/vuservice.h"

#include "admin/vuhandlers.h"
#include "admin/vupush.h"
#include "admin/vustream.h"
#include "audio/link.h"
#include "core/fdowner.h"
#include "core/log.h"
#include "engine/componentapi.h"

#include <algorithm>
#include <mutex>

namespace {

// The run's pusher, handed over while it exists.
class vuPictureStreams : public vuPictures {
public:
    vuPictureStreams(std::shared_ptr<VUPush> push, vuPictureHandOver& handOver)
        : m_push(std::move(push)), m_handOver(handOver)
    {
        m_handOver.hand(m_push);
    }
    ~vuPictureStreams() override
    {
        // A newer pusher may have been handed over since, and that one has to stay. m_push still
        // holds a reference here, so clearing the hand-over does not destroy the pusher under the
        // hand-over's lock.
        if (m_handOver.current() == m_push) m_handOver.hand(nullptr);
    }
    void reload(const uniString::utf8& directory, const uniString::utf8& suffix,
                const uniString::utf8& mimeType) override
    {
        m_push->reload(directory, suffix, mimeType.hideAsString());
    }
    void closeSockets() override { m_push->closeSockets(); }

private:
    std::shared_ptr<VUPush> m_push;
    vuPictureHandOver& m_handOver;
};

void wireLinkListener(decoderEncoderLink* link)
{
    if (link) link->setVuListener(&vuLevelsListener);
}

// give takes the socket before anything in it can throw.
template <typename F> void handOver(socketOps::tSOCKET socket, const char* what, F&& give) noexcept
{
    try {
        give(socket);
    } catch (const std::exception& e) {
        logError(uniString::utf8(what) + e.what());
    } catch (...) {
        logError(uniString::utf8(what) + "Unknown exception");
    }
}

void pictureRequest(const vuPictureHandOver& pictures, socketOps::tSOCKET socket,
                    void (VUPush::*setSocket)(socketOps::tSOCKET)) noexcept
{
    fdOwner client(socket);
    // This reference keeps the pusher alive during the call even if the run ends meanwhile;
    // without a pusher, client closes the socket on return.
    const std::shared_ptr<VUPush> push = pictures.current();
    if (!push) return;
    handOver(client.release(), "[VUPUSH] ", [&](socketOps::tSOCKET s) { ((*push).*setSocket)(s); });
}

} // namespace

void vuPictureHandOver::hand(std::shared_ptr<VUPush> push)
{
    std::lock_guard<std::mutex> l(m_lock);
    m_push = std::move(push);
}

std::shared_ptr<VUPush> vuPictureHandOver::current() const
{
    std::lock_guard<std::mutex> l(m_lock);
    return m_push;
}

void vuBinRequest(const urlUtils::urlQuery& query, socketOps::tSOCKET socket) noexcept
{
    int period = 100;
    try {
        period = query.keyValue<int>("period", 100);
    } catch (...) {
        // Zero and negative periods skip the floor below and reach startStream as they are, as
        // does an unreadable value through this 0.
        period = 0;
    }
    // The URL needs no credentials, and a stream at 1 ms costs its thread a
    // good part of a core: shorter periods go at the floor.
    if (period > 0) period = std::max(period, vuMinPeriodMs);
    handOver(socket, "[VUMETERSTREAM] ", [&](socketOps::tSOCKET s) { vuMeterStream::startStream(period, s); });
}

void vuMeterLeftRequest(const vuPictureHandOver& pictures, socketOps::tSOCKET socket) noexcept
{
    pictureRequest(pictures, socket, &VUPush::setLeftSocket);
}
void vuMeterRightRequest(const vuPictureHandOver& pictures, socketOps::tSOCKET socket) noexcept
{
    pictureRequest(pictures, socket, &VUPush::setRightSocket);
}

vuSocketHandlers vuHandlers(std::shared_ptr<const vuPictureHandOver> pictures)
{
    vuSocketHandlers h;
    h.vuBin = [](refPtr<httpServer_RequestEntry> request, int socket) {
        // Stands in for a null request, which then gets the default period of 100.
        static const urlUtils::urlQuery none;
        vuBinRequest(request ? request->requestQuery() : none, socket);
    };
    // The captured pointer keeps the hand-over alive as long as the handler; vuHandlers must be
    // given a non-null one.
    h.vuMeterLeft = [pictures](refPtr<httpServer_RequestEntry>, int socket) { vuMeterLeftRequest(*pictures, socket); };
    h.vuMeterRight = [pictures](refPtr<httpServer_RequestEntry>, int socket) { vuMeterRightRequest(*pictures, socket); };
    return h;
}

std::unique_ptr<vuPictures> makeVuPictures(decoderEncoderLink* link, vuPictureHandOver& pictures,
                                           const uniString::utf8& directory, const uniString::utf8& suffix,
                                           const uniString::utf8& mimeType)
{
    // Both this and allowVuLevelStreams set the same listener, so neither depends on the other
    // having run.
    wireLinkListener(link);
    return std::make_unique<vuPictureStreams>(
        std::make_shared<VUPush>(processVuLevels(), directory, suffix, mimeType.hideAsString()), pictures);
}

void allowVuLevelStreams(decoderEncoderLink* link)
{
    wireLinkListener(link);
    vuMeterStream::acceptStreams();
}

namespace {

// /vu.bin streams are accepted from the end of start-up; all stop and join at shut-down.
class vuLevelStreams : public runComponent {
public:
    explicit vuLevelStreams(decoderEncoderLink* link) : m_link(link) {}
    void start() override { allowVuLevelStreams(m_link); }
    void join() noexcept override { vuMeterStream::stopAll(); }

private:
    decoderEncoderLink* m_link;
};

std::unique_ptr<runComponent> makeVuPictureComponent(runParts& run, vuPictureHandOver& pictures)
{
    const config& o = *run.options;
    // The pusher is built and its threads start right here, while the component is being made, not
    // at a later start(). The lambda keeps a reference to run, which has to outlive it.
    return makePartComponent<vuPictures>(
        makeVuPictures(run.link, pictures, o.vuImageDirectory(), o.vuImageSuffix(), o.vuImageMimeType()),
        [&run](vuPictures* vu) { run.vu = vu; });
}

} // namespace

void registerVuComponents(componentKinds& kinds, std::shared_ptr<vuPictureHandOver> pictures)
{
    // pictures is captured by value, so the hand-over lives at least as long as the registered
    // maker and can outlast a single run.
    kinds.add({"VU pictures", runPhase::pictures, {},
               [pictures](runParts& run) { return makeVuPictureComponent(run, *pictures); }});
    kinds.add({"VU streams", runPhase::open, {}, [](runParts& run) -> std::unique_ptr<runComponent> {
                   return std::make_unique<vuLevelStreams>(run.link);
               }});
}
