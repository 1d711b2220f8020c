// parser.h — the entry of the compiler: source text to a main-function prototype.
#pragma once

#include "runtime/stream.h"

// Compiles the whole chunk; errors are raised with status LUA_ERRSYNTAX.
Prototype *parse_chunk(lua_State *L, InputStream *stream, ByteBuffer *buffer, const char *chunk_name);
