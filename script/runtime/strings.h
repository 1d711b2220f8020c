// strings.h — interned strings, the string table, and full userdata.
#pragma once

#include "runtime/state.h"

uint32_t string_hash(const char *bytes, size_t length);
StringObject *intern_string(lua_State *L, const char *bytes, size_t length);
StringObject *intern_cstring(lua_State *L, const char *text);
void resize_string_table(lua_State *L, int new_size);
// Userdata are linked behind the main thread (see strings.cpp).
UserdataObject *new_userdata(lua_State *L, size_t body_size, TableObject *env);
static inline size_t string_record_size(size_t length) { return sizeof(StringObject) + length + 1; }
static inline size_t userdata_record_size(size_t body) { return sizeof(UserdataObject) + body; }
