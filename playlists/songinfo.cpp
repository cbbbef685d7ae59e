/*
 * Fills a playlist entry with tags, length and seconds through the decoder for its file suffix,
 * and maintains the set of songs that play next. load() gathers everything in locals and assigns
 * the members only after the decoder has returned. The decoder maker is one process-wide atomic
 * pointer, while the look-ahead limit is read from the options on each call that is not given one.
 */
#include "playlists/songinfo.h"

#include "config/config.h"
#include "core/fileutil.h"
#include "core/sync.h"
#include "audio/decoders/factory.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace {

std::unique_ptr<abstractDecoder> factoryDecoder(const uniString::utf8& type) { return decoderFactory().make(type); }

// Never null: setDecoderMaker() puts the factory back when given null, so load() calls it
// unchecked.
std::atomic<songInfo::decoderMaker_t> gDecoderMaker{&factoryDecoder};

const metadata& emptyMetadata()
{
    // Static because a reference to it is returned and must outlive the call.
    static const metadata none;
    return none;
}

[[noreturn]] void fail(const std::string& text, const uniString::utf8& fileName)
{
    throw std::runtime_error(text + fileName.hideAsString());
}

// The stream that load() reads: its own open of the file, or a duplicate of the
// caller's descriptor, so the caller's stream is never closed here.
fileUtil::filePtr openLoadStream(FILE* file, const uniString::utf8& fileName)
{
    if (!file) {
        // Titles load the coming songs too: a FIFO among them must not block.
        fileUtil::filePtr own = fileUtil::openRegularFile(fileName);
        // These two codes get the reason added to the message; other failures name only the file.
        if (!own && (errno == EINVAL || errno == EISDIR))
            throw std::runtime_error("could not open file " + fileName.hideAsString() + ": " +
                                     fileUtil::openErrorText(errno));
        if (!own) fail("could not open file ", fileName);
        return own;
    }
    try {
        return fileUtil::duplicateFile(file, "load");
    } catch (const std::system_error& e) {
        // Keeps the error code and adds the file name. std::system_error is a std::runtime_error,
        // so load() still throws what it promises.
        throw std::system_error(e.code(), "load dup() failed for file " + fileName.hideAsString());
    }
}

} // namespace

// An empty name is stored as a null pointer, which lets empty() test the pointer alone.
songInfo::songInfo(const uniString::utf8& fileName)
    : m_fileName(fileName.empty() ? nullptr : std::make_shared<const uniString::utf8>(fileName))
{
}

songInfo::songInfo(uniString::utf8&& fileName)
    : m_fileName(fileName.empty() ? nullptr : std::make_shared<const uniString::utf8>(std::move(fileName)))
{
}

const uniString::utf8& songInfo::filename() const
{
    static const uniString::utf8 none;
    return m_fileName ? *m_fileName : none;
}

void songInfo::setDecoderMaker(decoderMaker_t maker) { gDecoderMaker.store(maker ? maker : &factoryDecoder); }

const metadata& songInfo::meta_data() const { return m_metadata ? *m_metadata : emptyMetadata(); }

void songInfo::clear()
{
    // Drops only this record's share; copies keep their name and tags.
    m_metadata.reset();
    m_loaded = false;
    m_length = 0;
    m_seconds = 0.0;
    m_fileName.reset();
}

void songInfo::load(FILE* file)
{
    if (m_loaded) return;
    auto tags = std::make_shared<metadata>();
    uint64_t length = 0;
    double seconds = 0.0;
    // Declared before the stream so that the stream is closed first, then the decoder goes.
    std::unique_ptr<abstractDecoder> decoder;
    const uniString::utf8& name = filename();
    fileUtil::filePtr stream = openLoadStream(file, name);
    decoder = gDecoderMaker.load()(fileUtil::getSuffix(name));
    if (!decoder) fail("There is no decoder registered for ", name);
    decoder->openFile(name, stream.get(), *tags, length, seconds);
    // The members are first touched here, and none of these assignments can throw, so a failed
    // load leaves the record as it was and a later call tries again.
    m_metadata = std::move(tags);
    m_length = length;
    m_seconds = seconds;
    m_loaded = true;
}

int lookAheadLimit()
{
    const int limit = gConfig.nextLookAhead();
    return limit < 0 ? 0 : limit;
}

songInfo nextSongSet::lookAhead(unsigned long i) const
{
    return i < m_lookAhead.size() ? m_lookAhead[i] : songInfo();
}

void nextSongSet::addNext(const songInfo& s) { addNext(s, gConfig.nextLookAhead()); }

void nextSongSet::addNext(const songInfo& s, int limit)
{
    // The song is appended before the check and stays in the list when this throws: with a limit
    // of 2, the third call throws and leaves three entries. A negative limit throws on every call,
    // and testing it first keeps the cast from turning -1 into a huge size.
    m_lookAhead.push_back(s);
    if (limit < 0 || m_lookAhead.size() > static_cast<size_t>(limit))
        throwEx<std::logic_error>("addNext look ahead list too large adding " + s.filename().hideAsString());
}

void nextSongSet::pickComingSoon() { pickComingSoon(gConfig.nextLookAhead()); }

void nextSongSet::pickComingSoon(int limit)
{
    // With a limit of 3, two or four entries leave the coming song unchanged; a limit of 0 never
    // picks one, since the list must not be empty.
    if (!m_lookAhead.empty() && limit >= 0 && m_lookAhead.size() == static_cast<size_t>(limit))
        m_comingSoon = m_lookAhead.front();
}

void nextSongSet::clear()
{
    m_nextSong.clear();
    m_lookAhead.clear();
    m_comingSoon.clear();
}
