/*
 * Builds a tree of XML elements from text, finds nodes and attributes in it, and writes it out
 * again. The parser reports element starts, text and element ends to treeBuilder, which hangs new
 * nodes below the current one. A parent owns its children through unique_ptr, while the child's
 * parent pointer is a plain back link that path searches follow upwards. Searches return raw
 * pointers, valid only while the tree keeps the node. Destruction and writing use explicit stacks,
 * so a deep tree does not use up the call stack.
 */
#include "core/xmltree.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "core/clib/expat/parser.h"
#include "core/stringutil.h"
#include "core/xmlescape.h"

namespace ovnxml {

node::node(const std::string& name, const std::string& pcdata) : m_name(name), m_pcdata(pcdata) {}

node::~node()
{
    // Grandchildren are moved into a flat work list so each node dies childless.
    std::vector<std::unique_ptr<node>> pending;
    for (auto& c : m_children) pending.push_back(std::move(c));
    while (!pending.empty()) {
        std::unique_ptr<node> n = std::move(pending.back());
        pending.pop_back();
        for (auto& c : n->m_children) pending.push_back(std::move(c));
        n->m_children.clear();
    }
}

node* node::addChild(std::unique_ptr<node> child) { return insertChild(m_children.end(), std::move(child)); }

node* node::insertChild(const_iterator position, std::unique_ptr<node> child)
{
    if (!child) throw std::invalid_argument("ovnxml::node::insertChild() - null child");
    child->m_parent = this;
    return m_children.insert(position, std::move(child))->get();
}

std::unique_ptr<node> node::detachChild(const_iterator position)
{
    // Erasing an empty range removes nothing; it only yields the iterator that allows moving the
    // element out. position must name a child, not end().
    auto it = m_children.erase(position, position); // const_iterator -> iterator
    std::unique_ptr<node> child = std::move(*it);
    m_children.erase(it);
    // Without the reset, a path search from the detached node would climb into its former parent.
    child->m_parent = nullptr;
    return child;
}

// Looks among direct children only and compares addresses. After true the node and its whole
// subtree are gone, so child must not be used again.
bool node::deleteChild(const node* child)
{
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        if (it->get() == child) {
            m_children.erase(it);
            return true;
        }
    }
    return false;
}

node::iterator node::deleteChild(const_iterator position) { return m_children.erase(position); }

namespace {

// m_root owns the growing tree; m_current is the innermost open element, null until the first
// start tag. The parser is held by reference, only to give positions for error messages.
class treeBuilder final : public expat::handler {
public:
    explicit treeBuilder(const expat::parser& p) : m_parser(p) {}

    void startElement(const char* name, const char** atts, int specified) override;
    void endElement(const char*) override;
    // Text may arrive in several pieces, so it is appended. Text around children joins into one
    // string: x, a child, then y gives xy.
    void characterData(const char* text, int length) override { m_current->pcdata().append(text, length); }
    // Applies to the whole element, so its text outside the CDATA section keeps its whitespace
    // too.
    void startCdata() override { m_current->setPreserveWhitespace(true); }

    std::unique_ptr<node> takeRoot() { return std::move(m_root); }

private:
    const expat::parser& m_parser;
    std::unique_ptr<node> m_root;
    node* m_current = nullptr;
    size_t m_depth = 0;
};

std::string positionText(const expat::position& at)
{
    return " at line " + stringUtil::tos(at.line) + ", column " + stringUtil::tos(at.column);
}

void treeBuilder::startElement(const char* name, const char** atts, int specified)
{
    // A depth of exactly maxDepth still passes. endElement counts down again, so this measures
    // nesting, not the number of elements.
    if (++m_depth > maxDepth)
        throw std::runtime_error("XML parser error: elements nested deeper than " + stringUtil::tos(maxDepth) +
                                 " levels" + positionText(m_parser.where()));
    auto n = std::make_unique<node>(name, "");
    if (m_current) n->setPreserveWhitespace(m_current->preserveWhitespace());
    for (int i = 0; i + 1 < specified; i += 2) {
        n->addAttribute({atts[i], atts[i + 1]});
        // Overrides the inherited setting: a value other than preserve switches it off, and
        // children started later inherit the result.
        if (std::string(atts[i]) == "xml:space") n->setPreserveWhitespace(std::string(atts[i + 1]) == "preserve");
    }
    if (m_current) {
        m_current = m_current->addChild(std::move(n));
    } else {
        m_root = std::move(n);
        m_current = m_root.get();
    }
}

void treeBuilder::endElement(const char*)
{
    --m_depth;
    // Stripping waits for the end tag because only then is the text complete; done per piece, it
    // could lose spaces between words.
    if (!m_current->preserveWhitespace()) m_current->pcdata() = stringUtil::stripWhitespace(m_current->pcdata());
    if (m_current->parent()) m_current = m_current->parent();
}

} // namespace

std::unique_ptr<node> parseXML(const char* data, size_t length)
{
    expat::parser p;
    treeBuilder builder(p);
    if (!p.parse(data, length, builder))
        throw std::runtime_error("XML parser error: " + p.errorText() + positionText(p.where()));
    return builder.takeRoot();
}

std::unique_ptr<node> parseXML(const unsigned char* data, size_t length)
{
    return parseXML(reinterpret_cast<const char*>(data), length);
}

std::unique_ptr<node> parseXML(const std::string& text) { return parseXML(text.data(), text.size()); }

std::unique_ptr<node> parseXML(const std::basic_string<unsigned char>& text)
{
    return parseXML(text.data(), text.size());
}

namespace {

template <typename N> N* rootOf(N* n)
{
    while (n->parent()) n = n->parent();
    return n;
}

// Splits the path and settles an absolute prefix: the node the remaining steps
// start from, or null when the first step does not name the root.
template <typename N> N* pathStart(N* start, const std::string& path, std::vector<std::string>& steps)
{
    steps = stringUtil::tokenizer(path, '/');
    if (path[0] != '/') return start;
    N* root = rootOf(start);
    if (steps.empty()) return root;
    // For /a/b the root itself must be named a; that step is then dropped and b is sought among
    // the root's children.
    if (steps.front() != root->name()) return nullptr;
    steps.erase(steps.begin());
    return root;
}

// The first child with the name wins, and walk does not go back to try a later one. '..' on the
// root gives null, which ends the walk.
template <typename N> N* takeStep(N* n, const std::string& rawStep)
{
    const std::string s = stringUtil::stripWhitespace(rawStep);
    if (s.empty() || s == ".") return n;
    if (s == "..") return n->parent();
    for (auto it = n->childrenBegin(); it != n->childrenEnd(); ++it)
        if ((*it)->name() == s) return it->get();
    return nullptr;
}

template <typename N> N* walk(N* n, std::vector<std::string>::const_iterator first,
                              std::vector<std::string>::const_iterator last)
{
    for (; n && first != last; ++first) n = takeStep(n, *first);
    return n;
}

template <typename N> N* findNodeIn(N* start, const std::string& path)
{
    if (path.empty() || !start) return nullptr;
    std::vector<std::string> steps;
    N* n = pathStart(start, path, steps);
    return walk(n, steps.cbegin(), steps.cend());
}

// The steps before the last lead to one parent, and the last selects among its children: a/b gives
// every b below the first a. A path naming just the root leaves no step and gives an empty list.
template <typename N> std::list<N*> findNodesIn(N* start, const std::string& path)
{
    std::list<N*> found;
    if (path.empty() || !start) return found;
    std::vector<std::string> steps;
    N* n = pathStart(start, path, steps);
    if (!n || steps.empty()) return found;
    const std::string wanted = steps.back();
    n = walk(n, steps.cbegin(), steps.cend() - 1);
    if (!n) return found;
    for (auto it = n->childrenBegin(); it != n->childrenEnd(); ++it)
        if ((*it)->name() == wanted) found.push_back(it->get());
    return found;
}

} // namespace

node* findNode(node* start, const std::string& path) { return findNodeIn(start, path); }
const node* findNode(const node* start, const std::string& path) { return findNodeIn(start, path); }
std::list<node*> findNodes(node* start, const std::string& path) { return findNodesIn(start, path); }
std::list<const node*> findNodes(const node* start, const std::string& path) { return findNodesIn(start, path); }

node::attributeList::iterator findAttribute(node* n, const std::string& key)
{
    auto& attrs = n->attributes();
    for (auto it = attrs.begin(); it != attrs.end(); ++it)
        if (it->first == key) return it;
    return attrs.end();
}

node::attributeList::const_iterator findAttribute(const node* n, const std::string& key)
{
    const auto& attrs = n->attributes();
    for (auto it = attrs.begin(); it != attrs.end(); ++it)
        if (it->first == key) return it;
    return attrs.end();
}

std::string attributeOrDefault(const node* n, const std::string& key, const std::string& def)
{
    const auto it = findAttribute(n, key);
    // An attribute that is present but empty returns its empty value, not def.
    return it == n->attributes().end() ? def : it->second;
}

std::string attributeTHROW(const node* n, const std::string& key)
{
    const auto it = findAttribute(n, key);
    if (it == n->attributes().end())
        throw std::runtime_error("attribute " + key + " in node " + n->name() + " not found.");
    return it->second;
}

void attributeTHROW(const node* n, const std::string& key, std::string& out) { out = attributeTHROW(n, key); }
// Only a missing attribute throws; text that is not a number reads as 0.
void attributeTHROW(const node* n, const std::string& key, double& out) { out = std::atof(attributeTHROW(n, key).c_str()); }
void attributeTHROW(const node* n, const std::string& key, int& out) { out = std::atoi(attributeTHROW(n, key).c_str()); }

namespace {

// Attribute values also keep tabs and line ends, which a parser would otherwise
// normalise to spaces.
std::string escaped(const std::string& text, bool attribute)
{
    // Runs before the loop below, so the '&' of the references added there is not escaped.
    const std::string e = uniString::xmlEscape(uniString::utf8(text)).hideAsString();
    if (!attribute) return e;
    std::string out;
    for (char c : e) {
        if (c == '\t') out += "&#9;";
        else if (c == '\n') out += "&#10;";
        else if (c == '\r') out += "&#13;";
        else out += c;
    }
    return out;
}

void startLine(std::ostream& os, int level)
{
    os << '\n';
    for (int i = 0; i < level; ++i) os << '\t';
}

void openTag(std::ostream& os, const node* n, int level)
{
    startLine(os, level);
    os << '<' << n->name();
    for (const auto& a : n->attributes()) os << ' ' << a.first << "=\"" << escaped(a.second, true) << '"';
    // All of the node's text goes directly after the start tag, before the children, whatever its
    // place between them was.
    os << '>' << escaped(n->pcdata(), false);
}

void closeTag(std::ostream& os, const node* n, int level)
{
    // A childless element closes on the same line, so no whitespace is added to its text.
    if (!n->childrenEmpty()) startLine(os, level);
    os << "</" << n->name() << '>';
}

} // namespace

std::ostream& writeNode(std::ostream& os, const node* n, int level)
{
    if (!n) return os;
    // An explicit stack: a hand-built tree may be deeper than parseXML allows.
    struct frame {
        const node* n;
        node::const_iterator next;
    };
    std::vector<frame> stack;
    openTag(os, n, level);
    stack.push_back({n, n->childrenBegin()});
    while (!stack.empty()) {
        // The stack holds the path from n down to top, so with level 0 and three frames the depth
        // is 2.
        const int depth = level + static_cast<int>(stack.size()) - 1;
        frame& top = stack.back();
        if (top.next == top.n->childrenEnd()) {
            closeTag(os, top.n, depth);
            stack.pop_back();
            continue;
        }
        // The iterator moves on before the push below, which may reallocate the stack and leave
        // top dangling.
        const node* child = (top.next++)->get();
        openTag(os, child, depth + 1);
        stack.push_back({child, child->childrenBegin()});
    }
    return os;
}

std::ostream& writeXML(std::ostream& os, const node* n)
{
    // A null n writes nothing here, which leaves just the line end.
    writeNode(os, n, 0);
    return os << std::endl;
}

} // namespace ovnxml
