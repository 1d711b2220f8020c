// lexer.h — tokens and the scanner.
#pragma once

#include "runtime/stream.h"

struct FunctionState;  // codegen.h

enum TokenKind {
  FIRST_RESERVED = 257,
  TK_AND = FIRST_RESERVED, TK_BREAK, TK_CONTINUE, TK_DO, TK_ELSE, TK_ELSEIF, TK_END, TK_FALSE,
  TK_FOR, TK_FUNCTION, TK_IF, TK_IN, TK_LOCAL, TK_NIL, TK_NOT, TK_OR, TK_REPEAT, TK_RETURN,
  TK_THEN, TK_TRUE, TK_UNTIL, TK_WHILE,
  TK_CONCAT, TK_DOTS, TK_EQ, TK_GE, TK_LE, TK_NE, TK_NUMBER, TK_NAME, TK_STRING, TK_EOS,
  TK_SHL, TK_SHR, TK_XOR
};
constexpr int RESERVED_WORD_COUNT = TK_WHILE - FIRST_RESERVED + 1;  // 22

extern const char *const token_names[];  // 35 texts, then an empty entry

struct Token {
  int kind;
  bool spliced;  // a ".." that an interpolated string put in, not one written
  union {
    lua_Number number;    // TK_NUMBER and '$'
    StringObject *string; // TK_NAME and TK_STRING
  };
};

struct LexerState {
  int current;      // current character, -1 at the end
  int line;
  int last_line;    // line where the last consumed token ended
  Token token;
  Token lookahead;  // kind TK_EOS when none is pending
  FunctionState *fs;
  lua_State *L;
  InputStream *stream;
  ByteBuffer *buffer;
  StringObject *source;
  char decimal_point;
  int interpolation_depth;
  bool concat_queued;  // an interpolated string was scanned as the lookahead: its ".." follows it
};

void init_reserved_words(lua_State *L);
void set_input(lua_State *L, LexerState *ls, InputStream *stream, ByteBuffer *buffer, StringObject *source);
void next_token(LexerState *ls);
void peek_token(LexerState *ls);
const char *token_text(LexerState *ls, int kind);
[[noreturn]] void lexical_error(LexerState *ls, const char *message, int kind);
[[noreturn]] void syntax_error(LexerState *ls, const char *message);
StringObject *new_string(LexerState *ls, const char *bytes, size_t length);
