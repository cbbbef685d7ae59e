#pragma once
// Line reading and statement splitting shared by the reader of the daemon's own
// configuration file and the reader of an inherited streaming-server file.
// Private to config/. Stateless apart from lineReader; nothing here locks.

#include "config/config.h"
#include "core/unistring.h"

#include <cstdio>
#include <optional>
#include <string>

namespace configReader {

// Longest line taken; a longer one is refused whole, never split into statements.
constexpr size_t maxLineBytes = 65536;
// Reading a file stops after this many bytes (a device or a runaway file).
constexpr size_t maxFileBytes = 16 * 1024 * 1024;
// Largest index of a per-index option: the value vectors grow to the index given.
constexpr long maxIndex = 10000;
// Include files nested below the main file; a deeper include is refused.
constexpr size_t maxIncludeDepth = 32;

// Reads whole lines (without the line feed) from a file it does not own.
class lineReader {
public:
    explicit lineReader(FILE* f) : m_file(f) {}
    enum result_t { LINE, TOO_LONG, END, FILE_TOO_LARGE };
    // LINE: line holds the bytes. TOO_LONG: the line was skipped up to its end.
    // END: end of file or a read error. FILE_TOO_LARGE: stopped at maxFileBytes.
    result_t next(std::string& line);

private:
    FILE* m_file;
    size_t m_total = 0;
};

// One line split at its separator (the first "=" or carriage return).
struct statement {
    enum kind_t { BLANK, NO_SEPARATOR, STATEMENT } kind = BLANK;
    uniString::utf8 keyText; // as written, byte-order mark dropped, blanks before the separator kept
    uniString::utf8 value;   // white space stripped from both ends
};
statement splitLine(const std::string& line);

// The key text split at its underscores.
struct keyIndex {
    uniString::utf8 key;        // first piece (or the whole key text), stripped and lower-cased
    uniString::utf8 firstPiece; // first piece as written
    long index = 1;             // 1 without underscore; the leading number of the second piece, else 0
};
keyIndex splitKey(const uniString::utf8& keyText);

// Keys whose values are file or folder names (backslashes become slashes).
bool isFileKey(const uniString::utf8& key);

// Decimal text of n, for messages.
std::string num(long n);

// Text from a file made fit for a message (OVN_logger::logSafeText, 512 bytes).
uniString::utf8 shown(const uniString::utf8& text);

// "[CONFIG] Could not find `path'" (or "Could not read `path': is not a
// regular file" for a FIFO, device or folder) + consequence.
uniString::utf8 openFailureText(const uniString::utf8& path, int error, const char* consequence);

// The line the writer writes for the key (as written, "_N" included) and the
// value, line end included.
std::string writtenLine(const uniString::utf8& key, const uniString::utf8& value);
// The value the reader takes from that line, or nullopt when it takes none
// (the line is too long, or it is broken into more than one).
std::optional<uniString::utf8> readBack(const uniString::utf8& key, const uniString::utf8& value);

// Whether the whole text is a number of that kind (anything is TEXT).
bool readsAsNumber(config::valueKind_t kind, const uniString::utf8& text);

} // namespace configReader
