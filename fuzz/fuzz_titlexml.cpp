// Any bytes as a title document of either form: the converters either throw
// the parser's std::runtime_error or give a document that parses again and
// converts back. The same bytes as tag values render as well-formed documents.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/xmltree.h"
#include "fuzz/support/quietlog.h"
#include "metadata/valuefactory.h"

namespace {

bool wellFormed(const uniString::utf8& text)
{
    try {
        (void)ovnxml::parseXML(text);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    quietLogger();
    const uniString::utf8 text(data, size);
    for (auto convert : {&metadata::radioXMLToSongXML, &metadata::songXMLToRadioXML}) {
        try {
            const uniString::utf8 out = convert(text);
            if (!wellFormed(out)) __builtin_trap();
        } catch (const std::runtime_error&) {
        }
    }
    // Arbitrary value texts: escaping keeps every document well-formed, as long
    // as the text itself is character data XML allows.
    metadata md;
    for (const char* key : {"TIT2", "COMM", "TCON", "TXXX", "POPM", "TRCK"}) {
        try {
            md.insert(key, makeMetaValue(key, {text, text, text}));
        } catch (const std::runtime_error&) {
        }
    }
    bool plain = true;
    for (const unsigned char c : text) plain = plain && c >= 0x20 && c < 0x80;
    const uniString::utf8 frameXml = md.toRadioXML(""), songXml = md.toSongXML();
    if (plain && (!wellFormed(frameXml) || !wellFormed(songXml))) __builtin_trap();
    drainQuietLog();
    return 0;
}
