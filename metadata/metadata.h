#pragma once
// The tags of one song: typed values keyed by ID3v2 frame id ("TIT2", "TPE1",
// ...), whatever file format they came from. Equal keys keep their order of
// insertion; "the value" of a key is the one inserted first.
// No lock: one thread at a time uses an object; objects cross threads by copy.
// Every copy (constructor, assignment, copy()) is deep and stamps a "TENC" value
// when the source has none.

#include "core/unistring.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class metadata {
public:
    using valueList = std::vector<uniString::utf8>;

    // One value. Values never change after construction, so any number of
    // threads may render one at the same time.
    class metaValue_base {
    public:
        virtual ~metaValue_base() = default;
        // A deep copy.
        virtual std::unique_ptr<metaValue_base> clone() const = 0;
        // A new value of this value's type built from the list; throws what the
        // type's parse throws.
        virtual std::unique_ptr<metaValue_base> clone(const valueList& list) const = 0;
        // The whole value as XML elements named by the key (frame-keyed document).
        virtual uniString::utf8 toXML(const std::string& key) const = 0;
        // The text form escaped inside one element named by the tag (song document).
        virtual uniString::utf8 toRadioXML(const std::string& tag) const = 0;
        virtual uniString::utf8 toString() const = 0;
    };
    template <typename T> class metaValue;

    metadata() = default;
    ~metadata() = default;
    metadata(const metadata& other);
    metadata& operator=(const metadata& other);
    void copy(const metadata& other);

    // Adds the value after those already under the key; the container owns it.
    void insert(const std::string& key, std::unique_ptr<metaValue_base> value);
    void erase(const std::string& key);
    void clear();

    bool empty() const { return m_values.empty(); }
    bool exists(const std::string& key) const;
    // The first value under the key, null when there is none; owned by the container.
    const metaValue_base* getValue(const std::string& key) const;
    // toString() of the first value, "" when there is none.
    uniString::utf8 getValueString(const std::string& key) const;
    // No title value at all; an empty one counts as present.
    bool nameMissing() const;
    // The first title value holds something other than blanks: the test by
    // which a title sender prefers the tags to the file name.
    bool nameHasText() const;
    // The track gain in dB of the first TXXX "replaygain_track_gain" value,
    // the description in any case; false, and gain unchanged, when none.
    bool getReplayGain(double& gain) const;
    bool hasReplayGain() const;

    // Every (key, value) in map order; a value may be null.
    template <typename F> void forEach(F f) const
    {
        for (const auto& [key, value] : m_values) f(key, value.get());
    }

    static uniString::utf8 valueToString(const metaValue_base* value);
    static uniString::utf8 valueToXML(const std::string& key, const metaValue_base* value);
    static uniString::utf8 valueToRadioXML(const std::string& tag, const metaValue_base* value);

    // ---- title XML forms (titlexml.cpp). Byte for byte fixed: peers parse them.
    uniString::utf8 toSongXML() const;
    uniString::utf8 toRadioXML(const uniString::utf8& extension) const;
    // The file-name forms never throw on a bad pattern or a name that does not
    // fit: they log an error record and fall back to the bare name.
    static uniString::utf8 filenameToSongXML(const uniString::utf8& path, const uniString::utf8& pattern);
    static uniString::utf8 filenameToRadioXML(const uniString::utf8& path, const uniString::utf8& pattern,
                                              const uniString::utf8& extension);
    static uniString::utf8 filenameToName(const uniString::utf8& path, const uniString::utf8& pattern);
    // Throw the XML parser's std::runtime_error on text that is not well-formed.
    static uniString::utf8 radioXMLToSongXML(const uniString::utf8& frameKeyedDocument);
    static uniString::utf8 songXMLToRadioXML(const uniString::utf8& songDocument);

    // ---- key accessors: each one process-wide constant frame id.
    static const std::string& NAME();            // "TIT2"
    static const std::string& ARTIST();          // "TPE1"
    static const std::string& ALBUM();           // "TALB"
    static const std::string& YEAR();            // "TYER"
    static const std::string& GENRE();           // "TCON"
    static const std::string& COMMENT();         // "COMM"
    static const std::string& ISRC();            // "TSRC"
    static const std::string& LICENSE();         // "TOWN"
    static const std::string& COPYRIGHT();       // "TCOP"
    static const std::string& VERSION();         // "TPE4"
    static const std::string& CUSTOMTEXT();      // "TXXX"
    static const std::string& PICTURE();         // "APIC"
    static const std::string& RATING();          // "POPM"
    static const std::string& ENCODERSETTINGS(); // "TSSE"
    static const std::string& LYRICS();          // "USLT"
    static const std::string& BEATSPERMINUTE();  // "TBPM"
    static const std::string& CONDUCTOR();       // "TPE3"
    static const std::string& PERFORMER();       // "TPE2"
    static const std::string& BAND();            // "TPE2"
    static const std::string& ALBUMARTIST();     // "TPE2"
    static const std::string& DISKNUMBER();      // "TPOS"
    static const std::string& TRACKNUMBER();     // "TRCK"
    static const std::string& PUBLISHER();       // "TPUB"
    static const std::string& COMPOSER();        // "TCOM"

private:
    std::multimap<std::string, std::unique_ptr<metaValue_base>> m_values;
};

#include "metadata/metavalue.h"
