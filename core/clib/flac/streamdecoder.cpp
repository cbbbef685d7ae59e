/*
 * Runs a libFLAC stream decoder over a FILE* and turns its C callbacks into calls on a
 * decoderClient. The object is constructed, given a file and client by initFile(), then driven by
 * processUntilEndOfStream(), during which the trampolines convert libFLAC's structures and call
 * the client. Handlers run inside guarded(), so no exception crosses libFLAC's C code; it reaches
 * the client through callbackFailed instead. Ownership of the decoder moves with the object, and
 * release() gives up both decoder and file.
 */
#include "core/clib/flac/streamdecoder.h"

#include <FLAC/stream_decoder.h>

#include <exception>
#include <stdexcept>
#include <utility>

namespace flacLib {

namespace {

FLAC__StreamDecoder* handle(void* d) { return static_cast<FLAC__StreamDecoder*>(d); }

// The pointer must have been turned into void* from exactly a decoderClient*, as initFile() does;
// passing a derived pointer could give a wrong address here.
decoderClient& clientOf(void* data) { return *static_cast<decoderClient*>(data); }

// Runs a handler; whatever it throws goes to callbackFailed. false when it threw.
template <typename F> bool guarded(decoderClient& client, const char* where, F&& f) noexcept
{
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        client.callbackFailed(where, e.what());
    } catch (...) {
        client.callbackFailed(where, " Unknown exception");
    }
    return false;
}

streamInfo toStreamInfo(const FLAC__StreamMetadata_StreamInfo& s)
{
    // Filled by position, so the order must match the fields of streamInfo.
    return {s.channels, s.sample_rate, s.bits_per_sample, s.max_blocksize, s.total_samples};
}

std::vector<std::string> toComments(const FLAC__StreamMetadata_VorbisComment& vc)
{
    std::vector<std::string> all;
    if (!vc.comments) return all;
    all.reserve(vc.num_comments);
    for (FLAC__uint32 i = 0; i < vc.num_comments; ++i) {
        const auto& e = vc.comments[i];
        // The explicit length keeps any zero bytes inside a comment; a null entry becomes an empty
        // string, so the indexes still match the block.
        all.emplace_back(e.entry ? reinterpret_cast<const char*>(e.entry) : "", e.entry ? e.length : 0);
    }
    return all;
}

picture toPicture(const FLAC__StreamMetadata_Picture& p)
{
    picture r;
    r.type = static_cast<uint32_t>(p.type);
    if (p.mime_type) r.mimeType = p.mime_type;
    if (p.description) r.description = reinterpret_cast<const char*>(p.description);
    // Image data is binary and may contain zero bytes, hence the length, unlike the two
    // zero-terminated texts above.
    if (p.data) r.data.assign(reinterpret_cast<const char*>(p.data), p.data_length);
    return r;
}

void dispatchBlock(decoderClient& client, const FLAC__StreamMetadata& block)
{
    switch (block.type) {
    case FLAC__METADATA_TYPE_STREAMINFO: client.streamInfoBlock(toStreamInfo(block.data.stream_info)); break;
    case FLAC__METADATA_TYPE_VORBIS_COMMENT: client.commentBlock(toComments(block.data.vorbis_comment)); break;
    case FLAC__METADATA_TYPE_PICTURE: client.pictureBlock(toPicture(block.data.picture)); break;
    // Every block type is delivered because the constructor asks for all of them. Unused ones are
    // dropped here, but still reach the check below, so a file ending in a padding block gets its
    // metadataEnd too.
    default: break;
    }
    if (block.is_last) client.metadataEnd();
}

FLAC__StreamDecoderWriteStatus writeTrampoline(const FLAC__StreamDecoder*, const FLAC__Frame* f,
                                               const FLAC__int32* const buffer[], void* data) noexcept
{
    decoderClient& client = clientOf(data);
    if (!f) {
        client.callbackFailed("writeCallback", " null frame pointer");
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    if (!buffer) {
        client.callbackFailed("writeCallback", " null buffer pointer");
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // The view borrows libFLAC's sample arrays, which are valid only during this callback; a
    // client that needs the samples later must copy them.
    const frame view{f->header.sample_rate, f->header.channels, f->header.bits_per_sample, f->header.blocksize,
                     buffer};
    // Both a throw and a false result abort the decode, but only the throw is reported through
    // callbackFailed; false is the client's own decision.
    bool go = false;
    if (!guarded(client, "writeCallback", [&] { go = client.frameDecoded(view); })) return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    return go ? FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE : FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
}

void metadataTrampoline(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data) noexcept
{
    if (!block) return;
    decoderClient& client = clientOf(data);
    // The metadata callback has no return value, so a handler that throws does not stop the
    // decode: the client is told and the next block still arrives.
    guarded(client, "metadataCallback", [&] { dispatchBlock(client, *block); });
}

void errorTrampoline(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) noexcept
{
    decoderClient& client = clientOf(data);
    const char* name = FLAC__StreamDecoderErrorStatusString[status];
    guarded(client, "errorCallback", [&] { client.decodeError(name); });
}

} // namespace

streamDecoder::streamDecoder() : m_decoder(FLAC__stream_decoder_new())
{
    if (!m_decoder) throw std::runtime_error("Error creating FLAC decoder");
    // libFLAC accepts this setting only before initialisation, and by default it would deliver
    // STREAMINFO alone, without comments or pictures.
    if (!FLAC__stream_decoder_set_metadata_respond_all(handle(m_decoder))) {
        // The destructor does not run when a constructor throws, so the decoder has to be freed by
        // hand.
        release();
        throw std::runtime_error("Error calling FLAC__stream_deocder_set_netadata_respond_all()");
    }
}

streamDecoder::~streamDecoder() { release(); }

streamDecoder::streamDecoder(streamDecoder&& o) noexcept
    : m_decoder(std::exchange(o.m_decoder, nullptr)), m_initialised(std::exchange(o.m_initialised, false))
{
}

streamDecoder& streamDecoder::operator=(streamDecoder&& o) noexcept
{
    if (this != &o) {
        release();
        m_decoder = std::exchange(o.m_decoder, nullptr);
        m_initialised = std::exchange(o.m_initialised, false);
    }
    return *this;
}

// Does nothing on an empty object and clears the members afterwards, so the destructor and move
// assignment can call it in any state, including after a move.
void streamDecoder::release() noexcept
{
    if (!m_decoder) return;
    // finish() closes a file that the decoder took; delete() finishes as well.
    FLAC__stream_decoder_finish(handle(m_decoder));
    FLAC__stream_decoder_delete(handle(m_decoder));
    m_decoder = nullptr;
    m_initialised = false;
}

void streamDecoder::initFile(fileUtil::filePtr file, decoderClient& client)
{
    // An object takes one file only: nothing but release() or a move clears m_initialised, so a
    // second call throws. In that case the file passed in is still held by the parameter.
    if (!m_decoder || m_initialised || !file) throw std::runtime_error("FLAC__STREAM_DECODER_INIT_STATUS_ERROR_OPENING_FILE");
    const FLAC__StreamDecoderInitStatus status = FLAC__stream_decoder_init_FILE(
        handle(m_decoder), file.get(), &writeTrampoline, &metadataTrampoline, &errorTrampoline, &client);
    // finish() closes the file exactly when the decoder left its uninitialised
    // state; after any other failure the file is still ours and closes with `file`.
    if (FLAC__stream_decoder_get_state(handle(m_decoder)) != FLAC__STREAM_DECODER_UNINITIALIZED) (void)file.release();
    // Thrown only after the ownership of the file has been settled above, so it is neither closed
    // twice nor leaked. m_initialised stays false and processing is refused.
    if (status != FLAC__STREAM_DECODER_INIT_STATUS_OK) throw std::runtime_error(FLAC__StreamDecoderInitStatusString[status]);
    m_initialised = true;
}

bool streamDecoder::processUntilEndOfStream()
{
    // Without a successful initFile() this returns false and never calls libFLAC.
    return m_decoder && m_initialised && FLAC__stream_decoder_process_until_end_of_stream(handle(m_decoder));
}

std::string streamDecoder::stateText() const
{
    // A moved-from object has no decoder to ask, so it answers with the name libFLAC uses for a
    // decoder that was not initialised.
    if (!m_decoder) return "FLAC__STREAM_DECODER_UNINITIALIZED";
    return FLAC__StreamDecoderStateString[FLAC__stream_decoder_get_state(handle(m_decoder))];
}

} // namespace flacLib
