// debug.h — debug information and runtime error messages.
#pragma once

#include "runtime/state.h"

// Line of the instruction a call record is executing; -1 for native functions.
int current_line(lua_State *L, CallRecord *ci);
int current_pc(lua_State *L, CallRecord *ci);
// The n-th (1-based) local active at instruction pc, or nullptr.
const char *local_variable_name(const Prototype *p, int n, int pc);
// Kind ("global", "local", "method", "field", "upvalue") and name of the value in
// register reg of ci, or nullptr.
const char *object_name(lua_State *L, CallRecord *ci, int reg, const char **name);
// Structural check of a loaded prototype.
bool code_check(const Prototype *p);
// Chunk id: the printable form of a chunk name for messages.
void chunk_id(char *out, const char *source, size_t size);

// Runtime errors: push "chunk:line: " for script frames, then throw.
[[noreturn]] void runtime_error(lua_State *L, const char *format, ...);
[[noreturn]] void type_error(lua_State *L, const ScriptValue *v, const char *operation);
[[noreturn]] void arithmetic_error(lua_State *L, const ScriptValue *a, const ScriptValue *b);
[[noreturn]] void concat_error(lua_State *L, const ScriptValue *a, const ScriptValue *b);
[[noreturn]] void comparison_error(lua_State *L, const ScriptValue *a, const ScriptValue *b);
