// api_internal.h — what the host API lends to the rest of the runtime: resolving an
// API index to its value slot and pushing a given value, for the debug interface.
#pragma once

#include "runtime/state.h"

// The slot an API index names (stack, pseudo-index or upvalue); the read-only nil
// object for an acceptable index that holds no value.
ScriptValue *api_index_to_value(lua_State *L, int idx);
// Pushes a copy of v; the caller has ensured the room.
void api_push_value(lua_State *L, const ScriptValue *v);
