// stream.cpp — the buffered input stream every chunk is read through, and the
// reusable byte buffer of the lexer and the binary chunk reader.
#include "runtime/stream.h"

#include <cstring>

#include "runtime/memory.h"

void stream_init(lua_State *L, InputStream *s, lua_Reader reader, void *data) {
  s->remaining = 0;
  s->pointer = nullptr;
  s->reader = reader;
  s->reader_data = data;
  s->L = L;
}

int stream_fill(InputStream *s) {
  size_t size = 0;
  const char *block = s->reader(s->L, s->reader_data, &size);
  if (block == nullptr || size == 0) return -1;
  s->remaining = size - 1;
  s->pointer = block + 1;
  return static_cast<unsigned char>(block[0]);
}

int stream_peek(InputStream *s) {
  if (s->remaining == 0) {
    if (stream_fill(s) == -1) return -1;
    s->remaining++;  // give the byte back
    s->pointer--;
  }
  return static_cast<unsigned char>(*s->pointer);
}

// One copy per block: whole runs move at once.
size_t stream_read(InputStream *s, void *dest, size_t n) {
  char *out = static_cast<char *>(dest);
  while (n > 0) {
    if (stream_peek(s) == -1) return n;
    size_t m = n < s->remaining ? n : s->remaining;
    memcpy(out, s->pointer, m);
    s->pointer += m;
    s->remaining -= m;
    out += m;
    n -= m;
  }
  return 0;
}

// Grown, never shrunk here; at least 32 bytes so short tokens do not regrow it.
char *buffer_reserve(lua_State *L, ByteBuffer *b, size_t n) {
  if (n > b->capacity) buffer_resize(L, b, n < 32 ? 32 : n);
  return b->bytes;
}

void buffer_resize(lua_State *L, ByteBuffer *b, size_t capacity) {
  if (capacity == b->capacity) return;
  b->bytes = static_cast<char *>(reallocate(L, b->bytes, b->capacity, capacity));
  b->capacity = capacity;
  if (b->length > capacity) b->length = capacity;
}
