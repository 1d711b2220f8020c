// stream.h — the buffered input stream every chunk is read through, and the byte
// buffer the lexer and the binary reader build texts in.
#pragma once

#include "runtime/state.h"

struct InputStream {
  size_t remaining;     // bytes left in the current block
  const char *pointer;  // next byte of the current block
  lua_Reader reader;
  void *reader_data;
  lua_State *L;
};

void stream_init(lua_State *L, InputStream *s, lua_Reader reader, void *data);
int stream_fill(InputStream *s);
static inline int stream_next_byte(InputStream *s) {
  if (s->remaining > 0) {
    s->remaining--;
    return static_cast<unsigned char>(*s->pointer++);
  }
  return stream_fill(s);
}
int stream_peek(InputStream *s);
// Copies n bytes to dest; returns how many could not be read.
size_t stream_read(InputStream *s, void *dest, size_t n);

char *buffer_reserve(lua_State *L, ByteBuffer *b, size_t n);
static inline void buffer_init(ByteBuffer *b) { b->bytes = nullptr; b->length = 0; b->capacity = 0; }
void buffer_resize(lua_State *L, ByteBuffer *b, size_t capacity);
static inline void buffer_free(lua_State *L, ByteBuffer *b) { buffer_resize(L, b, 0); }
