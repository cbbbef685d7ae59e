#pragma once
// Test support for the XML API operations: runs one operation as its handler
// does, keeps the body's bytes and reads the response back with the
// project's XML reader, so every test also checks that the reply is
// well-formed.

#include "admin/xmlcommon.h"
#include "admin/xmlhandlers.h"
#include "core/xmltree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

struct xmlReply {
    // What stands between the response line and "</response>\n".
    std::string body;
    std::string text;
    std::unique_ptr<ovnxml::node> root;

    const ovnxml::node* find(const std::string& path) const { return ovnxml::findNode(root.get(), path); }
    // The text of the element, or "<absent>".
    std::string at(const std::string& path) const
    {
        const ovnxml::node* n = find(path);
        return n ? n->pcdata() : "<absent>";
    }
    // Every element of an absolute path, through all matching parents, in document order.
    std::vector<const ovnxml::node*> nodes(const std::string& path) const
    {
        std::vector<const ovnxml::node*> level;
        std::vector<std::string> steps;
        for (size_t start = 1; start <= path.size();) {
            const size_t slash = std::min(path.find('/', start), path.size());
            steps.push_back(path.substr(start, slash - start));
            start = slash + 1;
        }
        if (steps.empty() || !root || root->name() != steps.front()) return level;
        level.push_back(root.get());
        for (size_t i = 1; i < steps.size(); ++i) {
            std::vector<const ovnxml::node*> next;
            for (const ovnxml::node* n : level)
                for (auto it = n->childrenBegin(); it != n->childrenEnd(); ++it)
                    if ((*it)->name() == steps[i]) next.push_back(it->get());
            level = next;
        }
        return level;
    }
    std::vector<std::string> all(const std::string& path) const
    {
        std::vector<std::string> texts;
        for (const ovnxml::node* n : nodes(path)) texts.push_back(n->pcdata());
        return texts;
    }
    std::string error() const { return at("/response/error"); }
    bool failed() const { return find("/response/error") != nullptr; }
    // Names of the children of the element, in order.
    std::vector<std::string> children(const std::string& path) const
    {
        std::vector<std::string> names;
        const ovnxml::node* n = find(path);
        if (!n) return names;
        for (auto it = n->childrenBegin(); it != n->childrenEnd(); ++it) names.push_back((*it)->name());
        return names;
    }
};

inline apiParams xmlForm(std::initializer_list<std::pair<const char*, std::string>> fields)
{
    apiParams p;
    for (const auto& [k, v] : fields) p[uniString::utf8(k)] = uniString::utf8(v);
    return p;
}

inline xmlReply runXml(apiOperation op, const apiServices& services, const apiParams& params)
{
    xmlReply reply;
    for (const apiOperationEntry& entry : xmlOperations())
        if (entry.operation == op) reply.body = apiOperationBody(entry, services, params);
    reply.text = "<response seq=\"1\">\n" + reply.body + "</response>\n";
    try {
        reply.root = ovnxml::parseXML(reply.text);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "reply is not well-formed: " << e.what() << "\n" << reply.text;
        reply.root = std::make_unique<ovnxml::node>("response", "");
    }
    return reply;
}
