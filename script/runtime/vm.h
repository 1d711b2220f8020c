// vm.h — the virtual machine and the operations with metamethods that the rest of
// the runtime reuses (indexing, assignment, arithmetic, comparison, concatenation).
#pragma once

#include <cmath>

#include "runtime/state.h"

// Metamethod events, in the order of their names in the shared state.
enum Event {
  EV_INDEX, EV_NEWINDEX, EV_USEDINDEX, EV_GC, EV_MODE, EV_EQ,
  EV_ADD, EV_SUB, EV_MUL, EV_DIV, EV_MOD, EV_POW, EV_UNM, EV_LEN,
  EV_LT, EV_LE, EV_CONCAT, EV_CALL, EV_STRHOOK,
  EV_AND, EV_OR, EV_XOR, EV_SHL, EV_SHR, EV_NOT,
  EV_COUNT
};
static_assert(EV_COUNT == EVENT_COUNT);

extern const char *const event_name_texts[EV_COUNT];

// Runs the current script frame until it returns to its caller (or the thread yields).
void execute(lua_State *L, int entered_frames);

// Metamethod of metatable mt for a cached event (0..7), using the absence cache;
// nullptr when absent.
const ScriptValue *fast_metamethod(lua_State *L, TableObject *mt, Event e);
// Tables and full userdata carry their own metatable; every other type shares one
// (none for the internal tags).
static inline TableObject *metatable_of(lua_State *L, const ScriptValue *v) {
  switch (v->tag) {
    case LUA_TTABLE: return as_table(v)->metatable;
    case LUA_TUSERDATA: return as_userdata(v)->metatable;
    default: return v->tag >= 0 && v->tag < BASIC_TYPE_COUNT ? G(L)->type_metatables[v->tag] : nullptr;
  }
}
// Metamethod of any value's metatable; &nil_object when absent.
const ScriptValue *metamethod_of(lua_State *L, const ScriptValue *v, Event e);

void get_with_metamethods(lua_State *L, const ScriptValue *obj, const ScriptValue *key, ScriptValue *result);
void set_with_metamethods(lua_State *L, const ScriptValue *obj, const ScriptValue *key, const ScriptValue *value);

bool less_than(lua_State *L, const ScriptValue *a, const ScriptValue *b);
// Equality of two values with the same tag (tables and userdata may use __eq).
bool equal_values(lua_State *L, const ScriptValue *a, const ScriptValue *b);
static inline bool values_equal(lua_State *L, const ScriptValue *a, const ScriptValue *b) {
  return a->tag == b->tag && equal_values(L, a, b);
}

// Concatenates the count values ending at register last (base-relative index),
// leaving the result in the first of them.
void concatenate(lua_State *L, int count, int last);
// floor for the modulo operation. Without SSE4.1 GCC expands std::floor into a dozen
// instructions and two branches; with it floor is one rounding instruction, used when
// the processor has it (tested once, at start-up) so the build still runs anywhere.
#if defined(__GNUC__) && defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && !defined(__SSE4_1__)
extern const bool cpu_has_round;
static inline lua_Number floor_number(lua_Number x) {
  if (__builtin_expect(cpu_has_round, 1)) {
    __asm__("roundsd $9, %1, %0" : "=x"(x) : "x"(x));  // 9: toward -infinity, no inexact flag
    return x;
  }
  return std::floor(x);
}
#else
static inline lua_Number floor_number(lua_Number x) { return std::floor(x); }
#endif

// The result of an arithmetic or bitwise event on two numbers (the unary ones ignore
// b). Constant folding, the VM's handlers and its slow path all compute this one
// function, so a folded constant is what the instruction would give. Always inline:
// with the event a constant, a handler compiles to its one operation.
[[gnu::always_inline]] static inline lua_Number number_operation(Event e, lua_Number a, lua_Number b) {
  switch (e) {
    case EV_ADD: return a + b;
    case EV_SUB: return a - b;
    case EV_MUL: return a * b;
    case EV_DIV: return a / b;
    case EV_MOD: return a - floor_number(a / b) * b;
    case EV_POW: return std::pow(a, b);
    case EV_UNM: return -a;
    case EV_AND: return static_cast<lua_Number>(to_bit_integer(a) & to_bit_integer(b));
    case EV_OR: return static_cast<lua_Number>(to_bit_integer(a) | to_bit_integer(b));
    case EV_XOR: return static_cast<lua_Number>(to_bit_integer(a) ^ to_bit_integer(b));
    case EV_SHL: return static_cast<lua_Number>(to_bit_integer(a) << (to_bit_integer(b) & 31));
    case EV_SHR: return static_cast<lua_Number>(to_bit_integer(a) >> (to_bit_integer(b) & 31));
    case EV_NOT: return static_cast<lua_Number>(~to_bit_integer(a));
    default: return 0;
  }
}
// Slow path of every arithmetic and bitwise opcode: coercion, then metamethods.
void arithmetic(lua_State *L, ScriptValue *result, const ScriptValue *a, const ScriptValue *b, Event e);
// Number or numeric string -> number value (scratch holds a converted value).
const ScriptValue *to_number(const ScriptValue *v, ScriptValue *scratch);
