// script/libs/file_outcome.h — the answer the io and os libraries give for an
// operation on files: true, or nil, the message and the error number.
#pragma once

#include "quill.h"

// true (one result) when ok; else nil, strerror(errno) with "name: " in front when
// name is not null, and errno (three results). Reads errno before anything else.
int quill_push_file_outcome(lua_State *L, bool ok, const char *name);
