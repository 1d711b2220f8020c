// vm.h — the virtual machine and the operations with metamethods that the rest of
// the runtime reuses (indexing, assignment, arithmetic, comparison, concatenation).
#pragma once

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

// Metamethod of metatable mt for a cached event (0..5), using the absence cache;
// nullptr when absent.
const ScriptValue *fast_metamethod(lua_State *L, TableObject *mt, Event e);
// Metamethod of any value's metatable; &nil_object when absent.
const ScriptValue *metamethod_of(lua_State *L, const ScriptValue *v, Event e);

void get_with_metamethods(lua_State *L, const ScriptValue *obj, const ScriptValue *key, ScriptValue *result);
void set_with_metamethods(lua_State *L, const ScriptValue *obj, const ScriptValue *key, const ScriptValue *value);

bool less_than(lua_State *L, const ScriptValue *a, const ScriptValue *b);
bool less_equal(lua_State *L, const ScriptValue *a, const ScriptValue *b);
// Equality of two values with the same tag (tables and userdata may use __eq).
bool equal_values(lua_State *L, const ScriptValue *a, const ScriptValue *b);
static inline bool values_equal(lua_State *L, const ScriptValue *a, const ScriptValue *b) {
  return a->tag == b->tag && equal_values(L, a, b);
}

// Concatenates the count values ending at register last (base-relative index),
// leaving the result in the first of them.
void concatenate(lua_State *L, int count, int last);
// Slow path of every arithmetic and bitwise opcode: coercion, then metamethods.
void arithmetic(lua_State *L, ScriptValue *result, const ScriptValue *a, const ScriptValue *b, Event e);
// Number or numeric string -> number value (scratch holds a converted value).
const ScriptValue *to_number(const ScriptValue *v, ScriptValue *scratch);
// Numbers become their "%.14g" text in place; false for anything else.
bool to_string_in_place(lua_State *L, ScriptValue *v);
