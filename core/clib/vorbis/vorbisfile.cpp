/*
 * Decodes a Vorbis stream from a stdio file by giving libvorbisfile its own read, seek and tell
 * callbacks. A successful open() has to come first: m_opened gates the queries and read(), and
 * tells release() whether there is library state to clear. A move hands over both the state and
 * the flag, so a moved-from object answers like an unopened one and refuses open().
 */
#include "core/clib/vorbis/vorbisfile.h"

#include <vorbis/vorbisfile.h>

#include <sys/types.h>

#include <utility>

namespace vorbisLib {

vorbisFile::vorbisFile() : m_state(std::make_unique<OggVorbis_File>()) {}

vorbisFile::~vorbisFile() { release(); }

vorbisFile::vorbisFile(vorbisFile&& o) noexcept
    : m_state(std::move(o.m_state)), m_opened(std::exchange(o.m_opened, false))
{
}

vorbisFile& vorbisFile::operator=(vorbisFile&& o) noexcept
{
    if (this != &o) {
        // The old stream must go through ov_clear first: assigning the pointer alone would free
        // the struct but leak what libvorbisfile allocated inside it.
        release();
        m_state = std::move(o.m_state);
        m_opened = std::exchange(o.m_opened, false);
    }
    return *this;
}

void vorbisFile::release() noexcept
{
    if (m_state && m_opened) ov_clear(m_state.get());
    m_opened = false;
}

size_t vorbisFile::readTrampoline(void* ptr, size_t size, size_t count, void* file) noexcept
{
    if (!file) return 0;
    return std::fread(ptr, size, count, static_cast<FILE*>(file));
}

int vorbisFile::seekTrampoline(void* file, int64_t offset, int whence) noexcept
{
    if (!file) return -1;
    return ::fseeko(static_cast<FILE*>(file), static_cast<off_t>(offset), whence);
}

long vorbisFile::tellTrampoline(void* file) noexcept
{
    if (!file) return -1;
    return std::ftell(static_cast<FILE*>(file));
}

int vorbisFile::open(FILE* file)
{
    if (!m_state || m_opened) return OV_EFAULT;
    const ov_callbacks callbacks{&readTrampoline, &seekTrampoline, nullptr, &tellTrampoline};
    const int r = ov_open_callbacks(file, m_state.get(), nullptr, 0, callbacks);
    m_opened = (r == 0);
    return r;
}

std::optional<std::vector<std::string>> vorbisFile::comments() const
{
    if (!m_opened) return std::nullopt;
    const vorbis_comment* vc = ov_comment(m_state.get(), -1);
    if (!vc) return std::nullopt;
    std::vector<std::string> all;
    for (int i = 0; i < vc->comments; ++i) {
        // Null entries are skipped, so an index in the result can differ from the library's index.
        if (!vc->user_comments || !vc->user_comments[i]) continue;
        // The explicit length keeps embedded NUL bytes; a missing or negative length gives an
        // empty string.
        const int length = vc->comment_lengths ? vc->comment_lengths[i] : 0;
        all.emplace_back(vc->user_comments[i], length > 0 ? static_cast<size_t>(length) : 0);
    }
    return all;
}

double vorbisFile::timeTotal() const
{
    // Without an open stream the caller gets kInvalid converted to -131.0.
    return m_opened ? ov_time_total(m_state.get(), -1) : kInvalid;
}

int64_t vorbisFile::pcmTotal() const
{
    return m_opened ? ov_pcm_total(m_state.get(), -1) : kInvalid;
}

long vorbisFile::read(char* buffer, int length, int& bitstream)
{
    if (!m_opened) return OV_EINVAL;
    // One call may deliver far less than length bytes, so callers loop until 0.
    return ov_read(m_state.get(), buffer, length, 0 /* little-endian */, 2, 1 /* signed */, &bitstream);
}

std::optional<streamFormat> vorbisFile::info(int link) const
{
    if (!m_opened) return std::nullopt;
    const vorbis_info* vi = ov_info(m_state.get(), link);
    if (!vi) return std::nullopt;
    return streamFormat{vi->channels, vi->rate};
}

} // namespace vorbisLib
