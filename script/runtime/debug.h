// debug.h — debug information and runtime error messages.
#pragma once

#include "runtime/state.h"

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
