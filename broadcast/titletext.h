#pragma once
// The title line of a title update as a Corvane 1 server shows it, made from
// the entry by where it came from. Plain text: the sender escapes it. Tags
// make one line by the display expander (setDisplayPatternExpander in
// playlists/songtitle.h). Stateless; thread-safe.

#include "engine/sources.h"
#include "playlists/songtitle.h"

// The line for a DJ's or relay's title, a Pelorin title document or a
// playlist file's tags or path. Throws std::runtime_error when a Pelorin
// document is not well-formed XML.
uniString::utf8 corvaneTitleText(const metadataSink::metaEntry& entry);

// A path reduced to its bare name: cut at the last "." and then after the
// last "/", "\" and ":" in turn.
uniString::utf8 bareFileName(const uniString::utf8& path);
