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

std::mutex gPushLock; // a leaf lock; guards gPush
std::shared_ptr<VUPush> gPush;

// The run's pusher: the service's VU pointer lasts as long as it does.
class vuPictureStreams : public vuPictures {
public:
    explicit vuPictureStreams(std::shared_ptr<VUPush> push) : m_push(std::move(push))
    {
        std::lock_guard<std::mutex> l(gPushLock);
        gPush = m_push;
    }
    ~vuPictureStreams() override
    {
        std::lock_guard<std::mutex> l(gPushLock);
        if (gPush == m_push) gPush.reset();
    }
    void reload(const uniString::utf8& directory, const uniString::utf8& suffix,
                const uniString::utf8& mimeType) override
    {
        m_push->reload(directory, suffix, mimeType.hideAsString());
    }
    void closeSockets() override { m_push->closeSockets(); }

private:
    std::shared_ptr<VUPush> m_push;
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

void pictureRequest(socketOps::tSOCKET socket, void (VUPush::*setSocket)(socketOps::tSOCKET)) noexcept
{
    fdOwner client(socket);
    const std::shared_ptr<VUPush> push = currentVUPush();
    if (!push) return;
    handOver(client.release(), "[VUPUSH] ", [&](socketOps::tSOCKET s) { ((*push).*setSocket)(s); });
}

void vuBinHook(refPtr<httpServer_RequestEntry> request, int socket)
{
    static const urlUtils::urlQuery none;
    vuBinRequest(request ? request->requestQuery() : none, socket);
}
void vuLeftHook(refPtr<httpServer_RequestEntry>, int socket) { vuMeterLeftRequest(socket); }
void vuRightHook(refPtr<httpServer_RequestEntry>, int socket) { vuMeterRightRequest(socket); }

} // namespace

std::shared_ptr<VUPush> currentVUPush()
{
    std::lock_guard<std::mutex> l(gPushLock);
    return gPush;
}

void vuBinRequest(const urlUtils::urlQuery& query, socketOps::tSOCKET socket) noexcept
{
    int period = 100;
    try {
        period = query.keyValue<int>("period", 100);
    } catch (...) {
        period = 0;
    }
    // The URL needs no credentials, and a stream at 1 ms costs its thread a
    // good part of a core: shorter periods go at the floor.
    if (period > 0) period = std::max(period, vuMinPeriodMs);
    handOver(socket, "[VUMETERSTREAM] ", [&](socketOps::tSOCKET s) { vuMeterStream::startStream(period, s); });
}

void vuMeterLeftRequest(socketOps::tSOCKET socket) noexcept { pictureRequest(socket, &VUPush::setLeftSocket); }
void vuMeterRightRequest(socketOps::tSOCKET socket) noexcept { pictureRequest(socket, &VUPush::setRightSocket); }

std::unique_ptr<vuPictures> makeVuPictures(decoderEncoderLink* link, const uniString::utf8& directory,
                                           const uniString::utf8& suffix, const uniString::utf8& mimeType)
{
    wireLinkListener(link);
    return std::make_unique<vuPictureStreams>(
        std::make_shared<VUPush>(processVuLevels(), directory, suffix, mimeType.hideAsString()));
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

std::unique_ptr<runComponent> makeVuPictureComponent(runParts& run)
{
    const config& o = *run.options;
    return makePartComponent<vuPictures>(makeVuPictures(run.link, o.vuImageDirectory(), o.vuImageSuffix(), o.vuImageMimeType()),
                                         [&run](vuPictures* vu) { run.vu = vu; });
}

} // namespace

void registerVuComponents(componentKinds& kinds)
{
    kinds.add({"VU pictures", runPhase::pictures, {}, makeVuPictureComponent});
    kinds.add({"VU streams", runPhase::open, {}, [](runParts& run) -> std::unique_ptr<runComponent> {
                   return std::make_unique<vuLevelStreams>(run.link);
               }});
    setVuSocketHandlers({&vuBinHook, &vuLeftHook, &vuRightHook});
}
