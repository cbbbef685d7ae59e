/*
 * Feeds one in-memory document to expat and passes its elements, text and CDATA starts to a
 * handler object. parse() puts a context on its stack, registers the static trampolines and runs
 * expat; the trampolines go through dispatch(), which finds that context again from the parser. An
 * exception from the handler is parked in the context, because it must not unwind through expat's
 * C frames, and parse() throws it again after expat has returned.
 */
#include "core/clib/expat/parser.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

namespace expat {

// Lives on parse()'s stack for the duration of one document.
struct parser::context {
    XML_Parser p;
    handler& h;
    std::exception_ptr error;
};

parser::parser() : m_parser(XML_ParserCreate(nullptr))
{
    if (!m_parser) throw std::bad_alloc();
}

parser::~parser()
{
    if (m_parser) XML_ParserFree(m_parser);
}

parser::parser(parser&& o) noexcept : m_parser(std::exchange(o.m_parser, nullptr)) {}

parser& parser::operator=(parser&& o) noexcept
{
    if (this != &o) {
        if (m_parser) XML_ParserFree(m_parser);
        m_parser = std::exchange(o.m_parser, nullptr);
    }
    return *this;
}

template <typename F> void parser::dispatch(void* arg, F&& f) noexcept
{
    auto p = static_cast<XML_Parser>(arg);
    auto* ctx = static_cast<context*>(XML_GetUserData(p));
    if (!ctx || ctx->error) return; // expat may still call after a stop
    try {
        f(*ctx);
    } catch (...) {
        ctx->error = std::current_exception();
        XML_StopParser(p, XML_FALSE);
    }
}

void parser::startTrampoline(void* arg, const char* name, const char** atts) noexcept
{
    dispatch(arg, [&](context& c) {
        c.h.startElement(name, atts, XML_GetSpecifiedAttributeCount(c.p));
    });
}

void parser::endTrampoline(void* arg, const char* name) noexcept
{
    dispatch(arg, [&](context& c) { c.h.endElement(name); });
}

void parser::textTrampoline(void* arg, const char* text, int length) noexcept
{
    dispatch(arg, [&](context& c) { c.h.characterData(text, length); });
}

void parser::cdataTrampoline(void* arg) noexcept
{
    dispatch(arg, [&](context& c) { c.h.startCdata(); });
}

bool parser::parse(const char* data, size_t length, handler& h)
{
    context ctx{m_parser, h, nullptr};
    // Makes expat pass the parser itself as the callback argument; dispatch() relies on this for
    // both XML_GetUserData and XML_StopParser.
    XML_UseParserAsHandlerArg(m_parser);
    XML_SetUserData(m_parser, &ctx);
    XML_SetElementHandler(m_parser, startTrampoline, endTrampoline);
    XML_SetCharacterDataHandler(m_parser, textTrampoline);
    XML_SetStartCdataSectionHandler(m_parser, cdataTrampoline);

    // XML_Parse takes an int length: feed documents beyond INT_MAX in pieces.
    XML_Status status = XML_STATUS_OK;
    // The body runs at least once, so an empty document still gets its final XML_Parse call and is
    // reported as malformed.
    do {
        const size_t piece = std::min<size_t>(length, INT_MAX);
        length -= piece;
        status = XML_Parse(m_parser, data, static_cast<int>(piece), length == 0 ? XML_TRUE : XML_FALSE);
        data += piece;
    } while (status == XML_STATUS_OK && length > 0);

    // ctx dies with this call, so the parser must not keep its address, whichever way parse()
    // ends.
    XML_SetUserData(m_parser, nullptr);
    if (ctx.error) std::rethrow_exception(ctx.error);
    return status == XML_STATUS_OK;
}

std::string parser::errorText() const
{
    const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(m_parser));
    return text ? text : "unknown error";
}

position parser::where() const
{
    // Expat counts columns from 0 and lines from 1, so only the column is shifted.
    return {static_cast<unsigned long>(XML_GetCurrentLineNumber(m_parser)),
            static_cast<unsigned long>(XML_GetCurrentColumnNumber(m_parser)) + 1};
}

} // namespace expat
