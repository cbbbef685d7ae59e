// Any bytes: parseXML either throws std::runtime_error or gives a tree that the
// writer prints and the parser reads back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/xmltree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<ovnxml::node> root;
    try {
        root = ovnxml::parseXML(reinterpret_cast<const char*>(data), size);
    } catch (const std::runtime_error&) {
        return 0;
    }
    std::ostringstream os;
    ovnxml::writeXML(os, root.get());
    ovnxml::findNodes(root.get(), "/" + root->name() + "/x");
    // The writer escapes text and attribute values, so its UTF-8 output must
    // parse again. Not checked for documents that declare another encoding:
    // expat takes some Latin-1 letters as name characters only in Latin-1.
    const std::string input(reinterpret_cast<const char*>(data), size);
    try {
        ovnxml::parseXML(os.str());
    } catch (const std::runtime_error&) {
        if (input.find("encoding") == std::string::npos) __builtin_trap();
    }
    return 0;
}
