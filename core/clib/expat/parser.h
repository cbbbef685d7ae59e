#pragma once
// Sole owner of one expat parser. Callbacks reach a handler object through static
// noexcept trampolines; a handler that throws stops the parser and parse()
// rethrows its exception once expat has returned.

#include <cstddef>
#include <exception>
#include <string>

struct XML_ParserStruct;

namespace expat {

class handler {
public:
    // atts holds name/value strings; only the first `specified` strings come
    // from the start tag itself (the rest are DTD defaults).
    virtual void startElement(const char* name, const char** atts, int specified) = 0;
    virtual void endElement(const char* name) = 0;
    virtual void characterData(const char* text, int length) = 0;
    virtual void startCdata() = 0;

protected:
    ~handler() = default;
};

struct position {
    unsigned long line = 0;
    unsigned long column = 0; // 1-based
};

// A moved-from parser may only be destroyed or assigned to.
class parser {
public:
    parser(); // throws std::bad_alloc when expat cannot create a parser
    ~parser();
    parser(const parser&) = delete;
    parser& operator=(const parser&) = delete;
    parser(parser&& o) noexcept;
    parser& operator=(parser&& o) noexcept;

    // Parses one complete document (one parser per document). Returns false on
    // malformed input (see errorText/where); rethrows a handler's exception.
    bool parse(const char* data, size_t length, handler& h);

    std::string errorText() const; // expat's text for the current error code
    position where() const;        // valid during callbacks and after a failure

private:
    struct context;
    static void startTrampoline(void* arg, const char* name, const char** atts) noexcept;
    static void endTrampoline(void* arg, const char* name) noexcept;
    static void textTrampoline(void* arg, const char* text, int length) noexcept;
    static void cdataTrampoline(void* arg) noexcept;
    template <typename F> static void dispatch(void* arg, F&& f) noexcept;

    XML_ParserStruct* m_parser;
};

} // namespace expat
