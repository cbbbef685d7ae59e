#include "core/clib/mpg123/mp3deckit.h"

#include <mpg123.h>

#include <bit>
#include <cstddef>

static_assert(std::endian::native == std::endian::little, "the kit hands on the library's native-endian PCM");

namespace mp3dec {
namespace {

// The input bound: far above any frame, and grown only while the library waits
// for a unit that does not fit (an ID3v2 tag in a stream must arrive whole).
constexpr long baseInputBytes = 16384;
constexpr long maxInputBytes = 16L * 1024 * 1024;

struct handleDeleter {
    void operator()(mpg123_handle* h) const noexcept { mpg123_delete(h); }
};
using handle_t = std::unique_ptr<mpg123_handle, handleDeleter>;

handle_t newFeedHandle()
{
    [[maybe_unused]] static const int initialised = mpg123_init();
    int err = MPG123_OK;
    handle_t h(mpg123_new(nullptr, &err));
    if (!h) return nullptr;
    // Unlimited resync: a live stream may carry any amount of junk between frames.
    if (mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_SKIP_ID3V2, 0) != MPG123_OK ||
        mpg123_param(h.get(), MPG123_RESYNC_LIMIT, -1, 0) != MPG123_OK || mpg123_format_none(h.get()) != MPG123_OK)
        return nullptr;
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        if (mpg123_format(h.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16) != MPG123_OK)
            return nullptr;
    if (mpg123_open_feed(h.get()) != MPG123_OK) return nullptr;
    return h;
}

class mpg123Kit final : public kit {
public:
    explicit mpg123Kit(handle_t h) : m_handle(std::move(h)) {}

    status_t inputFreeSpace(unsigned int& bytes) override;
    status_t fill(const unsigned char* data, unsigned int count, unsigned int& used) override;
    status_t setInputEof() override
    {
        m_eof = true;
        return ok;
    }
    status_t decode(unsigned char* pcm, unsigned int capacity, unsigned int& produced) override;
    const streamInfo* info() const override { return m_haveInfo ? &m_info : nullptr; }

private:
    bool held(long& bytes) const;
    status_t waitedForMore(unsigned int produced);
    streamInfo libraryFormat() const;

    handle_t m_handle;
    long m_limit = baseInputBytes;
    bool m_eof = false;
    streamInfo m_info;
    bool m_haveInfo = false;
    streamInfo m_nextInfo; // format of the library's next block, when it differs
    bool m_formatPending = false;
};

bool mpg123Kit::held(long& bytes) const
{
    double ignored = 0;
    return mpg123_getstate(m_handle.get(), MPG123_BUFFERFILL, &bytes, &ignored) == MPG123_OK;
}

status_t mpg123Kit::inputFreeSpace(unsigned int& bytes)
{
    long fill = 0;
    if (!held(fill)) return errorLibrary;
    bytes = fill < m_limit ? static_cast<unsigned int>(m_limit - fill) : 0;
    return ok;
}

status_t mpg123Kit::fill(const unsigned char* data, unsigned int count, unsigned int& used)
{
    used = 0;
    unsigned int room = 0;
    if (count && !data) return errorInput;
    if (const status_t s = inputFreeSpace(room); failed(s)) return s;
    const unsigned int take = count < room ? count : room;
    if (take && mpg123_feed(m_handle.get(), data, take) != MPG123_OK) return errorLibrary;
    used = take;
    if (take) m_eof = false;
    return ok;
}

streamInfo mpg123Kit::libraryFormat() const
{
    long rate = 0;
    int channels = 0, encoding = 0;
    mpg123_getformat(m_handle.get(), &rate, &channels, &encoding);
    return streamInfo{channels, static_cast<int>(rate)};
}

// The library wants more input. When it already holds the whole bound and made
// nothing, the bound doubles (up to its maximum) so the unit can complete.
status_t mpg123Kit::waitedForMore(unsigned int produced)
{
    long fill = 0;
    if (produced) {
        m_limit = baseInputBytes;
        return ok;
    }
    if (m_eof || !held(fill) || fill < m_limit) return needMoreInput;
    if (m_limit >= maxInputBytes) return errorInputStuck;
    m_limit *= 2;
    return needMoreInput;
}

status_t mpg123Kit::decode(unsigned char* pcm, unsigned int capacity, unsigned int& produced)
{
    produced = 0;
    if (!pcm) return errorInput;
    if (m_formatPending) {
        m_info = m_nextInfo;
        m_formatPending = false;
    }
    capacity &= ~3u; // whole frames for one and two channels
    while (produced < capacity) {
        size_t done = 0;
        const int r = mpg123_read(m_handle.get(), pcm + produced, capacity - produced, &done);
        produced += static_cast<unsigned int>(done);
        if (r == MPG123_NEW_FORMAT) {
            const streamInfo f = libraryFormat();
            if (produced) { // this block keeps the format it was decoded in
                m_nextInfo = f;
                m_formatPending = true;
                return ok;
            }
            m_info = f;
            m_haveInfo = true;
            continue;
        }
        if (r == MPG123_OK && done) continue;
        if (r == MPG123_OK || r == MPG123_DONE) break;
        if (r == MPG123_NEED_MORE) return waitedForMore(produced);
        return errorLibrary;
    }
    if (produced) m_limit = baseInputBytes;
    return ok;
}

} // namespace

std::unique_ptr<kit> open(status_t& status)
{
    handle_t h = newFeedHandle();
    if (!h) {
        status = errorOpen;
        return nullptr;
    }
    status = ok;
    return std::make_unique<mpg123Kit>(std::move(h));
}

} // namespace mp3dec
