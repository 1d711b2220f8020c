// listing.h — a readable listing of compiled code, for quill -l and the tests.
#pragma once

#include <cstdio>

#include "runtime/state.h"

// Prints p and every nested prototype: opcodes, operands, constants, lines.
void print_listing(FILE *out, const Prototype *p);
