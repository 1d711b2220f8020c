// prototype.h — creation and release of function prototypes (record in object.h).
#pragma once

#include "runtime/state.h"

Prototype *new_prototype(lua_State *L);  // all fields empty, linked for collection
void free_prototype(lua_State *L, Prototype *p);
