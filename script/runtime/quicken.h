// quicken.h — choosing the operand-specialised instruction forms of a function.
#pragma once

#include "runtime/object.h"

// Rewrites every instruction of p and of the functions nested in it whose operand
// kinds have a specialised form (opcodes.h) into that form. Only for code that is
// complete and has passed the code check (or came from the code generator); running
// it again changes nothing.
void quicken_prototype(Prototype *p);
