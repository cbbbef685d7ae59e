/*
 * Compiles a file-name pattern into a list of elements and matches names against it from the last
 * character to the first. setPattern fills m_parseStack in reading order; parse walks it from the
 * back, asks each element for a range, shortens an open-ended range where the element before it
 * begins, and hands the final range to setFromRange. The elements hold their values until the
 * whole name has matched and then report them into m_tokens. parseFilename keeps a few compiled
 * objects behind one lock and reuses them.
 */
#include "metadata/filenamepattern.h"

#include "core/stringutil.h"
#include "core/sync.h"
#include "metadata/metadata.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using uniString::utf32;
using uniString::utf8;
using rit = utf32::const_reverse_iterator;
using range = std::pair<rit, rit>;

// A reverse range put back into reading order.
utf32 textOf(rit first, rit second) { return utf32(second.base(), first.base()); }

utf8 toUtf8(const utf32& s) { return uniString::utf32ToUtf8(s, false); }

std::string stringify(unsigned int c)
{
    if (c >= '0' && c <= 'z') return std::string(1, static_cast<char>(c));
    return stringUtil::tos(static_cast<int>(c));
}

bool isDigit(unsigned int c) { return uniString::is_a_number(c); }

} // namespace

class filenameMetadata::impl {
public:
    // One element of a compiled pattern. Matching runs backwards over the
    // name; a range is (first, second) in that order.
    class parseState {
    public:
        virtual ~parseState() = default;
        // Returns where the element matches between from and to, which may lie beyond from; {to,
        // to} means not found. This default claims all that is left and relies on the caller to
        // cut it where the element before it begins.
        virtual range findRange(rit from, rit to) { return {from, to}; }
        virtual void setFromRange(rit, rit) {}
        virtual void reportValue(tokenMap&) const {}
        virtual utf8 describe() const = 0;
        virtual void reset() {}
        virtual bool optional() const { return false; }
        // Its match has a length of its own, so matching never cuts it short.
        virtual bool finite() const { return false; }
    };
    using stateList = std::vector<std::unique_ptr<parseState>>;

    class parseState_stringSymbol;
    class parseState_year;
    class parseState_digits;
    class parseState_fixed;
    class parseState_optional;

    void setPattern(const utf8& pattern);
    void parse(const utf8& text);
    utf8 describeStackRange(size_t last) const;
    utf8 describeRemainingData(rit cur) const;

    utf32 m_pattern;
    utf32 m_data;
    tokenMap m_tokens;
    stateList m_parseStack;
};

namespace {
using parseState = filenameMetadata::impl::parseState;
using stateList = filenameMetadata::impl::stateList;
} // namespace

class filenameMetadata::impl::parseState_stringSymbol final : public parseState {
public:
    explicit parseState_stringSymbol(const std::string& key) : m_key(key) {}
    void setFromRange(rit first, rit second) override
    {
        if (!m_key.empty()) m_value = stringUtil::stripWhitespace(textOf(first, second));
    }
    void reportValue(tokenMap& tokens) const override
    {
        // An empty value adds no token. When two elements share a key, the one further right wins,
        // since reporting runs in reading order: "%N - %N" on "A - B" keeps B.
        if (!m_key.empty() && !m_value.empty()) tokens[utf8(m_key)] = toUtf8(m_value);
    }
    utf8 describe() const override { return m_key.empty() ? utf8("*") : utf8("%") + m_key; }
    void reset() override { m_value.clear(); }

private:
    std::string m_key;
    utf32 m_value;
};

class filenameMetadata::impl::parseState_year final : public parseState {
public:
    // Finds the nearest four digits in a row, reading backwards. In "1999 12" the 2 and the 1 open
    // a run that the blank ends, count goes back to 4, and 9, 9, 9, 1 complete the match. Of a
    // longer run only the last four digits are taken: "12345" gives 2345.
    range findRange(rit from, rit to) override
    {
        int count = 4;
        bool open = false;
        rit candidate = to;
        for (rit p = from; p != to; ++p) {
            if (isDigit(*p)) {
                if (!open) {
                    candidate = p;
                    open = true;
                }
                if (--count == 0) return {candidate, p + 1};
            } else if (open) {
                candidate = to;
                open = false;
                count = 4;
            }
        }
        return {to, to};
    }
    void setFromRange(rit first, rit second) override { m_value = textOf(first, second); }
    void reportValue(tokenMap& tokens) const override
    {
        if (!m_value.empty()) tokens[utf8(metadata::YEAR())] = toUtf8(m_value);
    }
    utf8 describe() const override { return "%YEAR"; }
    void reset() override { m_value.clear(); }
    bool finite() const override { return true; }

private:
    utf32 m_value;
};

class filenameMetadata::impl::parseState_digits final : public parseState {
public:
    range findRange(rit from, rit to) override
    {
        rit p = std::find_if(from, to, isDigit);
        if (p == to) return {to, to};
        return {p, std::find_if_not(p, to, isDigit)};
    }
    utf8 describe() const override { return "%#"; }
};

class filenameMetadata::impl::parseState_fixed final : public parseState {
public:
    explicit parseState_fixed(const utf32& text) : m_text(text) {}
    // Finds the occurrence nearest the end of the name, comparing backwards from the literal's
    // last character: for " - " in "A - B - C" that is the second dash. Dereferencing last needs a
    // non-empty literal, which flush in setPattern ensures.
    range findRange(rit from, rit to) override
    {
        const auto last = m_text.rbegin();
        for (rit p = from; p != to; ++p) {
            if (*p != *last) continue;
            rit q = p;
            auto t = last;
            while (t != m_text.rend() && q != to && *q == *t) {
                ++q;
                ++t;
            }
            if (t == m_text.rend()) return {p, q};
        }
        return {to, to};
    }
    utf8 describe() const override { return toUtf8(m_text); }
    bool finite() const override { return true; }

private:
    utf32 m_text;
};

class filenameMetadata::impl::parseState_optional final : public parseState {
public:
    stateList& stack() { return m_stack; }

    // Matches the whole bracketed sequence or nothing, from its last element to its first, each
    // starting exactly where the one before it in the search ended. The elements take their values
    // during the search, also when parse only looks ahead, so reset runs at the start and on
    // failure to drop those of a discarded try.
    range findRange(rit from, rit to) override
    {
        reset();
        if (m_stack.empty()) return {to, to};
        const auto notFound = [&]() -> range {
            reset();
            return {to, to};
        };
        size_t matched = 0; // elements of this try, from the last one
        rit cur = from;
        rit start = from;
        rit first = to;
        while (true) {
            if (matched == m_stack.size()) return {first, cur};
            if (cur == to) return notFound();
            parseState& current = *m_stack[m_stack.size() - 1 - matched];
            range a = current.findRange(cur, to);
            if (a.first == to) return notFound();
            if (matched == 0) {
                first = a.first;
            } else if (a.first != cur) {
                // A gap spoils this try, and the next one starts one character further from the
                // end. With "[(%Y)]" on "(2001) x)" the last ")" has no year next to it, so the
                // search moves on and succeeds at the earlier ")".
                reset();
                matched = 0;
                cur = ++start;
                continue;
            }
            const bool hasNext = matched + 1 < m_stack.size();
            // An open-ended element gives up its text from the point where the element before it
            // can begin. With "[(%N)]" on "(live)", %N first claims "(live" and the "(" found four
            // characters on cuts it to "live".
            if (!current.finite() && a.second - a.first > 1 && hasNext) {
                const range b = m_stack[m_stack.size() - 2 - matched]->findRange(cur, to);
                if (b.first < a.second) a.second = b.first;
            }
            current.setFromRange(a.first, a.second);
            ++matched;
            cur = a.second;
        }
    }
    // Re-matches inside exactly the given range, so its elements end there.
    void setFromRange(rit first, rit second) override { (void)findRange(first, second); }
    void reportValue(tokenMap& tokens) const override
    {
        for (const auto& s : m_stack) s->reportValue(tokens);
    }
    utf8 describe() const override
    {
        utf8 r("[");
        for (const auto& s : m_stack) r += s->describe();
        return r + "]";
    }
    void reset() override
    {
        for (const auto& s : m_stack) s->reset();
    }
    bool optional() const override { return true; }
    bool finite() const override
    {
        return std::all_of(m_stack.begin(), m_stack.end(), [](const auto& s) { return s->finite(); });
    }

private:
    stateList m_stack;
};

// ---- compiling

void filenameMetadata::impl::setPattern(const utf8& pattern)
{
    // A throw below leaves only part of the list, so after a failed compile a new setPattern has
    // to come before parse.
    m_parseStack.clear();
    uniString::utf8ToUtf32(m_pattern, pattern, false);
    utf32 literal;
    std::unique_ptr<parseState_optional> open;
    const auto list = [&]() -> stateList& { return open ? open->stack() : m_parseStack; };
    // Joins the literal characters gathered so far into one element, or adds nothing when there
    // are none. It runs before a bracket or symbol takes effect, so "a[b]c" puts b inside the
    // optional part and a and c outside.
    const auto flush = [&] {
        if (literal.empty()) return;
        list().push_back(std::make_unique<parseState_fixed>(literal));
        literal.clear();
    };
    for (size_t i = 0; i < m_pattern.size(); ++i) {
        const unsigned int c = m_pattern[i];
        if (c == ']') {
            flush();
            if (!open) throw std::runtime_error("Unmatched ']' in pattern");
            // The move leaves open null, so a later "[" passes the nesting check.
            m_parseStack.push_back(std::move(open));
        } else if (c == '[') {
            flush();
            if (open) throw std::runtime_error("Optional sequences cannot be nested in pattern");
            open = std::make_unique<parseState_optional>();
        } else if (c == '%') {
            if (++i == m_pattern.size()) throw std::runtime_error("Bad pattern. Trailing %");
            const unsigned int s = m_pattern[i];
            const std::string* key = s == 'N'   ? &metadata::NAME()
                                     : s == 'R' ? &metadata::ARTIST()
                                     : s == 'A' ? &metadata::ALBUM()
                                     : s == 'G' ? &metadata::GENRE()
                                                : nullptr;
            if (key) {
                flush();
                list().push_back(std::make_unique<parseState_stringSymbol>(*key));
            } else if (s == 'Y') {
                flush();
                list().push_back(std::make_unique<parseState_year>());
            } else if (s == '#') {
                flush();
                list().push_back(std::make_unique<parseState_digits>());
            } else if (s == '%') {
                literal.push_back('%');
            } else {
                throw std::runtime_error("Unknown symbol %" + stringify(s));
            }
        } else if (c == '*') {
            flush();
            list().push_back(std::make_unique<parseState_stringSymbol>(std::string()));
        } else {
            literal.push_back(c);
        }
    }
    if (open) throw std::runtime_error("Unterminated optional sequence in pattern");
    flush();
}

// ---- matching

utf8 filenameMetadata::impl::describeStackRange(size_t last) const
{
    utf8 r;
    for (size_t i = 0; i <= last && i < m_parseStack.size(); ++i) r += m_parseStack[i]->describe();
    return r;
}

utf8 filenameMetadata::impl::describeRemainingData(rit cur) const { return toUtf8(utf32(m_data.cbegin(), cur.base())); }

void filenameMetadata::impl::parse(const utf8& text)
{
    // A compiled pattern serves one name after another: nothing of the last match stays.
    for (const auto& s : m_parseStack) s->reset();
    uniString::utf8ToUtf32(m_data, text, false);
    const rit end = m_data.crend();
    rit cur = m_data.crbegin();
    // Elements are taken from the last; next is the one matched after current.
    long current = static_cast<long>(m_parseStack.size()) - 1;
    long next = current - 1;
    const auto fail = [&](const char* what, bool withData) {
        utf8 msg = utf8(what) + describeStackRange(static_cast<size_t>(current)) + ")";
        if (withData) msg += " (" + describeRemainingData(cur) + ")";
        throw std::runtime_error(msg.hideAsString());
    };
    while (current >= 0) {
        parseState& state = *m_parseStack[static_cast<size_t>(current)];
        if (cur == end) fail("Premature end of data (", false);
        range r = state.findRange(cur, end);
        if (r.first == end && state.optional()) {
            current = next--;
            continue;
        }
        if (r.first == end) fail("Parse error, symbol not found (", true);
        // No character may be left between two matches: for "%N.mp3" and "Song.mp3x" the literal
        // is found one character in, and the x is an error.
        if (r.first != cur) fail("Parse error, data skipped to find symbol (", true);
        // An open-ended element ends where the element before it begins. For "%R - %N" and "A - B
        // - C", %N first claims the whole name, the literal is found after one character, so %N
        // keeps C and %R later gets "A - B". A literal found at cur itself leaves an empty range:
        // "X - " gives an artist and no title.
        if (!state.finite()) {
            while (next >= 0) {
                parseState& n = *m_parseStack[static_cast<size_t>(next)];
                range r2 = n.findRange(cur, end);
                // Two open-ended neighbours would both begin at cur and leave the current one
                // nothing, so the other is looked for again one character on: "%R%N" on "ABC"
                // gives C to %N and AB to %R.
                if (r2.first == r.first && !n.finite()) r2 = n.findRange(cur + 1, end);
                if (r2.first < r.second) {
                    r.second = r2.first;
                    break;
                }
                // An absent optional part lets the search go on to the element before it. With
                // "[%#. ]%N" and "Song" no element remains, and %N keeps the whole name.
                if (r2.first != end || !n.optional()) break;
                --next; // an optional part absent here gets no turn of its own
            }
        }
        state.setFromRange(r.first, r.second);
        cur = r.second;
        current = next--;
    }
    // The elements must use up the whole name: "%Y" on "12345" takes 2345 and fails here on the 1.
    if (cur != end)
        throw std::runtime_error(("Data extends beyond pattern (" + describeRemainingData(cur) + ")").hideAsString());
    m_tokens.clear();
    for (const auto& s : m_parseStack) s->reportValue(m_tokens);
}

// ---- facade

filenameMetadata::filenameMetadata() : m_impl(std::make_unique<impl>()) {}
// Defined here because unique_ptr needs the complete impl to destroy it.
filenameMetadata::~filenameMetadata() = default;
filenameMetadata::filenameMetadata(filenameMetadata&&) noexcept = default;
filenameMetadata& filenameMetadata::operator=(filenameMetadata&&) noexcept = default;

// A moved-from object has a null m_impl; going through here turns its use into a logic_error.
filenameMetadata::impl& filenameMetadata::checked(const char* operation) const
{
    if (!m_impl) throw std::logic_error(std::string(operation) + " internal impl object is null");
    return *m_impl;
}

void filenameMetadata::setPattern(const utf8& pattern) { checked("setPattern").setPattern(pattern); }
void filenameMetadata::parse(const utf8& text) { checked("parse").parse(text); }
const filenameMetadata::tokenMap& filenameMetadata::getTokens() const { return checked("getTokens").m_tokens; }
size_t filenameMetadata::countTokens() { return checked("countTokens").m_tokens.size(); }
utf8& filenameMetadata::operator[](const utf8& key) { return checked("operator[]").m_tokens[key]; }
void filenameMetadata::deleteToken(const utf8& key) { checked("deleteToken").m_tokens.erase(key); }

// ---- compiled once

namespace {

// A DJ's "%N" and the configured pattern are the usual pair; a few more leave room for a change.
constexpr size_t keptPatterns = 4;

struct compiledPatterns {
    OVN_namespace::mutex lock; // a leaf lock; matching under it takes microseconds
    std::vector<std::pair<utf8, filenameMetadata>> kept; // guarded by lock; most recently used last
};

compiledPatterns& patternCache()
{
    static compiledPatterns cache;
    return cache;
}

} // namespace

// Matching stores values inside the shared elements, so the lock is held over the lookup, the
// parse and the copying of the tokens into the return value.
filenameMetadata::tokenMap parseFilename(const utf8& pattern, const utf8& text)
{
    compiledPatterns& cache = patternCache();
    stackLock l(cache.lock);
    auto& kept = cache.kept;
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& k) { return k.first == pattern; });
    if (it == kept.end()) {
        filenameMetadata compiled;
        compiled.setPattern(pattern); // a bad pattern is not kept
        // The front is the least recently used. Erasing only after setPattern has succeeded means
        // that a bad pattern pushes out no kept one.
        if (kept.size() >= keptPatterns) kept.erase(kept.begin());
        kept.emplace_back(pattern, std::move(compiled));
        it = kept.end() - 1;
    } else if (it != kept.end() - 1) {
        // Moves the hit to the back and the later ones one place forward: A, B, C, D with a hit on
        // B becomes A, C, D, B, and A is the next to go.
        std::rotate(it, it + 1, kept.end());
        it = kept.end() - 1;
    }
    it->second.parse(text);
    return it->second.getTokens();
}
