#include "metadata/metadata.h"

#include "core/fileutil.h"

const uniString::utf8& metadata::ARTIST()
{
    static const uniString::utf8 key("TPE1");
    return key;
}

const uniString::utf8& metadata::ALBUM()
{
    static const uniString::utf8 key("TALB");
    return key;
}

const uniString::utf8& metadata::NAME()
{
    static const uniString::utf8 key("TIT2");
    return key;
}

void metadata::addValue(const uniString::utf8& key, const uniString::utf8& text) { m_values.emplace(key, text); }

uniString::utf8 metadata::getValueString(const metadata& m, const uniString::utf8& key)
{
    const auto it = m.m_values.find(key);
    return it == m.m_values.end() ? uniString::utf8() : it->second;
}

bool metadata::nameMissing(const metadata& m) { return m.m_values.find(NAME()) == m.m_values.end(); }

uniString::utf8 metadata::filenameToName(const uniString::utf8& fileName, const uniString::utf8&)
{
    const uniString::utf8 name = fileUtil::stripPath(fileName, uniString::utf8("/\\:"));
    return fileUtil::stripSuffix(name);
}
