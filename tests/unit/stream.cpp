// The input stream over reader functions, and the byte buffer.
#include <string>
#include <vector>

#include "runtime/stream.h"
#include "test_state.h"

// Hands out the text in blocks of a fixed size; empty blocks may be interleaved
// by a null result at the end only.
struct ChunkReader {
  std::string text;
  // Must be at least 1: a block of 0 would hand out an empty block, which the stream takes as the
  // end.
  size_t block;
  size_t position = 0;
  // Counts the final call too, the one that returns null.
  int calls = 0;
};

// The returned pointer leads into the reader's own text, so the reader must outlive the stream and
// its text must not change meanwhile.
static const char *read_chunk(lua_State *, void *ud, size_t *size) {
  auto *r = static_cast<ChunkReader *>(ud);
  r->calls++;
  if (r->position >= r->text.size()) {
    *size = 0;
    return nullptr;
  }
  size_t n = std::min(r->block, r->text.size() - r->position);
  const char *p = r->text.data() + r->position;
  r->position += n;
  *size = n;
  return p;
}

static std::vector<int> drain(InputStream *s) {
  std::vector<int> bytes;
  // Bytes arrive as int, so 0xFF stays distinct from the end mark -1.
  for (int c; (c = stream_next_byte(s)) != -1;) bytes.push_back(c);
  return bytes;
}

TEST(Stream, OneByteBlocksGiveTheSameBytesAsOneBlock) {
  // The explicit length carries the text past its embedded zero: 19 characters plus the literal's
  // own terminator make 20.
  std::string text("local x = 1\n\0\xff\x80 end", 20);
  ChunkReader whole{text, text.size()}, bytewise{text, 1};
  InputStream a, b;
  stream_init(nullptr, &a, read_chunk, &whole);
  stream_init(nullptr, &b, read_chunk, &bytewise);
  std::vector<int> from_whole = drain(&a), from_bytes = drain(&b);
  EXPECT_EQ(from_whole, from_bytes);
  ASSERT_EQ(from_whole.size(), text.size());
  EXPECT_EQ(from_whole[12], 0);
  EXPECT_EQ(from_whole[13], 0xFF);  // bytes come out unsigned
  EXPECT_EQ(whole.calls, 2);        // one block, then the end
  // Twenty blocks of one byte, then the call that reports the end.
  EXPECT_EQ(bytewise.calls, 21);
}

TEST(Stream, PeekDoesNotConsume) {
  ChunkReader r{"ab", 1};
  InputStream s;
  stream_init(nullptr, &s, read_chunk, &r);
  EXPECT_EQ(stream_peek(&s), 'a');
  EXPECT_EQ(stream_peek(&s), 'a');
  EXPECT_EQ(stream_next_byte(&s), 'a');
  EXPECT_EQ(stream_peek(&s), 'b');
  EXPECT_EQ(stream_next_byte(&s), 'b');
  // The end is stable: asking again keeps giving -1.
  for (int i = 0; i < 3; i++) EXPECT_EQ(stream_peek(&s), -1);
  EXPECT_EQ(stream_next_byte(&s), -1);
  EXPECT_EQ(s.remaining, 0u);
}

TEST(Stream, ReadAcrossBlocksAndPastTheEnd) {
  for (size_t block : {1u, 3u, 100u}) {
    ChunkReader r{"0123456789", block};
    InputStream s;
    stream_init(nullptr, &s, read_chunk, &r);
    char out[16] = {};
    EXPECT_EQ(stream_next_byte(&s), '0');
    // The result is the number of bytes that could not be read. With blocks of 3, "12" comes from
    // the first block and "345" from the second.
    EXPECT_EQ(stream_read(&s, out, 5), 0u) << block;
    EXPECT_EQ(std::string(out, 5), "12345");
    EXPECT_EQ(stream_read(&s, out, 10), 6u) << block;  // 4 were there
    EXPECT_EQ(std::string(out, 4), "6789");
    EXPECT_EQ(stream_read(&s, out, 0), 0u);
    EXPECT_EQ(stream_read(&s, out, 1), 1u);
  }
}

TEST(Stream, EmptyBlockEndsTheInput) {
  struct Empty {
    static const char *read(lua_State *, void *, size_t *size) {
      *size = 0;
      // The pointer is not null, so the zero size alone must end the input.
      return "not read";
    }
  };
  InputStream s;
  stream_init(nullptr, &s, Empty::read, nullptr);
  EXPECT_EQ(stream_peek(&s), -1);
  EXPECT_EQ(stream_next_byte(&s), -1);
}

class Buffers : public StateTest {};

TEST_F(Buffers, ReserveGrowsToAtLeast32AndNeverShrinks) {
  ByteBuffer b;
  buffer_init(&b);
  char *p = buffer_reserve(L, &b, 1);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(b.capacity, 32u);
  // The capacity already suffices, so the block stays where it is.
  EXPECT_EQ(buffer_reserve(L, &b, 32), p);
  buffer_reserve(L, &b, 100);
  // Above the minimum of 32 the capacity is exactly what was asked for, not rounded up.
  EXPECT_EQ(b.capacity, 100u);
  buffer_reserve(L, &b, 10);
  EXPECT_EQ(b.capacity, 100u);
  // Set by hand so that the resize below has to cut the length from 80 to the new capacity of 50.
  b.length = 80;
  buffer_resize(L, &b, 50);
  EXPECT_EQ(b.capacity, 50u);
  EXPECT_EQ(b.length, 50u);
  buffer_free(L, &b);
  EXPECT_EQ(b.capacity, 0u);
  EXPECT_EQ(b.bytes, nullptr);
}
