// binary_chunk.cpp — writing prototype trees as binary chunks and reading them back.
//
// A chunk is a fixed 12-byte header and the record of the main function, each
// record holding its nested records. Every scalar is little endian: ints and sizes
// in 4 bytes, numbers as the 8 bytes of an IEEE double. The reader trusts nothing:
// every read is bounded by the input, every count is checked, and each finished
// prototype passes the code check before anyone can run it. No count is trusted
// with memory before the bytes behind it have arrived.
#include "compiler/binary_chunk.h"

#include <bit>
#include <cstring>

#include "compiler/codegen.h"
#include "runtime/prototype.h"
#include "runtime/call.h"
#include "runtime/debug.h"
#include "runtime/gc.h"
#include "runtime/memory.h"
#include "runtime/strings.h"

// The words are written as they lie in memory, which is the format's byte order.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(Instruction) == 4 && sizeof(int) == 4 && sizeof(lua_Number) == 8);

static const char CHUNK_HEADER[12] = {
    0x1B, 'L', 'u', 'a',
    0x51,  // version 5.1
    0,     // format
    1,     // little endian
    4,     // int
    4,     // size
    4,     // instruction word
    8,     // number
    0,     // numbers are not integral
};

enum ConstantType : uint8_t { CONSTANT_NIL = 0, CONSTANT_BOOLEAN = 1, CONSTANT_NUMBER = 3, CONSTANT_STRING = 4 };

// ---- writing --------------------------------------------------------------------

struct DumpState {
  lua_State *L;
  lua_Writer writer;
  void *data;
  int status;  // the first non-zero writer status stops all further writes
};

// Writes size bytes, unless an earlier write has failed.
static void dump_block(DumpState *D, const void *bytes, size_t size) {
  if (D->status == 0) D->status = D->writer(D->L, bytes, size, D->data);
}

// One byte.
static void dump_byte(DumpState *D, int b) {
  uint8_t byte = static_cast<uint8_t>(b);
  dump_block(D, &byte, 1);
}

// A 4-byte int (also counts and pcs).
static void dump_int(DumpState *D, int x) { dump_block(D, &x, sizeof x); }

// A number as its 8 bytes.
static void dump_number(DumpState *D, lua_Number x) { dump_block(D, &x, sizeof x); }

// A string as its size with the terminating zero, then the bytes; size 0 for none.
static void dump_string(DumpState *D, const StringObject *s) {
  if (s == nullptr) {
    uint32_t none = 0;
    dump_block(D, &none, sizeof none);
    return;
  }
  uint32_t size = s->length + 1;  // the bytes and their terminating zero
  dump_block(D, &size, sizeof size);
  dump_block(D, string_bytes(s), size);
}

// The constant count, then each constant as a type byte and its value.
static void dump_constants(DumpState *D, const Prototype *f) {
  dump_int(D, f->constant_count);
  for (int i = 0; i < f->constant_count; i++) {
    const ScriptValue *k = &f->constants[i];
    switch (k->tag) {
      case LUA_TBOOLEAN:
        dump_byte(D, CONSTANT_BOOLEAN);
        dump_byte(D, k->value.boolean);
        break;
      case LUA_TNUMBER:
        dump_byte(D, CONSTANT_NUMBER);
        dump_number(D, k->value.number);
        break;
      case LUA_TSTRING:
        dump_byte(D, CONSTANT_STRING);
        dump_string(D, as_string(k));
        break;
      default:  // only nil is left among the constant kinds
        dump_byte(D, CONSTANT_NIL);
        break;
    }
  }
}

// The code as compiled: the specialised forms that the instruction loop runs
// (quicken.cpp) go out as the instructions they stand for, and SETLIST's batch
// words, which are data, as they are. Copied through a buffer on the stack, so
// writing allocates nothing.
static void dump_code(DumpState *D, const Prototype *f) {
  Instruction words[512];
  size_t held = 0;
  bool batch_word = false;
  for (int pc = 0; pc < f->code_count; pc++) {
    Instruction w = f->code[pc];
    if (batch_word) {
      batch_word = false;
    } else {
      w = original_instruction(w);
      batch_word = get_op(w) == OP_SETLIST && get_c(w) == 0;
    }
    words[held++] = w;
    if (held == sizeof words / sizeof words[0]) {
      dump_block(D, words, sizeof words);
      held = 0;
    }
  }
  if (held > 0) dump_block(D, words, held * sizeof(Instruction));
}

// One function record: source (none when the parent's), lines, sizes, code,
// constants, nested records, then the debug information.
static void dump_record(DumpState *D, const Prototype *f, const StringObject *parent_source) {
  dump_string(D, f->source == parent_source ? nullptr : f->source);
  dump_int(D, f->line_defined);
  dump_int(D, f->last_line_defined);
  dump_byte(D, f->upvalue_count);
  dump_byte(D, f->param_count);
  dump_byte(D, f->vararg_flags);
  dump_byte(D, f->max_stack);
  dump_int(D, f->code_count);
  dump_code(D, f);
  dump_constants(D, f);
  dump_int(D, f->proto_count);
  for (int i = 0; i < f->proto_count; i++) dump_record(D, f->protos[i], f->source);
  dump_int(D, f->line_info_count);
  dump_block(D, f->line_info, sizeof(int) * static_cast<size_t>(f->line_info_count));
  dump_int(D, f->local_count);
  for (int i = 0; i < f->local_count; i++) {
    dump_string(D, f->locals[i].name);
    dump_int(D, f->locals[i].start_pc);
    dump_int(D, f->locals[i].end_pc);
  }
  dump_int(D, f->upvalue_name_count);
  for (int i = 0; i < f->upvalue_name_count; i++) dump_string(D, f->upvalue_names[i]);
}

// Debug information is part of every chunk; strip is accepted for the callers'
// sake and leaves nothing out.
int dump_function(lua_State *L, const Prototype *p, lua_Writer writer, void *data, bool strip) {
  (void)strip;
  DumpState D{L, writer, data, 0};
  dump_block(&D, CHUNK_HEADER, sizeof CHUNK_HEADER);
  dump_record(&D, p, nullptr);
  return D.status;
}

// ---- reading --------------------------------------------------------------------
//
// The prototype being loaded sits on the stack, so a collector step during a read (a
// script reader may run one) can mark it black before its fields arrive: every object
// stored into it takes the write barrier.

struct LoadState {
  lua_State *L;
  InputStream *stream;
  ByteBuffer *buffer;
  const char *name;  // the chunk as messages show it
};

// Raises the loader's syntax error, naming the chunk and what was wrong.
[[noreturn]] static void load_error(LoadState *S, const char *reason) {
  format_message_v(S->L, "%s: %s in precompiled chunk", S->name, reason);
  throw_error(S->L, LUA_ERRSYNTAX);
}

// Reads exactly size bytes; running out is an error.
static void load_block(LoadState *S, void *bytes, size_t size) {
  if (stream_read(S->stream, bytes, size) != 0) load_error(S, "unexpected end");
}

// One byte.
static int load_byte(LoadState *S) {
  uint8_t b;
  load_block(S, &b, 1);
  return b;
}

// A 4-byte int; negative ones are refused, as no field may be.
static int load_int(LoadState *S) {
  int x;
  load_block(S, &x, sizeof x);
  if (x < 0) load_error(S, "bad integer");
  return x;
}

// A number from its 8 bytes.
static lua_Number load_number(LoadState *S) {
  lua_Number x;
  load_block(S, &x, sizeof x);
  return x;
}

// ---- counts
//
// A count is only as good as the bytes behind it. Arrays are not allocated at the
// size a chunk claims: they start at what the current input block can back and
// double as their elements arrive, so a short chunk claiming four billion words
// ends in "unexpected end" having allocated about as much as it held. A chunk
// given whole in one block (a string, a buffer) gets each array in one allocation.

// The smallest encoding of one element of each counted array.
constexpr size_t MIN_CONSTANT_BYTES = 1;   // a nil
constexpr size_t MIN_RECORD_BYTES = 40;    // absent source, two lines, four bytes, six counts
constexpr size_t MIN_LOCAL_BYTES = 12;     // absent name, two pcs
constexpr size_t MIN_NAME_BYTES = 4;       // an absent name
constexpr size_t FIRST_CAPACITY = 16;

// The size of the first allocation for n elements of at least min_bytes each.
static size_t first_capacity(LoadState *S, size_t n, size_t min_bytes) {
  size_t backed = S->stream->remaining / min_bytes;
  if (backed < FIRST_CAPACITY) backed = FIRST_CAPACITY;
  return n < backed ? n : backed;
}

// The next size on the way to n: double, never past n.
static size_t next_capacity(size_t capacity, size_t n) { return n - capacity > capacity ? 2 * capacity : n; }

// Reads n fixed-size words (instructions, line numbers) into *array, whose
// allocated size *count follows the words read.
template <typename T>
static void load_words(LoadState *S, T **array, int *count, size_t n) {
  size_t done = 0;
  for (size_t capacity = first_capacity(S, n, sizeof(T)); done < n; capacity = next_capacity(capacity, n)) {
    *array = resize_array<T>(S->L, *array, static_cast<size_t>(*count), capacity);
    *count = static_cast<int>(capacity);
    load_block(S, *array + done, sizeof(T) * (capacity - done));
    done = capacity;
  }
}

static inline void clear_slot(ScriptValue *v) { set_nil(v); }
static inline void clear_slot(Prototype **p) { *p = nullptr; }
static inline void clear_slot(StringObject **s) { *s = nullptr; }
static inline void clear_slot(LocalVarInfo *l) { *l = LocalVarInfo{nullptr, 0, 0}; }

// Makes room for element `index` of n records in *array. New slots are cleared
// before anything is read into them, so a collection during the load sees valid
// values, and *count stays the allocated size.
template <typename T>
static void make_room(LoadState *S, T **array, int *count, size_t n, int index, size_t min_bytes) {
  if (index < *count) return;
  size_t old = static_cast<size_t>(*count);
  size_t capacity = old == 0 ? first_capacity(S, n, min_bytes) : next_capacity(old, n);
  *array = resize_array<T>(S->L, *array, old, capacity);
  for (size_t i = old; i < capacity; i++) clear_slot(&(*array)[i]);
  *count = static_cast<int>(capacity);
}

// nullptr for an absent string. The bytes are kept in the buffer, grown the same way.
static StringObject *load_string(LoadState *S) {
  uint32_t size;
  load_block(S, &size, sizeof size);
  if (size == 0) return nullptr;
  size_t done = 0;
  for (size_t capacity = first_capacity(S, size, 1); done < size; capacity = next_capacity(capacity, size)) {
    char *bytes = buffer_reserve(S->L, S->buffer, capacity);
    load_block(S, bytes + done, capacity - done);
    done = capacity;
  }
  return intern_string(S->L, S->buffer->bytes, size - 1);  // the last byte is the terminator
}

// The constants of f, every one a known type; string constants must exist.
static void load_constants(LoadState *S, Prototype *f) {
  int n = load_int(S);
  for (int i = 0; i < n; i++) {
    make_room(S, &f->constants, &f->constant_count, n, i, MIN_CONSTANT_BYTES);
    ScriptValue *k = &f->constants[i];
    switch (load_byte(S)) {
      case CONSTANT_NIL:
        break;
      case CONSTANT_BOOLEAN:
        set_boolean(k, load_byte(S) != 0);
        break;
      case CONSTANT_NUMBER:
        set_number(k, load_number(S));
        break;
      case CONSTANT_STRING: {
        StringObject *s = load_string(S);
        if (s == nullptr) load_error(S, "bad constant");  // a string constant must exist
        set_string(k, s);
        barrier_object(S->L, f, s);
        break;
      }
      default:
        load_error(S, "bad constant");
    }
  }
}

static Prototype *load_record(LoadState *S, StringObject *parent_source);

// The nested function records of f.
static void load_nested(LoadState *S, Prototype *f) {
  int n = load_int(S);
  for (int i = 0; i < n; i++) {
    make_room(S, &f->protos, &f->proto_count, n, i, MIN_RECORD_BYTES);
    f->protos[i] = load_record(S, f->source);
    barrier_object(S->L, f, f->protos[i]);
  }
}

// Line numbers, local variable ranges and upvalue names of f.
static void load_debug_info(LoadState *S, Prototype *f) {
  lua_State *L = S->L;
  int n = load_int(S);
  // The code check wants a line per instruction or none: a count that differs is
  // refused before anything is allocated for it.
  if (n != 0 && n != f->code_count) load_error(S, "bad code");
  load_words(S, &f->line_info, &f->line_info_count, static_cast<size_t>(n));

  n = load_int(S);
  for (int i = 0; i < n; i++) {
    make_room(S, &f->locals, &f->local_count, n, i, MIN_LOCAL_BYTES);
    f->locals[i].name = load_string(S);
    if (f->locals[i].name != nullptr) barrier_object(L, f, f->locals[i].name);
    f->locals[i].start_pc = load_int(S);
    f->locals[i].end_pc = load_int(S);
  }

  n = load_int(S);
  // Likewise at most one name per upvalue, and those are counted in a byte.
  if (n > f->upvalue_count) load_error(S, "bad code");
  for (int i = 0; i < n; i++) {
    make_room(S, &f->upvalue_names, &f->upvalue_name_count, n, i, MIN_NAME_BYTES);
    f->upvalue_names[i] = load_string(S);
    if (f->upvalue_names[i] != nullptr) barrier_object(L, f, f->upvalue_names[i]);
  }
}

// One function record, as dump_record writes it; the finished prototype must
// pass the code check.
static Prototype *load_record(LoadState *S, StringObject *parent_source) {
  lua_State *L = S->L;
  if (++L->native_depth > MAX_SYNTAX_DEPTH) load_error(S, "code too deep");
  Prototype *f = new_prototype(L);
  ensure_stack(L, 1);
  set_object(L->top, f, TAG_PROTO);  // seen by the collector while it is loaded
  L->top++;
  f->source = load_string(S);
  if (f->source == nullptr) f->source = parent_source;
  barrier_object(L, f, f->source);
  f->line_defined = load_int(S);
  f->last_line_defined = load_int(S);
  f->upvalue_count = static_cast<uint8_t>(load_byte(S));
  f->param_count = static_cast<uint8_t>(load_byte(S));
  f->vararg_flags = static_cast<uint8_t>(load_byte(S));
  f->max_stack = static_cast<uint8_t>(load_byte(S));

  load_words(S, &f->code, &f->code_count, static_cast<size_t>(load_int(S)));

  load_constants(S, f);
  load_nested(S, f);
  load_debug_info(S, f);
  if (!code_check(f)) load_error(S, "bad code");
  L->top--;
  L->native_depth--;
  return f;
}

// The whole chunk: header, then the main function's record.
Prototype *load_binary(lua_State *L, InputStream *stream, ByteBuffer *buffer, const char *chunk_name) {
  LoadState S{L, stream, buffer, chunk_name};
  if (*chunk_name == '@' || *chunk_name == '=') S.name = chunk_name + 1;
  else if (*chunk_name == CHUNK_HEADER[0]) S.name = "binary string";
  char header[sizeof CHUNK_HEADER];
  load_block(&S, header, sizeof header);
  if (memcmp(header, CHUNK_HEADER, sizeof header) != 0) load_error(&S, "bad header");
  // The placeholder source stays anchored while records are read: a script reader
  // may run the collector before any prototype holds it.
  StringObject *placeholder = intern_cstring(L, "=?");
  ensure_stack(L, 1);
  set_string(L->top, placeholder);
  L->top++;
  Prototype *main = load_record(&S, placeholder);
  L->top--;
  return main;
}
