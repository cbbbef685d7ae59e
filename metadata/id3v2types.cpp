/*
 * Turns the string lists of ID3v2 frames into typed fields, and these into plain text or XML.
 * Simple parses copy entries by position; the time stamp and the genre list run small state
 * machines over the characters. The table stampFields drives the time stamp's parser, text and XML
 * alike, so all three depend on its row order. In the XML forms, escaping happens once, where a
 * field's value enters.
 */
#include "metadata/id3v2types.h"

#include "core/stringutil.h"
#include "core/xmlescape.h"

#include <stdexcept>

namespace ID3V2 {

namespace {

using uniString::utf8;
using uniString::xmlEscape;

// Field i of the list, when it exists.
void at(const stringList& l, size_t i, utf8& field)
{
    // A missing entry leaves the field as it was, so a struct that is reused keeps old values.
    if (i < l.size()) field = l[i];
}

// An attribute is written only when its value is not empty.
utf8 attribute(const char* name, const utf8& value)
{
    if (value.empty()) return utf8();
    return utf8(" ") + name + "=\"" + xmlEscape(value) + "\"";
}

utf8 elementWith(const std::string& key, const utf8& attributes, const utf8& content)
{
    // Attributes and content go in as they come: callers escape plain text first, and nested
    // elements pass through whole.
    return utf8("<") + key + attributes + ">" + content + "</" + key + ">";
}

} // namespace

utf8 element(const std::string& tag, const utf8& text) { return elementWith(tag, utf8(), xmlEscape(text)); }

// ---- parses

void fromStringList(const stringList& l, stringList& v) { v = l; }

void fromStringList(const stringList& l, comment_t& v)
{
    // All or nothing: a list of two entries changes no field, unlike the parses built on at().
    if (l.size() < 3) return;
    v.language = l[0];
    v.description = l[1];
    v.text = l[2];
}

void fromStringList(const stringList& l, unsyncLyrics_t& v)
{
    if (l.size() < 3) return;
    v.language = l[0];
    v.description = l[1];
    v.lyrics = l[2];
}

void fromStringList(const stringList& l, userUrl_t& v)
{
    at(l, 0, v.description);
    at(l, 1, v.url);
}

void fromStringList(const stringList& l, userText_t& v)
{
    at(l, 0, v.description);
    at(l, 1, v.value);
}

void fromStringList(const stringList& l, popularimeter_t& v)
{
    at(l, 0, v.email);
    at(l, 1, v.rating);
    at(l, 2, v.counter);
}

void fromStringList(const stringList& l, picture_t& v)
{
    at(l, 0, v.mimeType);
    at(l, 1, v.pictureType);
    at(l, 2, v.description);
    at(l, 3, v.data);
}

void fromStringList(const stringList& l, mcdi_t& v) { at(l, 0, v.data); }

void fromStringList(const stringList& l, ufid_t& v)
{
    at(l, 0, v.owner);
    at(l, 1, v.identifier);
}

void fromStringList(const stringList& l, part_t& v)
{
    if (l.empty()) return;
    // Only the first string counts. "3/12" gives part 3 and total 12; a plain "3" leaves total as
    // it was, and pieces after the second are dropped.
    const auto pieces = stringUtil::tokenizer(l[0], static_cast<unsigned char>('/'));
    if (!pieces.empty()) v.part = pieces[0];
    if (pieces.size() > 1) v.total = pieces[1];
}

void fromStringList(const stringList& l, geob_t& v)
{
    // Entry 1 is the file name and entry 2 the description. A swap would exchange the filename and
    // id attributes in toXML().
    at(l, 0, v.mimeType);
    at(l, 1, v.filename);
    at(l, 2, v.description);
    at(l, 3, v.data);
}

void fromStringList(const stringList& l, priv_t& v)
{
    at(l, 0, v.owner);
    at(l, 1, v.data);
}

namespace {

// One field of a time stamp: its digit limit, its separator and its texts.
struct stampField {
    utf8 timestamp_t::*field;
    size_t maxDigits;
    unsigned char separator; // 0: the last field
    const char* tooMany;
    const char* noDigits;
    const char* unexpected;
};

// A row's index is the parser's state. Its separator ends its own field and so stands before the
// next one, which is why toText() takes it from row i - 1. The names in toXML() must keep the same
// order.
const stampField stampFields[] = {
    {&timestamp_t::year, 4, '-', "Year has too many digits", "Year has the wrong digit count",
     "Unexpected character while processing year"},
    {&timestamp_t::month, 2, '-', "Month has too many digits", "No digits for month",
     "Unexpected character while processing month"},
    {&timestamp_t::day, 2, 'T', "Day has too many digits", "No digits for day",
     "Unexpected character while processing day"},
    {&timestamp_t::hour, 2, ':', "Hour has too many digits", "No digits for hour",
     "Unexpected character while processing hour"},
    {&timestamp_t::minute, 2, ':', "Minute has too many digits", "No digits for minute",
     "Unexpected character while processing minute"},
    {&timestamp_t::second, 2, 0, "Second has too many digits", "", "Unexpected character while processing second"},
};

// The year alone needs exactly four digits, at its "-" and at the end.
bool digitCountOk(size_t field, const utf8& digits) { return field != 0 ? !digits.empty() : digits.size() == 4; }

} // namespace

void fromStringList(const stringList& l, timestamp_t& v)
{
    if (l.empty()) return;
    // For "2004-12" the dash stores the year and moves to state 1; the 12 is still pending when
    // the text ends and is stored after the loop.
    size_t state = 0;
    utf8 digits;
    for (const unsigned char c : l[0]) {
        const stampField& f = stampFields[state];
        if (uniString::is_a_number(c)) {
            digits.push_back(c);
            // Tested per digit, so a fifth year digit throws at once. Fields stored earlier keep
            // their values after a throw.
            if (digits.size() > f.maxDigits) throw std::runtime_error(f.tooMany);
        } else if (f.separator != 0 && c == f.separator) {
            if (!digitCountOk(state, digits)) throw std::runtime_error(f.noDigits);
            v.*f.field = digits;
            digits.clear();
            // The last row has separator 0 and this branch refuses 0, so state cannot run past the
            // table, even for a zero byte in the text.
            ++state;
        } else {
            throw std::runtime_error(f.unexpected);
        }
    }
    // Nothing pending is fine: an empty text, or one that ends in a separator such as "2004-",
    // keeps what was stored.
    if (digits.empty()) return;
    // With digits pending, only the year can fail here: "200" throws, while "2004-1" gives month
    // 1.
    if (!digitCountOk(state, digits)) throw std::runtime_error("Wrong digit count for year");
    v.*stampFields[state].field = digits;
}

void fromStringList(const stringList& l, std::vector<genreEntry>& v)
{
    // "(17)Rock" gives one entry, code 17 with text Rock. "(4)(17)" gives two: the second
    // parenthesis turns the state to OPEN, and the digit after it flushes the entry of the first.
    enum { BETWEEN, OPEN, NUMBER, TEXT } state = BETWEEN;
    v.clear();
    genreEntry e;
    const auto flush = [&] {
        if (!e.code.empty() || !e.text.empty()) v.push_back(e);
        e = genreEntry();
    };
    // State and entry carry over from one text to the next.
    for (const utf8& s : l) {
        for (const unsigned char c : s) {
            switch (state) {
            case BETWEEN:
                e = genreEntry();
                // The break leaves the switch and the state stays BETWEEN, so blanks before an
                // entry are dropped.
                if (stringUtil::safe_is_space(c)) break;
                if (c == '(') {
                    state = OPEN;
                } else {
                    e.text.push_back(c);
                    state = TEXT;
                }
                break;
            case OPEN:
                if (c == '(') {
                    // A doubled parenthesis stands for one literal "(" and does not start a code:
                    // "((Live)" becomes the text "(Live)".
                    e.text.push_back(c);
                    state = TEXT;
                } else if (c == ')') {
                    flush();
                    state = BETWEEN;
                } else {
                    flush();
                    e.code.push_back(c);
                    state = NUMBER;
                }
                break;
            case NUMBER:
                if (c == ')')
                    state = TEXT;
                else
                    e.code.push_back(c);
                break;
            case TEXT:
                if (c == '(')
                    state = OPEN;
                else
                    e.text.push_back(c);
                break;
            }
        }
        // A text may not end inside a parenthesis: "(17" throws here. Entries stored before it
        // stay in v.
        if (state == OPEN || state == NUMBER)
            throw std::runtime_error("fromStringList badly formed TCON data " + s.hideAsString());
        if (state == TEXT && (!e.code.empty() || !e.text.empty())) v.push_back(e);
    }
}

// ---- text forms

utf8 toText(const stringList& v) { return v.empty() ? utf8() : v.front(); }

utf8 toText(const std::vector<genreEntry>& v)
{
    // The first code wins, also over free text in front of it; genres with text alone give an
    // empty result.
    for (const genreEntry& e : v)
        if (!e.code.empty()) return e.code;
    return utf8();
}

utf8 toText(const comment_t& v) { return v.text; }
utf8 toText(const unsyncLyrics_t& v) { return v.lyrics; }
utf8 toText(const userUrl_t& v) { return v.url; }
utf8 toText(const userText_t& v) { return v.value; }
utf8 toText(const popularimeter_t& v) { return v.rating; }
utf8 toText(const picture_t& v) { return v.data; }
utf8 toText(const mcdi_t& v) { return v.data; }
utf8 toText(const ufid_t& v) { return v.identifier; }
// The total is left out: 3/12 comes back as 3.
utf8 toText(const part_t& v) { return v.part; }
utf8 toText(const geob_t& v) { return v.data; }
utf8 toText(const priv_t& v) { return v.data; }

utf8 toText(const timestamp_t& v)
{
    utf8 r = v.year;
    if (r.empty()) return r;
    for (size_t i = 1; i < std::size(stampFields); ++i) {
        const utf8& field = v.*stampFields[i].field;
        // An empty field ends the text even if later ones are set, so the result has no gaps: year
        // and month alone give "2004-12".
        if (field.empty()) break;
        r.push_back(stampFields[i - 1].separator);
        r += field;
    }
    return r;
}

// ---- XML forms

utf8 toXML(const std::string& key, const stringList& v)
{
    utf8 r;
    for (const utf8& s : v) r += element(key, s);
    return r;
}

utf8 toXML(const std::string& key, const std::vector<genreEntry>& v)
{
    utf8 r;
    for (const genreEntry& e : v) r += elementWith(key, attribute("v1", e.code), xmlEscape(e.text));
    return r;
}

utf8 toXML(const std::string& key, const comment_t& v)
{
    return elementWith(key, attribute("language", v.language) + attribute("id", v.description), xmlEscape(v.text));
}

utf8 toXML(const std::string& key, const unsyncLyrics_t& v)
{
    // No lyrics, no element, even with a language or description set. A comment is written in any
    // case.
    if (v.lyrics.empty()) return utf8();
    return elementWith(key, attribute("language", v.language) + attribute("id", v.description), xmlEscape(v.lyrics));
}

utf8 toXML(const std::string& key, const userText_t& v)
{
    if (v.value.empty()) return utf8();
    return elementWith(key, attribute("id", v.description), xmlEscape(v.value));
}

utf8 toXML(const std::string& key, const userUrl_t& v)
{
    if (v.description.empty() && v.url.empty()) return utf8();
    return elementWith(key, attribute("id", v.description), xmlEscape(v.url));
}

utf8 toXML(const std::string& key, const popularimeter_t& v)
{
    if (v.email.empty() && v.rating.empty() && v.counter.empty()) return utf8();
    // The content is made of finished elements and must not be escaped again.
    return elementWith(key, utf8(),
                       element("email", v.email) + element("rating", v.rating) + element("counter", v.counter));
}

utf8 toXML(const std::string& key, const picture_t& v)
{
    const utf8 attributes =
        attribute("mime", v.mimeType) + attribute("id", v.description) + attribute("type", v.pictureType);
    return elementWith(key, attributes, xmlEscape(v.data));
}

utf8 toXML(const std::string& key, const geob_t& v)
{
    const utf8 attributes =
        attribute("mime", v.mimeType) + attribute("id", v.description) + attribute("filename", v.filename);
    return elementWith(key, attributes, xmlEscape(v.data));
}

utf8 toXML(const std::string& key, const ufid_t& v)
{
    return elementWith(key, attribute("id", v.owner), xmlEscape(v.identifier));
}

utf8 toXML(const std::string& key, const priv_t& v)
{
    return elementWith(key, attribute("id", v.owner), xmlEscape(v.data));
}

utf8 toXML(const std::string& key, const mcdi_t& v) { return elementWith(key, utf8(), xmlEscape(v.data)); }

utf8 toXML(const std::string& key, const part_t& v)
{
    return elementWith(key, attribute("total", v.total), xmlEscape(v.part));
}

utf8 toXML(const std::string& key, const timestamp_t& v)
{
    // Without a year nothing is written, as in toText().
    if (v.year.empty()) return utf8();
    static const char* const names[] = {"year", "month", "day", "hour", "minute", "second"};
    utf8 content;
    for (size_t i = 0; i < std::size(stampFields); ++i) {
        const utf8& field = v.*stampFields[i].field;
        // Empty fields are passed over here, where toText() would stop.
        if (!field.empty()) content += element(names[i], field);
    }
    return elementWith(key, utf8(), content);
}

} // namespace ID3V2
