/*
 * Gives tag readers positioned access to a file or a memory buffer. tagCursor keeps the reading
 * position and calls readAt of its source; where that returns a short count, the cursor fills the
 * gap with zeros. The file source remembers where its stream stands, so other code must not move
 * the stream between reads.
 */
#include "metadata/tagsource.h"

#include <sys/stat.h>

#include <cstring>

fileTagSource::fileTagSource(FILE* file) : m_file(file)
{
    if (!m_file) return;
    const off_t at = ::ftello(m_file);
    m_next = at >= 0 ? static_cast<uint64_t>(at) : UINT64_MAX;
    struct stat st {};
    if (::fstat(::fileno(m_file), &st) == 0 && S_ISREG(st.st_mode)) {
        m_size = static_cast<uint64_t>(st.st_size);
        return;
    }
    // Measuring by a seek leaves the stream at its end, so m_next is set to unknown and the first
    // read seeks.
    if (::fseeko(m_file, 0, SEEK_END) != 0) return;
    const off_t end = ::ftello(m_file);
    if (end > 0) m_size = static_cast<uint64_t>(end);
    m_next = UINT64_MAX;
}

size_t fileTagSource::readAt(uint64_t offset, unsigned char* dst, size_t n)
{
    if (!m_file || offset >= m_size) return 0;
    // Sequential reads need no seek, which would drop the stream's buffer.
    if (offset != m_next) {
        if (::fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) != 0) {
            m_next = UINT64_MAX;
            return 0;
        }
    }
    const size_t got = std::fread(dst, 1, n, m_file);
    m_next = got == n ? offset + n : UINT64_MAX;
    return got;
}

size_t memoryTagSource::readAt(uint64_t offset, unsigned char* dst, size_t n)
{
    if (offset >= m_size) return 0;
    // Subtracting avoids an overflow of offset + n: 10 bytes asked for at 95 of 100 give 5.
    const size_t count = n < m_size - offset ? n : static_cast<size_t>(m_size - offset);
    std::memcpy(dst, m_data + offset, count);
    return count;
}

void tagCursor::read(unsigned char* dst, size_t n)
{
    const size_t got = m_source.readAt(m_pos, dst, n);
    if (got < n) std::memset(dst + got, 0, n - got);
    m_pos += n;
}

std::vector<unsigned char> tagCursor::take(size_t n)
{
    std::vector<unsigned char> bytes(n);
    if (n) read(bytes.data(), n);
    return bytes;
}
