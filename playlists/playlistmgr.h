#pragma once
// The playlist manager: the registry of named playlists, the queue of active
// playlists that answers "what plays next", the ReplayGain file queue, the
// priority playlist folder and the playlist operations of the admin interface.
// One instance while the service runs. Every public operation is thread-safe
// and takes m_lock unless its comment says that the caller holds it.

#include "core/sync.h"
#include "core/unistring.h"
#include "playlists/playlistqueue.h"
#include "playlists/remoteapp.h"
#include "playlists/replaygainqueue.h"
#include "playlists/songinfo.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Set to 1 by the reload action of the main loop; tested and cleared by
// playlistMgr::getNextSongSet on the decode thread.
extern std::atomic<int> reloadPlaylistFlag;

class playlistMgr;
// The manager of the running service, null while there is none. Set and
// cleared by the service main routine around the manager's life.
extern playlistMgr* gPlaylistMgr;

class playlistMgr {
public:
    using registry_t = std::map<uniString::utf8, uniString::utf8>;
    // Asks the calendar to switch off the event of a playlist that ended (ids
    // of 0 and below are ignored there). Called with m_lock held, so it may
    // take only locks that come after m_lock and must not call back here.
    using calendarDeactivation_t = std::function<void(int calendarID)>;
    using entries_t = std::deque<songInfo>;

    playlistMgr();
    ~playlistMgr();
    playlistMgr(const playlistMgr&) = delete;
    playlistMgr& operator=(const playlistMgr&) = delete;

    // ---- start-up and wiring ----
    // Stores the folders, registers the main playlist under the file's base
    // name and activates it (loop, priority 0, the shuffle option). Refuses a
    // file with a media suffix (error record). Throws when calculatereplaygain
    // is on and the file cannot be read.
    void installMainPlaylist(const uniString::utf8& file, const uniString::utf8& priorityDirectory,
                             const uniString::utf8& archiveDirectory);
    // Adds the pairs; a name already registered keeps its path.
    void loadRegistry(const registry_t& playlists);
    registry_t getMap() const;
    void setCalendarDeactivation(calendarDeactivation_t deactivation);
    void setRemoteAppLimits(const remoteAppLimits& limits);

    // ---- registry and queue; the caller holds m_lock (start-up only: these
    // read and delete files with the lock held) ----
    // Throws the reader's error when the flag is set and the file cannot be
    // read; the registry is then unchanged.
    void registerPlaylist(const uniString::utf8& name, const uniString::utf8& path, bool calculateReplayGain);
    // Logs why and returns false when the name is unknown or its file unreadable.
    bool activatePlaylist(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority, bool shuffle,
                          long duration, long now);
    uniString::utf8 currentPlaylistName() const;
    uniString::utf8 registryDebugInfo() const;
    // Throws "You cannot delete the main playlist" or name + " not found".
    void deletePlaylist(const uniString::utf8& name, bool deleteFile);

    // ---- the same, taking m_lock only around the registry and the queue:
    // files are read and deleted while it is free ----
    bool activatePlaylistLocked(int calendarID, const uniString::utf8& name, bool loopAtEnd, int priority,
                                bool shuffle, long duration, long now);
    void deactivatePlaylist(int calendarID);
    void registerPlaylistLocked(const uniString::utf8& name, const uniString::utf8& path, bool calculateReplayGain);
    void deletePlaylistLocked(const uniString::utf8& name, bool deleteFile);
    // The priority folder step of a song request (decode thread, no lock held).
    void checkPriorityPlaylistDirectory();
    void installPriorityPlaylist(const uniString::utf8& path);

    // ---- admin interface ----
    void getStatus(uniString::utf8& playlistName, uniString::utf8& playlistPath, uniString::utf8& currentFile,
                   uniString::utf8& nextFile) const;
    // Appends the registry in name order.
    void listPlaylists(std::vector<std::pair<uniString::utf8, uniString::utf8>>& playlists,
                       uniString::utf8& currentPlaylist, uniString::utf8& mainPlaylist) const;
    // The entries of the registered file; m_lock only for the look-up. Throws
    // name + " not found", or the reader's error.
    void getPlaylistEntries(const uniString::utf8& name, entries_t& entries);
    // Writes the entries to a new file <archive>/<name>_<number>.lst and
    // registers it. Refuses (std::runtime_error, nothing written) a name
    // outside letters, digits, blank, '_', '-' and '.' (no leading '.', no
    // ".."), and entries that would read back as remote-application lines or
    // hold CR, LF or NUL. Any failure removes the file and throws.
    void addUploadedPlaylist(const uniString::utf8& name, const std::vector<uniString::utf8>& entries, bool flag);

    // Reads a playlist file; the main playlist file through the cache. Takes
    // m_cacheLock for the cache only, never across the read, so the caller may
    // hold m_lock. Throws the reader's errors (playlistfile.h).
    void loadPlaylistFile(const uniString::utf8& path, entries_t& out);

    // Called with no lock of the manager held before each folder listing, file
    // move and playlist read; tests slow the disk down with it. Set it before
    // other threads use the manager.
    using diskStepHook_t = std::function<void(const uniString::utf8& path)>;
    void setDiskStepHook(diskStepHook_t hook);

    // ---- decode thread ----
    // The song to play now and the coming ones. Applies a pending reload,
    // looks into the priority folder and drops finished playlists on the way.
    // Files are read and moved, and remote-application entries run, while
    // m_lock is released.
    nextSongSet getNextSongSet();

    // ---- ReplayGain calculator and its head start ----
    songInfo getNextReplayGainFile();
    // The file names still queued for the calculator, front first.
    std::vector<uniString::utf8> replayGainQueueFiles() const;
    // Take no m_lock. The wait ends at the head start or on the stop flag.
    void waitForRGToGetAhead();
    // The same, at most ms; true once the head start was given.
    bool waitForRGToGetAhead(int ms);
    void clearWait();

    // (name, calendar id) of every queued playlist from the front. For status and tests.
    std::vector<std::pair<uniString::utf8, int>> queuedPlaylists() const;

private:
    struct activation_t {
        int calendarID;
        const uniString::utf8& name;
        bool loopAtEnd;
        int priority;
        bool shuffle;
        long duration;
        long now;
    };
    struct priorityFolders_t {
        std::string watched;
        std::string archive;
    };

    void reloadMainPlaylist();
    void invalidateMainPlaylistCache();
    nextSongSet finishSelection(playlistSelection& sel);
    void takePriorityEntry(const priorityFolders_t& folders, const std::string& name);
    void setAside(const std::string& source, const std::string& name, const std::string& why);
    uniString::utf8 uploadFileName(const uniString::utf8& name);
    void diskStep(const uniString::utf8& path) const;
    void logRegistration(const uniString::utf8& name, const uniString::utf8& path, bool calculateReplayGain) const;
    // Logs the debug record and the failure; false when activate threw.
    bool tryActivation(const activation_t& a, const std::function<void()>& activate) const;
    // Caller holds m_lock.
    void storeRegistration(const uniString::utf8& name, const uniString::utf8& path, bool calculateReplayGain,
                           entries_t entries);
    uniString::utf8 registeredPath(const uniString::utf8& name) const;
    // The queued form of an activation, play order made; no lock needed.
    static std::unique_ptr<queuedPlaylist> makeQueued(const activation_t& a, entries_t entries);
    uniString::utf8 unregisterPlaylist(const uniString::utf8& name, bool deleteFile);

    // Lock order: m_lock, then m_cacheLock, then the calendar manager's lock
    // (taken inside m_calendarDeactivation), then the lock of m_replayGainAhead.
    // The calendar manager never waits for m_lock while it holds its own lock.
    // No lock of the manager is held while a remote application runs or, after
    // start-up, while a file is read, moved or deleted.
    mutable OVN_namespace::mutex m_lock;
    registry_t m_registry;                                // m_lock
    entries_t m_mainPlaylistCache;                        // m_cacheLock
    bool m_mainPlaylistCacheValid = false;                // m_cacheLock
    uint64_t m_mainPlaylistCacheGeneration = 0;           // m_cacheLock; counts invalidations
    uniString::utf8 m_mainPlaylistFile;                   // written under both locks, read under either
    uniString::utf8 m_mainPlaylistName;                   // m_lock
    OVN_namespace::mutex m_cacheLock;
    playlistPriorityQueue m_playlistQueue;                // m_lock
    replayGainPriorityQueue m_replayGainQueue;            // m_lock
    uniString::utf8 m_priorityPlaylistDirectory;          // m_lock
    uniString::utf8 m_priorityPlaylistArchiveDirectory;   // m_lock
    std::set<std::string> m_setAsidePriorityFiles;        // decode thread only
    nextSongSet m_lastSongSet;                            // m_lock
    calendarDeactivation_t m_calendarDeactivation;        // m_lock
    remoteAppLimits m_remoteAppLimits;                    // m_lock
    event m_replayGainAhead{true};                        // its own lock
    diskStepHook_t m_diskStepHook;
    uint64_t m_replayGainFilesHandedOut = 0;              // m_lock
};
