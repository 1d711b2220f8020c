// prototype.cpp — creation and release of function prototypes.
//
// A prototype owns its six arrays; the strings and nested prototypes they point at
// are collectable objects of their own.
#include "runtime/prototype.h"

#include "runtime/gc.h"
#include "runtime/memory.h"

Prototype *new_prototype(lua_State *L) {
  Prototype *p = static_cast<Prototype *>(reallocate(L, nullptr, 0, sizeof(Prototype)));
  p->constants = nullptr;
  p->code = nullptr;
  p->protos = nullptr;
  p->line_info = nullptr;
  p->locals = nullptr;
  p->upvalue_names = nullptr;
  p->source = nullptr;
  p->upvalue_name_count = 0;
  p->constant_count = 0;
  p->code_count = 0;
  p->line_info_count = 0;
  p->proto_count = 0;
  p->local_count = 0;
  p->line_defined = 0;
  p->last_line_defined = 0;
  p->gray_link = nullptr;
  p->upvalue_count = 0;
  p->param_count = 0;
  p->vararg_flags = 0;
  p->max_stack = 0;
  p->lean_frame_bytes = INT32_MAX;
  link_object(L, p, TAG_PROTO);
  return p;
}

void free_prototype(lua_State *L, Prototype *p) {
  free_array(L, p->code, static_cast<size_t>(p->code_count));
  free_array(L, p->protos, static_cast<size_t>(p->proto_count));
  free_array(L, p->constants, static_cast<size_t>(p->constant_count));
  free_array(L, p->line_info, static_cast<size_t>(p->line_info_count));
  free_array(L, p->locals, static_cast<size_t>(p->local_count));
  free_array(L, p->upvalue_names, static_cast<size_t>(p->upvalue_name_count));
  free_block(L, p, sizeof(Prototype));
}
