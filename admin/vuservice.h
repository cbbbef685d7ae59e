#pragma once
// Where the VU meters join the daemon: the bodies of the admin URLs /vu.bin,
// /vumeterleft and /vumeterright (installed as the admin server's VU hooks,
// admin/vuhandlers.h), and the service's VU rows.

#include "core/socketops.h"
#include "core/unistring.h"
#include "core/urlutils.h"

#include <memory>

class VUPush;
class decoderEncoderLink;
class vuPictures;
struct componentKinds;

// The service's VU picture pusher; null while none exists. Thread-safe: the
// copy keeps the pusher alive while the caller uses it.
std::shared_ptr<VUPush> currentVUPush();

// HTTP server thread. Each takes the connected socket in every case and never
// throws. /vu.bin streams at the query's "period" (milliseconds, 100 when
// absent, vuMinPeriodMs at the least); a picture URL's socket is closed when
// no pusher exists.
constexpr int vuMinPeriodMs = 50;
void vuBinRequest(const urlUtils::urlQuery& query, socketOps::tSOCKET socket) noexcept;
void vuMeterLeftRequest(socketOps::tSOCKET socket) noexcept;
void vuMeterRightRequest(socketOps::tSOCKET socket) noexcept;

// Main thread. Both hand link (none when null) the listener that takes the
// levels of the audio it carries.
// The run's picture pusher; while it exists it is currentVUPush().
std::unique_ptr<vuPictures> makeVuPictures(decoderEncoderLink* link, const uniString::utf8& directory,
                                           const uniString::utf8& suffix, const uniString::utf8& mimeType);
// /vu.bin streams may start again.
void allowVuLevelStreams(decoderEncoderLink* link);

// The rows "VU pictures" and "VU streams" (the level streams stop and join
// when it stops), and the admin server's VU hooks.
void registerVuComponents(componentKinds& kinds);
