#pragma once
// The VU picture pusher: two channels (left, right), each a thread with at
// most one client, sending it "multipart/x-mixed-replace" parts, about ten a
// second, whose picture is the one of the channel's current level. Picture n
// is the file directory + "vuimage_" + n + "." + suffix, n = 0, 1, 2, ... up
// to the first missing file; a level at or past the last picture shows the last.
//
// A client that takes nothing of a part for 5 seconds is dropped ("[VUPUSH]
// Socket error"); only that channel's thread waits for it.
//
// Thread-safe. The decode thread never reaches it: levels come from the
// board. Lock order: the pusher's lock before a channel's lock; a channel's
// thread holds its own lock only while it sends (never blocking) or builds a
// part, never while it waits; no thread is joined and no file read under the
// pusher's lock.

#include "admin/vulevels.h"
#include "core/socketops.h"
#include "core/sync.h"
#include "core/unistring.h"

#include <memory>
#include <string>
#include <vector>

// The pictures in index order; a file that cannot be read whole is logged
// ("[VUPUSH] Bad file " + path) and skipped, so later ones move down.
std::vector<std::string> loadVuPictures(const uniString::utf8& directory, const uniString::utf8& suffix);

class VUPush {
public:
    VUPush(const vuLevelBoard& levels, const uniString::utf8& directory, const uniString::utf8& suffix,
           const std::string& contentType);
    ~VUPush();
    VUPush(const VUPush&) = delete;
    VUPush& operator=(const VUPush&) = delete;

    // Builds both channels afresh from the files; the current clients are closed.
    void reload(const uniString::utf8& directory, const uniString::utf8& suffix, const std::string& contentType);
    // Takes the connected, non-blocking socket; it replaces (closes) the
    // channel's client. A channel without pictures closes it at once.
    void setLeftSocket(socketOps::tSOCKET socket);
    void setRightSocket(socketOps::tSOCKET socket);
    // Both channels drop their clients.
    void closeSockets();

private:
    class impl;

    void start(const uniString::utf8& directory, const uniString::utf8& suffix, const std::string& contentType);
    void setSocket(std::unique_ptr<impl> VUPush::*channel, socketOps::tSOCKET socket);

    const vuLevelBoard& m_levels;
    OVN_namespace::mutex m_lock; // guards the two channel pointers
    std::unique_ptr<impl> m_left;
    std::unique_ptr<impl> m_right;
};
