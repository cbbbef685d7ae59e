#pragma once
// vcedit: rewrites an Ogg Vorbis stream with a new comment header. It reads
// the input up to the end of the three Vorbis headers of the first Vorbis
// stream of the first group, lets the caller edit the comments, then writes
// the whole stream again: identification and setup headers and every audio
// packet as they were (granule positions kept), other logical streams of the
// group passed through near their place, a following chained segment copied
// unchanged. Functions return 0 or -1 with a constant error text kept in the
// state. A state is used by one thread at a time; no global data.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct vcedit_state;

using vcedit_read_func = size_t (*)(void* buffer, size_t size, size_t count, void* in);
using vcedit_write_func = size_t (*)(const void* buffer, size_t size, size_t count, void* out);

vcedit_state* vcedit_new_state();
void vcedit_clear(vcedit_state* state); // null is ignored
const char* vcedit_error(vcedit_state* state);

int vcedit_open(vcedit_state* state, FILE* in);
int vcedit_open_io(vcedit_state* state, void* in, vcedit_read_func read, vcedit_write_func write);
// The comments of the edited stream ("NAME=value" each), editable between a
// successful open and the write; null before a successful open.
std::vector<std::string>* vcedit_comments(vcedit_state* state);
// The stream's vendor string, likewise; the editor keeps it as it was.
const std::string* vcedit_vendor(vcedit_state* state);
// Writes the whole stream to out; one write per open.
int vcedit_write(vcedit_state* state, void* out);

// Removes every comment whose name (before '=') equals name without regard to
// ASCII case.
void vcedit_remove_comments(std::vector<std::string>& comments, const std::string& name);
