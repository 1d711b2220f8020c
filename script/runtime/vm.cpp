// vm.cpp — the virtual machine: the instruction loop over a frame's registers, and
// the operations with metamethods that the rest of the runtime reuses (indexing,
// assignment, arithmetic with coercion, comparison, concatenation, length).
//
// Every opcode handler tries the common case inline (two numbers, a table slot
// that already exists) and calls a named slow path otherwise. Anything that can
// raise an error, call a metamethod or move the stack first stores the
// instruction position in the thread and reloads the frame base afterwards.
#include "runtime/vm.h"

#include <array>
#include <cmath>
#include <cstring>

#include "runtime/opcodes.h"
#include "runtime/stream.h"
#include "runtime/call.h"
#include "runtime/debug.h"
#include "runtime/function.h"
#include "runtime/gc.h"
#include "runtime/memory.h"
#include "runtime/strings.h"
#include "runtime/table.h"

const char *const event_name_texts[EV_COUNT] = {
    "__index", "__newindex", "__usedindex", "__gc",  "__mode", "__eq",     "__add",
    "__sub",   "__mul",      "__div",       "__mod", "__pow",  "__unm",    "__len",
    "__lt",    "__le",       "__concat",    "__call", "__strhook", "__and", "__or",
    "__xor",   "__shl",      "__shr",       "__not",
};

#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && !defined(__SSE4_1__)
const bool cpu_has_round = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.1"));
#endif

constexpr int MAX_TAG_LOOP = 100;  // redirections through __index / __newindex tables
constexpr int CACHEABLE_EVENTS = 8;  // the absence cache has one bit per event 0..7

// ---- metamethod lookup ---------------------------------------------------------------

const ScriptValue *fast_metamethod(lua_State *L, TableObject *mt, Event e) {
  if (mt == nullptr || (mt->absent_events & (1u << e))) return nullptr;
  const ScriptValue *v = table_get_str(mt, G(L)->event_names[e]);
  if (v->tag == LUA_TNIL) {
    if (e < CACHEABLE_EVENTS) mt->absent_events = static_cast<uint8_t>(mt->absent_events | (1u << e));
    return nullptr;
  }
  return v;
}

const ScriptValue *metamethod_of(lua_State *L, const ScriptValue *v, Event e) {
  TableObject *mt = metatable_of(L, v);
  return mt == nullptr ? &nil_object : table_get_str(mt, G(L)->event_names[e]);
}

// Calls h(a, b) for one result stored into result (a stack slot). The operands are
// copied first: they may live on the stack, which the call can move.
static void call_metamethod_result(lua_State *L, ScriptValue *result, const ScriptValue *h, const ScriptValue *a,
                                   const ScriptValue *b) {
  ptrdiff_t result_offset = save_stack(L, result);
  ScriptValue hv = *h, av = *a, bv = *b;
  ensure_stack(L, 3);
  ScriptValue *top = L->top;
  top[0] = hv;
  top[1] = av;
  top[2] = bv;
  L->top = top + 3;
  call_function(L, top, 1);
  L->top--;
  *restore_stack(L, result_offset) = *L->top;
}

// Calls h(a, b, c) for no result (assignments).
static void call_metamethod_void(lua_State *L, const ScriptValue *h, const ScriptValue *a, const ScriptValue *b,
                                 const ScriptValue *c) {
  ScriptValue hv = *h, av = *a, bv = *b, cv = *c;
  ensure_stack(L, 4);
  ScriptValue *top = L->top;
  top[0] = hv;
  top[1] = av;
  top[2] = bv;
  top[3] = cv;
  L->top = top + 4;
  call_function(L, top, 0);
}

// ---- indexing --------------------------------------------------------------------------

// The usual answer of the absence cache, without a call: no metatable, or the
// event already known to be missing.
static inline bool known_absent(const TableObject *mt, Event e) {
  return mt == nullptr || (mt->absent_events & (1u << e)) != 0;
}

// Raw read with the array part tried inline for integral number keys. Forced
// inline, as is fast_set: they are the table opcodes' whole fast path, and
// compiled as calls they cost fannkuch a tenth more instructions.
[[gnu::always_inline]] static inline const ScriptValue *fast_get(TableObject *t, const ScriptValue *key) {
  if (key->tag == LUA_TNUMBER) {
    lua_Number n = key->value.number;
    if (n >= 1 && n <= t->array_size) {
      unsigned index = static_cast<unsigned>(n);
      if (static_cast<lua_Number>(index) == n) return &t->array[index - 1];
    }
    return table_get(t, key);
  }
  if (key->tag == LUA_TSTRING) return table_get_str(t, as_string(key));
  return table_get(t, key);
}

// Goes on with a read of key from t, which had no raw value for it, through t's
// __index handler h; loop counts the redirections so far. The instruction loop
// comes here (through index_after_miss) from its own raw miss, which is then not
// done again.
static void index_through_handler(lua_State *L, const ScriptValue *t, const ScriptValue *h, const ScriptValue *key,
                                  ScriptValue *result, int loop) {
  ScriptValue held;  // t once it has moved on to a handler value
  for (;;) {
    if (h->tag == LUA_TFUNCTION) {
      call_metamethod_result(L, result, h, t, key);
      return;
    }
    held = *h;
    t = &held;
    if (++loop >= MAX_TAG_LOOP) runtime_error(L, "loop in gettable");
    if (t->tag == LUA_TTABLE) {
      TableObject *table = as_table(t);
      const ScriptValue *v = fast_get(table, key);
      if (v->tag != LUA_TNIL || (h = fast_metamethod(L, table->metatable, EV_INDEX)) == nullptr) {
        *result = *v;
        return;
      }
    } else {
      h = metamethod_of(L, t, EV_INDEX);
      if (h->tag == LUA_TNIL) type_error(L, t, "index");
    }
  }
}

// A read of key from t for the instruction loop, which has found no raw value when
// t is a table: the raw read is not done twice.
static void index_after_miss(lua_State *L, const ScriptValue *t, const ScriptValue *key, ScriptValue *result) {
  if (t->tag != LUA_TTABLE) {
    get_with_metamethods(L, t, key, result);
    return;
  }
  const ScriptValue *h = fast_metamethod(L, as_table(t)->metatable, EV_INDEX);
  index_through_handler(L, t, h, key, result, 0);
}

void get_with_metamethods(lua_State *L, const ScriptValue *obj, const ScriptValue *key, ScriptValue *result) {
  const ScriptValue *h;
  if (obj->tag == LUA_TTABLE) {
    TableObject *table = as_table(obj);
    const ScriptValue *v = fast_get(table, key);
    if (v->tag != LUA_TNIL || (h = fast_metamethod(L, table->metatable, EV_INDEX)) == nullptr) {
      *result = *v;
      return;
    }
  } else {
    h = metamethod_of(L, obj, EV_INDEX);
    if (h->tag == LUA_TNIL) type_error(L, obj, "index");
  }
  index_through_handler(L, obj, h, key, result, 0);
}

void set_with_metamethods(lua_State *L, const ScriptValue *obj, const ScriptValue *key, const ScriptValue *value) {
  const ScriptValue *t = obj;
  ScriptValue held;
  for (int loop = 0; loop < MAX_TAG_LOOP; loop++) {
    const ScriptValue *h;
    if (t->tag == LUA_TTABLE) {
      TableObject *table = as_table(t);
      ScriptValue *slot = table_set(L, table, key);
      h = fast_metamethod(L, table->metatable, slot->tag == LUA_TNIL ? EV_NEWINDEX : EV_USEDINDEX);
      if (h == nullptr) {
        *slot = *value;
        barrier_table(L, table, value);
        return;
      }
    } else {
      h = metamethod_of(L, t, EV_NEWINDEX);
      if (h->tag == LUA_TNIL) type_error(L, t, "index");
    }
    if (h->tag == LUA_TFUNCTION) {
      call_metamethod_void(L, h, t, key, value);
      return;
    }
    held = *h;
    t = &held;
  }
  runtime_error(L, "loop in settable");
}

// An assignment that needs no metamethod and no new key: an existing field, or an
// array slot of a table without "__newindex". False sends it to the slow path.
// found is the key's slot as fast_get or table_get_str gives it.
[[gnu::always_inline]] static inline bool fast_store(lua_State *L, TableObject *t, const ScriptValue *found,
                                                     const ScriptValue *value) {
  if (found == &nil_object) return false;
  ScriptValue *slot = const_cast<ScriptValue *>(found);
  if (slot->tag != LUA_TNIL) {
    if (!known_absent(t->metatable, EV_USEDINDEX) && fast_metamethod(L, t->metatable, EV_USEDINDEX) != nullptr)
      return false;
  } else {
    bool in_array = slot >= t->array && slot < t->array + t->array_size;
    if (!in_array || (!known_absent(t->metatable, EV_NEWINDEX) && fast_metamethod(L, t->metatable, EV_NEWINDEX) != nullptr))
      return false;
  }
  *slot = *value;
  barrier_table(L, t, value);
  return true;
}

[[gnu::always_inline]] static inline bool fast_set(lua_State *L, TableObject *t, const ScriptValue *key,
                                                   const ScriptValue *value) {
  return fast_store(L, t, fast_get(t, key), value);
}

// ---- conversions -----------------------------------------------------------------------

const ScriptValue *to_number(const ScriptValue *v, ScriptValue *scratch) {
  if (v->tag == LUA_TNUMBER) return v;
  lua_Number n;
  if (v->tag == LUA_TSTRING && text_to_number(string_bytes(as_string(v)), &n)) {
    set_number(scratch, n);
    return scratch;
  }
  return nullptr;
}

// Numbers become their "%.14g" text in place; false for anything else.
static bool to_string_in_place(lua_State *L, ScriptValue *v) {
  if (v->tag == LUA_TSTRING) return true;
  if (v->tag != LUA_TNUMBER) return false;
  number_to_string(L, v);
  return true;
}

// ---- arithmetic --------------------------------------------------------------------------

void arithmetic(lua_State *L, ScriptValue *result, const ScriptValue *a, const ScriptValue *b, Event e) {
  ScriptValue scratch_a, scratch_b;
  const ScriptValue *na = to_number(a, &scratch_a);
  const ScriptValue *nb = na != nullptr ? to_number(b, &scratch_b) : nullptr;
  if (nb != nullptr) {
    set_number(result, number_operation(e, na->value.number, nb->value.number));
    return;
  }
  const ScriptValue *h = metamethod_of(L, a, e);
  if (h->tag == LUA_TNIL) h = metamethod_of(L, b, e);
  if (h->tag == LUA_TNIL) arithmetic_error(L, a, b);
  call_metamethod_result(L, result, h, a, b);
}

// ---- comparison --------------------------------------------------------------------------

// Byte order through strcoll, one zero-terminated segment at a time.
static int string_compare(const StringObject *ls, const StringObject *rs) {
  const char *l = string_bytes(ls);
  size_t l_left = ls->length;
  const char *r = string_bytes(rs);
  size_t r_left = rs->length;
  for (;;) {
    int order = std::strcoll(l, r);
    if (order != 0) return order;
    size_t segment = std::strlen(l);
    if (segment == r_left) return segment == l_left ? 0 : 1;
    if (segment == l_left) return -1;
    segment++;  // past the zero byte
    l += segment;
    l_left -= segment;
    r += segment;
    r_left -= segment;
  }
}

// The order metamethod rule: -1 when it does not apply, else the truth of h(a, b).
static int order_metamethod(lua_State *L, const ScriptValue *a, const ScriptValue *b, Event e) {
  const ScriptValue *h1 = metamethod_of(L, a, e);
  if (h1->tag == LUA_TNIL) return -1;
  const ScriptValue *h2 = metamethod_of(L, b, e);
  if (!raw_equal(h1, h2)) return -1;
  call_metamethod_result(L, L->top, h1, a, b);
  return !is_false(L->top);
}

bool less_than(lua_State *L, const ScriptValue *a, const ScriptValue *b) {
  if (a->tag != b->tag) comparison_error(L, a, b);
  if (a->tag == LUA_TNUMBER) return a->value.number < b->value.number;
  if (a->tag == LUA_TSTRING) return string_compare(as_string(a), as_string(b)) < 0;
  int r = order_metamethod(L, a, b, EV_LT);
  if (r < 0) comparison_error(L, a, b);
  return r != 0;
}

static bool less_equal(lua_State *L, const ScriptValue *a, const ScriptValue *b) {
  if (a->tag != b->tag) comparison_error(L, a, b);
  if (a->tag == LUA_TNUMBER) return a->value.number <= b->value.number;
  if (a->tag == LUA_TSTRING) return string_compare(as_string(a), as_string(b)) <= 0;
  int r = order_metamethod(L, a, b, EV_LE);
  if (r >= 0) return r != 0;
  r = order_metamethod(L, b, a, EV_LT);
  if (r < 0) comparison_error(L, a, b);
  return r == 0;
}

// The "__eq" both operands agree on, or nullptr.
static const ScriptValue *equality_metamethod(lua_State *L, TableObject *mt1, TableObject *mt2) {
  const ScriptValue *h1 = fast_metamethod(L, mt1, EV_EQ);
  if (h1 == nullptr) return nullptr;
  if (mt1 == mt2) return h1;
  const ScriptValue *h2 = fast_metamethod(L, mt2, EV_EQ);
  return h2 != nullptr && raw_equal(h1, h2) ? h1 : nullptr;
}

bool equal_values(lua_State *L, const ScriptValue *a, const ScriptValue *b) {
  const ScriptValue *h;
  switch (a->tag) {
    case LUA_TNIL: return true;
    case LUA_TNUMBER: return a->value.number == b->value.number;
    case LUA_TBOOLEAN: return a->value.boolean == b->value.boolean;
    case LUA_TLIGHTUSERDATA: return a->value.pointer == b->value.pointer;
    case LUA_TUSERDATA:
      if (a->value.object == b->value.object) return true;
      h = equality_metamethod(L, as_userdata(a)->metatable, as_userdata(b)->metatable);
      break;
    case LUA_TTABLE:
      if (a->value.object == b->value.object) return true;
      h = equality_metamethod(L, as_table(a)->metatable, as_table(b)->metatable);
      break;
    default: return a->value.object == b->value.object;
  }
  if (h == nullptr) return false;
  call_metamethod_result(L, L->top, h, a, b);
  return !is_false(L->top);
}

// ---- concatenation and length ----------------------------------------------------------------

static inline bool is_string_or_number(const ScriptValue *v) {
  return v->tag == LUA_TSTRING || v->tag == LUA_TNUMBER;
}

// The most bytes format_number writes ("%.14g" or an integer), without the zero.
constexpr size_t MAX_NUMBER_TEXT = 31;

void concatenate(lua_State *L, int count, int last) {
  do {
    ScriptValue *top = L->base + last + 1;
    ScriptValue *x = top - 2, *y = top - 1;
    int consumed = 1;
    if (!is_string_or_number(x) || !is_string_or_number(y)) {
      const ScriptValue *h = metamethod_of(L, x, EV_CONCAT);
      if (h->tag == LUA_TNIL) h = metamethod_of(L, y, EV_CONCAT);
      if (h->tag == LUA_TNIL) concat_error(L, x, y);
      call_metamethod_result(L, x, h, x, y);
    } else if (y->tag == LUA_TSTRING && as_string(y)->length == 0) {
      to_string_in_place(L, x);
    } else {
      // Numbers are formatted straight into the buffer: as interned strings of their
      // own they would be garbage as soon as the result is made. The length is
      // bounded first (a number's text by its longest form) so the buffer grows once.
      size_t bound = 0;
      int gathered = 0;
      while (gathered < count && is_string_or_number(top - gathered - 1)) {
        const ScriptValue *v = top - gathered - 1;
        size_t length = v->tag == LUA_TSTRING ? as_string(v)->length : MAX_NUMBER_TEXT;
        if (length >= MAX_SIZET - bound) runtime_error(L, "string length overflow");
        bound += length;
        gathered++;
      }
      char *buffer = buffer_reserve(L, &G(L)->scratch, bound + 1);  // format_number ends with a zero
      size_t at = 0;
      for (int j = gathered; j > 0; j--) {
        const ScriptValue *v = top - j;
        if (v->tag == LUA_TSTRING) {
          const StringObject *s = as_string(v);
          std::memcpy(buffer + at, string_bytes(s), s->length);
          at += s->length;
        } else {
          at += static_cast<size_t>(format_number(buffer + at, v->value.number));
        }
      }
      set_string(top - gathered, intern_string(L, buffer, at));
      consumed = gathered - 1;
    }
    count -= consumed;
    last -= consumed;
  } while (count > 1);
}

static void length_slow(lua_State *L, ScriptValue *result, const ScriptValue *v) {
  const ScriptValue *h = metamethod_of(L, v, EV_LEN);
  if (h->tag == LUA_TNIL) h = metamethod_of(L, &nil_object, EV_LEN);
  if (h->tag == LUA_TNIL) type_error(L, v, "get length of");
  call_metamethod_result(L, result, h, v, &nil_object);
}

// ---- the instruction loop ----------------------------------------------------------------------

static inline int line_at(const Prototype *p, int index) {
  if (p->line_info == nullptr || index < 0 || index >= p->line_info_count) return 0;
  return p->line_info[index];
}

// Count and line hooks before an instruction; pc points past it. False when a hook
// yielded: the instruction then runs again at the next resume, without hooks, since
// they already ran for it. Calling them again would let a hook that yields at every
// line (or with a count of 1) stop the thread at the same instruction forever.
static bool hook_step(lua_State *L, const Instruction *pc) {
  uint8_t mask = current_hook_mask(L);
  const Instruction *old_pc = L->saved_pc;
  L->saved_pc = pc;
  if (mask & MASK_INTERRUPT) run_interrupt(L);
  if (L->hook_yielded) {
    L->hook_yielded = 0;
    return true;
  }
  // Only a count hook consumes the countdown (setting a hook resets it anyway). A
  // countdown set to 0 or below never reaches 0; it stays put instead of wrapping.
  if ((mask & LUA_MASKCOUNT) && L->hook_count > 0 && --L->hook_count == 0) {
    L->hook_count = L->base_hook_count;
    call_hook(L, LUA_HOOKCOUNT, -1);
  }
  if (mask & LUA_MASKLINE) {
    const Prototype *p = as_script(L->ci->func)->proto;
    int index = static_cast<int>(pc - p->code) - 1;
    int line = line_at(p, index);
    if (index == 0 || pc <= old_pc || line != line_at(p, static_cast<int>(old_pc - p->code) - 1))
      call_hook(L, LUA_HOOKLINE, line);
  }
  if (L->status == LUA_YIELD) {
    L->saved_pc = pc - 1;
    L->hook_yielded = 1;
    return false;
  }
  return true;
}

// Operand addresses straight from the instruction word. With 16-byte values the byte
// offset of A or C is one shift and one mask of the word, a step less than extracting
// the field and scaling it (B, at the top, costs two steps either way).
constexpr bool VALUES_ARE_16_BYTES = sizeof(ScriptValue) == 16;

static inline ScriptValue *at_byte_offset(ScriptValue *p, uint32_t offset) {
  return reinterpret_cast<ScriptValue *>(reinterpret_cast<char *>(p) + offset);
}
static inline ScriptValue *register_a(ScriptValue *base, Instruction i) {
  if constexpr (VALUES_ARE_16_BYTES) return at_byte_offset(base, (i >> (POS_A - 4)) & (MAXARG_A << 4));
  return base + get_a(i);
}

// A register or a constant, chosen without a branch: the two are equally likely,
// and a mispredicted jump costs more than computing both addresses. The constant
// bit is the top bit of the field, so k - RK_CONSTANT_BIT plus the whole field is
// the constant.
static inline ScriptValue *rk_b(ScriptValue *base, ScriptValue *k, Instruction i) {
  bool constant = __builtin_expect_with_probability(rk_is_constant(get_b(i)), 1, 0.5);
  return (constant ? k - RK_CONSTANT_BIT : base) + get_b(i);
}
static inline ScriptValue *rk_c(ScriptValue *base, ScriptValue *k, Instruction i) {
  bool constant = __builtin_expect_with_probability(rk_is_constant(get_c(i)), 1, 0.5);
  if constexpr (VALUES_ARE_16_BYTES)
    return at_byte_offset(constant ? k - RK_CONSTANT_BIT : base, (i >> (POS_C - 4)) & (MAXARG_C << 4));
  return (constant ? k - RK_CONSTANT_BIT : base) + get_c(i);
}

// The operands of the specialised forms, whose kinds quicken.cpp fixed: no
// selection, and a constant's index is its field without the constant bit.
static inline ScriptValue *register_b(ScriptValue *base, Instruction i) {
  if constexpr (VALUES_ARE_16_BYTES) return at_byte_offset(base, (i >> (POS_B - 4)) & (MAX_RK_INDEX << 4));
  return base + get_b(i);
}
static inline ScriptValue *register_c(ScriptValue *base, Instruction i) {
  if constexpr (VALUES_ARE_16_BYTES) return at_byte_offset(base, (i >> (POS_C - 4)) & (MAX_RK_INDEX << 4));
  return base + get_c(i);
}
static inline ScriptValue *constant_b(ScriptValue *k, Instruction i) {
  if constexpr (VALUES_ARE_16_BYTES) return at_byte_offset(k, (i >> (POS_B - 4)) & (MAX_RK_INDEX << 4));
  return k + rk_index(get_b(i));
}
static inline ScriptValue *constant_c(ScriptValue *k, Instruction i) {
  if constexpr (VALUES_ARE_16_BYTES) return at_byte_offset(k, (i >> (POS_C - 4)) & (MAX_RK_INDEX << 4));
  return k + rk_index(get_c(i));
}

// pc moved by the jump offset of i. The offset is taken as a 64-bit difference of
// the unsigned field and its bias, which the address arithmetic absorbs; as an int
// it would need a sign extension first (callgrind: 2 instructions a jump).
static inline const Instruction *jump_by(const Instruction *pc, Instruction i) {
  return pc + (static_cast<ptrdiff_t>(i >> POS_BX) - SBX_BIAS);
}

static inline bool is_number(const ScriptValue *v) { return __builtin_expect(v->tag == LUA_TNUMBER, 1); }

static inline bool both_numbers(const ScriptValue *a, const ScriptValue *b) {
  return __builtin_expect(a->tag == LUA_TNUMBER && b->tag == LUA_TNUMBER, 1);
}

// FORPREP's conversion of one loop control value, stored back into its register.
static void for_number(lua_State *L, ScriptValue *v, const char *message) {
  ScriptValue scratch;
  const ScriptValue *n = to_number(v, &scratch);
  if (n == nullptr) runtime_error(L, "%s", message);
  set_number(v, n->value.number);
}

// FORPREP's conversion of the three loop control values, in their order.
static void for_numbers(lua_State *L, ScriptValue *ra) {
  for_number(L, ra, "'for' initial value must be a number");
  for_number(L, ra + 1, "'for' limit must be a number");
  for_number(L, ra + 2, "'for' step must be a number");
}

// An open list (B = 0) runs from above R(A) up to the stack top that the
// instruction before it set. Compiled code always leaves the top above R(A); a
// damaged chunk that passed the code check may not, and the callee or the store
// would then see a negative count and a function slot above the top.
static inline bool open_list_is_valid(const lua_State *L, const ScriptValue *ra) { return L->top > ra; }

[[noreturn]] static void invalid_instruction(lua_State *L, const Instruction *pc) {
  L->saved_pc = pc;
  runtime_error(L, "invalid instruction");
}

// The end of a call's function and arguments: B - 1 arguments above R(A), or an open
// list up to the top when B is 0.
static inline ScriptValue *call_arguments_end(lua_State *L, ScriptValue *ra, int b, const Instruction *pc) {
  if (b != 0) [[likely]] return ra + b;
  if (!open_list_is_valid(L, ra)) invalid_instruction(L, pc);
  return L->top;
}

static void set_list(lua_State *L, ScriptValue *ra, int n, uint64_t batch) {
  // The compiler only emits SETLIST on a fresh table; a damaged chunk may not.
  if (ra->tag != LUA_TTABLE) runtime_error(L, "invalid instruction");
  TableObject *t = as_table(ra);
  uint64_t last = (batch - 1) * ITEMS_PER_FLUSH + static_cast<uint64_t>(n);
  if (batch == 0 || last > static_cast<uint64_t>(INT32_MAX)) raise_block_too_big(L);
  int key = static_cast<int>(last);
  if (key > t->array_size) table_resize_array(L, t, key);
  if (n == 0) return;
  // Every key is now inside the array part, where set by integer would land.
  ScriptValue *slot = t->array + key - 1;
  for (; n > 0; n--) {
    ScriptValue *v = ra + n;
    *slot-- = *v;
    barrier_table(L, t, v);
  }
}

static void make_closure(lua_State *L, ScriptClosure *cl, ScriptValue *base, int a, int bx, const Instruction *pc) {
  Prototype *p = cl->proto->protos[bx];
  int count = p->upvalue_count;
  ScriptClosure *made = new_script_closure(L, count, cl->env);
  made->proto = p;
  for (int j = 0; j < count; j++) {
    Instruction d = pc[j];
    script_upvalues(made)[j] =
        get_op(d) == OP_GETUPVAL ? script_upvalues(cl)[get_b(d)] : find_upvalue(L, base + get_b(d));
  }
  set_closure(base + a, made);
}

// Whether a return or tail call at this base has upvalues to close: the open list
// is sorted highest slot first, so its head decides.
static inline bool has_open_upvalues_at(const lua_State *L, const ScriptValue *level) {
  return L->open_upvalues != nullptr && static_cast<const UpvalueObject *>(L->open_upvalues)->value >= level;
}

// The callee of CALL or TAILCALL when the lean path can enter it: a script function
// with fixed parameters, no call hook to run, room for one more call record and for
// its frame (at func + 1, or lower for a tail call) below stack_last. Anything else
// goes through precall, which handles varargs, "__call", native functions, hooks and
// growth. The room is that of the frame itself, not of the frame above the arguments
// as precall asks: surplus arguments already lie in the stack, and the frame's top
// is computed anyway, so the test is one comparison.
static inline ScriptClosure *plain_script_callee(const lua_State *L, const ScriptValue *func) {
  if (func->tag != LUA_TFUNCTION) return nullptr;
  ClosureHeader *c = as_closure(func);
  if (c->is_native || (L->hook_mask & LUA_MASKCALL) || L->ci == L->end_ci) return nullptr;
  // The varargs and the room in one comparison (lean_frame_bytes): 2 native
  // instructions a call fewer.
  const Prototype *p = static_cast<ScriptClosure *>(c)->proto;
  ptrdiff_t room = reinterpret_cast<const char *>(L->stack_last) - reinterpret_cast<const char *>(func);
  if (room <= p->lean_frame_bytes) return nullptr;
  return static_cast<ScriptClosure *>(c);
}

// Sets to nil the frame slots from..to that the arguments did not fill: missing
// parameters, surplus arguments and the registers above them, which the compiled code
// may read as fresh locals. Four slots a step, and at least one step: the fill may
// set up to four slots at and past to, which lie above the new frame's top, where
// nothing lives, and inside the stack, since plain_script_callee leaves to below
// stack_last and STACK_RESERVE slots lie above that. On fib's three slots a call:
// 14 native instructions to 7.
static_assert(STACK_RESERVE >= 3);
static inline void clear_frame(ScriptValue *from, ScriptValue *to) {
  ScriptValue *s = from;
  do {
    set_nil(s);
    set_nil(s + 1);
    set_nil(s + 2);
    set_nil(s + 3);
    s += 4;
  } while (s < to);
}

// decode_size_hint is the identity below 16, which covers nearly every constructor.
static inline int table_size_hint(int b) { return b < 16 ? b : decode_size_hint(b); }

// The extra arguments of a vararg frame lie just below its base.
static inline int extra_argument_count(const CallRecord *ci, const Prototype *p) {
  return static_cast<int>(ci->base - ci->func) - p->param_count - 1;
}

// Dispatch: computed goto where the compiler has labels as values, else a switch.
// VM_CASE opens a handler, VM_NEXT ends it by fetching the next instruction.
//
// With computed goto the fetch does not test for hooks: while a line or count hook
// is set, `dispatch` is a second table whose every entry runs the hooks first and
// then the handler. Hooks are only set by code the VM runs (a native function, a
// metamethod, a hook, a finaliser), and every path that runs such code ends in
// VM_RELOAD_DISPATCH: PROTECT, the call paths and the start of a frame. An interrupt
// is the exception: a signal handler arms it (quill_interrupt) while a loop may run
// no such path, so every jump, the only way back to the top of a loop, reloads too.
// A reload is one load from a table indexed by the hook mask byte (tables_by_mask).
// The fetch is then small enough for GCC to give each handler its own indirect jump.
// Each handler computes the address of A at its label rather than the fetch: the
// tests and jumps, which have no register A, then skip it (fib 3% and fannkuch 2%
// fewer instructions).
#define VM_HOOK_BITS (LUA_MASKLINE | LUA_MASKCOUNT | MASK_INTERRUPT)
#define VM_HOOKS_SET() (current_hook_mask(L) & VM_HOOK_BITS)

#if defined(QUILL_SWITCH_DISPATCH) || !defined(__GNUC__)
#define VM_FETCH()                                                    \
  do {                                                                \
    i = *pc++;                                                        \
    if (VM_HOOKS_SET()) {                                             \
      if (!hook_step(L, pc)) return;                                  \
      base = L->base;                                                 \
    }                                                                 \
    ra = base + get_a(i);                                             \
  } while (0)
#define VM_CASE(name) case OP_##name:
#define VM_NEXT() goto next_instruction
#define VM_RELOAD_DISPATCH() ((void)0)
#else
#define VM_CASE(name) op_##name: ra = register_a(base, i);
// The tables are indexed by the word's low byte, the opcode and the two low bits of
// A: one zero extension instead of a copy and a mask (a native instruction less per
// VM instruction), and the specialised tests learn from those bits which outcome
// jumps and where (TEST_FORM).
#define VM_NEXT()                          \
  do {                                     \
    i = *pc++;                             \
    goto *dispatch[i & 0xFF];              \
  } while (0)
#define VM_RELOAD_DISPATCH() (dispatch = tables_by_mask[current_hook_mask(L)])
#endif

// Stores the position for errors and hooks, runs x, then reloads what may move.
#define PROTECT(x)          \
  do {                      \
    L->saved_pc = pc;       \
    x;                      \
    base = L->base;         \
    ra = register_a(base, i); \
    VM_RELOAD_DISPATCH();   \
  } while (0)

#define RKB() rk_b(base, k, i)
#define RKC() rk_c(base, k, i)
#define REGB() register_b(base, i)
#define REGC() register_c(base, i)
#define KB() constant_b(k, i)
#define KC() constant_c(k, i)
#define TAKE_JUMP() (pc = jump_by(pc + 1, *pc), VM_RELOAD_DISPATCH())
// A test's end: the JMP after it runs when the result equals A, else it is skipped.
#define TEST_RESULT(result)            \
  do {                                 \
    if ((result) == (get_a(i) != 0))   \
      TAKE_JUMP();                     \
    else                               \
      pc++;                            \
    VM_NEXT();                         \
  } while (0)

// A specialised test: the body, which ends in TEST_FORM_JUMP(result), is compiled
// four times, for A = 0 and A = 1 and for a JMP after it that goes forward or back
// (QUICK_BACK_JUMP_A_BIT, set by quicken.cpp, which gives these forms only to tests
// whose A is 0 or 1), and the dispatch byte's A bits choose among them. The outcome
// that jumps is then a constant (fib: 4 native instructions a call fewer), and only
// a jump back, which may close a loop, reloads the dispatch table for an interrupt.
// The switch dispatch reads A's low bit, and its reload does nothing.
#define TAKE_FORWARD_JUMP() (pc = jump_by(pc + 1, *pc))
#define TEST_FORM_JUMP(result)         \
  do {                                 \
    if ((result) != want)              \
      pc++;                            \
    else if (back)                     \
      TAKE_JUMP();                     \
    else                               \
      TAKE_FORWARD_JUMP();             \
    VM_NEXT();                         \
  } while (0)
#if defined(QUILL_SWITCH_DISPATCH) || !defined(__GNUC__)
#define TEST_FORM(name, ...)                  \
  VM_CASE(name) {                             \
    const bool want = (get_a(i) & 1) != 0;    \
    constexpr bool back = true;               \
    __VA_ARGS__                               \
  }
#else
#define TEST_FORM(name, ...)                                            \
  op_##name##_B1: {                                                     \
    constexpr bool want = true, back = true;                            \
    __VA_ARGS__                                                         \
  }                                                                     \
  op_##name##_B0: {                                                     \
    constexpr bool want = false, back = true;                           \
    __VA_ARGS__                                                         \
  }                                                                     \
  op_##name##_A1: {                                                     \
    constexpr bool want = true, back = false;                           \
    __VA_ARGS__                                                         \
  }                                                                     \
  op_##name: {                                                          \
    constexpr bool want = false, back = false;                          \
    __VA_ARGS__                                                         \
  }
#endif

// The binary arithmetic and bitwise handlers: numbers inline, the rest to the slow
// path; the unary ones read a register only.
#define ARITH_OP(name, event)                                                       \
  VM_CASE(name) {                                                                   \
    ScriptValue *rb = RKB(), *rc = RKC();                                           \
    if (both_numbers(rb, rc))                                                       \
      set_number(ra, number_operation(event, rb->value.number, rc->value.number));  \
    else                                                                            \
      PROTECT(arithmetic(L, ra, rb, rc, event));                                    \
    VM_NEXT();                                                                      \
  }
// The specialised forms: operands of known kinds, a number constant untested.
#define ARITH_RR(name, event)                                                       \
  VM_CASE(name) {                                                                   \
    ScriptValue *rb = REGB(), *rc = REGC();                                         \
    if (both_numbers(rb, rc))                                                       \
      set_number(ra, number_operation(event, rb->value.number, rc->value.number));  \
    else                                                                            \
      PROTECT(arithmetic(L, ra, rb, rc, event));                                    \
    VM_NEXT();                                                                      \
  }
#define ARITH_RN(name, event)                                                       \
  VM_CASE(name) {                                                                   \
    ScriptValue *rb = REGB(), *rc = KC();                                           \
    if (is_number(rb))                                                              \
      set_number(ra, number_operation(event, rb->value.number, rc->value.number));  \
    else                                                                            \
      PROTECT(arithmetic(L, ra, rb, rc, event));                                    \
    VM_NEXT();                                                                      \
  }
// Order comparisons. With a number constant the slow path can only raise: values
// of two types have no order, metamethods or not.
#define ORDER_RR(name, op, slow)                       \
  TEST_FORM(name,                                      \
    ScriptValue *rb = REGB(), *rc = REGC();            \
    bool result;                                       \
    if (both_numbers(rb, rc))                          \
      result = rb->value.number op rc->value.number;   \
    else                                               \
      PROTECT(result = slow(L, rb, rc));               \
    TEST_FORM_JUMP(result);)
#define ORDER_RN(name, op, slow)                       \
  TEST_FORM(name,                                      \
    ScriptValue *rb = REGB(), *rc = KC();              \
    bool result;                                       \
    if (is_number(rb))                                 \
      result = rb->value.number op rc->value.number;   \
    else                                               \
      PROTECT(result = slow(L, rb, rc));               \
    TEST_FORM_JUMP(result);)
// R(A) := R(B)[key], lookup being the raw read of key in the table t.
#define TABLE_READ(rb, key, lookup)                                                        \
  do {                                                                                     \
    if ((rb)->tag == LUA_TTABLE) {                                                         \
      TableObject *t = as_table(rb);                                                       \
      const ScriptValue *v = lookup;                                                       \
      if (v->tag != LUA_TNIL || known_absent(t->metatable, EV_INDEX) ||                    \
          fast_metamethod(L, t->metatable, EV_INDEX) == nullptr) {                         \
        *ra = *v;                                                                          \
        VM_NEXT();                                                                         \
      }                                                                                    \
    }                                                                                      \
    PROTECT(index_after_miss(L, rb, key, ra));                                             \
    VM_NEXT();                                                                             \
  } while (0)

#define UNARY_OP(name, event)                                                       \
  VM_CASE(name) {                                                                   \
    ScriptValue *rb = base + get_b(i);                                              \
    if (rb->tag == LUA_TNUMBER)                                                     \
      set_number(ra, number_operation(event, rb->value.number, rb->value.number));  \
    else                                                                            \
      PROTECT(arithmetic(L, ra, rb, rb, event));                                    \
    VM_NEXT();                                                                      \
  }

void execute(lua_State *L, int entered_frames) {
#if !(defined(QUILL_SWITCH_DISPATCH) || !defined(__GNUC__))
  // One entry per value of the word's low byte: the 6-bit opcode field and the two
  // low bits of A. Each block of 64 holds the instructions, their specialised forms,
  // then the unused values, which only damaged code could hold (the code check
  // refuses it; that tail is the binary digits of its length). The blocks differ only
  // in the specialised tests, whose A picks the handler for its outcome and jump.
#define QUILL_OPCODE_LABEL(name, mode) &&op_##name,
#define QUICK_IS_TEST_ADD 0
#define QUICK_IS_TEST_SUB 0
#define QUICK_IS_TEST_MUL 0
#define QUICK_IS_TEST_DIV 0
#define QUICK_IS_TEST_MOD 0
#define QUICK_IS_TEST_EQ 1
#define QUICK_IS_TEST_LT 1
#define QUICK_IS_TEST_LE 1
#define QUICK_IS_TEST_GETTABLE 0
#define QUICK_IS_TEST_SELF 0
#define QUICK_IS_TEST_SETTABLE 0
#define QUICK_PICK_0(plain, a1) plain
#define QUICK_PICK_1(plain, a1) a1
#define QUICK_PICK_EXPAND(test) QUICK_PICK_##test
#define QUICK_PICK(test) QUICK_PICK_EXPAND(test)
#define QUICK_LABEL_A0(name, original, b, c) &&op_##name,
#define QUICK_LABEL_A1(name, original, b, c) QUICK_PICK(QUICK_IS_TEST_##original)(&&op_##name, &&op_##name##_A1),
#define QUICK_LABEL_B0(name, original, b, c) QUICK_PICK(QUICK_IS_TEST_##original)(&&op_##name, &&op_##name##_B0),
#define QUICK_LABEL_B1(name, original, b, c) QUICK_PICK(QUICK_IS_TEST_##original)(&&op_##name, &&op_##name##_B1),
#define INVALID_1 &&op_invalid,
#define INVALID_2 INVALID_1 INVALID_1
#define INVALID_4 INVALID_2 INVALID_2
#define INVALID_8 INVALID_4 INVALID_4
#define INVALID_16 INVALID_8 INVALID_8
#define INVALID_32 INVALID_16 INVALID_16
#define UNUSED_VALUES (64 - QUILL_OPCODE_TOTAL - QUILL_QUICK_OPCODE_TOTAL)
#if UNUSED_VALUES & 32
#define INVALID_TAIL_32 INVALID_32
#else
#define INVALID_TAIL_32
#endif
#if UNUSED_VALUES & 16
#define INVALID_TAIL_16 INVALID_16
#else
#define INVALID_TAIL_16
#endif
#if UNUSED_VALUES & 8
#define INVALID_TAIL_8 INVALID_8
#else
#define INVALID_TAIL_8
#endif
#if UNUSED_VALUES & 4
#define INVALID_TAIL_4 INVALID_4
#else
#define INVALID_TAIL_4
#endif
#if UNUSED_VALUES & 2
#define INVALID_TAIL_2 INVALID_2
#else
#define INVALID_TAIL_2
#endif
#if UNUSED_VALUES & 1
#define INVALID_TAIL_1 INVALID_1
#else
#define INVALID_TAIL_1
#endif
#define DISPATCH_BLOCK(QUICK_LABEL)                                                    \
  QUILL_OPCODE_LIST(QUILL_OPCODE_LABEL) QUILL_QUICK_OPCODE_LIST(QUICK_LABEL)           \
  INVALID_TAIL_32 INVALID_TAIL_16 INVALID_TAIL_8 INVALID_TAIL_4 INVALID_TAIL_2 INVALID_TAIL_1
  static const void *const dispatch_table[] = {
      DISPATCH_BLOCK(QUICK_LABEL_A0) DISPATCH_BLOCK(QUICK_LABEL_A1)
      DISPATCH_BLOCK(QUICK_LABEL_B0) DISPATCH_BLOCK(QUICK_LABEL_B1)
  };
  static_assert(sizeof dispatch_table / sizeof dispatch_table[0] == 256);
#undef DISPATCH_BLOCK
#undef UNUSED_VALUES
#undef INVALID_TAIL_1
#undef INVALID_TAIL_2
#undef INVALID_TAIL_4
#undef INVALID_TAIL_8
#undef INVALID_TAIL_16
#undef INVALID_TAIL_32
#undef INVALID_1
#undef INVALID_2
#undef INVALID_4
#undef INVALID_8
#undef INVALID_16
#undef INVALID_32
#undef QUICK_LABEL_A1
#undef QUICK_LABEL_B0
#undef QUICK_LABEL_B1
#undef QUICK_LABEL_A0
#undef QUICK_PICK
#undef QUICK_PICK_EXPAND
#undef QUICK_PICK_1
#undef QUICK_PICK_0
#undef QUICK_IS_TEST_ADD
#undef QUICK_IS_TEST_SUB
#undef QUICK_IS_TEST_MUL
#undef QUICK_IS_TEST_DIV
#undef QUICK_IS_TEST_MOD
#undef QUICK_IS_TEST_EQ
#undef QUICK_IS_TEST_LT
#undef QUICK_IS_TEST_LE
#undef QUICK_IS_TEST_GETTABLE
#undef QUICK_IS_TEST_SELF
#undef QUICK_IS_TEST_SETTABLE
#undef QUILL_OPCODE_LABEL
#define HOOKED_4 &&op_hooked, &&op_hooked, &&op_hooked, &&op_hooked,
#define HOOKED_16 HOOKED_4 HOOKED_4 HOOKED_4 HOOKED_4
#define HOOKED_64 HOOKED_16 HOOKED_16 HOOKED_16 HOOKED_16
  static const void *const hooked_table[] = {HOOKED_64 HOOKED_64 HOOKED_64 HOOKED_64};
#undef HOOKED_4
#undef HOOKED_16
#undef HOOKED_64
  static_assert(sizeof hooked_table / sizeof hooked_table[0] == 256);
  // The table for each value of the hook mask byte: the reload is then one load
  // indexed by that byte, not a test and a selection (3 native instructions for 5).
  static constexpr auto tables_by_mask = [] {
    std::array<const void *const *, 256> t{};
    for (int mask = 0; mask < 256; mask++) t[mask] = (mask & VM_HOOK_BITS) ? hooked_table : dispatch_table;
    return t;
  }();
  const void *const *dispatch;
#endif
  ScriptClosure *cl;
  ScriptValue *k;
  ScriptValue *base;
  const Instruction *pc;
  Instruction i;
  ScriptValue *ra;

new_frame:
  cl = as_script(L->ci->func);
  k = cl->proto->constants;
  base = L->base;
  pc = L->saved_pc;
  VM_RELOAD_DISPATCH();

#if defined(QUILL_SWITCH_DISPATCH) || !defined(__GNUC__)
next_instruction:
  VM_FETCH();
  switch (static_cast<int>(get_op(i))) {  // the specialised forms are outside OpCode
#else
  VM_NEXT();
  {
  op_hooked:
    // The instruction i is fetched and pc is past it; run the hooks, then its handler.
    if (!hook_step(L, pc)) return;
    base = L->base;
    VM_RELOAD_DISPATCH();
    // The empty asm keeps GCC from carrying the fetch's byte in a register of its
    // own into every handler for this rare use (a move more per VM instruction).
    asm("" : "+r"(i));
    goto *dispatch_table[i & 0xFF];
#endif
    VM_CASE(MOVE) {
      *ra = base[get_b(i)];
      VM_NEXT();
    }
    VM_CASE(LOADK) {
      *ra = k[get_bx(i)];
      VM_NEXT();
    }
    VM_CASE(LOADBOOL) {
      set_boolean(ra, get_b(i));
      if (get_c(i) != 0) pc++;
      VM_NEXT();
    }
    VM_CASE(LOADNIL) {
      ScriptValue *rb = base + get_b(i);
      for (ScriptValue *s = ra; s <= rb; s++) set_nil(s);
      VM_NEXT();
    }
    VM_CASE(GETUPVAL) {
      *ra = *script_upvalues(cl)[get_b(i)]->value;
      VM_NEXT();
    }
    VM_CASE(GETGLOBAL) {
      ScriptValue *key = k + get_bx(i);
      const ScriptValue *v = key->tag == LUA_TSTRING ? table_get_str(cl->env, as_string(key)) : table_get(cl->env, key);
      if (v->tag != LUA_TNIL) {
        *ra = *v;
      } else {
        ScriptValue env;
        set_table(&env, cl->env);
        PROTECT(get_with_metamethods(L, &env, key, ra));
      }
      VM_NEXT();
    }
    VM_CASE(GETTABLE) {
      ScriptValue *rb = base + get_b(i);
      ScriptValue *rc = RKC();
      TABLE_READ(rb, rc, fast_get(t, rc));
    }
    VM_CASE(SETGLOBAL) {
      ScriptValue *key = k + get_bx(i);
      if (!fast_set(L, cl->env, key, ra)) {
        ScriptValue env;
        set_table(&env, cl->env);
        PROTECT(set_with_metamethods(L, &env, key, ra));
      }
      VM_NEXT();
    }
    VM_CASE(SETUPVAL) {
      UpvalueObject *uv = script_upvalues(cl)[get_b(i)];
      *uv->value = *ra;
      barrier_value(L, uv, ra);
      VM_NEXT();
    }
    VM_CASE(SETTABLE) {
      ScriptValue *rb = RKB(), *rc = RKC();
      if (ra->tag != LUA_TTABLE || !fast_set(L, as_table(ra), rb, rc)) PROTECT(set_with_metamethods(L, ra, rb, rc));
      VM_NEXT();
    }
    VM_CASE(NEWTABLE) {
      L->saved_pc = pc;
      set_table(ra, new_table(L, table_size_hint(get_b(i)), table_size_hint(get_c(i))));
      PROTECT(collector_check(L));
      VM_NEXT();
    }
    VM_CASE(SELF) {
      ScriptValue *rb = base + get_b(i);
      ScriptValue *rc = RKC();
      ra[1] = *rb;
      TABLE_READ(rb, rc, fast_get(t, rc));
    }
    ARITH_OP(ADD, EV_ADD)
    ARITH_OP(SUB, EV_SUB)
    ARITH_OP(MUL, EV_MUL)
    ARITH_OP(DIV, EV_DIV)
    ARITH_OP(MOD, EV_MOD)
    ARITH_OP(POW, EV_POW)
    UNARY_OP(UNM, EV_UNM)
    VM_CASE(NOT) {
      set_boolean(ra, is_false(base + get_b(i)));
      VM_NEXT();
    }
    VM_CASE(LEN) {
      ScriptValue *rb = base + get_b(i);
      if (rb->tag == LUA_TSTRING)
        set_number(ra, static_cast<lua_Number>(as_string(rb)->length));
      else if (rb->tag == LUA_TTABLE)
        set_number(ra, static_cast<lua_Number>(table_length(as_table(rb))));
      else
        PROTECT(length_slow(L, ra, rb));
      VM_NEXT();
    }
    VM_CASE(CONCAT) {
      int b = get_b(i), c = get_c(i);
      PROTECT(concatenate(L, c - b + 1, c); collector_check(L));
      *ra = base[b];
      VM_NEXT();
    }
    VM_CASE(JMP) {
      pc = jump_by(pc, i);
      VM_RELOAD_DISPATCH();
      VM_NEXT();
    }
    VM_CASE(EQ) {
      ScriptValue *rb = RKB(), *rc = RKC();
      bool equal;
      if (both_numbers(rb, rc))
        equal = rb->value.number == rc->value.number;
      else if (rb->tag != rc->tag)
        equal = false;
      else if (rb->tag == LUA_TSTRING)
        equal = rb->value.object == rc->value.object;  // interned
      else
        PROTECT(equal = equal_values(L, rb, rc));
      TEST_RESULT(equal);
    }
    VM_CASE(LT) {
      ScriptValue *rb = RKB(), *rc = RKC();
      bool result;
      if (both_numbers(rb, rc))
        result = rb->value.number < rc->value.number;
      else
        PROTECT(result = less_than(L, rb, rc));
      TEST_RESULT(result);
    }
    VM_CASE(LE) {
      ScriptValue *rb = RKB(), *rc = RKC();
      bool result;
      if (both_numbers(rb, rc))
        result = rb->value.number <= rc->value.number;
      else
        PROTECT(result = less_equal(L, rb, rc));
      TEST_RESULT(result);
    }
    VM_CASE(TEST) {
      if (!is_false(ra) == (get_c(i) != 0))
        TAKE_JUMP();
      else
        pc++;
      VM_NEXT();
    }
    VM_CASE(TESTSET) {
      ScriptValue *rb = base + get_b(i);
      if (!is_false(rb) == (get_c(i) != 0)) {
        *ra = *rb;
        TAKE_JUMP();
      } else {
        pc++;
      }
      VM_NEXT();
    }
    VM_CASE(CALL) {
      int expected = get_c(i) - 1;
      ScriptValue *top = call_arguments_end(L, ra, get_b(i), pc);
      if (ScriptClosure *callee = plain_script_callee(L, ra)) {
        // The lean call: the record is set up as precall sets it, but the new frame's
        // closure, constants, base and pc go straight into the loop's locals. The
        // thread's saved_pc is left alone (every path that can raise or run a hook
        // stores pc first), and so is the dispatch table: nothing ran since the last
        // reload. Measured on fib (callgrind): CALL with the start of the new frame 90
        // to 77 native instructions, RETURN with the caller's frame 74 to 44.
        Prototype *p = callee->proto;
        CallRecord *ci = L->ci;
        ci->saved_pc = pc;
        ci++;
        L->ci = ci;
        base = ra + 1;
        ScriptValue *frame_top = reinterpret_cast<ScriptValue *>(reinterpret_cast<char *>(ra) + p->lean_frame_bytes);
        ci->func = ra;
        ci->base = base;
        ci->top = frame_top;
        ci->expected_results = expected;
        ci->tail_calls = 0;
        L->base = base;
        L->top = frame_top;
        ScriptValue *args_end = base + p->param_count;
        clear_frame(top < args_end ? top : args_end, frame_top);
        cl = callee;
        k = p->constants;
        pc = p->code;
        entered_frames++;
        VM_NEXT();
      }
      L->top = top;
      L->saved_pc = pc;
      bool yielded;
      if (run_native_frame(L, ra, expected, &yielded)) {
        if (yielded) return;
        if (expected >= 0) L->top = L->ci->top;
        base = L->base;
        VM_RELOAD_DISPATCH();
        VM_NEXT();
      }
      switch (precall(L, ra, expected)) {
        case PRECALL_SCRIPT:
          entered_frames++;
          goto new_frame;
        case PRECALL_NATIVE_DONE:
          if (expected >= 0) L->top = L->ci->top;
          base = L->base;
          VM_RELOAD_DISPATCH();
          VM_NEXT();
        default:
          return;  // yielded
      }
    }
    VM_CASE(TAILCALL) {
      ScriptValue *top = call_arguments_end(L, ra, get_b(i), pc);
      if (ScriptClosure *callee = plain_script_callee(L, ra)) {
        // The lean tail call: the callee and its arguments move down over our frame
        // and take over our record. The dispatch table is chosen again, as at a jump:
        // a loop of tail calls may have no other instruction that does it.
        Prototype *p = callee->proto;
        CallRecord *ci = L->ci;
        if (has_open_upvalues_at(L, base)) close_upvalues(L, base);
        ScriptValue *to = ci->func;
        ScriptValue *args_end = ra + 1 + p->param_count;
        if (top < args_end) args_end = top;
        ptrdiff_t n = args_end - ra;
        for (ptrdiff_t j = 0; j < n; j++) to[j] = ra[j];
        base = to + 1;
        ScriptValue *frame_top = base + p->max_stack;
        ci->base = base;
        ci->top = frame_top;
        ci->tail_calls++;
        L->base = base;
        L->top = frame_top;
        clear_frame(to + n, frame_top);
        cl = callee;
        k = p->constants;
        pc = p->code;
        VM_RELOAD_DISPATCH();
        VM_NEXT();
      }
      L->top = top;
      L->saved_pc = pc;
      // A native function in tail position runs as a call for all results, as
      // precall runs it; the RETURN after the call passes them on.
      bool yielded;
      if (run_native_frame(L, ra, LUA_MULTRET, &yielded)) {
        if (yielded) return;
        base = L->base;
        VM_RELOAD_DISPATCH();
        VM_NEXT();
      }
      switch (precall(L, ra, LUA_MULTRET)) {
        case PRECALL_SCRIPT: {
          // Fold the callee's record into ours: its frame moves down to our slot.
          CallRecord *callee = L->ci;
          CallRecord *caller = callee - 1;
          if (has_open_upvalues_at(L, caller->base)) close_upvalues(L, caller->base);
          ScriptValue *to = caller->func;
          ScriptValue *from = callee->func;
          ptrdiff_t base_offset = callee->base - from;
          ptrdiff_t n = L->top - from;
          for (ptrdiff_t j = 0; j < n; j++) to[j] = from[j];
          caller->base = to + base_offset;
          L->base = caller->base;
          caller->top = to + n;
          L->top = caller->top;
          caller->saved_pc = L->saved_pc;
          caller->tail_calls++;
          L->ci = caller;
          goto new_frame;
        }
        case PRECALL_NATIVE_DONE:
          base = L->base;
          VM_RELOAD_DISPATCH();
          VM_NEXT();
        default:
          return;  // yielded
      }
    }
    VM_CASE(RETURN) {
      int b = get_b(i);
      if (b != 0 && entered_frames > 1 && !(L->hook_mask & LUA_MASKRET)) {
        // The lean return to a script caller in this loop: the results move to the
        // function slot, and the caller's frame comes back from its record into the
        // locals. The dispatch table stays: this loop reloaded it wherever code ran.
        if (has_open_upvalues_at(L, base)) close_upvalues(L, base);
        CallRecord *ci = L->ci;
        ScriptValue *result = ci->func;
        int wanted = ci->expected_results;
        int n = b - 1;
        CallRecord *caller = ci - 1;
        L->ci = caller;
        if (wanted == 1 && b == 2) {  // the usual expression call
          *result = *ra;
          L->top = caller->top;
        } else if (wanted < 0) {
          for (int j = 0; j < n; j++) result[j] = ra[j];
          L->top = result + n;
        } else {
          int j = 0;
          for (; j < wanted && j < n; j++) result[j] = ra[j];
          for (; j < wanted; j++) set_nil(result + j);
          L->top = caller->top;
        }
        base = caller->base;
        L->base = base;
        pc = caller->saved_pc;
        L->saved_pc = pc;  // a line hook compares the next instruction's line with it
        cl = as_script(caller->func);
        k = cl->proto->constants;
        entered_frames--;
        VM_NEXT();
      }
      if (b != 0) L->top = ra + b - 1;
      if (has_open_upvalues_at(L, base)) close_upvalues(L, base);
      L->saved_pc = pc;
      int fixed = postcall(L, ra);
      if (--entered_frames == 0) return;
      if (fixed != 0) L->top = L->ci->top;
      goto new_frame;
    }
    VM_CASE(FORLOOP) {
      // FORPREP left three numbers here, but a loaded chunk may jump to a FORLOOP
      // without passing its FORPREP, and lua_setlocal may change a control value:
      // testing the three tags keeps the loop from reading any other payload as a
      // number. It costs 6 native instructions per iteration (callgrind) and no
      // measurable time on the loop benchmark.
      if (ra[0].tag != LUA_TNUMBER || ra[1].tag != LUA_TNUMBER || ra[2].tag != LUA_TNUMBER) [[unlikely]]
        PROTECT(for_numbers(L, ra));
      lua_Number step = ra[2].value.number;
      lua_Number index = ra[0].value.number + step;
      lua_Number limit = ra[1].value.number;
      // Two plain tests: as one conditional expression GCC materialises a flag
      // and tests it again.
      if (step > 0) {
        if (!(index <= limit)) VM_NEXT();
      } else if (!(limit <= index)) {
        VM_NEXT();
      }
      pc = jump_by(pc, i);
      ra[0].value.number = index;  // its tag is a number's already
      set_number(ra + 3, index);
      VM_RELOAD_DISPATCH();
      VM_NEXT();
    }
    VM_CASE(FORPREP) {
      L->saved_pc = pc;
      for_numbers(L, ra);
      set_number(ra, ra[0].value.number - ra[2].value.number);
      pc = jump_by(pc, i);
      VM_NEXT();
    }
    VM_CASE(TFORLOOP) {
      ScriptValue *call_base = ra + 3;
      call_base[0] = ra[0];
      call_base[1] = ra[1];
      call_base[2] = ra[2];
      L->top = call_base + 3;
      PROTECT(call_function(L, call_base, get_c(i)));
      L->top = L->ci->top;
      call_base = ra + 3;
      if (call_base->tag != LUA_TNIL) {
        ra[2] = *call_base;
        TAKE_JUMP();
      } else {
        pc++;
      }
      VM_NEXT();
    }
    VM_CASE(SETLIST) {
      int n = get_b(i);
      uint64_t batch = static_cast<uint64_t>(get_c(i));
      if (n == 0) {
        if (!open_list_is_valid(L, ra)) invalid_instruction(L, pc);
        n = static_cast<int>(L->top - ra) - 1;
        L->top = L->ci->top;
      }
      if (batch == 0) batch = *pc++;
      L->saved_pc = pc;
      set_list(L, ra, n, batch);
      VM_NEXT();
    }
    VM_CASE(CLOSE) {
      close_upvalues(L, ra);
      VM_NEXT();
    }
    VM_CASE(CLOSURE) {
      L->saved_pc = pc;
      make_closure(L, cl, base, get_a(i), get_bx(i), pc);
      pc += cl->proto->protos[get_bx(i)]->upvalue_count;
      PROTECT(collector_check(L));
      VM_NEXT();
    }
    ARITH_OP(BITAND, EV_AND)
    ARITH_OP(BITOR, EV_OR)
    ARITH_OP(BITXOR, EV_XOR)
    ARITH_OP(BITSHL, EV_SHL)
    ARITH_OP(BITSHR, EV_SHR)
    UNARY_OP(BITNOT, EV_NOT)
    VM_CASE(VARARG) {
      int wanted = get_b(i) - 1;
      int extra = extra_argument_count(L->ci, cl->proto);
      if (wanted < 0) {
        PROTECT(ensure_stack(L, extra));
        wanted = extra;
        L->top = ra + extra;
      }
      ScriptValue *first_extra = base - extra;
      for (int j = 0; j < wanted; j++) {
        if (j < extra)
          ra[j] = first_extra[j];
        else
          set_nil(ra + j);
      }
      VM_NEXT();
    }
    ARITH_RR(ADD_RR, EV_ADD)
    ARITH_RN(ADD_RN, EV_ADD)
    ARITH_RR(SUB_RR, EV_SUB)
    ARITH_RN(SUB_RN, EV_SUB)
    ARITH_RR(MUL_RR, EV_MUL)
    ARITH_RN(MUL_RN, EV_MUL)
    ARITH_RR(DIV_RR, EV_DIV)
    ARITH_RN(DIV_RN, EV_DIV)
    ARITH_RN(MOD_RN, EV_MOD)
    // A value of another type is never equal to a number, metamethods or not.
    TEST_FORM(EQ_RN,
      ScriptValue *rb = REGB(), *rc = KC();
      TEST_FORM_JUMP(is_number(rb) && rb->value.number == rc->value.number);)
    TEST_FORM(EQ_RS,
      ScriptValue *rb = REGB(), *rc = KC();
      TEST_FORM_JUMP(rb->tag == LUA_TSTRING && rb->value.object == rc->value.object);)  // interned
    ORDER_RR(LT_RR, <, less_than)
    ORDER_RN(LT_RN, <, less_than)
    ORDER_RR(LE_RR, <=, less_equal)
    ORDER_RN(LE_RN, <=, less_equal)
    VM_CASE(GETTABLE_R) {
      ScriptValue *rb = REGB(), *rc = REGC();
      TABLE_READ(rb, rc, fast_get(t, rc));
    }
    VM_CASE(GETTABLE_S) {
      ScriptValue *rb = REGB(), *rc = KC();
      TABLE_READ(rb, rc, table_get_str(t, as_string(rc)));
    }
    VM_CASE(SELF_S) {
      ScriptValue *rb = REGB(), *rc = KC();
      ra[1] = *rb;
      TABLE_READ(rb, rc, table_get_str(t, as_string(rc)));
    }
    VM_CASE(SETTABLE_RR) {
      ScriptValue *rb = REGB(), *rc = REGC();
      if (ra->tag != LUA_TTABLE || !fast_set(L, as_table(ra), rb, rc)) PROTECT(set_with_metamethods(L, ra, rb, rc));
      VM_NEXT();
    }
    VM_CASE(SETTABLE_SR) {
      ScriptValue *rb = KB(), *rc = REGC();
      if (ra->tag != LUA_TTABLE || !fast_store(L, as_table(ra), table_get_str(as_table(ra), as_string(rb)), rc))
        PROTECT(set_with_metamethods(L, ra, rb, rc));
      VM_NEXT();
    }
#if defined(QUILL_SWITCH_DISPATCH) || !defined(__GNUC__)
    default:
#else
  op_invalid: __attribute__((unused));
#endif
      L->saved_pc = pc;
      runtime_error(L, "invalid instruction");
  }
}

#undef VM_FETCH
#undef VM_HOOK_BITS
#undef VM_HOOKS_SET
#undef VM_RELOAD_DISPATCH
#undef VM_CASE
#undef VM_NEXT
#undef PROTECT
#undef RKB
#undef RKC
#undef REGB
#undef REGC
#undef KB
#undef KC
#undef TAKE_JUMP
#undef TEST_RESULT
#undef TEST_FORM
#undef TEST_FORM_JUMP
#undef TAKE_FORWARD_JUMP
#undef ARITH_OP
#undef ARITH_RR
#undef ARITH_RN
#undef ORDER_RR
#undef ORDER_RN
#undef TABLE_READ
#undef UNARY_OP
