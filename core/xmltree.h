#pragma once
// Small XML document model over expat. A node owns its children; the root is
// owned by whoever holds its unique_ptr. One thread at a time works on a tree.

#include <cstddef>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>

#include "core/unistring.h"

namespace ovnxml {

// Documents nested deeper than this are refused by parseXML.
constexpr size_t maxDepth = 2048;

class node {
public:
    using attribute = std::pair<std::string, std::string>;
    using attributeList = std::list<attribute>;
    using childList = std::list<std::unique_ptr<node>>;
    using iterator = childList::iterator;
    using const_iterator = childList::const_iterator;

    node(const std::string& name, const std::string& pcdata);
    ~node(); // frees the subtree without recursion
    node(const node&) = delete;
    node& operator=(const node&) = delete;

    std::string& name() { return m_name; }
    const std::string& name() const { return m_name; }
    std::string& pcdata() { return m_pcdata; }
    const std::string& pcdata() const { return m_pcdata; }
    attributeList& attributes() { return m_attributes; }
    const attributeList& attributes() const { return m_attributes; }
    void addAttribute(const attribute& a) { m_attributes.push_back(a); }
    node* parent() { return m_parent; }
    const node* parent() const { return m_parent; }
    bool preserveWhitespace() const { return m_preserveWhitespace; }
    void setPreserveWhitespace(bool on) { m_preserveWhitespace = on; }

    iterator childrenBegin() { return m_children.begin(); }
    iterator childrenEnd() { return m_children.end(); }
    const_iterator childrenBegin() const { return m_children.begin(); }
    const_iterator childrenEnd() const { return m_children.end(); }
    bool childrenEmpty() const { return m_children.empty(); }

    // Take ownership of a child (std::invalid_argument for null); return it.
    node* addChild(std::unique_ptr<node> child);
    node* insertChild(const_iterator position, std::unique_ptr<node> child);
    // Unlinks the child and hands it to the caller.
    std::unique_ptr<node> detachChild(const_iterator position);
    // False, and nothing changes, when `child` is not one of this node's children.
    bool deleteChild(const node* child);
    iterator deleteChild(const_iterator position);

private:
    std::string m_name;
    attributeList m_attributes;
    std::string m_pcdata;
    node* m_parent = nullptr;
    childList m_children;
    bool m_preserveWhitespace = false;
};

// Throws std::runtime_error "XML parser error: <expat text> at line L, column C"
// on malformed input or nesting deeper than maxDepth; no tree is left behind.
std::unique_ptr<node> parseXML(const char* data, size_t length);
std::unique_ptr<node> parseXML(const unsigned char* data, size_t length);
std::unique_ptr<node> parseXML(const std::string& text);
std::unique_ptr<node> parseXML(const std::basic_string<unsigned char>& text);

// Slash-separated paths; a leading "/" starts at the root and names it. Steps
// "." and ".." work as in file paths. Nothing matching gives null / empty.
node* findNode(node* start, const std::string& path);
const node* findNode(const node* start, const std::string& path);
std::list<node*> findNodes(node* start, const std::string& path);
std::list<const node*> findNodes(const node* start, const std::string& path);

// n must not be null.
node::attributeList::iterator findAttribute(node* n, const std::string& key);
node::attributeList::const_iterator findAttribute(const node* n, const std::string& key);
std::string attributeOrDefault(const node* n, const std::string& key, const std::string& def);
// Throw std::runtime_error "attribute K in node N not found." when absent.
std::string attributeTHROW(const node* n, const std::string& key);
void attributeTHROW(const node* n, const std::string& key, std::string& out);
void attributeTHROW(const node* n, const std::string& key, double& out); // atof
void attributeTHROW(const node* n, const std::string& key, int& out);    // atoi

// n must not be null.
template <typename T> T nodeText(const node* n) { return T(n->pcdata()); }

template <typename T> T subNodeText(const node* n, const std::string& path, T def)
{
    const node* found = n ? findNode(n, path) : nullptr;
    return found ? nodeText<T>(found) : def;
}

// Tab-indented, one element per line, text and attribute values XML-escaped.
// Output starts with a line end; writeXML adds a final one.
std::ostream& writeXML(std::ostream& os, const node* n);
std::ostream& writeNode(std::ostream& os, const node* n, int level);

} // namespace ovnxml
