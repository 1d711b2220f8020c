// binary_chunk.h — writing prototypes as binary chunks and reading them back.
#pragma once

#include "runtime/stream.h"

int dump_function(lua_State *L, const Prototype *p, lua_Writer writer, void *data, bool strip);
Prototype *load_binary(lua_State *L, InputStream *stream, ByteBuffer *buffer, const char *chunk_name);
