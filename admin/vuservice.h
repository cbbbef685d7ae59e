#pragma once
// Where the VU meters join the daemon: the bodies of the admin URLs /vu.bin,
// /vumeterleft and /vumeterright (the handlers the admin row hands its server,
// admin/vuhandlers.h), and the service's VU rows.

#include "core/socketops.h"
#include "core/unistring.h"
#include "core/urlutils.h"

#include "admin/vuhandlers.h"

#include <memory>
#include <mutex>

class VUPush;
class decoderEncoderLink;
class vuPictures;
struct componentKinds;

// The run's picture pusher, handed by the VU pictures row to the admin
// server's picture URLs, which find the one there is at each request.
class vuPictureHandOver {
public:
    // Main thread; null takes it back.
    void hand(std::shared_ptr<VUPush> push);
    // Null while none exists. Thread-safe: the copy keeps the pusher alive
    // while the caller uses it.
    std::shared_ptr<VUPush> current() const;

private:
    mutable std::mutex m_lock; // a leaf lock
    std::shared_ptr<VUPush> m_push;
};

// HTTP server thread. Each takes the connected socket in every case and never
// throws. /vu.bin streams at the query's "period" (milliseconds, 100 when
// absent, vuMinPeriodMs at the least); a picture URL's socket is closed when
// no pusher exists.
constexpr int vuMinPeriodMs = 50;
void vuBinRequest(const urlUtils::urlQuery& query, socketOps::tSOCKET socket) noexcept;
void vuMeterLeftRequest(const vuPictureHandOver& pictures, socketOps::tSOCKET socket) noexcept;
void vuMeterRightRequest(const vuPictureHandOver& pictures, socketOps::tSOCKET socket) noexcept;
// The three as the admin server's handlers, over the pusher handed over there.
vuSocketHandlers vuHandlers(std::shared_ptr<const vuPictureHandOver> pictures);

// Main thread. Both hand link (none when null) the listener that takes the
// levels of the audio it carries.
// The run's picture pusher, handed over to pictures while it exists.
std::unique_ptr<vuPictures> makeVuPictures(decoderEncoderLink* link, vuPictureHandOver& pictures,
                                           const uniString::utf8& directory, const uniString::utf8& suffix,
                                           const uniString::utf8& mimeType);
// /vu.bin streams may start again.
void allowVuLevelStreams(decoderEncoderLink* link);

// The rows "VU pictures" (handing its pusher to pictures) and "VU streams"
// (the level streams stop and join when it stops).
void registerVuComponents(componentKinds& kinds, std::shared_ptr<vuPictureHandOver> pictures);
