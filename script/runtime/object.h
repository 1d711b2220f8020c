// object.h — script values and the records of every collectable object.
//
// Everything the interpreter allocates is one of these records, reached through a
// ScriptValue (payload + tag) or an object pointer. Records whose size varies carry
// their trailing data right behind the record; the accessors below find it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdarg>

#include "quill.h"

using Instruction = uint32_t;

// Tags beyond the public ones; see quill.h for LUA_TNIL .. LUA_TTHREAD.
constexpr int TAG_PROTO = 9;
constexpr int TAG_UPVALUE = 10;
constexpr int TAG_DEADKEY = 11;

struct ObjectHeader;
struct StringObject;
struct TableObject;
struct Prototype;
struct UpvalueObject;
struct SharedState;

// ---- script values -----------------------------------------------------------------

union ValuePayload {
  ObjectHeader *object;
  void *pointer;   // light userdata
  lua_Number number;
  int boolean;     // 0 or 1
};

// 16 bytes: 8-byte payload and a 32-bit tag. Always copied as a unit.
struct ScriptValue {
  ValuePayload value;
  int32_t tag;
};

// The read-only nil that every failed lookup returns; compare against its address.
extern const ScriptValue nil_object;

// Type names indexed by tag 0..10.
extern const char *const type_names[11];

// ---- object header ------------------------------------------------------------------

// Mark bits (the collector's use of them is in gc.cpp).
constexpr uint8_t MARK_WHITE0 = 1 << 0;
constexpr uint8_t MARK_WHITE1 = 1 << 1;
constexpr uint8_t MARK_BLACK = 1 << 2;
constexpr uint8_t MARK_FINALIZED = 1 << 3;  // userdata: __gc scheduled or not needed
constexpr uint8_t MARK_WEAK_KEYS = 1 << 3;  // tables
constexpr uint8_t MARK_WEAK_VALUES = 1 << 4;
constexpr uint8_t MARK_FIXED = 1 << 5;
constexpr uint8_t MARK_SUPER_FIXED = 1 << 6;  // only the main thread
constexpr uint8_t MARK_WHITES = MARK_WHITE0 | MARK_WHITE1;

// First in every collectable object. The declared constructor (trivial, never run:
// records are raw allocations) makes the header a non-POD base, whose tail padding
// the C++ ABI lets a derived record reuse: the small fields that records put first
// fill the six bytes after mark. A table record is 48 bytes instead of 56, a string
// 24 instead of 32, a closure 32 instead of 40, a full userdata 32 instead of 40.
struct ObjectHeader {
  ObjectHeader() = default;
  ObjectHeader *next;  // all-objects list, string-table chain or open-upvalue list
  uint8_t tag;
  uint8_t mark;
};

// Interned, immutable string. Bytes follow the record, plus one uncounted zero byte.
struct StringObject : ObjectHeader {
  uint8_t reserved;  // 0, or 1..22 for the reserved words
  uint32_t hash;
  uint32_t length;
};

static inline char *string_bytes(StringObject *s) { return reinterpret_cast<char *>(s + 1); }
static inline const char *string_bytes(const StringObject *s) { return reinterpret_cast<const char *>(s + 1); }

// Full userdata. The body follows the record, 8-byte aligned.
struct alignas(8) UserdataObject : ObjectHeader {
  uint32_t length;
  TableObject *metatable;
  TableObject *env;
};

static inline void *userdata_body(UserdataObject *u) { return u + 1; }
static inline UserdataObject *userdata_of_body(void *body) { return static_cast<UserdataObject *>(body) - 1; }

// ---- closures and upvalues --------------------------------------------------------

struct ClosureHeader : ObjectHeader {
  uint8_t is_native;
  uint8_t upvalue_count;
  ObjectHeader *gray_link;
  TableObject *env;
};

// Upvalues (ScriptValue[upvalue_count]) follow the record.
struct NativeClosure : ClosureHeader {
  lua_CFunction function;
};

// Upvalue pointers (UpvalueObject*[upvalue_count]) follow the record.
struct ScriptClosure : ClosureHeader {
  Prototype *proto;
};

static inline ScriptValue *native_upvalues(NativeClosure *c) { return reinterpret_cast<ScriptValue *>(c + 1); }
static inline UpvalueObject **script_upvalues(ScriptClosure *c) { return reinterpret_cast<UpvalueObject **>(c + 1); }

static inline size_t native_closure_size(int n) { return sizeof(NativeClosure) + sizeof(ScriptValue) * n; }
static inline size_t script_closure_size(int n) { return sizeof(ScriptClosure) + sizeof(UpvalueObject *) * n; }

struct UpvalueObject : ObjectHeader {
  ScriptValue *value;  // a stack slot while open, &closed once closed
  union {
    ScriptValue closed;
    struct {
      UpvalueObject *prev;  // shared doubly-linked list of all open upvalues
      UpvalueObject *next;
    } open;
  };
};

// ---- tables ---------------------------------------------------------------------------

struct TableNode {
  ScriptValue value;
  ScriptValue key;
  TableNode *next;  // next node of the same collision chain
};

// 48 bytes on 64-bit hosts, so that a table with a small array (a record and two
// inline slots) takes an 80-byte block: the small fields and the array size fill
// the header's padding, and the free-node pointer, which only insertion reads,
// lives in front of the node array (table.cpp). Aligned as a value, so that the
// inline slots behind the record are (32-bit Windows aligns doubles to 8).
struct alignas(ScriptValue) TableObject : ObjectHeader {
  uint8_t absent_events;  // bit e: event e known absent (events 0..7)
  uint8_t size_bits;      // low 5 bits: log2 of the node count; high 3: log2 of the
                          // array slots allocated behind the record (0: none)
  int array_size;
  TableObject *metatable;
  ScriptValue *array;
  TableNode *nodes;       // the shared dummy node when there is no hash part
  ObjectHeader *gray_link;
};

constexpr uint8_t NODE_BITS_MASK = 0x1F;
constexpr int INLINE_BITS_SHIFT = 5;

static_assert(sizeof(void *) != 8 || (sizeof(TableObject) == 48 && sizeof(StringObject) == 24),
              "the records' small fields share the header's padding");

// ---- prototypes -------------------------------------------------------------------

struct LocalVarInfo {
  StringObject *name;
  int start_pc;  // first instruction where the variable is active
  int end_pc;    // first instruction where it is no longer active
};

constexpr uint8_t VF_HAS_ARG = 1;
constexpr uint8_t VF_IS_VARARG = 2;
constexpr uint8_t VF_NEEDS_ARG = 4;

struct Prototype : ObjectHeader {
  ScriptValue *constants;
  Instruction *code;
  Prototype **protos;
  int *line_info;
  LocalVarInfo *locals;
  StringObject **upvalue_names;
  StringObject *source;
  int upvalue_name_count;
  int constant_count;
  int code_count;
  int line_info_count;
  int proto_count;
  int local_count;
  int line_defined;
  int last_line_defined;
  ObjectHeader *gray_link;
  uint8_t upvalue_count;
  uint8_t param_count;
  uint8_t vararg_flags;
  uint8_t max_stack;
  // The bytes from the function slot to the top of a frame, (1 + max_stack) values,
  // when the VM's lean call can enter the function (fixed parameters); INT32_MAX,
  // which no stack's room exceeds, otherwise and until quicken_prototype sets it.
  // One comparison then tests both (it sits in the record's tail padding).
  int32_t lean_frame_bytes;
};

// ---- value access -----------------------------------------------------------------

static inline bool is_collectable(const ScriptValue *v) { return v->tag > LUA_TNUMBER; }
static inline bool is_false(const ScriptValue *v) {
  return v->tag == LUA_TNIL || (v->tag == LUA_TBOOLEAN && v->value.boolean == 0);
}

static inline void set_nil(ScriptValue *v) { v->tag = LUA_TNIL; }
static inline void set_number(ScriptValue *v, lua_Number n) { v->value.number = n; v->tag = LUA_TNUMBER; }
static inline void set_boolean(ScriptValue *v, int b) { v->value.boolean = b != 0; v->tag = LUA_TBOOLEAN; }
static inline void set_light_userdata(ScriptValue *v, void *p) { v->value.pointer = p; v->tag = LUA_TLIGHTUSERDATA; }
static inline void set_object(ScriptValue *v, ObjectHeader *o, int tag) { v->value.object = o; v->tag = tag; }
static inline void set_string(ScriptValue *v, StringObject *s) { set_object(v, s, LUA_TSTRING); }
static inline void set_table(ScriptValue *v, TableObject *t) { set_object(v, t, LUA_TTABLE); }
static inline void set_userdata(ScriptValue *v, UserdataObject *u) { set_object(v, u, LUA_TUSERDATA); }
static inline void set_closure(ScriptValue *v, ClosureHeader *c) { set_object(v, c, LUA_TFUNCTION); }

static inline StringObject *as_string(const ScriptValue *v) { return static_cast<StringObject *>(v->value.object); }
static inline TableObject *as_table(const ScriptValue *v) { return static_cast<TableObject *>(v->value.object); }
static inline UserdataObject *as_userdata(const ScriptValue *v) { return static_cast<UserdataObject *>(v->value.object); }
static inline ClosureHeader *as_closure(const ScriptValue *v) { return static_cast<ClosureHeader *>(v->value.object); }
static inline NativeClosure *as_native(const ScriptValue *v) { return static_cast<NativeClosure *>(v->value.object); }
static inline ScriptClosure *as_script(const ScriptValue *v) { return static_cast<ScriptClosure *>(v->value.object); }
static inline bool is_script_function(const ScriptValue *v) {
  return v->tag == LUA_TFUNCTION && !as_closure(v)->is_native;
}

// ---- shared small operations (object.cpp) -------------------------------------------

bool raw_equal(const ScriptValue *a, const ScriptValue *b);
// Reads a whole numeral (strtod syntax, 0x integers); false when the text is not one.
bool text_to_number(const char *text, lua_Number *out);
// Formats with "%.14g" into buf (at least 32 bytes); returns the length.
int format_number(char *buf, lua_Number n);
// Replaces the number at v by its interned text.
void number_to_string(lua_State *L, ScriptValue *v);
int encode_size_hint(unsigned x);
int decode_size_hint(int b);
int floor_log2(unsigned x);
static inline int ceil_log2(unsigned x) { return floor_log2(x - 1) + 1; }
// The 32-bit form of a bitwise operand (values 0..4294967295). Inline: the VM's
// bitwise handlers and constant folding both run it.
static inline uint32_t to_bit_integer(lua_Number n) {
  // The range test also sends infinities and NaN to the fixed pattern.
  int64_t i = (n >= -9223372036854775808.0 && n < 9223372036854775808.0) ? static_cast<int64_t>(n) : INT64_MIN;
  return static_cast<uint32_t>(static_cast<uint64_t>(i));
}
// Pushes the formatted message (%s %c %d %f %p %%) onto L's stack and returns its bytes.
const char *format_message(lua_State *L, const char *format, va_list args);
const char *format_message_v(lua_State *L, const char *format, ...);
