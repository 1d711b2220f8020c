// repl.h — quill's interactive prompt.
#pragma once

struct lua_State;

// Reads statements and expressions from standard input and runs them in L until
// the input ends, printing the values of expressions and reporting errors with a
// traceback. On a terminal, with line editing built in, lines are edited and kept
// in the history file ~/.quill_history across sessions.
void run_repl(lua_State *L);
