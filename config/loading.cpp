// Loading a configuration: the main file, an inherited streaming-server file and
// the endpoints derived from its streams, the log switch, and clearing at the
// end of a run.

#include "config/config.h"
#include "config/reader_internal.h"

#include "core/fileutil.h"
#include "core/stringutil.h"

#include <cerrno>

using namespace configReader;

// Loads the main file named by the first argument, then an inherited server file if the main one
// names it, and turns the streams found there into endpoint slots. The order in load matters: each
// step reads what the one before has stored, and the log switch is settled last. Problems gather
// in deferredMessages, and the result of load speaks for the main file alone. The options,
// messages and noted values are shared state under m_lock, which the small queries at the end take
// as well.
std::vector<uniString::utf8> config::preflightLoad(const std::vector<uniString::utf8>& arguments)
{
    if (arguments.empty()) return {};
    (void)load(arguments.front());
    // The file name is used up even when the load failed: "a.conf", "x" returns just "x".
    return std::vector<uniString::utf8>(arguments.begin() + 1, arguments.end());
}

bool config::load(const uniString::utf8& fileName)
{
    stackLock l(m_lock);
    confFiles.clear();
    confFiles.push_back(fileName);
    const bool loaded = parseConfigFile(fileName, true);
    // A stream dropped from the server's file must not survive into this run.
    for (const auto& [key, a] : serverOptionMap) (this->*a.clear)();
    const uniString::utf8 inherited = _inheritconfig();
    // If the inherited file cannot be opened, no endpoint is derived and those of the main file
    // stay as they are.
    if (!inherited.empty() && parseInheritedServerConfig(inherited)) deriveEndpoints(inherited);
    settleLogSwitch(loaded);
    return loaded;
}

void config::settleLogSwitch(bool loaded)
{
    // An empty vector means that no value was stored for the switch, so logging defaults to on.
    if (m_log.empty()) assign_log(0, "1");
    // Without a logfile line the built-in file is used, and log=0 still holds.
    if (!loaded || m_logFile.empty()) return;
    // This runs after parsing, so a log file named "none", in upper or lower case, switches
    // logging off even where the file says log=1.
    const uniString::utf8 name = _logFile();
    if (name.empty() || stringUtil::compareStringsWithoutCase(name, uniString::utf8("none")) ||
        stringUtil::compareStringsWithoutCase(name, uniString::utf8("/dev/null")))
        assign_log(0, "0");
}

// Returns false only when the file cannot be opened. Reading that stops at the size limit still
// returns true, and the lines before it count.
bool config::parseInheritedServerConfig(const uniString::utf8& fileName)
{
    for (const auto& [key, a] : serverOptionMap) (this->*a.clear)();
    const fileUtil::filePtr f = fileUtil::openRegularFile(fileName);
    if (!f) {
        // Copied at once, because building the message could change errno.
        const int error = errno;
        deferredMessages.push_back(openFailureText(fileName, error, " - loading will be aborted"));
        return false;
    }
    lineReader reader(f.get());
    std::string line;
    for (long lineNo = 1;; ++lineNo) {
        const auto r = reader.next(line);
        if (r == lineReader::END) break;
        if (r == lineReader::FILE_TOO_LARGE) {
            deferredMessages.push_back("[CONFIG] Reading of `" + fileName + "' stops on line " + num(lineNo) +
                                       ": the file is larger than " + num(long(maxFileBytes)) + " bytes");
            break;
        }
        if (r == lineReader::TOO_LONG)
            deferredMessages.push_back("[CONFIG] Line " + num(lineNo) + " of `" + fileName + "' is longer than " +
                                       num(long(maxLineBytes)) + " bytes - ignored");
        else
            readServerStatement(line, lineNo, fileName);
    }
    return true;
}

// The server's file holds many keys of its own: those are skipped without a word.
void config::readServerStatement(const std::string& line, long lineNo, const uniString::utf8& fileName)
{
    const statement s = splitLine(line);
    if (s.kind != statement::STATEMENT) return;
    const keyIndex k = splitKey(s.keyText);
    const auto it = serverOptionMap.find(k.key);
    if (it == serverOptionMap.end()) return;
    const accessor_t& a = it->second;
    const bool multi = (this->*a.multi)();
    // Index 0 is accepted here, unlike in readStatement, but a negative one would wrap to a huge
    // unsigned index.
    if (multi && k.index < 0) return;
    const uniString::utf8 where = " on line " + num(lineNo) + " of `" + fileName + "' - ignored";
    if (multi && k.index > maxIndex) {
        deferredMessages.push_back("[CONFIG] Index " + num(k.index) + " above " + num(maxIndex) + where);
        return;
    }
    // Checked before assigning, so that the message can name the line; the check inside assign
    // cannot.
    const uniString::utf8 why = refusal(a.check, multi ? k.key + "_" + num(k.index) : k.key, s.value);
    if (!why.empty()) {
        deferredMessages.push_back("[CONFIG] " + why + where);
        return;
    }
    (this->*a.assign)(multi ? static_cast<unsigned long>(k.index) : 0, s.value);
}

// Stream N of the server is streamid_N with streampassword_N; its endpoint slot
// is its stream id.
void config::deriveEndpoints(const uniString::utf8& fileName)
{
    const int port = _portBase();
    const uniString::utf8 source = _password();
    uniString::utf8 server = stringUtil::toLower(stringUtil::stripWhitespace(_srcIP()));
    if (server == "any") server.clear();
    const broadcastProtocol_t protocol = _yp2() ? PROTO_PLRN21 : PROTO_CORVANE1;

    std::map<unsigned long, streamConfig> streams;
    for (unsigned long n = 0; n < count_stream_ID(); ++n) {
        // Indexes may have gaps: with only streamid_1 and streamid_3 given, slots 0 and 2 hold
        // nothing from the file and are skipped.
        if (!slotAssigned_stream_ID(n)) continue;
        const int id = native_fetch_stream_ID(n);
        // The id becomes a vector index below, so it has the same upper limit as a written index.
        if (id < 0 || id > maxIndex) {
            deferredMessages.push_back("[CONFIG] Stream id " + num(id) + " of `" + fileName +
                                       "' is out of range (0 to " + num(maxIndex) + ") - ignored");
            continue;
        }
        uniString::utf8 auth = native_fetch_stream_password(n);
        if (auth.empty()) auth = source;
        const auto slot = static_cast<unsigned long>(id);
        // When two streams share an id, the one with the higher n wins: streamid_1=5 and
        // streamid_2=5 leave one endpoint in slot 5, with the second stream's password.
        streams.insert_or_assign(slot, streamConfig(slot, port, source, protocol, auth, server));
    }
    // Without a usable stream, slot 1 still gets an endpoint, with the older protocol whatever
    // _yp2 says.
    if (streams.empty()) streams.emplace(1, streamConfig(1, port, source, PROTO_CORVANE1, "", server));

    // Slots outside the map keep what the main file gave them.
    for (const auto& [slot, st] : streams) {
        native_assign_plrnStreamID(slot, static_cast<int>(st.id));
        native_assign_streamOutPassword(slot, st.password);
        native_assign_streamOutPort(slot, st.port);
        native_assign_broadcastProtocol(slot, st.protocol);
        native_assign_plrnAuth(slot, st.auth);
        native_assign_streamOutServer(slot, st.server);
    }
    // Only a key the server's file gives replaces the DJ cipher, not its default.
    if (!m_plrnCipherKey.empty() && !_plrnCipherKey().empty()) assign_plrnSourceCipherKey(0, _plrnCipherKey());
}

// confFiles and the server options are left alone here, since load resets both itself.
void config::clearAll()
{
    stackLock l(m_lock);
    for (const auto& [key, a] : optionMap) (this->*a.clear)();
    deferredMessages.clear();
    unreadValues.clear();
    pendingChanges.clear();
    m_endpointsEdited = false;
    // The managers that registered them are gone by the end of a run.
    m_playlistMapProvider = nullptr;
    m_djMapProvider = nullptr;
}

bool config::fileExists(const uniString::utf8& fileName)
{
    return static_cast<bool>(fileUtil::openRegularFile(fileName));
}

uniString::utf8 config::logFileIfEnabled() const
{
    stackLock l(m_lock);
    return _log() ? _logFile() : uniString::utf8();
}

bool config::screenLogEnabled() const
{
    stackLock l(m_lock);
    return _screenLog() && _log();
}

uniString::utf8 config::unreadValue(const uniString::utf8& key) const
{
    stackLock l(m_lock);
    const auto it = unreadValues.find(key);
    // Keys of indexed options carry their index, as in "name_3". An empty result means that
    // nothing was noted, or that the noted text was itself empty.
    return it == unreadValues.end() ? uniString::utf8() : it->second;
}
