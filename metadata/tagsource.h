#pragma once
// The bytes a tag reader sees: a file or a memory buffer, with its real size,
// so that every size field of a tag can be checked against the bytes that are
// really there before anything is allocated or read.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

class tagSource {
public:
    virtual ~tagSource() = default;
    virtual uint64_t size() const = 0;
    // Up to n bytes from offset into dst; the count really read (0 at or past the end).
    virtual size_t readAt(uint64_t offset, unsigned char* dst, size_t n) = 0;
};

// An open file, not owned. The size is taken once, at construction; a file
// whose size cannot be found counts as empty. Moves the stream's position.
class fileTagSource final : public tagSource {
public:
    explicit fileTagSource(FILE* file);
    uint64_t size() const override { return m_size; }
    size_t readAt(uint64_t offset, unsigned char* dst, size_t n) override;

private:
    FILE* m_file;
    uint64_t m_size = 0;
    uint64_t m_next; // the stream's position, UINT64_MAX when unknown
};

// Bytes in memory, not owned; they must outlive the source.
class memoryTagSource final : public tagSource {
public:
    memoryTagSource(const unsigned char* data, size_t size) : m_data(data), m_size(size) {}
    uint64_t size() const override { return m_size; }
    size_t readAt(uint64_t offset, unsigned char* dst, size_t n) override;

private:
    const unsigned char* m_data;
    size_t m_size;
};

// Reads front to back. Bytes past the end read as zero, as a tag reader
// expects of a short file; available() tells how many real bytes are left.
class tagCursor {
public:
    explicit tagCursor(tagSource& source, uint64_t start = 0) : m_source(source), m_pos(start) {}
    void read(unsigned char* dst, size_t n);
    void skip(uint64_t n) { m_pos += n; }
    // Reads n bytes into a new vector; the caller checks available() first.
    std::vector<unsigned char> take(size_t n);
    uint64_t position() const { return m_pos; }
    uint64_t available() const { return m_pos < m_source.size() ? m_source.size() - m_pos : 0; }

private:
    tagSource& m_source;
    uint64_t m_pos;
};
