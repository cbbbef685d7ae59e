#pragma once
// metadata::metaValue<T>: one typed value and the list it was parsed from.
// Included by metadata.h; not to be included on its own.

#include "metadata/id3v2types.h"

template <typename T> class metadata::metaValue final : public metadata::metaValue_base {
public:
    metaValue() = default;
    // Throws what the type's parse throws; no value exists then.
    explicit metaValue(const valueList& list) : m_stringList(list) { ID3V2::fromStringList(list, m_value); }

    // Parses the kept list again rather than copying the fields.
    std::unique_ptr<metaValue_base> clone() const override { return std::make_unique<metaValue>(m_stringList); }
    std::unique_ptr<metaValue_base> clone(const valueList& list) const override
    {
        return std::make_unique<metaValue>(list);
    }
    uniString::utf8 toXML(const std::string& key) const override { return ID3V2::toXML(key, m_value); }
    uniString::utf8 toRadioXML(const std::string& tag) const override { return ID3V2::element(tag, toString()); }
    uniString::utf8 toString() const override { return ID3V2::toText(m_value); }

    const T& value() const { return m_value; }
    const valueList& stringList() const { return m_stringList; }

private:
    T m_value{};
    valueList m_stringList;
};

// The value types the factory makes.
using textValue = metadata::metaValue<ID3V2::stringList>;
