#pragma once
// Playlist entries as they travel through the system: songInfo is one entry
// (an audio file path, or the whole "#!" line of a remote-application entry),
// nextSongSet the answer to "what plays next". Plain values without locks:
// whoever shares one guards it; copies are independent.

#include "core/unistring.h"
#include "metadata/metadata.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

class abstractDecoder;

class songInfo {
public:
    songInfo() = default;
    explicit songInfo(const uniString::utf8& fileName);
    explicit songInfo(uniString::utf8&& fileName);

    const uniString::utf8& filename() const;
    // Meaningful only once loaded(); an empty set before.
    const metadata& meta_data() const;
    bool empty() const { return !m_fileName; }
    bool loaded() const { return m_loaded; }
    uint64_t length() const { return m_length; }
    double seconds() const { return m_seconds; }

    void clear();

    // Reads tags, length and seconds through the decoder of the file's suffix,
    // once in the record's life (copies of a loaded record do not read again).
    // With a stream given, a duplicate of its descriptor is read and the
    // caller's stream is left alone. Throws std::runtime_error and then leaves
    // the record unchanged.
    void load(FILE* file = nullptr);

    // Where load() gets its decoder: by default the decoder factory. For tests
    // and tools; set it before threads use songInfo.
    using decoderMaker_t = std::unique_ptr<abstractDecoder> (*)(const uniString::utf8& type);
    static void setDecoderMaker(decoderMaker_t maker);

private:
    // The name and the tags are shared between copies and never changed once
    // set, so a copy costs two pointers: playlists hold several copies of
    // every entry (entries, play order, cache, song sets). Null: none.
    std::shared_ptr<const uniString::utf8> m_fileName;
    bool m_loaded = false;
    std::shared_ptr<const metadata> m_metadata;
    uint64_t m_length = 0;
    double m_seconds = 0.0;
};

class nextSongSet {
public:
    songInfo& nextSong() { return m_nextSong; }
    const songInfo& nextSong() const { return m_nextSong; }
    songInfo& comingSoon() { return m_comingSoon; }
    const songInfo& comingSoon() const { return m_comingSoon; }
    // A copy of look-ahead entry i; an empty record past the end.
    songInfo lookAhead(unsigned long i) const;
    const std::vector<songInfo>& lookAheadList() const { return m_lookAhead; }
    std::vector<songInfo>& lookAheadList() { return m_lookAhead; }

    // Appends s; then throws std::logic_error "addNext look ahead list too large
    // adding " + file name when the list holds more than `limit` entries
    // (the nextlookahead option when not given).
    void addNext(const songInfo& s);
    void addNext(const songInfo& s, int limit);
    // Coming soon = look-ahead entry 0 when the list holds exactly `limit`
    // entries (nextlookahead when not given) and is not empty; else unchanged.
    void pickComingSoon();
    void pickComingSoon(int limit);
    void clear();

private:
    songInfo m_nextSong;
    std::vector<songInfo> m_lookAhead;
    songInfo m_comingSoon;
};

// The look-ahead limit: the nextlookahead option, a negative value read as 0.
int lookAheadLimit();
