#pragma once
// Test support: byte strings written as lists of byte values.

#include "core/unistring.h"

#include <initializer_list>

inline uniString::utf8 bytes(std::initializer_list<int> b)
{
    uniString::utf8 r;
    for (int v : b) r.push_back(static_cast<unsigned char>(v));
    return r;
}
