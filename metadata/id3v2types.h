#pragma once
// The typed fields of ID3v2 frames. Every field is text: numbers stay the
// digits they were read as, raw bytes stay Base64. Each type has one parse
// from a string list, a text form and an XML form keyed by its frame id.

#include "core/unistring.h"

#include <string>
#include <vector>

namespace ID3V2 {

using stringList = std::vector<uniString::utf8>;

struct genreEntry {
    uniString::utf8 code; // the text between "(" and ")", e.g. an ID3v1 genre number
    uniString::utf8 text;
};
struct comment_t {
    uniString::utf8 language, description, text;
};
struct unsyncLyrics_t {
    uniString::utf8 language, description, lyrics;
};
struct userUrl_t {
    uniString::utf8 description, url;
};
struct userText_t {
    uniString::utf8 description, value;
};
struct popularimeter_t {
    uniString::utf8 email, rating, counter;
};
struct picture_t {
    uniString::utf8 mimeType, pictureType, description, data;
};
struct mcdi_t {
    uniString::utf8 data;
};
struct ufid_t {
    uniString::utf8 owner, identifier;
};
struct part_t {
    uniString::utf8 part, total;
};
struct geob_t {
    uniString::utf8 mimeType, filename, description, data;
};
struct priv_t {
    uniString::utf8 owner, data;
};
struct timestamp_t {
    uniString::utf8 year, month, day, hour, minute, second;
};

// Parses by position; short lists leave fields empty. The time stamp throws
// std::runtime_error with its state machine's text, the genre list
// "fromStringList badly formed TCON data <text>".
void fromStringList(const stringList& l, stringList& v);
void fromStringList(const stringList& l, std::vector<genreEntry>& v);
void fromStringList(const stringList& l, comment_t& v);
void fromStringList(const stringList& l, unsyncLyrics_t& v);
void fromStringList(const stringList& l, userUrl_t& v);
void fromStringList(const stringList& l, userText_t& v);
void fromStringList(const stringList& l, popularimeter_t& v);
void fromStringList(const stringList& l, picture_t& v);
void fromStringList(const stringList& l, mcdi_t& v);
void fromStringList(const stringList& l, ufid_t& v);
void fromStringList(const stringList& l, part_t& v);
void fromStringList(const stringList& l, geob_t& v);
void fromStringList(const stringList& l, priv_t& v);
void fromStringList(const stringList& l, timestamp_t& v);

uniString::utf8 toText(const stringList& v);
uniString::utf8 toText(const std::vector<genreEntry>& v);
uniString::utf8 toText(const comment_t& v);
uniString::utf8 toText(const unsyncLyrics_t& v);
uniString::utf8 toText(const userUrl_t& v);
uniString::utf8 toText(const userText_t& v);
uniString::utf8 toText(const popularimeter_t& v);
uniString::utf8 toText(const picture_t& v);
uniString::utf8 toText(const mcdi_t& v);
uniString::utf8 toText(const ufid_t& v);
uniString::utf8 toText(const part_t& v);
uniString::utf8 toText(const geob_t& v);
uniString::utf8 toText(const priv_t& v);
uniString::utf8 toText(const timestamp_t& v);

uniString::utf8 toXML(const std::string& key, const stringList& v);
uniString::utf8 toXML(const std::string& key, const std::vector<genreEntry>& v);
uniString::utf8 toXML(const std::string& key, const comment_t& v);
uniString::utf8 toXML(const std::string& key, const unsyncLyrics_t& v);
uniString::utf8 toXML(const std::string& key, const userUrl_t& v);
uniString::utf8 toXML(const std::string& key, const userText_t& v);
uniString::utf8 toXML(const std::string& key, const popularimeter_t& v);
uniString::utf8 toXML(const std::string& key, const picture_t& v);
uniString::utf8 toXML(const std::string& key, const mcdi_t& v);
uniString::utf8 toXML(const std::string& key, const ufid_t& v);
uniString::utf8 toXML(const std::string& key, const part_t& v);
uniString::utf8 toXML(const std::string& key, const geob_t& v);
uniString::utf8 toXML(const std::string& key, const priv_t& v);
uniString::utf8 toXML(const std::string& key, const timestamp_t& v);

// "<" tag ">" escaped text "</" tag ">".
uniString::utf8 element(const std::string& tag, const uniString::utf8& text);

} // namespace ID3V2
