#pragma once
// Frame id to value type: the fifteen ids with a type of their own get it, every
// other id a plain text list. Built on first use and only read afterwards, so
// the readers of any thread may call it at the same time.

#include "metadata/metadata.h"

#include <map>
#include <memory>
#include <string>

class metaValueFactory {
public:
    metaValueFactory();
    // Throws what the value type's parse of the list throws.
    std::unique_ptr<metadata::metaValue_base> make(const std::string& key, const metadata::valueList& list) const;

private:
    std::map<std::string, std::unique_ptr<metadata::metaValue_base>> m_prototypes;
};

// The process-wide factory.
const metaValueFactory& theMetaValueFactory();

// theMetaValueFactory().make(key, list).
std::unique_ptr<metadata::metaValue_base> makeMetaValue(const std::string& key, const metadata::valueList& list);
