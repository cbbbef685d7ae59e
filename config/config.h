#pragma once
// The one configuration object of the daemon. Every option is a typed value
// store generated from config/options.def; an unset option answers its default.
//
// Locking: m_lock guards every store, the registries' targets, deferredMessages,
// pendingChanges and confFiles. It is not recursive.
// - Public getters X() take m_lock and may be called from any thread.
// - _X(), fetch_X, assign_X, native_fetch_X, native_assign_X, count_X, clear_X and
//   the registry records take no lock: call them with m_lock held (or while only
//   one thread uses the object). Never call X() while holding m_lock.

#include "core/sync.h"
#include "core/unistring.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

// Set when a run-time change waits for the next start (or an endpoint was
// edited); cleared by the service at the start of every run.
extern std::atomic<bool> restartPending;
// The engine's name for the same flag.
inline std::atomic<bool>& restartRequiredFlag = restartPending;

struct djMapInfo;
class msgQueue;

class config {
public:
    // Any 32-bit code is kept; the broadcast setup treats codes other than 2 and 3 as 1.
    enum broadcastProtocol_t : int32_t { PROTO_CORVANE1 = 1, PROTO_PLRN2 = 2, PROTO_PLRN21 = 3 };

    enum optType_t : int {
        OPT_STANDARD = 0, // reachable through setOptions and the option listing
        OPT_ENDPOINT = 1, // per-endpoint option or server-configuration key
        OPT_LIST = 2      // playlist list, DJ accounts, capture switch, time multiplier
    };

    // Which values a run-time change or a file line may store: any, a port
    // (0-65535, 0 = off), a port 1-65535, a number not below 0, or not below 1,
    // or a strftime pattern of a file name that stays in its folder. A
    // LISTEN_PORT is a port (0 = off) the daemon listens on; a LISTEN_PORT_PAIR
    // also has a listener on its port + 1, so it stops at 65534.
    enum class valueCheck_t { ANY, PORT, PORT1, NOT_NEGATIVE, POSITIVE, FILE_PATTERN, LISTEN_PORT, LISTEN_PORT_PAIR };
    // How the text of a value is read: as it is, like atoi, or like atof.
    enum class valueKind_t { TEXT, INTEGER, REAL };

    struct accessor_t {
        void (config::*assign)(unsigned long index, const uniString::utf8& text);
        uniString::utf8 (config::*fetch)(unsigned long index) const;
        unsigned long (config::*count)() const;
        bool (config::*multi)() const;
        void (config::*clear)();
        void (config::*changeCallback)() const;
        bool restartRequired;
        optType_t optType;
        valueCheck_t check;
        valueKind_t kind;
    };
    using optionMap_t = std::map<uniString::utf8, accessor_t>;

    struct encoderInfo_t {
        uniString::utf8 encoder;
        int bitrate = 0;
        int samplerate = 0;
        int channels = 0;
        int mp3quality = 0;
        int mp3mode = 0;
        bool operator==(const encoderInfo_t&) const = default;
    };

    struct networkInfo_t {
        broadcastProtocol_t protocol = PROTO_CORVANE1;
        uniString::utf8 server;
        int port = 0; // 1-65535 once stored
        uniString::utf8 password;
        int plrnStreamID = 0;
        uniString::utf8 plrnUserID;
        uniString::utf8 plrnAuth;
        bool plrnRadioMetadata = false;
        bool plrnNewMetadata = false;
        bool operator==(const networkInfo_t&) const = default;
    };

    struct endpointInfo_t {
        uniString::utf8 endpointName;
        encoderInfo_t encoderInfo;
        networkInfo_t networkInfo;
        bool operator==(const endpointInfo_t&) const = default;
    };

    // One stream of an inherited streaming-server configuration.
    struct streamConfig {
        unsigned long id = 1;
        int port = 8000;
        uniString::utf8 password;
        broadcastProtocol_t protocol = PROTO_CORVANE1;
        uniString::utf8 auth;
        uniString::utf8 server;

        streamConfig() = default;
        streamConfig(unsigned long id, int port, const uniString::utf8& password, broadcastProtocol_t protocol,
                     const uniString::utf8& auth, const uniString::utf8& server);
        bool operator==(const streamConfig&) const = default;
    };

    config();
    ~config();
    config(const config&) = delete;
    config& operator=(const config&) = delete;

    // Built-in secrets, settings of the build.
    static const char* builtInAdminPassword();
    static const char* builtInDjPassword();
    static const char* builtInStreamPassword();
    static const char* builtInDjCipher();
    static const char* builtInServerCipher();

    // ---- value stores and conversions (no lock) ----
    template <typename T, typename D> static T fetchMulti(const std::vector<T>& values, const size_t& index, D def)
    {
        return index < values.size() ? values[index] : T(def);
    }
    template <typename T, typename D> static void native_assignMulti(std::vector<T>& values, size_t index, const T& value, const D& def)
    {
        while (values.size() <= index) values.push_back(T(def));
        values[index] = value;
    }
    template <typename T, typename D> static void assignMulti(std::vector<T>& values, size_t index, const uniString::utf8& text, const D& def)
    {
        while (values.size() <= index) values.push_back(T(def));
        T v{};
        convert(text, v);
        values[index] = v;
    }

    // Text to value the way atoi/atof read it: "12abc" is 12, "abc" is 0, a switch is
    // on when its number is not 0 ("yes" is off). Numbers beyond int saturate.
    template <typename S> static void convert(const S& text, S& out) { out = text; }
    static void convert(const uniString::utf8& text, int& out);
    static void convert(const uniString::utf8& text, unsigned& out);
    static void convert(const uniString::utf8& text, short& out);
    static void convert(const uniString::utf8& text, bool& out);
    static void convert(const uniString::utf8& text, double& out);
    static void convert(const uniString::utf8& text, broadcastProtocol_t& out);

    template <typename S> static uniString::utf8 revert(const S& value) { return value; }
    static uniString::utf8 revert(int value);
    static uniString::utf8 revert(unsigned value);
    static uniString::utf8 revert(short value);
    static uniString::utf8 revert(bool value);
    static uniString::utf8 revert(double value); // six significant digits: 6.0 -> "6"
    static uniString::utf8 revert(broadcastProtocol_t value);

    // ---- value checks shared by run-time changes and the endpoint edits ----
    // false when the text holds CR, LF or NUL: the file writer could not write it back.
    static bool storableText(const uniString::utf8& text);
    // Why the configuration file would not give the text back as it was taken
    // when it is written under `key` (as the writer writes it, "_N" included):
    // a line break or NUL, a line longer than the reader takes, white space at
    // its ends that the reader drops. Names `what`; empty when it comes back.
    static uniString::utf8 fileRefusal(const uniString::utf8& what, const uniString::utf8& key,
                                       const uniString::utf8& text);
    // The longest key under which the writer may write an entry of a list that
    // it numbers from 1 (djpassword_N): the reader's highest index.
    static uniString::utf8 widestListKey(const char* key);
    // Throw std::runtime_error with the fileRefusal (`what` is the key in the
    // first form), or when the port lies outside 1-65535 (0-65535 when zeroAllowed).
    static void requireStorable(const uniString::utf8& key, const uniString::utf8& text);
    static void requireStorable(const uniString::utf8& what, const uniString::utf8& key, const uniString::utf8& text);
    static void requirePort(const uniString::utf8& what, long port, bool zeroAllowed);
    // Why the text may not be stored under the check, or empty when it may.
    static uniString::utf8 refusal(valueCheck_t check, const uniString::utf8& what, const uniString::utf8& text);
    template <typename T> static constexpr valueKind_t kindOf()
    {
        if constexpr (std::is_floating_point_v<T>) return valueKind_t::REAL;
        if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) return valueKind_t::INTEGER;
        return valueKind_t::TEXT;
    }

    // ---- generated per-option operations (see options.def) ----
#define CVMIXD_OPT_DECL_SINGLE(X, T) \
    void assign_##X(unsigned long index, const uniString::utf8& text); \
    uniString::utf8 fetch_##X(unsigned long index) const; \
    unsigned long count_##X() const; \
    bool multi_##X() const; \
    void clear_##X();
#define CVMIXD_OPT_DECL_MULTI(X, T) \
    CVMIXD_OPT_DECL_SINGLE(X, T) \
    T native_fetch_##X(unsigned long index) const; \
    /* true once the slot was assigned since the last clear_X */ \
    bool slotAssigned_##X(unsigned long index) const;
#define CVMIXD_OPT_GET_GETTER(X, T) T X() const; T _##X() const;
#define CVMIXD_OPT_GET_UNLOCKED(X, T) T _##X() const;
#define CVMIXD_OPT_GET_NOGETTER(X, T)
#define CVMIXD_OPT_GET_NATIVE(X, T)
#define CVMIXD_OPT_GET_NATIVE_RW(X, T) void native_assign_##X(unsigned long index, const T& value);
#define CVMIXD_OPTION(key, X, T, def, index, callback, restart, cls, registry, getter, check) \
    CVMIXD_OPT_DECL_##index(X, T) CVMIXD_OPT_GET_##getter(X, T)
#include "config/options.def"

    // ---- registries (filled by the constructor, never changed after) ----
    const optionMap_t& optionRegistry() const { return optionMap; }
    const optionMap_t& serverOptionRegistry() const { return serverOptionMap; }

    // ---- change callbacks, in the order in which one run-time change calls them ----
    // Each posts its message to the queue of setMessageQueue, if any. Caller holds m_lock.
    void noChangeCallback() const;
    void postServerIntroFile() const;
    void postServerBackupFile() const;
    void postCaptureOff() const;
    void postCaptureReplayGain() const;
    void postDjReplayGain() const;
    void postVuReload() const;
    void postDjRestart() const;
    void postAdminRestart() const;
    void postFlashPolicyServerRestart() const;
    void postFlashPolicyAndAdminRestart() const;
    // The run's message queue, which the main loop serves: the run sets it at
    // start-up and nullptr before the queue goes; outside a run a change posts
    // nothing. Takes m_lock.
    void setMessageQueue(msgQueue* queue);

    // ---- the daemon's listening ports (options marked LISTEN_PORT*) ----
    struct listenPort_t {
        uniString::utf8 key; // the option that sets the port
        int offset = 0;      // the listener takes the option's port + offset
        int port = 0;
        uniString::utf8 name() const; // "djport", "djport + 1"
    };
    using listenPorts_t = std::vector<listenPort_t>;
    // The listeners of the next start (a change waiting for it counts), in key
    // order; those switched off (0) are left out. Takes m_lock.
    listenPorts_t listenPorts() const;
    // Why a listener of the option `key` (of any option when key is empty)
    // cannot take its port: another listener of the list takes it too. Empty
    // when each has a port of its own.
    static uniString::utf8 sharedPortRefusal(const listenPorts_t& ports, const uniString::utf8& key);

    // ---- run-time changes and option listing (take m_lock) ----
    using optionChanges_t = std::map<uniString::utf8, uniString::utf8>;
    // Keys match exactly (no case folding, no index). Every entry is checked first:
    // an unknown key, a key of class 1 or 2, a value that the file would not give
    // back (fileRefusal), a port out of range or not a number, or a listening port
    // that another listener takes too throws std::runtime_error and changes nothing. Then restart-required
    // options wait in pendingChanges (setting restartPending), the others are assigned
    // and each distinct change callback runs once, in callback order. A value equal to
    // the live one drops a waiting change of that key, and restartPending is cleared
    // when that was the last one and no endpoint was edited.
    void setOptions(optionChanges_t::const_iterator first, optionChanges_t::const_iterator last);
    using optionFormatter_t = uniString::utf8 (*)(const uniString::utf8& key, const uniString::utf8& value);
    // Formatter results joined in list order, showing a waiting value where there is
    // one. Throws std::runtime_error for an unknown or non-standard name.
    uniString::utf8 convertOptions(const char* const* first, const char* const* last,
                                   optionFormatter_t formatter) const;
    // The standard options that the option listing (getoptions) reports, in its
    // order: neither the secrets adminpassword and djcipher, nor inheritconfig,
    // include and displaymetadatapattern.
    static std::span<const char* const> standardOptionList();
    void captureOptionOn();
    void captureOptionOff();
    // Copy of the changes waiting for the next start.
    optionChanges_t pendingOptionChanges() const;

    // ---- file reader, loading, chooser, writer, endpoint lists ----
    // Reads one file into optionMap; includes recurse (a file already being read, or
    // one nested too deep, is refused). Only regular files are opened, without ever
    // blocking. Complaints go to deferredMessages with their line numbers; never
    // stops on a bad line. Caller holds m_lock.
    bool parseConfigFile(const uniString::utf8& path, bool prompt);
    // Reads the main file and an inherited server file; takes m_lock.
    bool load(const uniString::utf8& fileName);
    // Loads the first argument, answers the rest.
    std::vector<uniString::utf8> preflightLoad(const std::vector<uniString::utf8>& arguments);
    // Reads serverOptionMap keys of a streaming server's file. Caller holds m_lock.
    bool parseInheritedServerConfig(const uniString::utf8& fileName);
    // Clears every optionMap option, deferredMessages and pendingChanges, and drops
    // the registered map providers; takes m_lock.
    void clearAll();
    // Writes the sixteen endpoint options of one slot. Caller holds m_lock and has
    // checked the record (requirePort, requireStorable) where it comes from outside.
    void assignEndpoint(const endpointInfo_t& endpoint, unsigned long slot);
    static bool fileExists(const uniString::utf8& fileName);
    uniString::utf8 logFileIfEnabled() const; // takes m_lock
    bool screenLogEnabled() const;            // takes m_lock
    // Interactive choice of ./*.conf; false in daemon mode. Takes no lock itself.
    // The first form reads std::cin and logs through globalLogger (the console when
    // no logger runs); the second reads `in` and hands every record to `log`.
    using chooserLog_t = void (*)(bool error, const uniString::utf8& text);
    bool chooseConfigFile();
    bool chooseConfigFile(std::istream& in, chooserLog_t log);
    // Writes everything back over confFile() through a temporary file in the same
    // folder that is renamed over it (mode kept; 0600 for a new file). false on
    // failure, the old file then being untouched; never throws. Takes m_lock, but
    // not while it asks the map providers or does file I/O.
    bool rewriteConfigFile();
    bool rewriteConfigFile(uniString::utf8& error);
    // Throws std::runtime_error "I/O error writing to file " + fileName on a short write.
    static void writeConfigLine(const uniString::utf8& key, const uniString::utf8& value, FILE* f,
                                const uniString::utf8& fileName);
    // The live playlist registry and DJ accounts that the writer writes back. The
    // playlist and DJ managers register theirs at start-up and must set nullptr
    // before they go; without one the writer uses playlistMap() / djMap(). The
    // setters take m_lock; the writer calls a provider without holding it.
    using playlistMapProvider_t = std::function<std::map<uniString::utf8, uniString::utf8>()>;
    using djMapProvider_t = std::function<std::map<uniString::utf8, djMapInfo>()>;
    void setPlaylistMapProvider(playlistMapProvider_t provider);
    void setDjMapProvider(djMapProvider_t provider);
    // Endpoint N of the options. Caller holds m_lock.
    bool endpointInfo(endpointInfo_t& info, unsigned long n) const;
    // Endpoints 1 .. n-1; takes m_lock. Defined for std::vector and std::list of endpointInfo_t.
    template <typename C> void getEndpointList(C& container) const;
    unsigned long numOutConnections() const; // takes m_lock
    // Replaces the endpoint whose listed name equals the record's name, else appends
    // it. Throws std::runtime_error, changing nothing, when the file would not
    // give a text field back in that slot (fileRefusal) or the port is outside
    // 1-65535. Takes m_lock.
    void setEndpoint(const endpointInfo_t& endpoint);
    // By listed name ("endpoint" + N for an unnamed one). Takes m_lock.
    bool deleteEndpoint(const uniString::utf8& name, endpointInfo_t& out);
    std::map<uniString::utf8, djMapInfo> djMap() const;             // takes m_lock
    std::map<uniString::utf8, uniString::utf8> playlistMap() const; // takes m_lock

    // Slot 0 of confFiles, or empty. confFile() takes m_lock, _confFile() does not.
    uniString::utf8 confFile() const
    {
        stackLock l(m_lock);
        return _confFile();
    }
    uniString::utf8 _confFile() const { return confFiles.empty() ? uniString::utf8() : confFiles.front(); }
    // The value of the file's last line for key ("adminport", "encoder_1")
    // when that line was refused or its value is not a number; empty when the
    // line was taken as it stands, or there is none. Takes m_lock.
    uniString::utf8 unreadValue(const uniString::utf8& key) const;
    // A copy, taken under m_lock.
    std::vector<uniString::utf8> deferredLogMessages() const
    {
        stackLock l(m_lock);
        return deferredMessages;
    }

private:
    struct includeChain; // files being read, innermost last (reader.cpp)
    bool parseConfigFile(const uniString::utf8& path, bool prompt, includeChain& chain);
    void readStatements(FILE* f, includeChain& chain);
    void readStatement(const std::string& line, long lineNo, includeChain& chain);
    void include(const uniString::utf8& path, long lineNo, includeChain& chain);
    void nameUnnamedEndpoints();
    void readServerStatement(const std::string& line, long lineNo, const uniString::utf8& fileName);
    void deriveEndpoints(const uniString::utf8& fileName);
    void settleLogSwitch(bool loaded);
    std::map<uniString::utf8, uniString::utf8> _playlistMap() const;
    std::map<uniString::utf8, djMapInfo> _djMap() const;
    uniString::utf8 reportedEndpointName(unsigned long n) const;
    void collectConfigLines(std::vector<std::pair<uniString::utf8, uniString::utf8>>& lines) const;

    playlistMapProvider_t m_playlistMapProvider = nullptr; // guarded by m_lock
    djMapProvider_t m_djMapProvider = nullptr;             // guarded by m_lock
    msgQueue* m_msgQueue = nullptr;                        // guarded by m_lock

public:
    // ---- end ----

private:
    // Appends a deferred message and answers false when a text may not be stored.
    bool admit(const char* key, unsigned long index, bool multi, valueCheck_t check, const uniString::utf8& text);
    void checkChange(const uniString::utf8& key, const uniString::utf8& value) const;
    // listenPorts with the values of `request` in place of those of its keys.
    listenPorts_t listenPortsLocked(const optionChanges_t& request) const;

    mutable OVN_namespace::mutex m_lock;
    optionMap_t optionMap;
    optionMap_t serverOptionMap;
    std::vector<uniString::utf8> deferredMessages;
    std::map<uniString::utf8, uniString::utf8> unreadValues; // unreadValue
    optionChanges_t pendingChanges;
    // An endpoint was set or deleted since the last clearAll: restartPending
    // stays set even when no option change waits any more.
    bool m_endpointsEdited = false;
    std::vector<uniString::utf8> confFiles;

    // Value stores: m_X (empty while unset) and, for per-index options, m_X_assigned.
#define CVMIXD_OPT_STORE_SINGLE(X, T) std::vector<T> m_##X;
#define CVMIXD_OPT_STORE_MULTI(X, T) \
    std::vector<T> m_##X; \
    std::set<unsigned long> m_##X##_assigned;
#define CVMIXD_OPTION(key, X, T, def, index, callback, restart, cls, registry, getter, check) \
    CVMIXD_OPT_STORE_##index(X, T)
#include "config/options.def"
};

// One DJ account.
struct djMapInfo {
    int priority = 1;
    long banTime = 0; // seconds since the epoch; 0: not banned
    uniString::utf8 login = "dj";
    uniString::utf8 password; // the build's DJ password unless given
    bool enabled = false;
    bool cFlag = false;
    bool archive = false;

    djMapInfo();
    djMapInfo(int priority, const uniString::utf8& login, const uniString::utf8& password);
    bool operator==(const djMapInfo&) const = default;
};

extern config gConfig;

uniString::utf8 versionString();             // "2.0.0.51"
const uniString::utf8& programName();        // "cvmixd"
uniString::utf8 emptyUtf8String();
