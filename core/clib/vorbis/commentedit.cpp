/*
 * Replaces the comment header of the first Vorbis stream in an Ogg input and carries the other
 * data across. vcedit_open_io reads through the three Vorbis headers and leaves the comments as an
 * editable vector; vcedit_write then builds new header pages, repacks the audio packets and copies
 * what follows. Both share one vcedit_state, whose sync and stream objects keep data already read
 * but not yet used. Pages of other streams wait in pageGroups and go out between the rewritten
 * pages. The order is open, edit, write; another write needs another open.
 */
#include "core/clib/vorbis/commentedit.h"

#include <ogg/ogg.h>
#include <vorbis/codec.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <strings.h>

namespace {

const char errTruncated[] = "Input truncated or empty.";
const char errNotOgg[] = "Input is not an Ogg bitstream.";
const char errFirstPage[] = "Error reading first page of Ogg bitstream.";
const char errInitialHeader[] = "Error reading initial header packet.";
const char errNotVorbis[] = "Ogg bitstream does not contain Vorbis data.";
const char errEofRecognised[] = "EOF before recognised stream.";
const char errNoSupported[] = "Ogg bitstream does not contain a supported data-type.";
const char errCorruptSecondary[] = "Corrupt secondary header.";
const char errEofHeaders[] = "EOF before end of Vorbis headers.";
const char errWrite[] = "Error writing stream to output. Output stream may be corrupted or truncated.";
const char errCorruptData[] = "Corrupt or missing data, continuing...";

constexpr int chunk = 4096;

// The library's clear call frees what the struct points to but not the struct, which comes from
// new here. So each of the four deleters clears first and deletes second.
struct syncDeleter {
    void operator()(ogg_sync_state* s) const
    {
        ogg_sync_clear(s);
        delete s;
    }
};
struct streamDeleter {
    void operator()(ogg_stream_state* s) const
    {
        ogg_stream_clear(s);
        delete s;
    }
};
struct infoDeleter {
    void operator()(vorbis_info* i) const
    {
        vorbis_info_clear(i);
        delete i;
    }
};
struct commentDeleter {
    void operator()(vorbis_comment* c) const
    {
        vorbis_comment_clear(c);
        delete c;
    }
};

// The serial must be that of the pages to be fed in, because ogg_stream_pagein rejects a page with
// a different one.
std::unique_ptr<ogg_stream_state, streamDeleter> newStream(long serial)
{
    auto s = std::unique_ptr<ogg_stream_state, streamDeleter>(new ogg_stream_state{});
    ogg_stream_init(s.get(), static_cast<int>(serial));
    return s;
}
std::unique_ptr<vorbis_info, infoDeleter> newInfo()
{
    auto i = std::unique_ptr<vorbis_info, infoDeleter>(new vorbis_info{});
    vorbis_info_init(i.get());
    return i;
}
std::unique_ptr<vorbis_comment, commentDeleter> newComment()
{
    auto c = std::unique_ptr<vorbis_comment, commentDeleter>(new vorbis_comment{});
    vorbis_comment_init(c.get());
    return c;
}

// Copies the page, because an ogg_page merely points into the sync buffer, which the next read may
// move or overwrite.
void appendPage(std::vector<unsigned char>& to, const ogg_page& page)
{
    to.insert(to.end(), page.header, page.header + page.header_len);
    to.insert(to.end(), page.body, page.body + page.body_len);
}

// A copy again: the packet's bytes belong to the stream state and do not outlast the pages fed in
// later.
std::vector<unsigned char> packetBytes(const ogg_packet& p) { return {p.packet, p.packet + p.bytes}; }

} // namespace

struct vcedit_state {
    std::unique_ptr<ogg_sync_state, syncDeleter> sync;
    std::unique_ptr<ogg_stream_state, streamDeleter> stream;
    std::unique_ptr<vorbis_info, infoDeleter> info;
    std::vector<std::string> comments;
    // Set once all three headers are parsed; until then vcedit_comments and vcedit_vendor return
    // null and vcedit_write refuses.
    bool haveComments = false;
    vcedit_read_func read = nullptr;
    vcedit_write_func write = nullptr;
    void* in = nullptr;
    long serial = 0;
    // Serial numbers seen on beginning-of-stream pages. nextPacket uses them to tell a stream
    // multiplexed with ours from one that starts after it.
    std::vector<long> serials;
    // Raw bytes of the identification header, written back unchanged. Empty means there is nothing
    // to write, which is also how a finished write is marked.
    std::vector<unsigned char> mainHeader;
    std::vector<unsigned char> bookHeader;
    const char* lastError = nullptr;
    std::string vendor;
    // Block size of the previous audio packet, 0 before the first one.
    int prevBlocksize = 0;
    // True when keptPage holds a page that was taken from sync but belongs behind our stream.
    bool extraPage = false;
    // Has two uses within vcedit_write: first that our stream has ended, later that the input
    // itself has.
    bool inputEnded = false;
    std::vector<unsigned char> keptPage;
    // Pages of other streams, one group for each gap between our pages. A new group is opened at
    // each page of ours, so foreign pages keep roughly their place when one group is written
    // before each output page.
    std::deque<std::vector<unsigned char>> pageGroups;

    // Leaves lastError alone, so the text is still there after a failed open. The input handle
    // stays the caller's to close.
    void release()
    {
        sync.reset();
        stream.reset();
        info.reset();
        comments.clear();
        haveComments = false;
        serials.clear();
        mainHeader.clear();
        bookHeader.clear();
        vendor.clear();
        prevBlocksize = 0;
        extraPage = inputEnded = false;
        keptPage.clear();
        pageGroups.clear();
    }
    // A null text keeps whatever error was recorded before.
    int fail(const char* text)
    {
        if (text) lastError = text;
        release();
        return -1;
    }
    // Returns the bytes added. takePage and readThenTake take 0 as the end of input; a short count
    // is normal.
    long readChunk()
    {
        char* buf = ogg_sync_buffer(sync.get(), chunk);
        const size_t n = read(buf, 1, chunk, in);
        ogg_sync_wrote(sync.get(), static_cast<long>(n));
        return static_cast<long>(n);
    }
    bool registered(long s) const { return std::find(serials.begin(), serials.end(), s) != serials.end(); }
    void registerSerial(long s)
    {
        if (!registered(s)) serials.push_back(s);
    }
    void openGroup() { pageGroups.emplace_back(); }
    void appendToLastGroup(const ogg_page& page)
    {
        if (pageGroups.empty()) openGroup();
        appendPage(pageGroups.back(), page);
    }
};

namespace {

size_t fileRead(void* buffer, size_t size, size_t count, void* in)
{
    return std::fread(buffer, size, count, static_cast<FILE*>(in));
}
size_t fileWrite(const void* buffer, size_t size, size_t count, void* out)
{
    return std::fwrite(buffer, size, count, static_cast<FILE*>(out));
}

// A beginning-of-stream page probed with scratch structures: 1 a Vorbis
// identification page, 0 another stream, or the error text.
const char* probe(const ogg_page& page, bool& isVorbis)
{
    // A scratch stream is used so that probing takes nothing from s.stream, which is fed the same
    // page again if it is chosen.
    auto scratch = newStream(ogg_page_serialno(&page));
    if (ogg_stream_pagein(scratch.get(), const_cast<ogg_page*>(&page)) < 0) return errFirstPage;
    ogg_packet packet;
    if (ogg_stream_packetout(scratch.get(), &packet) != 1) return errInitialHeader;
    auto info = newInfo();
    auto comment = newComment();
    // A packet that is not a Vorbis header is no error here; the page simply belongs to another
    // kind of stream.
    isVorbis = vorbis_synthesis_headerin(info.get(), comment.get(), &packet) == 0;
    return nullptr;
}

// Takes a page after reading a chunk before each attempt; false at end of input.
bool readThenTake(vcedit_state& s, ogg_page& page)
{
    for (;;) {
        if (s.readChunk() == 0) return false;
        if (ogg_sync_pageout(s.sync.get(), &page) == 1) return true;
    }
}

// Takes a buffered page, reading chunks only when none is complete.
bool takePage(vcedit_state& s, ogg_page& page, int* corrupt = nullptr)
{
    for (;;) {
        const int r = ogg_sync_pageout(s.sync.get(), &page);
        if (r == 1) return true;
        // A negative result means bytes were skipped to find the next page, so it is worth asking
        // again before reading more.
        if (r < 0) {
            if (corrupt) ++*corrupt;
            continue;
        }
        if (s.readChunk() == 0) return false;
    }
}

int openBeginningPages(vcedit_state& s, ogg_page& page, bool& pending)
{
    bool chosen = false;
    ogg_packet packet;
    for (;;) {
        if (!ogg_page_bos(&page)) return s.fail(nullptr);
        bool isVorbis = false;
        if (const char* e = probe(page, isVorbis)) return s.fail(e);
        // The first Vorbis stream wins; a second one is carried along like any foreign stream.
        if (!isVorbis || chosen) {
            s.registerSerial(ogg_page_serialno(&page));
            s.appendToLastGroup(page);
        } else {
            chosen = true;
            // Foreign pages from here on follow our first page, so they need a group of their own.
            s.openGroup();
            s.serial = ogg_page_serialno(&page);
            s.registerSerial(s.serial);
            s.stream = newStream(s.serial);
            s.info = newInfo();
            auto comment = newComment();
            if (ogg_stream_pagein(s.stream.get(), &page) < 0) return s.fail(errFirstPage);
            if (ogg_stream_packetout(s.stream.get(), &packet) != 1) return s.fail(errInitialHeader);
            if (vorbis_synthesis_headerin(s.info.get(), comment.get(), &packet) < 0) return s.fail(errNotVorbis);
            s.mainHeader = packetBytes(packet);
        }
        if (!readThenTake(s, page)) return s.fail(errEofRecognised);
        if (!ogg_page_bos(&page)) break;
    }
    if (!chosen) return s.fail(errNoSupported);
    // The loop has already taken the first page after the beginning pages. If it is ours, pending
    // tells openSecondaryHeaders to use it before taking another; if not, it is stored with the
    // foreign pages.
    if (ogg_page_serialno(&page) == s.serial) {
        s.openGroup();
        pending = true;
    } else {
        s.appendToLastGroup(page);
        pending = false;
    }
    return 0;
}

int openSecondaryHeaders(vcedit_state& s, ogg_page& page, bool pending)
{
    auto comment = newComment();
    ogg_packet packet;
    int taken = 0;
    while (taken < 2) {
        if (!pending) {
            if (!takePage(s, page)) return s.fail(errEofHeaders);
            if (ogg_page_serialno(&page) != s.serial) {
                s.appendToLastGroup(page);
                continue;
            }
            s.openGroup();
        }
        pending = false;
        ogg_stream_pagein(s.stream.get(), &page);
        // Both headers may share a page or span several. The loop stops at the second, so audio
        // packets behind it on the same page stay in s.stream, where nextPacket finds them first.
        while (taken < 2) {
            const int r = ogg_stream_packetout(s.stream.get(), &packet);
            if (r == 0) break;
            if (r < 0) return s.fail(errCorruptSecondary);
            if (vorbis_synthesis_headerin(s.info.get(), comment.get(), &packet) < 0) return s.fail(errCorruptSecondary);
            // The setup header is kept as raw bytes for writing. The comment header before it
            // (taken 0) is not, since commentPacket builds it anew.
            if (taken == 1) s.bookHeader = packetBytes(packet);
            ++taken;
        }
    }
    s.vendor = comment->vendor ? comment->vendor : "";
    // The stored length is used rather than a terminator, so a comment holding a zero byte
    // survives whole.
    for (int i = 0; i < comment->comments; ++i)
        s.comments.emplace_back(comment->user_comments[i], static_cast<size_t>(comment->comment_lengths[i]));
    s.haveComments = true;
    return 0;
}

} // namespace

// Null when the object's own memory cannot be had.
vcedit_state* vcedit_new_state() { return new (std::nothrow) vcedit_state(); }

void vcedit_clear(vcedit_state* state) { delete state; }

// The text is a static string, so it stays valid after vcedit_clear.
const char* vcedit_error(vcedit_state* state) { return state ? state->lastError : nullptr; }

std::vector<std::string>* vcedit_comments(vcedit_state* state)
{
    return state && state->haveComments ? &state->comments : nullptr;
}

const std::string* vcedit_vendor(vcedit_state* state)
{
    return state && state->haveComments ? &state->vendor : nullptr;
}

// The out pointer later given to vcedit_write must then be a FILE* as well, because fileWrite
// casts it to one.
int vcedit_open(vcedit_state* state, FILE* in) { return vcedit_open_io(state, in, fileRead, fileWrite); }

int vcedit_open_io(vcedit_state* state, void* in, vcedit_read_func read, vcedit_write_func write)
{
    vcedit_state& s = *state;
    s.release();
    s.in = in;
    s.read = read;
    s.write = write;
    s.sync.reset(new ogg_sync_state{});
    ogg_sync_init(s.sync.get());

    ogg_page page;
    bool found = false;
    long last = 0;
    // The first page must turn up within 11 chunks, 11 * 4096 = 45056 bytes. If it does not, a
    // short last read gives errTruncated (an empty file reads 0) and a full one errNotOgg.
    for (int i = 0; i < 11 && !found; ++i) {
        last = s.readChunk();
        int r;
        while ((r = ogg_sync_pageout(s.sync.get(), &page)) < 0) {
        }
        found = r == 1;
    }
    if (!found) return s.fail(last < chunk ? errTruncated : errNotOgg);
    s.openGroup();
    bool pending = false;
    if (openBeginningPages(s, page, pending) < 0) return -1;
    return openSecondaryHeaders(s, page, pending);
}

// Field names match without regard to case, and the '=' must follow directly: "title" removes
// "TITLE=x" but keeps "titles=x" and a bare "title". The size test comes first so that the index
// stays inside the text.
void vcedit_remove_comments(std::vector<std::string>& comments, const std::string& name)
{
    std::erase_if(comments, [&](const std::string& c) {
        return c.size() > name.size() && c[name.size()] == '=' && strncasecmp(c.c_str(), name.c_str(), name.size()) == 0;
    });
}

namespace {

class pageWriter {
public:
    explicit pageWriter(vcedit_state& s) : m_s(s) {}
    bool failed() const { return m_failed; }
    void bytes(const unsigned char* p, size_t n)
    {
        // A failure sticks: after one short write nothing more is sent, and the loops in
        // vcedit_write stop on failed().
        if (m_failed || n == 0) return;
        if (m_s.write(p, 1, n, m_out) != n) m_failed = true;
    }
    void page(const ogg_page& og)
    {
        bytes(og.header, static_cast<size_t>(og.header_len));
        bytes(og.body, static_cast<size_t>(og.body_len));
    }
    void oldestGroup()
    {
        if (m_s.pageGroups.empty()) return;
        bytes(m_s.pageGroups.front().data(), m_s.pageGroups.front().size());
        // The group is dropped even when writing has failed, which lets allGroups come to an end.
        m_s.pageGroups.pop_front();
    }
    void allGroups()
    {
        while (!m_s.pageGroups.empty()) oldestGroup();
    }
    void* m_out = nullptr;

private:
    vcedit_state& m_s;
    bool m_failed = false;
};

// Builds the packet with the bit packer, which stores the 32-bit lengths low byte first as Vorbis
// wants. Vendor "abc" and one comment "A=b" give 1 + 6 + 4 + 3 + 4 + 4 + 3 + 1 = 26 bytes.
std::vector<unsigned char> commentPacket(const vcedit_state& s)
{
    oggpack_buffer pb;
    oggpack_writeinit(&pb);
    oggpack_write(&pb, 3, 8);
    for (const char* m = "vorbis"; *m; ++m) oggpack_write(&pb, static_cast<unsigned char>(*m), 8);
    auto text = [&](const std::string& t) {
        oggpack_write(&pb, static_cast<unsigned long>(t.size()), 32);
        for (unsigned char c : t) oggpack_write(&pb, c, 8);
    };
    text(s.vendor);
    oggpack_write(&pb, static_cast<unsigned long>(s.comments.size()), 32);
    for (const std::string& c : s.comments) text(c);
    // The framing bit that ends the header; oggpack_bytes rounds it up to a whole byte.
    oggpack_write(&pb, 1, 1);
    std::vector<unsigned char> out(oggpack_get_buffer(&pb), oggpack_get_buffer(&pb) + oggpack_bytes(&pb));
    oggpack_writeclear(&pb);
    return out;
}

bool nextPacket(vcedit_state& s, ogg_packet& packet)
{
    for (;;) {
        // A gap in the page sequence is reported once; the packets after it
        // are audio all the same, and the stream's last page may hold them.
        int r;
        while ((r = ogg_stream_packetout(s.stream.get(), &packet)) < 0) {
        }
        if (r > 0) return true;
        // Tested after the packets are drained, so those on the stream's last page are still
        // delivered.
        if (s.inputEnded) return false;
        ogg_page page;
        if (!takePage(s, page)) return false;
        if (ogg_page_serialno(&page) != s.serial) {
            if (s.registered(ogg_page_serialno(&page))) {
                s.appendToLastGroup(page);
                continue;
            }
            // An unknown serial means a new stream has begun and ours is over. The page has
            // already left sync, so it is copied for vcedit_write to put out after our last page.
            s.inputEnded = s.extraPage = true;
            s.keptPage.clear();
            appendPage(s.keptPage, page);
            return false;
        }
        ogg_stream_pagein(s.stream.get(), &page);
        s.openGroup();
        if (ogg_page_eos(&page)) s.inputEnded = true;
    }
}

// Samples a packet adds: a quarter of the previous block plus a quarter of this one. Sizes 256
// then 2048 give (256 + 2048) / 4 = 576; the first packet adds 0, having no block to overlap with.
int blocksizeStep(vcedit_state& s, ogg_packet& packet)
{
    const int cur = static_cast<int>(vorbis_packet_blocksize(s.info.get(), &packet));
    const int step = s.prevBlocksize ? (s.prevBlocksize + cur) / 4 : 0;
    s.prevBlocksize = cur;
    return step;
}

// The packet points into bytes without copying, so the vector must live until ogg_stream_packetin
// has taken its own copy.
ogg_packet headerPacket(std::vector<unsigned char>& bytes, long number)
{
    ogg_packet p{};
    p.packet = bytes.data();
    p.bytes = static_cast<long>(bytes.size());
    p.b_o_s = number == 0;
    p.granulepos = 0;
    p.packetno = number;
    return p;
}

} // namespace

int vcedit_write(vcedit_state* state, void* out)
{
    vcedit_state& s = *state;
    if (!s.haveComments || s.mainHeader.empty()) return -1;
    s.inputEnded = s.extraPage = false;
    pageWriter w(s);
    w.m_out = out;
    auto streamOut = newStream(s.serial);
    std::vector<unsigned char> comment = commentPacket(s);
    ogg_packet p = headerPacket(s.mainHeader, 0);
    ogg_stream_packetin(streamOut.get(), &p);
    p = headerPacket(comment, 1);
    ogg_stream_packetin(streamOut.get(), &p);
    p = headerPacket(s.bookHeader, 2);
    ogg_stream_packetin(streamOut.get(), &p);

    ogg_page og;
    // Flushing until nothing is left ends the header pages here, so audio starts on a fresh page
    // as Vorbis requires.
    while (!w.failed() && ogg_stream_flush(streamOut.get(), &og)) {
        w.oldestGroup();
        w.page(og);
    }
    // The new headers may fill fewer pages than the old ones did, so remaining groups go out now.
    // The empty group opened next stands for the gap before the first audio page and keeps later
    // groups in step.
    w.allGroups();
    s.openGroup();

    ogg_int64_t granule = 0;
    bool needFlush = false, needOut = false;
    ogg_packet packet;
    while (!w.failed() && nextPacket(s, packet)) {
        granule += blocksizeStep(s, packet);
        // Acts on what the previous packet asked for. Because of this delay the last packet is
        // still in streamOut when the loop ends.
        if (needFlush) {
            if (ogg_stream_flush(streamOut.get(), &og)) {
                w.oldestGroup();
                w.page(og);
            }
        } else if (needOut && ogg_stream_pageout(streamOut.get(), &og)) {
            w.oldestGroup();
            w.page(og);
        }
        needFlush = needOut = false;
        // Packets that do not end a page carry no position, so the running count fills it in; the
        // new pages may end at different packets than the old.
        if (packet.granulepos == -1) {
            packet.granulepos = granule;
        } else if (packet.granulepos < granule) {
            // The stream claims fewer samples than counted, as when its end is trimmed: counted
            // 5000, stated 4800. The stated value is kept, and the flush makes the page end at
            // this packet so that its position is written.
            granule = packet.granulepos;
            needFlush = true;
        } else {
            needOut = true;
        }
        ogg_stream_packetin(streamOut.get(), &packet);
    }
    // Set before the final flush so that the last page is marked as the end of the stream.
    streamOut->e_o_s = 1;
    while (!w.failed() && ogg_stream_flush(streamOut.get(), &og)) {
        w.oldestGroup();
        w.page(og);
    }
    w.allGroups();
    if (s.extraPage) w.bytes(s.keptPage.data(), s.keptPage.size());

    s.inputEnded = false;
    while (!w.failed() && !s.inputEnded) {
        // Later pages are copied as they are. Skipped bytes leave a text in lastError but do not
        // make the call fail, so the return value decides success.
        const int r = ogg_sync_pageout(s.sync.get(), &og);
        if (r == 1) w.page(og);
        else if (r < 0) s.lastError = errCorruptData;
        else if (s.readChunk() == 0) s.inputEnded = true;
    }
    // An emptied mainHeader makes a second write return -1, since the input has been used up.
    s.mainHeader.clear();
    s.bookHeader.clear();
    if (w.failed()) {
        s.lastError = errWrite;
        return -1;
    }
    return 0;
}
