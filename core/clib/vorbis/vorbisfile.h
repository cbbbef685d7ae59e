#pragma once
// Sole owner of one libvorbisfile decoding state over a FILE* that stays the
// caller's: libvorbisfile gets no close callback and never closes the file.
// One thread at a time; move-only.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct OggVorbis_File;

namespace vorbisLib {

// libvorbisfile's OV_EINVAL, which ov_time_total and ov_pcm_total give for a
// stream they cannot measure.
constexpr int kInvalid = -131;

struct streamFormat {
    int channels = 0;
    long sampleRate = 0;
};

class vorbisFile {
public:
    vorbisFile(); // throws std::bad_alloc
    ~vorbisFile();
    vorbisFile(const vorbisFile&) = delete;
    vorbisFile& operator=(const vorbisFile&) = delete;
    vorbisFile(vorbisFile&& o) noexcept;
    vorbisFile& operator=(vorbisFile&& o) noexcept;

    // 0, or libvorbisfile's negative open code (OV_ENOTVORBIS, ...). At most once.
    int open(FILE* file);
    bool isOpen() const { return m_opened; }

    // The current logical stream's comments ("KEY=value" each); nullopt when it
    // has no comment record at all.
    std::optional<std::vector<std::string>> comments() const;
    // Seconds and samples per channel of all links; kInvalid when unmeasurable.
    double timeTotal() const;
    int64_t pcmTotal() const;
    // Signed 16-bit little-endian PCM into buffer: bytes read, 0 at the end, a
    // negative code on an error or a hole. bitstream gets the link number.
    long read(char* buffer, int length, int& bitstream);
    // Format of a link (-1: the current one); nullopt when there is none.
    std::optional<streamFormat> info(int link) const;

private:
    void release() noexcept;
    static size_t readTrampoline(void* ptr, size_t size, size_t count, void* file) noexcept;
    static int seekTrampoline(void* file, int64_t offset, int whence) noexcept;
    static long tellTrampoline(void* file) noexcept;

    std::unique_ptr<OggVorbis_File> m_state;
    bool m_opened = false; // ov_clear only after a successful open
};

} // namespace vorbisLib
