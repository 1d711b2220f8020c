/*
 * quill_tools.h — developer tools beyond the embedding interface, for the quill runner.
 */
#ifndef QUILL_TOOLS_H
#define QUILL_TOOLS_H

#include <stdio.h>

#include "quill.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints a listing of the compiled code of the script function on top of the stack
   (and of every function nested in it). Returns 0 when the value is not a script function. */
int quill_print_listing(lua_State *L, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
