/*
 * Makes value objects from a frame id and a list of texts by cloning a prototype held in a map.
 * The constructor fills the map, and make only looks ids up in it; an id without a prototype
 * becomes a textValue. Callers normally go through makeMetaValue, which uses the one shared
 * factory.
 */
#include "metadata/valuefactory.h"

namespace {

// The object is built without a list; it is there to carry the type T, and the real content
// arrives with clone.
template <typename T> std::unique_ptr<metadata::metaValue_base> prototype()
{
    return std::make_unique<metadata::metaValue<T>>();
}

} // namespace

metaValueFactory::metaValueFactory()
{
    m_prototypes["TCON"] = prototype<std::vector<ID3V2::genreEntry>>();
    m_prototypes["COMM"] = prototype<ID3V2::comment_t>();
    m_prototypes["WXXX"] = prototype<ID3V2::userUrl_t>();
    m_prototypes["TXXX"] = prototype<ID3V2::userText_t>();
    m_prototypes["POPM"] = prototype<ID3V2::popularimeter_t>();
    m_prototypes["USLT"] = prototype<ID3V2::unsyncLyrics_t>();
    m_prototypes["APIC"] = prototype<ID3V2::picture_t>();
    m_prototypes["MCDI"] = prototype<ID3V2::mcdi_t>();
    m_prototypes["UFID"] = prototype<ID3V2::ufid_t>();
    m_prototypes["TRCK"] = prototype<ID3V2::part_t>();
    m_prototypes["TPOS"] = prototype<ID3V2::part_t>();
    m_prototypes["GEOB"] = prototype<ID3V2::geob_t>();
    m_prototypes["PRIV"] = prototype<ID3V2::priv_t>();
    m_prototypes["TDRC"] = prototype<ID3V2::timestamp_t>();
    m_prototypes["TDOR"] = prototype<ID3V2::timestamp_t>();
}

std::unique_ptr<metadata::metaValue_base> metaValueFactory::make(const std::string& key,
                                                                 const metadata::valueList& list) const
{
    // A lookup with operator[] would insert a null pointer for an unknown id, and a const method
    // cannot call it.
    const auto it = m_prototypes.find(key);
    if (it != m_prototypes.end()) return it->second->clone(list);
    return std::make_unique<textValue>(list);
}

const metaValueFactory& theMetaValueFactory()
{
    // Built on first use (thread-safe), so no reader depends on the order of
    // static initialisation across files.
    static const metaValueFactory factory;
    return factory;
}

std::unique_ptr<metadata::metaValue_base> makeMetaValue(const std::string& key, const metadata::valueList& list)
{
    return theMetaValueFactory().make(key, list);
}
