/*
 * Keeps a song's tags in a multimap from frame id to an owned value and answers questions about
 * them. Callers fill it through insert; getValue and getValueString then read a single value,
 * getReplayGain searches the TXXX values, and the static helpers render a value that may be null.
 * Copying clones the values, so two objects share none. The functions at the end supply the frame
 * ids used as keys.
 */
#include "metadata/metadata.h"

#include "config/config.h"
#include "core/stringutil.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

// Declaring the copy operations suppresses the implicit move ones, so std::move on a metadata
// object still makes a deep copy.
metadata::metadata(const metadata& other) { copy(other); }

metadata& metadata::operator=(const metadata& other)
{
    copy(other);
    return *this;
}

void metadata::copy(const metadata& other)
{
    // Clearing first would empty the source as well.
    if (this == &other) return;
    clear();
    // A null value is not carried over, so a copy can hold fewer of the source's entries. Walking
    // in map order keeps equal keys in their sequence.
    for (const auto& [k, value] : other.m_values)
        if (value) insert(k, value->clone());
    // Tested after the loop, so a TENC value from the source is kept and a copy of a copy gets no
    // second one. The copy of an empty object is therefore not empty().
    if (!exists("TENC"))
        insert("TENC", std::make_unique<textValue>(valueList{"Ravenfold HBNX/mac v" + versionString()}));
}

void metadata::insert(const std::string& key, std::unique_ptr<metaValue_base> value)
{
    // A multimap puts an equal key after those already there.
    m_values.emplace(key, std::move(value));
}

void metadata::erase(const std::string& key) { m_values.erase(key); }

void metadata::clear() { m_values.clear(); }

bool metadata::exists(const std::string& key) const { return m_values.find(key) != m_values.end(); }

// A missing key and a null value stored under the key both give nullptr; exists() tells them
// apart.
const metadata::metaValue_base* metadata::getValue(const std::string& key) const
{
    const auto it = m_values.find(key);
    return it == m_values.end() ? nullptr : it->second.get();
}

uniString::utf8 metadata::getValueString(const std::string& key) const { return valueToString(getValue(key)); }

bool metadata::nameMissing() const { return !exists(NAME()); }

bool metadata::nameHasText() const
{
    const std::string name = getValueString(NAME()).hideAsString();
    return std::any_of(name.begin(), name.end(), [](char c) { return !stringUtil::safe_is_space(c); });
}

bool metadata::getReplayGain(double& gain) const
{
    const auto [first, last] = m_values.equal_range(CUSTOMTEXT());
    for (auto it = first; it != last; ++it) {
        // The cast gives null for a null value as well as for one of another type, and both are
        // passed over.
        const auto* text = dynamic_cast<const metaValue<ID3V2::userText_t>*>(it->second.get());
        if (!text) continue;
        const ID3V2::userText_t& t = text->value();
        // Any case: the writer replaces its own frame in any case, and tools spell it their own way.
        const std::string d = t.description.hideAsString();
        // The length is tested because strncasecmp alone would accept a longer description that
        // begins with these 21 characters.
        if (d.size() == 21 && strncasecmp(d.data(), "replaygain_track_gain", 21) == 0) {
            // atof stops at the first character that is no part of the number, so "-6.50 dB" gives
            // -6.5; text without a number gives 0 and still counts as found.
            gain = std::atof(t.value.hideAsString().c_str());
            return true;
        }
    }
    return false;
}

bool metadata::hasReplayGain() const
{
    double scratch = 0.0;
    return getReplayGain(scratch);
}

uniString::utf8 metadata::valueToString(const metaValue_base* value)
{
    return value ? value->toString() : uniString::utf8();
}

uniString::utf8 metadata::valueToXML(const std::string& key, const metaValue_base* value)
{
    return value ? value->toXML(key) : uniString::utf8();
}

uniString::utf8 metadata::valueToRadioXML(const std::string& tag, const metaValue_base* value)
{
    return value ? value->toRadioXML(tag) : uniString::utf8();
}

// clang-format off
const std::string& metadata::NAME()            { static const std::string k("TIT2"); return k; }
// Each string is built on the first call, so the accessors also work from other static
// initializers.
const std::string& metadata::ARTIST()          { static const std::string k("TPE1"); return k; }
const std::string& metadata::ALBUM()           { static const std::string k("TALB"); return k; }
const std::string& metadata::YEAR()            { static const std::string k("TYER"); return k; }
const std::string& metadata::GENRE()           { static const std::string k("TCON"); return k; }
const std::string& metadata::COMMENT()         { static const std::string k("COMM"); return k; }
const std::string& metadata::ISRC()            { static const std::string k("TSRC"); return k; }
const std::string& metadata::LICENSE()         { static const std::string k("TOWN"); return k; }
const std::string& metadata::COPYRIGHT()       { static const std::string k("TCOP"); return k; }
const std::string& metadata::VERSION()         { static const std::string k("TPE4"); return k; }
const std::string& metadata::CUSTOMTEXT()      { static const std::string k("TXXX"); return k; }
const std::string& metadata::PICTURE()         { static const std::string k("APIC"); return k; }
const std::string& metadata::RATING()          { static const std::string k("POPM"); return k; }
const std::string& metadata::ENCODERSETTINGS() { static const std::string k("TSSE"); return k; }
const std::string& metadata::LYRICS()          { static const std::string k("USLT"); return k; }
const std::string& metadata::BEATSPERMINUTE()  { static const std::string k("TBPM"); return k; }
const std::string& metadata::CONDUCTOR()       { static const std::string k("TPE3"); return k; }
// PERFORMER, BAND and ALBUMARTIST share TPE2: a value inserted under one is found under the
// others, and erase through one removes it for all three.
const std::string& metadata::PERFORMER()       { static const std::string k("TPE2"); return k; }
const std::string& metadata::BAND()            { static const std::string k("TPE2"); return k; }
const std::string& metadata::ALBUMARTIST()     { static const std::string k("TPE2"); return k; }
const std::string& metadata::DISKNUMBER()      { static const std::string k("TPOS"); return k; }
const std::string& metadata::TRACKNUMBER()     { static const std::string k("TRCK"); return k; }
const std::string& metadata::PUBLISHER()       { static const std::string k("TPUB"); return k; }
const std::string& metadata::COMPOSER()        { static const std::string k("TCOM"); return k; }
// clang-format on
