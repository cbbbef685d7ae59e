// The Pelorin DJ connection's steps on bytes alone: the frame reader, the
// cipher and authentication steps, the set-up messages and the metadata chunks.
#include "inputs/plrndjframe.h"
#include "inputs/plrndjlogin.h"
#include "inputs/plrndjmeta.h"
#include "inputs/plrndjsetup.h"

#include "broadcast/plrncipher.h"
#include "broadcast/plrnframe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Serves a byte string in pieces of at most `piece`, then nothing (would block).
struct byteSource {
    // The bytes to serve; a test reads at to see how many of them the reader has taken.
    std::string bytes;
    // The default is larger than the inputs here, so whatever the reader asks for comes in one go.
    size_t piece = 1 << 20;
    size_t at = 0;
    size_t operator()(unsigned char* dst, size_t n)
    {
        // The smallest of what is wanted, what one piece allows and what is left. With 11 bytes
        // and a piece of 5, large requests get 5, 5 and 1, then 0, which the reader takes as
        // nothing there yet.
        const size_t m = std::min({n, piece, bytes.size() - at});
        std::memcpy(dst, bytes.data() + at, m);
        at += m;
        return m;
    }
};

// The lambda holds src by reference, so the position moves on in the test's own object and can be
// checked after the call.
plrnDJFrameReader::result_t readFrom(plrnDJFrameReader& r, byteSource& src)
{
    return r.read([&](unsigned char* dst, size_t n) { return src(dst, n); });
}

// A header alone, for announcing a length that the bytes after it need not match.
std::string header(uint16_t type, unsigned length)
{
    const auto h = plrnFrameHeader(type, length);
    return std::string(h.data(), h.size());
}

// Two digits make one byte, so "4142" becomes "AB". An odd digit at the end is ignored.
std::string unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The sizes are passed on so that a text with a zero byte inside, such as "ab\0cdefg", is
// enciphered whole.
std::string encipher(const std::string& text, const std::string& key)
{
    return xteaEncryptToHex(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                            reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

// Values are not checked, which lets the tests build bad headers: a span of 33 is written as 00 21
// and an index of 0 as 00 00.
std::string chunk(unsigned id, unsigned span, unsigned index, const std::string& text)
{
    std::string p;
    for (const unsigned v : {id, span, index}) {
        p.push_back(static_cast<char>(v >> 8));
        p.push_back(static_cast<char>(v & 0xFF));
    }
    return p + text;
}

} // namespace

using result_t = plrnDJFrameReader::result_t;

TEST(PlrnDJFrameReader, SkipsNoiseAndTakesFramesInPieces)
{
    const std::string first = plrnFrame(plrnMsg::CIPHER, std::string("2.1\0", 4));
    const std::string second = plrnFrame(plrnMsg::AUDIO_MPEG, std::string(plrnMaxPayload, 'a'));
    // One byte at a time splits everything, 5 stops inside the 6-byte header, 7 runs past it, and
    // the largest offers all the bytes at once.
    for (const size_t piece : {size_t(1), size_t(5), size_t(7), size_t(1000), size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        byteSource src{"xy\x01" + first + second, piece};
        plrnDJFrameReader r;
        ASSERT_EQ(readFrom(r, src), result_t::frame);
        // The three noise bytes in front are counted, not reported as an error.
        EXPECT_EQ(r.takeSkipped(), 3u);
        EXPECT_EQ(r.type(), plrnMsg::CIPHER);
        EXPECT_EQ(r.payload(), std::string_view("2.1\0", 4));
        // payload() keeps the NUL the DJ sent, while payloadText() leaves it off.
        EXPECT_EQ(r.payloadText(), "2.1");
        // Nothing of the next frame was taken.
        EXPECT_EQ(src.at, 3 + first.size());
        // A held frame stays until it is consumed.
        EXPECT_EQ(readFrom(r, src), result_t::frame);
        EXPECT_EQ(src.at, 3 + first.size());
        // The caller has to consume a frame before the next can be read; without this the reader
        // would return the same one again.
        r.consume();
        ASSERT_EQ(readFrom(r, src), result_t::frame);
        EXPECT_EQ(r.type(), plrnMsg::AUDIO_MPEG);
        EXPECT_EQ(r.payload().size(), plrnMaxPayload);
        r.consume();
        // An empty source is no error; the reader just has nothing to offer yet.
        EXPECT_EQ(readFrom(r, src), result_t::wouldBlock);
    }
}

TEST(PlrnDJFrameReader, WouldBlockKeepsWhatCame)
{
    const std::string frame = plrnFrame(plrnMsg::STANDBY, "");
    plrnDJFrameReader r;
    // Feeds the first six of the frame's seven bytes, each from a source of its own, so what came
    // before can survive only inside the reader.
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        byteSource one{frame.substr(i, 1)};
        EXPECT_EQ(readFrom(r, one), result_t::wouldBlock) << i;
    }
    // The seventh byte is the terminator. Until it is there even a frame without payload is not
    // complete.
    byteSource last{frame.substr(frame.size() - 1)};
    EXPECT_EQ(readFrom(r, last), result_t::frame);
    EXPECT_EQ(r.type(), plrnMsg::STANDBY);
    EXPECT_TRUE(r.payload().empty());
}

TEST(PlrnDJFrameReader, BadTerminatorDropsTheWholeFrame)
{
    // A sync byte and a whole frame inside the damaged one are not looked at.
    const std::string inner = plrnFrame(plrnMsg::TERMINATE, "");
    // The payload is itself a complete TERMINATE frame. If the reader searched for the next frame
    // inside the damaged one, it would find this and end the connection.
    std::string damaged = plrnFrame(plrnMsg::ICYNAME, inner);
    damaged.back() = '\x01';
    byteSource src{damaged + plrnFrame(plrnMsg::ICYGENRE, "rock")};
    plrnDJFrameReader r;
    EXPECT_EQ(readFrom(r, src), result_t::badTerminator);
    // All 14 bytes are taken: 6 of header, 7 of payload and the bad terminator.
    EXPECT_EQ(src.at, damaged.size());
    ASSERT_EQ(readFrom(r, src), result_t::frame);
    EXPECT_EQ(r.type(), plrnMsg::ICYGENRE);
    EXPECT_EQ(r.payloadText(), "rock");
    // A dropped frame is not noise, so the skipped count stays at zero.
    EXPECT_EQ(r.takeSkipped(), 0u);
}

TEST(PlrnDJFrameReader, RefusesALengthBeyondTheAreaBeforeItsPayload)
{
    // One more than is allowed, and the largest number the 16-bit length can hold.
    for (const unsigned length : {plrnMaxPayload + 1, 0xFFFFu}) {
        SCOPED_TRACE(length);
        // 70000 bytes would cover even a payload of 65535, so the reader stops by its own rule and
        // not because the data ran out.
        byteSource src{header(plrnMsg::AUDIO_MPEG, length) + std::string(70000, 'p')};
        plrnDJFrameReader r;
        EXPECT_EQ(readFrom(r, src), result_t::tooLong);
        EXPECT_EQ(src.at, plrnHeaderSize);
        EXPECT_EQ(r.announcedLength(), length);
        // Asked again, it still refuses and takes nothing more.
        EXPECT_EQ(readFrom(r, src), result_t::tooLong);
        EXPECT_EQ(src.at, plrnHeaderSize);
    }
}

TEST(PlrnDJFrameReader, OneCallSkipsAtMostAFramesWorthOfNoise)
{
    // No 'n' can be taken for the 'Z' that begins a frame, so the whole run counts as noise.
    byteSource src{std::string(3 * plrnMaxFrame, 'n') + plrnFrame(plrnMsg::STANDBY, "")};
    plrnDJFrameReader r;
    int calls = 0;
    result_t got;
    // wouldBlock comes back here although the source has more to give. The limit per call keeps
    // one noisy DJ from holding the thread that serves it.
    while ((got = readFrom(r, src)) == result_t::wouldBlock) {
        ++calls;
        ASSERT_LE(src.at, size_t(calls) * plrnMaxFrame);
        // Ends the test if the reader stops making progress, where the loop would otherwise run
        // for ever.
        ASSERT_LT(calls, 10);
    }
    EXPECT_EQ(got, result_t::frame);
    // The count adds up over the calls until it is taken.
    EXPECT_EQ(r.takeSkipped(), 3 * plrnMaxFrame);
}

TEST(PlrnDJCipher, DecipherUndoesTheStandardVectors)
{
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    // Key, plain text and cipher text in hexadecimal. The plain texts are 8 bytes, one block, and
    // have no zero byte, so nothing is cut from the result.
    const Vector vectors[] = {
        {"000102030405060708090a0b0c0d0e0f", "4142434445464748", "497df3d072612cb5"},
        {"000102030405060708090a0b0c0d0e0f", "4141414141414141", "e78f2d13744341d8"},
        {"000102030405060708090a0b0c0d0e0f", "5a5b6e278948d77f", "4141414141414141"},
        {"00000000000000000000000000000000", "4142434445464748", "a0390589f8b8efa5"},
        {"00000000000000000000000000000000", "70e1225d6e4e7655", "4141414141414141"},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.cipher);
        const std::string key = unhex(v.key);
        const std::string plain = unhex(v.plain);
        const auto text = plrnDecipherField(v.cipher, uniString::utf8(key));
        // A field that cannot be deciphered gives no value, so this has to hold before the text is
        // used.
        ASSERT_TRUE(text);
        EXPECT_EQ(text->hideAsString(), plain);
        // Either case of hexadecimal digits.
        std::string upper = v.cipher;
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_EQ(plrnDecipherField(upper, uniString::utf8(key))->hideAsString(), plain);
    }
}

TEST(PlrnDJCipher, FieldsAsTheDJEnciphersThem)
{
    const std::string key = "djsecret";
    struct Case {
        std::string plain;
        std::string expected;
    };
    // The lengths matter: nothing, part of a block, exactly one block of 8, and 19 characters
    // spread over three blocks. In the last row the halves are "ab\0c" and "defg", which give "ab"
    // and "defg".
    const Case cases[] = {
        {"", ""},
        {"bob", "bob"},
        {"exactly8", "exactly8"},
        {"a longer login name", "a longer login name"},
        // Within a half the text ends at its first zero byte; the next half goes on.
        {std::string("ab\0cdefg", 8), "abdefg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const auto text = plrnDecipherField(encipher(c.plain, key), uniString::utf8(key));
        ASSERT_TRUE(text);
        EXPECT_EQ(text->hideAsString(), c.expected);
    }
    // Another key gives another text.
    EXPECT_NE(plrnDecipherField(encipher("bob", key), uniString::utf8("other"))->hideAsString(), "bob");
    // Digits missing from the last block are '0'.
    const std::string hex = encipher("pw", key);
    // Zeros at the end are removed first and then one more digit. That digit is not '0', so
    // filling up with zeros gives a different block from the original and the comparison tests the
    // rule itself.
    std::string cut = hex;
    while (cut.back() == '0') cut.pop_back();
    cut.pop_back();
    const std::string completed = cut + std::string(hex.size() - cut.size(), '0');
    EXPECT_EQ(plrnDecipherField(cut, uniString::utf8(key)), plrnDecipherField(completed, uniString::utf8(key)));
    // Not hexadecimal: no text at all.
    EXPECT_FALSE(plrnDecipherField("0123456789abcdeg", uniString::utf8(key)));
    EXPECT_FALSE(plrnDecipherField("zz", uniString::utf8(key)));
}

TEST(PlrnDJLogin, CipherRequests)
{
    struct Case {
        const char* payload;
        const char* reply;
        bool accepted;
    };
    // Empty fields are passed over, so "::2.1:" is the single field "2.1" and is accepted. With no
    // field at all the reply falls back to version 2.
    const Case cases[] = {
        {"2.1", "ACK:the key", true},
        {"2.0", "NAK:2.0:Version Error", false},
        {"2.1:x", "NAK:2.1:Parse Error", false},
        {"", "NAK:2:Parse Error", false},
        {"::2.1:", "ACK:the key", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        const plrnCipherAnswer a = plrnCipherStep(c.payload, uniString::utf8("the key"));
        EXPECT_EQ(a.reply, c.reply);
        EXPECT_EQ(a.accepted, c.accepted);
        // A warning is there exactly when the request is refused.
        EXPECT_EQ(a.warning.empty(), c.accepted);
    }
    // Outside text reaches the warning escaped.
    const plrnCipherAnswer bad = plrnCipherStep("2.0\x1b[2J\n", uniString::utf8("k"));
    EXPECT_EQ(bad.warning.hideAsString().find('\x1b'), std::string::npos);
    EXPECT_EQ(bad.warning.hideAsString().find('\n'), std::string::npos);
}

TEST(PlrnDJLogin, AuthenticationRequests)
{
    struct Case {
        const char* payload;
        bool parsed;
        const char* version;
        const char* login;
        const char* password;
    };
    const Case cases[] = {
        {"2.1:sid:bob:pw", true, "2.1", "bob", "pw"},
        {"2.1::bob:pw", false, "2.1", "", ""},   // an empty stream id is no field
        {"2.1:1:bob:p:w", false, "2.1", "", ""}, // a ':' in the password
        {"", false, "2", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // A null key means the fields are taken as they stand, without deciphering.
        const plrnAuthentication a = plrnParseAuthentication(c.payload, nullptr);
        EXPECT_EQ(a.parsed, c.parsed);
        EXPECT_EQ(a.version, c.version);
        // After a parse error only the version is meaningful, as the reply needs it.
        if (c.parsed) {
            EXPECT_EQ(a.login, uniString::utf8(c.login));
            EXPECT_EQ(a.password, uniString::utf8(c.password));
        }
    }
    EXPECT_EQ(plrnAuthAllowReply("2.1"), "ACK:2.1:Allow");
    EXPECT_EQ(plrnAuthDenyReply("2.1"), "NAK:2.1:Deny");
    // "ParseError" is one word here but two in the cipher step's reply. The DJ receives these
    // texts as they are, so the difference must be kept.
    EXPECT_EQ(plrnAuthParseErrorReply("2"), "NAK:2:ParseError");

    const uniString::utf8 key("k21");
    const plrnAuthentication enc =
        plrnParseAuthentication("2.1:1:" + encipher("bob", "k21") + ":" + encipher("pw", "k21"), &key);
    EXPECT_TRUE(enc.parsed && enc.readable);
    EXPECT_EQ(enc.login, uniString::utf8("bob"));
    EXPECT_EQ(enc.password, uniString::utf8("pw"));
    // The login is sent in the clear and 'o' is no hexadecimal digit. Four fields are there, so it
    // counts as parsed, but the credentials cannot be read; a caller must check both flags before
    // using them.
    const plrnAuthentication garbled = plrnParseAuthentication("2.1:1:bob:" + encipher("pw", "k21"), &key);
    EXPECT_TRUE(garbled.parsed);
    EXPECT_FALSE(garbled.readable);
}

TEST(PlrnDJStreamSetup, MessagesAndReplies)
{
    using log_t = plrnStepAnswer::log_t;
    struct Case {
        uint16_t type;
        const char* payload;
        const char* reply;
        bool end;
        log_t level;
        const char* log; // null: not checked
    };
    // The order of the rows matters. STANDBY fails until a mime type is accepted further down. A
    // payload size of 20000 is over the limit and leaves the 8000 agreed before it, while a second
    // number of 0 is logged as 1. "Audio/mpeg" is refused because the case of the letters counts.
    const Case cases[] = {
        {plrnMsg::MSGMIMETYPE, "audio/mp3", "NAK:Unsupported mime type", true, log_t::warning,
         "[DJPROTOCOLPLRN] Unsupported mime type (audio/mp3)"},
        {plrnMsg::MSGMIMETYPE, "audio/mpeg/x", "NAK:Parse error", true, log_t::warning,
         "[DJPROTOCOLPLRN] Mime type parse error (audio/mpeg/x)"},
        {plrnMsg::MSGMIMETYPE, "Audio/mpeg", "NAK:Unsupported mime type", true, log_t::warning, nullptr},
        {plrnMsg::STANDBY, "", "NAK:Configuration Error", true, log_t::warning,
         "[DJPROTOCOLPLRN] Standby received but no decoder set."},
        {plrnMsg::BROADCASTSETUP, "128000:128000", "ACK", false, log_t::echo,
         "[DJPROTOCOLPLRN] Bitrate for bob is 128000:128000"},
        {plrnMsg::BROADCASTSETUP, "128000", "NAK:Parse error", true, log_t::warning,
         "[DJPROTOCOLPLRN] Bitrate parse error (128000)"},
        {plrnMsg::NEGOTIATEBUFFERSIZE, "4096:0", "ACK:4096", false, log_t::echo,
         "[DJPROTOCOLPLRN] Buffer sizes for bob are 4096:0"},
        {plrnMsg::NEGOTIATEBUFFERSIZE, "4096", "NAK:Parse error", true, log_t::warning, nullptr},
        {plrnMsg::MAX_PAYLOAD_SIZE, "16377:0", "ACK:16377", false, log_t::echo,
         "[DJPROTOCOLPLRN] Payload sizes for bob are 16377/1"},
        {plrnMsg::MAX_PAYLOAD_SIZE, "8000:0", "ACK:8000", false, log_t::echo, nullptr},
        {plrnMsg::MAX_PAYLOAD_SIZE, "20000:0", "ACK:8000", false, log_t::echo, nullptr},
        {plrnMsg::MAX_PAYLOAD_SIZE, "20000:5", "ACK:8000", false, log_t::echo,
         "[DJPROTOCOLPLRN] Payload sizes for bob are 8000/5"},
        {plrnMsg::MAX_PAYLOAD_SIZE, "20000", "NAK:Parse error", true, log_t::warning, nullptr},
        {plrnMsg::ICYNAME, "My Show", "ACK", false, log_t::echo, "[DJPROTOCOLPLRN] ICYNAME for bob is My Show"},
        {plrnMsg::ICYGENRE, "Jazz", "ACK", false, log_t::echo, nullptr},
        {plrnMsg::ICYURL, "http://x", "ACK", false, log_t::echo, nullptr},
        {plrnMsg::ICYPUB, "1", "ACK", false, log_t::echo, "[DJPROTOCOLPLRN] ICYPUB for bob is 1"},
        {plrnMsg::FLUSHCACHEDMETADATA, "x", "ACK:Ok", false, log_t::none, nullptr},
        {plrnMsg::LISTENERAUTHENTICATION, "x", "ACK:Ok", false, log_t::none, nullptr},
        {plrnMsg::FILETRANSFERBEGIN, "intro", "NAK:DJs may not update intro/backup files", false, log_t::info,
         "[DJPROTOCOLPLRN] FILETRANSFERBEGIN for bob"},
        {plrnMsg::MSGMIMETYPE, "audio/aac", "ACK:Ok", false, log_t::echo,
         "[DJPROTOCOLPLRN] Mime type for bob is audio/aac"},
        {plrnMsg::STANDBY, "", "ACK:Data transfer mode", false, log_t::info,
         "[DJPROTOCOLPLRN] Ready to receive stream"},
        // Said once; the DJ decides how often it sends them.
        {plrnMsg::STANDBY, "", "ACK:Data transfer mode", false, log_t::echo, nullptr},
        {plrnMsg::FILETRANSFERBEGIN, "intro", "NAK:DJs may not update intro/backup files", false, log_t::echo,
         "[DJPROTOCOLPLRN] FILETRANSFERBEGIN for bob"},
        {plrnMsg::TERMINATE, "", "ACK:Ok", true, log_t::info, "[DJPROTOCOLPLRN] Terminate received from DJ `bob'"},
    };
    // One connection: each row sees what the rows before it left.
    plrnDJStreamSetup setup;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + c.payload);
        ASSERT_TRUE(plrnDJStreamSetup::handles(c.type));
        // Rows with end set do not stop the object: end only tells the caller to close, so the
        // table can go on with the same setup.
        const plrnStepAnswer a = setup.handle(c.type, c.payload, uniString::utf8("bob"));
        EXPECT_EQ(a.reply, c.reply);
        EXPECT_EQ(a.end, c.end);
        EXPECT_EQ(a.level, c.level);
        if (c.log) {
            EXPECT_EQ(a.logText, uniString::utf8(c.log));
        }
    }
    // Left by the last accepted type, audio/aac. The refused types and the messages after it did
    // not change it.
    EXPECT_EQ(setup.streamType(), "aacp");
    EXPECT_EQ(setup.recordFileSuffix(), "aac");
    // Audio and file data are not set-up messages, so the caller must ask handles() first and deal
    // with these itself.
    EXPECT_FALSE(plrnDJStreamSetup::handles(plrnMsg::AUDIO_MPEG));
    EXPECT_FALSE(plrnDJStreamSetup::handles(plrnMsg::FILETRANSFERDATA));
}

TEST(PlrnDJStreamSetup, MimeTypesSetDecoderAndSuffix)
{
    struct Case {
        const char* mime;
        const char* streamType;
        const char* suffix;
    };
    // audio/mpeg keeps the suffix an earlier type set.
    const std::vector<std::vector<Case>> runs = {
        {{"audio/mpeg", "mp3", "mp3"}},
        {{"audio/aacp", "aacp", "aac"}, {"audio/mpeg", "mp3", "aac"}},
        {{"audio/ogg", "ogg", "ogg"}},
    };
    for (const auto& run : runs) {
        // A new object for each run, so a suffix can be carried over only from an earlier row of
        // the same run. After audio/aacp, audio/mpeg changes the stream type to mp3 but leaves aac
        // as the suffix.
        plrnDJStreamSetup setup;
        for (const Case& c : run) {
            SCOPED_TRACE(c.mime);
            const plrnStepAnswer a = setup.handle(plrnMsg::MSGMIMETYPE, c.mime, uniString::utf8("bob"));
            EXPECT_TRUE(a.mimeAccepted);
            EXPECT_EQ(setup.streamType(), c.streamType);
            EXPECT_EQ(setup.recordFileSuffix(), c.suffix);
        }
    }
    // A refused type changes nothing.
    plrnDJStreamSetup setup;
    setup.handle(plrnMsg::MSGMIMETYPE, "audio/ogg", uniString::utf8("bob"));
    // Only the part before the slash differs from a type that is accepted, so the whole text has
    // to match.
    EXPECT_FALSE(setup.handle(plrnMsg::MSGMIMETYPE, "video/ogg", uniString::utf8("bob")).mimeAccepted);
    EXPECT_EQ(setup.streamType(), "ogg");
}

TEST(PlrnDJStreamSetup, OutsideTextIsMadeSafeForTheLog)
{
    plrnDJStreamSetup setup;
    // The control characters are in the DJ's text and in its login, since the record quotes both.
    const plrnStepAnswer a =
        setup.handle(plrnMsg::ICYNAME, "x\ny\x1b" + std::string(5000, 'z'), uniString::utf8("b\rob"));
    const std::string text = a.logText.hideAsString();
    EXPECT_EQ(text.find_first_of("\r\n\x1b"), std::string::npos);
    // The 5000 letters are cut, so one message cannot write a log line of any length the DJ likes.
    EXPECT_LT(text.size(), 700u);
}

TEST(PlrnDJMetadata, ChunksMakeOneMessage)
{
    const uniString::utf8 bob("bob");
    uniString::utf8 error;
    // Three chunks in the order 3, 1, 2: one message, after the last.
    plrnMetadataAssembler m;
    EXPECT_FALSE(m.add(plrnMsg::METADATAXML, chunk(7, 3, 3, "C"), bob, error));
    // Two things at once: the two NULs after "A" are dropped from the joined text, and this chunk
    // comes under the other metadata type without starting a new message. The result has the type
    // of the first and last chunks to arrive.
    EXPECT_FALSE(m.add(plrnMsg::METADATAXMLNEW, chunk(7, 3, 1, std::string("A\0\0", 3)), bob, error));
    auto whole = m.add(plrnMsg::METADATAXML, chunk(7, 3, 2, "B"), bob, error);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->text, uniString::utf8("ABC"));
    EXPECT_EQ(whole->type, plrnMsg::METADATAXML);
    // A message still waiting for chunks is no error.
    EXPECT_TRUE(error.empty());

    // A single chunk sent twice: two messages.
    for (int i = 0; i < 2; ++i) {
        // With a span of 1 the first chunk completes the message. Nothing of it is held, so the
        // same chunk can do it again.
        whole = m.add(plrnMsg::METADATAXMLNEW, chunk(8, 1, 1, "<m/>"), bob, error);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->text, uniString::utf8("<m/>"));
        EXPECT_EQ(whole->type, plrnMsg::METADATAXMLNEW);
    }

    // A repeated index starts the message again with that chunk.
    plrnMetadataAssembler r;
    EXPECT_FALSE(r.add(plrnMsg::METADATAXML, chunk(1, 2, 1, "old"), bob, error));
    // Index 1 is already held, so "old" goes and the message starts over with "new".
    EXPECT_FALSE(r.add(plrnMsg::METADATAXML, chunk(1, 2, 1, "new"), bob, error));
    whole = r.add(plrnMsg::METADATAXML, chunk(1, 2, 2, "!"), bob, error);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->text, uniString::utf8("new!"));

    // A repeated index drops every held chunk, not only its own slot: the
    // chunk that was held beside it must come again.
    plrnMetadataAssembler k;
    EXPECT_FALSE(k.add(plrnMsg::METADATAXML, chunk(4, 3, 1, "A"), bob, error));
    EXPECT_FALSE(k.add(plrnMsg::METADATAXML, chunk(4, 3, 2, "B"), bob, error));
    EXPECT_FALSE(k.add(plrnMsg::METADATAXML, chunk(4, 3, 1, "a"), bob, error));
    // If "B" had been kept, this chunk would complete the message as "aBc". Nothing comes back, so
    // index 2 is still awaited.
    EXPECT_FALSE(k.add(plrnMsg::METADATAXML, chunk(4, 3, 3, "c"), bob, error));
    whole = k.add(plrnMsg::METADATAXML, chunk(4, 3, 2, "b"), bob, error);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->text, uniString::utf8("abc"));

    // A whole message sent again in pieces is put together anew: its first
    // piece alone is no message made of it and the old pieces.
    plrnMetadataAssembler t;
    EXPECT_FALSE(t.add(plrnMsg::METADATAXML, chunk(9, 2, 1, "Old "), bob, error));
    ASSERT_TRUE(t.add(plrnMsg::METADATAXML, chunk(9, 2, 2, "title"), bob, error));
    // If the finished message were still held, this would give "New title" at once, the new first
    // half with the old second half.
    EXPECT_FALSE(t.add(plrnMsg::METADATAXML, chunk(9, 2, 1, "New "), bob, error));
    whole = t.add(plrnMsg::METADATAXML, chunk(9, 2, 2, "song"), bob, error);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->text, uniString::utf8("New song"));

    // Another id drops what is held.
    plrnMetadataAssembler d;
    EXPECT_FALSE(d.add(plrnMsg::METADATAXML, chunk(1, 2, 1, "x"), bob, error));
    // Id 2 pushes out "x" of id 1. When id 1 comes back with its second chunk there is nothing to
    // join it to, so no message is made.
    EXPECT_FALSE(d.add(plrnMsg::METADATAXML, chunk(2, 2, 2, "y"), bob, error));
    EXPECT_FALSE(d.add(plrnMsg::METADATAXML, chunk(1, 2, 2, "z"), bob, error));
}

TEST(PlrnDJMetadata, RefusedChunksLeaveTheHeldOnes)
{
    struct Case {
        std::string payload;
        const char* error; // null: ignored without a word
    };
    // Span and index run from 1 to 32, and the index may not pass the span; the last error names
    // the span first, then the index. The final payload has 5 bytes, one too few for the three
    // numbers, and is ignored without an error.
    const Case cases[] = {
        {chunk(5, 0, 1, "x"), "[DJPROTOCOLPLRN] DJ `bob' sent metadata with out of range span 0"},
        {chunk(5, 33, 1, "x"), "[DJPROTOCOLPLRN] DJ `bob' sent metadata with out of range span 33"},
        {chunk(5, 2, 0, "x"), "[DJPROTOCOLPLRN] DJ `bob' sent metadata with out of range index 0"},
        {chunk(5, 2, 33, "x"), "[DJPROTOCOLPLRN] DJ `bob' sent metadata with out of range index 33"},
        {chunk(5, 2, 3, "x"), "[DJPROTOCOLPLRN] DJ `bob' sent metadata index value greater than span 2/3"},
        {std::string("\0\5\0\2\0", 5), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "short");
        plrnMetadataAssembler m;
        uniString::utf8 error;
        // Held before the bad chunk arrives, so the test can tell whether that chunk disturbs it.
        EXPECT_FALSE(m.add(plrnMsg::METADATAXML, chunk(5, 2, 1, "first "), uniString::utf8("bob"), error));
        EXPECT_FALSE(m.add(plrnMsg::METADATAXML, c.payload, uniString::utf8("bob"), error));
        EXPECT_EQ(error, uniString::utf8(c.error ? c.error : ""));
        // Completing the message here shows that the refused chunk, although it had the same id,
        // neither dropped "first " nor took a place of its own.
        const auto whole = m.add(plrnMsg::METADATAXML, chunk(5, 2, 2, "second"), uniString::utf8("bob"), error);
        ASSERT_TRUE(whole);
        EXPECT_EQ(whole->text, uniString::utf8("first second"));
    }
    // An empty chunk text (6 bytes of header only) counts as a chunk.
    plrnMetadataAssembler e;
    uniString::utf8 error;
    // Whether a chunk has arrived is judged by its header, not by its text, so a message may be
    // complete and empty.
    EXPECT_TRUE(e.add(plrnMsg::METADATAXML, chunk(1, 1, 1, ""), uniString::utf8("bob"), error));
}
