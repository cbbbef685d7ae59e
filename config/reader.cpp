// Reader of the daemon's configuration file: key=value lines, `_N` indexes and
// include lines. Every complaint goes to deferredMessages with its line number.

#include "config/config.h"
#include "config/reader_internal.h"

#include "core/fileutil.h"
#include "core/logtext.h"
#include "core/stringutil.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <utility>

namespace configReader {

// Turns the bytes of a configuration file into option values. parseConfigFile opens a file and
// enters it in an includeChain, readStatements takes its lines one by one, and readStatement
// splits each, looks its key up in optionMap and assigns the value. An include statement leads
// back into parseConfigFile with the same chain, which is how loops and deep nesting are noticed.
// A bad line leaves a message and reading goes on. fileRefusal runs the same splitting over a line
// built in memory, to learn whether a value would survive being written and read.
lineReader::result_t lineReader::next(std::string& line)
{
    line.clear();
    bool any = false;
    bool tooLong = false;
    int c;
    while ((c = getc_unlocked(m_file)) != EOF) {
        any = true;
        // The count covers the whole file, line feeds included. A file of exactly 16777216 bytes
        // is read to its end; one byte more stops it, and the callers drop the line begun.
        if (++m_total > maxFileBytes) return FILE_TOO_LARGE;
        if (c == '\n') break;
        // Bytes past the limit are still consumed, so the next call starts at a real line start
        // and line numbers stay right.
        if (line.size() < maxLineBytes)
            line.push_back(static_cast<char>(c));
        else
            tooLong = true;
    }
    // Tells an empty line from the end of the file, and lets a last line without a line feed still
    // count.
    if (!any) return END;
    return tooLong ? TOO_LONG : LINE;
}

statement splitLine(const std::string& line)
{
    statement s;
    // Line ends go first because a carriage return is also a separator: "abc" with a CR LF ending
    // would otherwise pass as a statement with an empty value.
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    size_t first = 0;
    while (first < end && (line[first] == ' ' || line[first] == '\t')) ++first;
    // Section headings in brackets and lines starting with ";" or "#" are reported as BLANK too,
    // so both readers pass over them.
    if (first == end || line[first] == ';' || line[first] == '[' || line[first] == '#') return s;
    const std::string body = line.substr(first, end - first);
    // Only the first separator splits: "a=b=c" gives the key "a" and the value "b=c".
    const size_t sep = body.find_first_of("=\r");
    if (sep == std::string::npos) {
        s.kind = statement::NO_SEPARATOR;
        return s;
    }
    s.kind = statement::STATEMENT;
    s.keyText = uniString::utf8(body.substr(0, sep));
    // These three bytes are the UTF-8 byte-order mark. Left in place, they would become part of
    // the first key and its lookup would fail.
    if (s.keyText.size() > 2 && s.keyText[0] == 0xEF && s.keyText[1] == 0xBB && s.keyText[2] == 0xBF)
        s.keyText.erase(0, 3);
    s.value = stringUtil::stripWhitespace(uniString::utf8(body.substr(sep + 1)));
    return s;
}

namespace {

// atoi's reading (sign and digits, nothing else), saturating instead of overflowing.
long leadingNumber(const uniString::utf8& text)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long v = 0;
    for (; i < text.size() && stringUtil::safe_is_digit(text[i]); ++i) {
        const int d = text[i] - '0';
        // Tested before multiplying, since signed overflow is undefined. The saturated result
        // still fails the callers' range tests.
        if (v > (LONG_MAX - d) / 10) return negative ? LONG_MIN : LONG_MAX;
        v = v * 10 + d;
    }
    return negative ? -v : v;
}

} // namespace

// "PortBase" gives the key "portbase" with index 1, "streamid_3" gives index 3, and "streamid_x"
// gives index 0. Pieces after the second are ignored, so "a_2_9" has index 2.
keyIndex splitKey(const uniString::utf8& keyText)
{
    keyIndex k;
    if (keyText.find('_') == uniString::utf8::npos) {
        k.firstPiece = keyText;
        k.key = stringUtil::toLower(stringUtil::stripWhitespace(keyText));
        return k;
    }
    const auto pieces = stringUtil::tokenizer(keyText, '_');
    if (!pieces.empty()) k.firstPiece = pieces[0];
    k.key = stringUtil::toLower(stringUtil::stripWhitespace(k.firstPiece));
    k.index = pieces.size() > 1 ? leadingNumber(stringUtil::stripWhitespace(pieces[1])) : 0;
    return k;
}

// The comparison is exact, so the key must already be stripped and in lower case, as splitKey
// returns it.
bool isFileKey(const uniString::utf8& key)
{
    static const char* const keys[] = {"calendarfile",     "flashpolicyfile",  "logfile",         "inheritconfig",
                                       "include",          "serverbackupfile", "serverintrofile", "playlistfile",
                                       "playlists",        "archive",          "playlistfilename", "playlistfilepath",
                                       "replaygaintmpdir", "vuimagedirectory"};
    return std::any_of(std::begin(keys), std::end(keys), [&](const char* k) { return key == k; });
}

std::string num(long n) { return stringUtil::tos(n); }

uniString::utf8 shown(const uniString::utf8& text) { return OVN_logger::logSafeText(text, 512); }

// A FIFO or a device is named as what it is, not as missing.
uniString::utf8 openFailureText(const uniString::utf8& path, int error, const char* consequence)
{
    if (error == EINVAL || error == EISDIR)
        return "[CONFIG] Could not read `" + shown(path) + "': " + fileUtil::openErrorText(error) + consequence;
    return "[CONFIG] Could not find `" + shown(path) + "'" + consequence;
}

std::string writtenLine(const uniString::utf8& key, const uniString::utf8& value)
{
    return key.hideAsString() + "=" + value.hideAsString() + stringUtil::eol();
}

// The reader's own steps run over the writer's line, so that what the writer
// may write and what a change may store follow the reader wherever it goes.
std::optional<uniString::utf8> readBack(const uniString::utf8& key, const uniString::utf8& value)
{
    // Declared before the stream, because fmemopen reads from this buffer and it has to outlive f.
    std::string bytes = writtenLine(key, value);
    const std::unique_ptr<FILE, int (*)(FILE*)> f(::fmemopen(bytes.data(), bytes.size(), "r"), &std::fclose);
    // Thrown rather than returned as nullopt, which would wrongly blame the value.
    if (!f) throw std::system_error(errno, std::generic_category(), "readBack: fmemopen");
    lineReader reader(f.get());
    std::string line, rest;
    // The second call must find the end: anything left over means that the value was broken into a
    // further line.
    if (reader.next(line) != lineReader::LINE || reader.next(rest) != lineReader::END) return std::nullopt;
    const statement s = splitLine(line);
    if (s.kind != statement::STATEMENT) return std::nullopt;
    uniString::utf8 back = s.value;
    // The same conversion as in readStatement; without it a backslash in a file name would seem to
    // survive.
    if (isFileKey(splitKey(s.keyText).key)) fileUtil::convertPathSeparators(back);
    return back;
}

bool readsAsNumber(config::valueKind_t kind, const uniString::utf8& text)
{
    const std::string s = text.hideAsString();
    if (kind == config::valueKind_t::TEXT) return true;
    if (kind == config::valueKind_t::REAL) {
        char* end = nullptr;
        (void)std::strtod(s.c_str(), &end);
        // The number must reach the end of the text: "1e3" passes, "1.5x" does not.
        return !s.empty() && end == s.c_str() + s.size();
    }
    const size_t digits = s.starts_with('-') || s.starts_with('+') ? 1 : 0;
    // A sign alone is no number, and "12a" fails here although the conversion would take 12 from
    // it.
    return s.size() > digits && std::all_of(s.begin() + long(digits), s.end(), stringUtil::safe_is_digit<char>);
}

} // namespace configReader

using namespace configReader;

uniString::utf8 config::fileRefusal(const uniString::utf8& what, const uniString::utf8& key,
                                    const uniString::utf8& text)
{
    const uniString::utf8 head = "The value of " + what;
    // Has to come first: a line break also makes readBack return nothing, and would then be
    // reported as a line that is too long.
    if (!storableText(text)) return head + " holds a line break or NUL character";
    const std::optional<uniString::utf8> back = readBack(key, text);
    if (!back)
        return head + " is too long for a line of the configuration file (" + num(long(maxLineBytes)) +
               " bytes, key and \"=\" included)";
    // From here on the value is known to change, and the tests below only find the reason to
    // report.
    if (*back == text) return {};
    if (stringUtil::stripWhitespace(text) != text)
        return head + " begins or ends with white space, which the configuration file drops";
    // For keys that are not file keys a backslash alone reads back unchanged, so such a value has
    // already been accepted above.
    if (text.find('\\') != uniString::utf8::npos)
        return head + " holds a \"\\\", which the configuration file reads as \"/\"";
    return head + " would not read back from the configuration file as it was given";
}

// No permitted index makes the key longer than this one, so a value that fits a line with "_10000"
// fits with every smaller index.
uniString::utf8 config::widestListKey(const char* key) { return key + ("_" + num(maxIndex)); }

namespace {

// Device and inode together identify a file however its path is spelled, so "a.conf", "./a.conf"
// and a symbolic link to it compare equal.
struct fileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const fileId&) const = default;
};

bool identify(FILE* f, fileId& id)
{
    struct stat st {};
    if (::fstat(fileno(f), &st) != 0) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

} // namespace

// One chain is passed by reference through all nested files of a load, and acts as a stack of the
// files now open.
struct config::includeChain {
    struct file {
        uniString::utf8 name;
        bool known; // id is set
        fileId id;
    };
    std::vector<file> files; // the files being read, innermost last
    long includeLine = 0;    // line of the include statement being followed

    bool reading(const fileId& id) const
    {
        // Entries whose identity could not be read are skipped, as their id holds no real file.
        return std::any_of(files.begin(), files.end(), [&](const file& f) { return f.known && f.id == id; });
    }
};

// Starts with an empty chain, so loop and depth checks cover this file and what it includes, not
// earlier loads.
bool config::parseConfigFile(const uniString::utf8& path, bool prompt)
{
    includeChain chain;
    return parseConfigFile(path, prompt, chain);
}

// True means that the file was opened, even if it was then ignored as a loop or broken off for its
// size.
bool config::parseConfigFile(const uniString::utf8& path, bool prompt, includeChain& chain)
{
    const fileUtil::filePtr f = fileUtil::openRegularFile(path);
    if (!f) {
        const int error = errno;
        deferredMessages.push_back(
            openFailureText(path, error, prompt ? " - will now prompt for a config file to load" : ""));
        nameUnnamedEndpoints();
        return false;
    }
    includeChain::file self{path, false, {}};
    // Taken from the open handle, so it describes the very file being read. If this fails, the
    // loop test is skipped and maxIncludeDepth still ends the recursion.
    self.known = identify(f.get(), self.id);
    if (self.known && chain.reading(self.id)) {
        deferredMessages.push_back("[CONFIG] Include loop on line " + num(chain.includeLine) + ": `" + shown(path) +
                                   "' is already being read - ignored");
    } else {
        chain.files.push_back(self);
        try {
            readStatements(f.get(), chain);
        } catch (...) {
            // Keeps the chain equal to the files being read when an exception passes through.
            chain.files.pop_back();
            throw;
        }
        chain.files.pop_back();
    }
    nameUnnamedEndpoints();
    return true;
}

void config::readStatements(FILE* f, includeChain& chain)
{
    lineReader reader(f);
    std::string line;
    for (long lineNo = 1;; ++lineNo) {
        const auto r = reader.next(line);
        if (r == lineReader::END) return;
        if (r == lineReader::FILE_TOO_LARGE) {
            deferredMessages.push_back("[CONFIG] Reading stops on line " + num(lineNo) + ": the file is larger than " +
                                       num(long(maxFileBytes)) + " bytes");
            return;
        }
        if (r == lineReader::TOO_LONG)
            deferredMessages.push_back("[CONFIG] Line " + num(lineNo) + " is longer than " + num(long(maxLineBytes)) +
                                       " bytes - ignored");
        else
            readStatement(line, lineNo, chain);
    }
}

void config::readStatement(const std::string& line, long lineNo, includeChain& chain)
{
    const statement s = splitLine(line);
    if (s.kind == statement::BLANK) return;
    const std::string at = num(lineNo);
    if (s.kind == statement::NO_SEPARATOR) {
        deferredMessages.push_back("[CONFIG] Invalid statement on line " + at);
        return;
    }
    const keyIndex k = splitKey(s.keyText);
    // Indexes in this file start at 1, and a key without underscore counts as 1. So "key_0",
    // "key_-2" and "key_x" all end here, even for options that take no index.
    if (k.index <= 0) {
        deferredMessages.push_back("[CONFIG] Deprecated statement found on line " + at + " -> " + shown(s.keyText) +
                                   " (use " + shown(k.firstPiece) + "_1 and higher.");
        return;
    }
    const auto it = optionMap.find(k.key);
    if (it == optionMap.end()) {
        deferredMessages.push_back("[CONFIG] Invalid item on line " + at);
        return;
    }
    const accessor_t& a = it->second;
    const bool multi = (this->*a.multi)();
    // The limit applies to indexed options alone; the others ignore the number, so
    // "portbase_20000" is taken as "portbase".
    if (multi && k.index > maxIndex) {
        deferredMessages.push_back("[CONFIG] Index " + num(k.index) + " on line " + at + " is above " +
                                   num(maxIndex) + " - ignored");
        return;
    }
    uniString::utf8 value = s.value;
    if (isFileKey(k.key)) fileUtil::convertPathSeparators(value);
    // Handled at once and not stored, so the included statements take effect at this point and
    // lines further down can override them. Slashes are converted by now.
    if (k.key == "include") {
        include(value, lineNo, chain);
        return;
    }
    const uniString::utf8 what = multi ? k.key + "_" + num(k.index) : k.key;
    const uniString::utf8 why = refusal(a.check, what, value);
    if (!why.empty()) {
        deferredMessages.push_back("[CONFIG] " + why + " on line " + at + " - ignored");
        // The option keeps its earlier value; the refused text is noted for unreadValue under the
        // same name that a later good line erases.
        unreadValues[what] = value;
        return;
    }
    const auto index = static_cast<unsigned long>(k.index);
    (this->*a.assign)(index, value);
    unreadValues.erase(what);
    // An empty value raises no complaint. For "80x" the number has already been stored, and the
    // message shows what fetch returns for it, 80.
    if (!value.empty() && !readsAsNumber(a.kind, value)) {
        deferredMessages.push_back("[CONFIG] The value `" + shown(value) + "' of " + what + " on line " + at +
                                   " is not a number - read as " + (this->*a.fetch)(multi ? index : 0));
        unreadValues[what] = value;
    }
}

// Each level of nesting takes stack, and a chain of distinct files is no loop.
void config::include(const uniString::utf8& path, long lineNo, includeChain& chain)
{
    // The main file is an entry too: 33 entries are the main file and 32 nested ones, and an
    // include found in the innermost is refused.
    if (chain.files.size() > maxIncludeDepth) {
        deferredMessages.push_back("[CONFIG] Include of `" + shown(path) + "' on line " + num(lineNo) + " of `" +
                                   shown(chain.files.back().name) + "' is nested more than " +
                                   num(long(maxIncludeDepth)) + " files deep - ignored");
        return;
    }
    // Set just before the call, since a nested include overwrites it, and the loop message needs
    // the line of the statement being followed.
    chain.includeLine = lineNo;
    parseConfigFile(path, false, chain);
}

// Runs after each file, included ones as well. A name given by a later line simply replaces the
// "endpoint2" filled in here, and slot 0 is left out because the file cannot address it.
void config::nameUnnamedEndpoints()
{
    const unsigned long slots = count_broadcastProtocol();
    for (unsigned long n = 1; n < slots; ++n)
        if (fetch_endpointName(n).empty()) assign_endpointName(n, "endpoint" + stringUtil::tos(n));
}
