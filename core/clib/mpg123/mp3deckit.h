#pragma once
// The MP3 decoder kit: an input that takes MPEG audio bytes in pieces and a
// decode call that gives interleaved signed 16-bit PCM. mp3dec::kit is the
// interface the MP3 decoder works against; mp3dec::open makes the one over
// libmpg123 (feed mode). One kit belongs to one decoder and one thread.

#include <cstdint>
#include <memory>

namespace mp3dec {

// A status whose two top bits are both set is a failure; every other value is
// success (warnings and "needs more input" included).
using status_t = uint32_t;
constexpr status_t ok = 0x00000000u;
constexpr status_t needMoreInput = 0x40000001u;   // decode: nothing decodable in what it holds
constexpr status_t errorOpen = 0xC0000001u;       // the library refused an instance
constexpr status_t errorInput = 0xC0000002u;      // a null buffer
constexpr status_t errorLibrary = 0xC0000003u;    // the library failed on the stream
constexpr status_t errorInputStuck = 0xC0000004u; // a unit (such as a tag) larger than the input can grow to

inline bool failed(status_t s)
{
    return (s & 0xC0000000u) == 0xC0000000u;
}

// The format of the last block decode produced.
struct streamInfo {
    int channels = 0;
    int sampleRate = 0; // Hz
};

class kit {
public:
    virtual ~kit() = default;
    // The bytes the input can take now.
    virtual status_t inputFreeSpace(unsigned int& bytes) = 0;
    // Takes up to the free space; used is what it took.
    virtual status_t fill(const unsigned char* data, unsigned int count, unsigned int& used) = 0;
    // No more input follows; later decode calls drain what the kit holds.
    virtual status_t setInputEof() = 0;
    // Writes up to capacity bytes of whole frames, all of one format; produced 0
    // when nothing can be decoded yet.
    virtual status_t decode(unsigned char* pcm, unsigned int capacity, unsigned int& produced) = 0;
    // Null until a block has been decoded.
    virtual const streamInfo* info() const = 0;

protected:
    kit() = default;
    kit(const kit&) = delete;
    kit& operator=(const kit&) = delete;
};

// The libmpg123 kit: full sample rate, 16-bit output, no forced mono. Null with
// status set to a failure when the library refuses an instance. Thread-safe.
std::unique_ptr<kit> open(status_t& status);

} // namespace mp3dec
