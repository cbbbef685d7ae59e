/*
 * Sets one Vorbis comment in a FLAC file by loading all its metadata into a libFLAC chain, editing
 * that in memory and writing it back. An iterator looks for the comment block; the block is edited
 * if found, and otherwise a new one is built and inserted. Only then is it decided whether the
 * result fits in place or the whole file goes to a temporary one. Chain, iterator and a block not
 * yet inserted are held by smart pointers, so a throw at any step frees them.
 */
#include "core/clib/flac/metadatachain.h"

#include <FLAC/metadata.h>

#include <memory>
#include <stdexcept>

namespace flacLib {
namespace {

struct chainDeleter {
    void operator()(FLAC__Metadata_Chain* c) const { FLAC__metadata_chain_delete(c); }
};
struct iteratorDeleter {
    void operator()(FLAC__Metadata_Iterator* i) const { FLAC__metadata_iterator_delete(i); }
};
struct objectDeleter {
    void operator()(FLAC__StreamMetadata* o) const { FLAC__metadata_object_delete(o); }
};
using chainPtr = std::unique_ptr<FLAC__Metadata_Chain, chainDeleter>;
using iteratorPtr = std::unique_ptr<FLAC__Metadata_Iterator, iteratorDeleter>;
using objectPtr = std::unique_ptr<FLAC__StreamMetadata, objectDeleter>;

// libFLAC does its input and output through these wrappers, with the FILE* travelling as the
// opaque handle. They keep the return conventions of the stdio calls, which is what libFLAC
// expects.
size_t readCallback(void* ptr, size_t size, size_t n, FLAC__IOHandle h) noexcept
{
    return std::fread(ptr, size, n, static_cast<FILE*>(h));
}
size_t writeCallback(const void* ptr, size_t size, size_t n, FLAC__IOHandle h) noexcept
{
    return std::fwrite(ptr, size, n, static_cast<FILE*>(h));
}
int seekCallback(FLAC__IOHandle h, FLAC__int64 offset, int whence) noexcept
{
    return fseeko(static_cast<FILE*>(h), static_cast<off_t>(offset), whence);
}
FLAC__int64 tellCallback(FLAC__IOHandle h) noexcept { return ftello(static_cast<FILE*>(h)); }
int eofCallback(FLAC__IOHandle h) noexcept { return std::feof(static_cast<FILE*>(h)); }

// The null last entry is the close callback: nothing is closed through this table, so both FILE
// objects stay with whoever opened them.
const FLAC__IOCallbacks callbacks = {readCallback, writeCallback, seekCallback, tellCallback, eofCallback, nullptr};

std::string statusText(FLAC__Metadata_Chain* chain)
{
    // Asking for the status also resets it to OK in libFLAC, so call this once per failure and
    // keep the text.
    return FLAC__Metadata_ChainStatusString[FLAC__metadata_chain_status(chain)];
}

// The returned entry owns memory allocated by libFLAC. The caller must either hand it to a block
// with copy false or free it.
FLAC__StreamMetadata_VorbisComment_Entry makeEntry(const std::string& name, const std::string& value)
{
    FLAC__StreamMetadata_VorbisComment_Entry entry{};
    if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name.c_str(), value.c_str()))
        throw std::bad_alloc();
    return entry;
}

// Hands the entry's memory to the block (copy false), or frees it.
void appendEntry(FLAC__StreamMetadata* block, FLAC__StreamMetadata_VorbisComment_Entry entry)
{
    if (!FLAC__metadata_object_vorbiscomment_append_comment(block, entry, false)) {
        std::free(entry.entry);
        throw std::bad_alloc();
    }
}

} // namespace

bool setVorbisComment(const char* who, const std::string& path, FILE* file, const std::string& name,
                      const std::string& value, const temporaryOpener& openTemporary)
{
    const std::string prefix(who);
    chainPtr chain(FLAC__metadata_chain_new());
    if (!chain) throw std::runtime_error(prefix + " FLAC chain allocation failure for file " + path);
    if (!FLAC__metadata_chain_read_with_callbacks(chain.get(), file, callbacks))
        throw std::runtime_error(prefix + " read failed for file " + path + " " + statusText(chain.get()));
    iteratorPtr it(FLAC__metadata_iterator_new());
    if (!it) throw std::runtime_error(prefix + " FLAC iterator allocation failure for file " + path);
    FLAC__metadata_iterator_init(it.get(), chain.get());
    bool found = false;
    // The iterator starts on the first block, so the type is tested before moving on. If nothing
    // matches, the loop ends with the iterator on the last block, which is where the insertion
    // below needs it.
    do {
        found = FLAC__metadata_iterator_get_block_type(it.get()) == FLAC__METADATA_TYPE_VORBIS_COMMENT;
    } while (!found && FLAC__metadata_iterator_next(it.get()));

    if (found) {
        // This pointer refers to the block inside the chain, so edits change the chain directly
        // and the block must not be deleted here.
        FLAC__StreamMetadata* block = FLAC__metadata_iterator_get_block(it.get());
        // An old value would stand first, and readers take the first.
        if (FLAC__metadata_object_vorbiscomment_remove_entries_matching(block, name.c_str()) < 0)
            throw std::bad_alloc();
        appendEntry(block, makeEntry(name, value));
    } else {
        objectPtr block(FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
        if (!block) throw std::runtime_error(prefix + " Could not create new metadata block");
        FLAC__StreamMetadata_VorbisComment_Entry vendor = makeEntry("vendor", "cvmixd");
        if (!FLAC__metadata_object_vorbiscomment_set_vendor_string(block.get(), vendor, false)) {
            std::free(vendor.entry);
            throw std::runtime_error(prefix + " Could not create vendor string entry");
        }
        appendEntry(block.get(), makeEntry(name, value));
        // Ownership passes only when the insertion succeeds; on failure the smart pointer still
        // holds the block and deletes it.
        if (!FLAC__metadata_iterator_insert_block_after(it.get(), block.get()))
            throw std::runtime_error(prefix + " Could not insert new block");
        (void)block.release(); // the chain owns it now
    }

    // The padding flag must be the same here and in the write that follows, since libFLAC refuses
    // a write call that does not match its own answer to this question. Up to this point file has
    // only been read, so an earlier failure leaves its contents untouched.
    if (!FLAC__metadata_chain_check_if_tempfile_needed(chain.get(), true)) {
        if (!FLAC__metadata_chain_write_with_callbacks(chain.get(), true, file, callbacks))
            throw std::runtime_error(prefix + " write failed for file " + path + " " + statusText(chain.get()));
        return false;
    }
    // Asked for only when a full rewrite is needed, so the in-place path never creates a temporary
    // file. The new file is left open for the caller, who learns from the true result that it
    // holds the output.
    FILE* temporary = openTemporary();
    if (!FLAC__metadata_chain_write_with_callbacks_and_tempfile(chain.get(), true, file, callbacks, temporary,
                                                                callbacks))
        throw std::runtime_error(prefix + " write with temp file failed inFile=" + path + " " +
                                 statusText(chain.get()));
    return true;
}

} // namespace flacLib
