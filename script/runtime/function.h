// function.h — closures and upvalues.
#pragma once

#include "runtime/state.h"

NativeClosure *new_native_closure(lua_State *L, int upvalue_count, TableObject *env);
ScriptClosure *new_script_closure(lua_State *L, int upvalue_count, TableObject *env);
UpvalueObject *new_closed_upvalue(lua_State *L);  // holds nil
// The open upvalue of slot, created (in slot order) when missing.
UpvalueObject *find_upvalue(lua_State *L, ScriptValue *slot);
// Closes every open upvalue of L at or above level.
void close_upvalues(lua_State *L, ScriptValue *level);
void free_closure(lua_State *L, ClosureHeader *c);
void free_upvalue(lua_State *L, UpvalueObject *u);
