// lexer.cpp — turns the bytes of a chunk into tokens for the parser.
//
// The scanner reads one byte at a time through the stream's inline fast path and
// builds every token's text in the one borrowed token buffer. Besides the plain Lua
// tokens it knows this dialect's operators ("<<", ">>", "^^", "!", "!="), the
// pseudo-variable "$n", the \x and \u escapes and string interpolation: the double
// quoted text "a\$expr\b" comes out as  "a" .. expr .. "b", the ".." tokens being
// queued by the scanner itself. All compile-time messages are formatted here.
#include "compiler/lexer.h"

#include <cctype>
#include <clocale>
#include <cstring>

#include "compiler/codegen.h"
#include "runtime/call.h"
#include "runtime/debug.h"
#include "runtime/gc.h"
#include "runtime/strings.h"
#include "runtime/table.h"

const char *const token_names[] = {
    "and", "break", "continue", "do", "else", "elseif", "end", "false", "for", "function",
    "if", "in", "local", "nil", "not", "or", "repeat", "return", "then", "true", "until",
    "while", "..", "...", "==", ">=", "<=", "~=", "<number>", "<name>", "<string>", "<eof>",
    "<<", ">>", "^^", ""};

static_assert(sizeof(token_names) / sizeof(token_names[0]) == TK_XOR - FIRST_RESERVED + 2);

constexpr int END_OF_INPUT = -1;
constexpr size_t MAX_TOKEN_BUFFER = 2147483646u;  // beyond this the buffer cannot double
constexpr int MAX_LINES = 2147483645;
constexpr size_t CHUNK_ID_SIZE = 80;  // compile messages allow longer ids than runtime ones

// ---- characters and the token buffer ----------------------------------------------

static inline void advance(LexerState *ls) { ls->current = stream_next_byte(ls->stream); }

static void grow_token_buffer(LexerState *ls) {
  ByteBuffer *b = ls->buffer;
  if (b->capacity >= MAX_TOKEN_BUFFER) lexical_error(ls, "lexical element too long", 0);
  buffer_resize(ls->L, b, b->capacity * 2);
}

static inline void save(LexerState *ls, int c) {
  ByteBuffer *b = ls->buffer;
  if (b->length + 1 > b->capacity) grow_token_buffer(ls);
  b->bytes[b->length++] = static_cast<char>(c);
}

static inline void save_and_advance(LexerState *ls) {
  save(ls, ls->current);
  advance(ls);
}

static inline bool is_line_break(int c) { return c == '\n' || c == '\r'; }

// Character classes of the C library; the end marker belongs to none of them.
static inline bool is_digit(int c) { return c >= 0 && isdigit(c); }
static inline bool is_hex_digit(int c) { return c >= 0 && isxdigit(c); }
static inline bool is_name_start(int c) { return c == '_' || (c >= 0 && isalpha(c)); }
static inline bool is_name_char(int c) { return c == '_' || (c >= 0 && isalnum(c)); }
static inline int hex_value(int c) { return is_digit(c) ? c - '0' : (tolower(c) - 'a' + 10); }

// Consumes one line break: "\n", "\r", "\n\r" and "\r\n" each count once.
static void count_line(LexerState *ls) {
  int first = ls->current;
  advance(ls);
  if (is_line_break(ls->current) && ls->current != first) advance(ls);
  if (++ls->line >= MAX_LINES) syntax_error(ls, "chunk has too many lines");
}

// ---- interface -------------------------------------------------------------------

void init_reserved_words(lua_State *L) {
  for (int i = 0; i < RESERVED_WORD_COUNT; i++) {
    StringObject *s = intern_cstring(L, token_names[i]);
    s->mark |= MARK_FIXED;  // never collected
    s->reserved = static_cast<uint8_t>(i + 1);
  }
}

void set_input(lua_State *L, LexerState *ls, InputStream *stream, ByteBuffer *buffer, StringObject *source) {
  ls->decimal_point = '.';
  ls->L = L;
  ls->lookahead.kind = TK_EOS;
  ls->stream = stream;
  ls->fs = nullptr;
  ls->line = 1;
  ls->last_line = 1;
  ls->source = source;
  ls->interpolation_depth = 0;
  ls->concat_queued = false;
  ls->buffer = buffer;
  buffer_resize(L, buffer, 32);
  buffer->length = 0;
  advance(ls);
}

const char *token_text(LexerState *ls, int kind) {
  if (kind >= FIRST_RESERVED) return token_names[kind - FIRST_RESERVED];
  if (kind >= 0 && kind <= 255 && iscntrl(kind)) return format_message_v(ls->L, "char(%d)", kind);
  return format_message_v(ls->L, "%c", kind);
}

// The text shown after "near": the raw characters scanned so far for tokens that
// carry text, the token's name otherwise.
static const char *offending_text(LexerState *ls, int kind) {
  if (kind == TK_NAME || kind == TK_STRING || kind == TK_NUMBER) {
    save(ls, '\0');
    return ls->buffer->bytes;
  }
  return token_text(ls, kind);
}

void lexical_error(LexerState *ls, const char *message, int kind) {
  char id[CHUNK_ID_SIZE];
  chunk_id(id, string_bytes(ls->source), sizeof id);
  const char *text = format_message_v(ls->L, "%s:%d: %s", id, ls->line, message);
  if (kind != 0) format_message_v(ls->L, "%s near '%s'", text, offending_text(ls, kind));
  throw_error(ls->L, LUA_ERRSYNTAX);
}

void syntax_error(LexerState *ls, const char *message) { lexical_error(ls, message, ls->token.kind); }

StringObject *new_string(LexerState *ls, const char *bytes, size_t length) {
  lua_State *L = ls->L;
  StringObject *s = intern_string(L, bytes, length);
  if (ls->fs != nullptr) {
    // Anchored in the function's constant table so the collector keeps it for the
    // rest of the compilation; an existing entry (a constant's index) is kept.
    TableObject *lookup = ls->fs->constant_lookup;
    ScriptValue *slot = table_set_str(L, lookup, s);
    if (slot->tag == LUA_TNIL) {
      set_boolean(slot, 1);
      ScriptValue key;
      set_string(&key, s);
      barrier_table(L, lookup, &key);
    }
  }
  return s;
}

// ---- long brackets ------------------------------------------------------------------

// At "[" or "]": consumes it and any "=" after it. Gives the level n when the same
// bracket follows, otherwise -n - 1 (so a lone bracket gives -1).
static int measure_bracket(LexerState *ls) {
  int bracket = ls->current;
  int count = 0;
  save_and_advance(ls);
  while (ls->current == '=') {
    save_and_advance(ls);
    count++;
  }
  return ls->current == bracket ? count : -count - 1;
}

// Reads a long string (token != nullptr) or skips a long comment of the given level;
// the current character is the second "[" of the opening bracket.
static void read_long_bracket(LexerState *ls, Token *token, int level) {
  save_and_advance(ls);
  if (is_line_break(ls->current)) count_line(ls);  // a first line break is dropped
  for (;;) {
    switch (ls->current) {
      case END_OF_INPUT:
        lexical_error(ls, token ? "unfinished long string" : "unfinished long comment", TK_EOS);
      case '[':
        if (measure_bracket(ls) == level) {
          save_and_advance(ls);
          if (level == 0) lexical_error(ls, "nesting of [[...]] is deprecated", '[');
        }
        break;
      case ']':
        if (measure_bracket(ls) == level) {
          save_and_advance(ls);
          if (token) {
            ByteBuffer *b = ls->buffer;
            size_t edge = static_cast<size_t>(level) + 2;
            token->string = new_string(ls, b->bytes + edge, b->length - 2 * edge);
          }
          return;
        }
        break;
      case '\n':
      case '\r':
        save(ls, '\n');
        count_line(ls);
        if (!token) ls->buffer->length = 0;  // a comment keeps no text
        break;
      default:
        if (token) save_and_advance(ls);
        else advance(ls);
    }
  }
}

// ---- quoted strings --------------------------------------------------------------

// Reads the hexadecimal digits of an escape, at most max of them.
static int read_hex_digits(LexerState *ls, int max, uint32_t *value) {
  int count = 0;
  *value = 0;
  while (count < max && is_hex_digit(ls->current)) {
    *value = (*value << 4) | static_cast<uint32_t>(hex_value(ls->current));
    advance(ls);
    count++;
  }
  return count;
}

// \x with 2 digits is one byte; with 4 digits two bytes, the higher first.
static void read_hex_escape(LexerState *ls) {
  uint32_t value;
  int count = read_hex_digits(ls, 5, &value);
  if (count == 2) {
    save(ls, static_cast<int>(value & 0xFF));
  } else if (count == 4) {
    save(ls, static_cast<int>((value >> 8) & 0xFF));
    save(ls, static_cast<int>(value & 0xFF));
  } else {
    lexical_error(ls, "escape sequence wrong size (2 or 4 digits)", TK_STRING);
  }
}

// \u with 4 or 6 digits: the code point written as UTF-8 (up to four bytes; no check
// for surrogates or for the end of Unicode).
static void read_unicode_escape(LexerState *ls) {
  uint32_t cp;
  int count = read_hex_digits(ls, 7, &cp);
  if (count != 4 && count != 6) lexical_error(ls, "escape sequence wrong size (4 or 6 digits)", TK_STRING);
  if (cp <= 0x7F) {
    save(ls, static_cast<int>(cp));
  } else if (cp <= 0x7FF) {
    save(ls, static_cast<int>(0xC0 | (cp >> 6)));
    save(ls, static_cast<int>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0xFFFF) {
    save(ls, static_cast<int>(0xE0 | (cp >> 12)));
    save(ls, static_cast<int>(0x80 | ((cp >> 6) & 0x3F)));
    save(ls, static_cast<int>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x1FFFFF) {
    save(ls, static_cast<int>(0xF0 | (cp >> 18)));
    save(ls, static_cast<int>(0x80 | ((cp >> 12) & 0x3F)));
    save(ls, static_cast<int>(0x80 | ((cp >> 6) & 0x3F)));
    save(ls, static_cast<int>(0x80 | (cp & 0x3F)));
  } else {
    lexical_error(ls, "escape sequence too large", TK_STRING);
  }
}

// Up to three decimal digits give one byte.
static void read_decimal_escape(LexerState *ls) {
  int value = 0;
  for (int i = 0; i < 3 && is_digit(ls->current); i++) {
    value = value * 10 + (ls->current - '0');
    advance(ls);
  }
  if (value > 255) lexical_error(ls, "escape sequence too large", TK_STRING);
  save(ls, value);
}

// "\$" in a double-quoted string: the text so far becomes a string token, a ".." is
// queued behind it, and scanning goes on with the expression as ordinary source.
static void start_interpolation(LexerState *ls, Token *token) {
  save_and_advance(ls);
  ByteBuffer *b = ls->buffer;
  token->string = new_string(ls, b->bytes + 1, b->length - 2);
  if (token == &ls->lookahead) {
    // The lookahead slot is taken by the string itself; next_token queues the ".."
    // once the string has moved on.
    ls->concat_queued = true;
  } else {
    ls->lookahead.kind = TK_CONCAT;
    ls->lookahead.spliced = true;
  }
  ls->interpolation_depth++;
}

// Reads a quoted string; returns false when it was cut by "\$" (interpolation).
static bool read_quoted_string(LexerState *ls, int delimiter, Token *token) {
  save_and_advance(ls);
  while (ls->current != delimiter) {
    switch (ls->current) {
      case END_OF_INPUT:
        lexical_error(ls, "unfinished string", TK_EOS);
      case '\n':
      case '\r':
        lexical_error(ls, "unfinished string", TK_STRING);
      case '\\': {
        advance(ls);  // the backslash itself is not kept
        int c;
        switch (ls->current) {
          case 'a': c = '\a'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'v': c = '\v'; break;
          case '\n':
          case '\r':
            save(ls, '\n');
            count_line(ls);
            continue;
          case END_OF_INPUT:
            continue;  // the loop reports the unfinished string
          case 'x':
            advance(ls);
            read_hex_escape(ls);
            continue;
          case 'u':
            advance(ls);
            read_unicode_escape(ls);
            continue;
          case '$':
            if (delimiter == '"') {
              start_interpolation(ls, token);
              return false;
            }
            save_and_advance(ls);
            continue;
          default:
            if (is_digit(ls->current)) read_decimal_escape(ls);
            else save_and_advance(ls);  // "\\", the quotes and any other character
            continue;
        }
        save(ls, c);
        advance(ls);
        break;
      }
      default:
        save_and_advance(ls);
    }
  }
  save_and_advance(ls);
  ByteBuffer *b = ls->buffer;
  token->string = new_string(ls, b->bytes + 1, b->length - 2);
  return true;
}

// ---- numerals --------------------------------------------------------------------

static void replace_in_buffer(LexerState *ls, char from, char to) {
  ByteBuffer *b = ls->buffer;
  for (size_t i = 0; i < b->length; i++)
    if (b->bytes[i] == from) b->bytes[i] = to;
}

// The first conversion failed: retry with the locale's decimal point, which the C
// library's conversion may expect in place of ".".
static void retry_with_locale_point(LexerState *ls, Token *token) {
  char old_point = ls->decimal_point;
  const char *point = localeconv()->decimal_point;
  ls->decimal_point = (point != nullptr && point[0] != '\0') ? point[0] : '.';
  replace_in_buffer(ls, old_point, ls->decimal_point);
  if (!text_to_number(ls->buffer->bytes, &token->number)) {
    replace_in_buffer(ls, ls->decimal_point, '.');
    lexical_error(ls, "malformed number", TK_NUMBER);
  }
}

// Reads a numeral: digits and points, an exponent with its sign, then every letter,
// digit and "_" that follows (so "3..2" and "0x1Fz" are read whole and rejected).
static void read_numeral(LexerState *ls, Token *token) {
  do save_and_advance(ls);
  while (is_digit(ls->current) || ls->current == '.');
  if (ls->current == 'E' || ls->current == 'e') {
    save_and_advance(ls);
    if (ls->current == '+' || ls->current == '-') save_and_advance(ls);
  }
  while (is_name_char(ls->current)) save_and_advance(ls);
  save(ls, '\0');
  replace_in_buffer(ls, '.', ls->decimal_point);
  if (!text_to_number(ls->buffer->bytes, &token->number)) retry_with_locale_point(ls, token);
}

// ---- the scanner --------------------------------------------------------------------

static int scan(LexerState *ls, Token *token) {
  ls->buffer->length = 0;
  for (;;) {
    switch (ls->current) {
      case '\n':
      case '\r':
        count_line(ls);
        continue;
      case '-':
        advance(ls);
        if (ls->current != '-') return '-';
        advance(ls);
        if (ls->current == '[') {
          int level = measure_bracket(ls);
          ls->buffer->length = 0;
          if (level >= 0) {
            read_long_bracket(ls, nullptr, level);
            ls->buffer->length = 0;
            continue;
          }
        }
        while (!is_line_break(ls->current) && ls->current != END_OF_INPUT) advance(ls);
        continue;
      case '[': {
        int level = measure_bracket(ls);
        if (level >= 0) {
          read_long_bracket(ls, token, level);
          return TK_STRING;
        }
        if (level == -1) return '[';
        lexical_error(ls, "invalid long string delimiter", TK_STRING);
      }
      case '=':
        advance(ls);
        if (ls->current != '=') return '=';
        advance(ls);
        return TK_EQ;
      case '<':
        advance(ls);
        if (ls->current == '<') { advance(ls); return TK_SHL; }
        if (ls->current == '=') { advance(ls); return TK_LE; }
        return '<';
      case '>':
        advance(ls);
        if (ls->current == '>') { advance(ls); return TK_SHR; }
        if (ls->current == '=') { advance(ls); return TK_GE; }
        return '>';
      case '~':
      case '!':
        advance(ls);
        if (ls->current != '=') return '~';
        advance(ls);
        return TK_NE;
      case '^':
        advance(ls);
        if (ls->current != '^') return '^';
        advance(ls);
        return TK_XOR;
      case '"':
      case '\'':
        read_quoted_string(ls, ls->current, token);
        return TK_STRING;
      case '.':
        save_and_advance(ls);
        if (ls->current == '.') {
          save_and_advance(ls);
          if (ls->current != '.') return TK_CONCAT;
          save_and_advance(ls);
          return TK_DOTS;
        }
        if (!is_digit(ls->current)) return '.';
        read_numeral(ls, token);
        return TK_NUMBER;
      case '$': {
        // The pseudo-variable and its number; the digits wrap as a 32-bit int.
        uint32_t value = 0;
        advance(ls);
        while (is_digit(ls->current)) {
          value = value * 10u + static_cast<uint32_t>(ls->current - '0');
          advance(ls);
        }
        token->number = static_cast<lua_Number>(static_cast<int32_t>(value));
        return '$';
      }
      case '\\':
        if (ls->interpolation_depth > 0) {
          // The closing backslash of an interpolated expression: the rest of the
          // string is read by the next scan, as if it began with a quote here.
          ls->interpolation_depth--;
          ls->current = '"';
          token->spliced = true;
          return TK_CONCAT;
        }
        advance(ls);
        return '\\';
      case END_OF_INPUT:
        return TK_EOS;
      default: {
        int c = ls->current;
        if (c >= 0 && isspace(c)) {
          advance(ls);
          continue;
        }
        if (is_digit(c)) {
          read_numeral(ls, token);
          return TK_NUMBER;
        }
        if (is_name_start(c)) {
          do save_and_advance(ls);
          while (is_name_char(ls->current));
          StringObject *s = new_string(ls, ls->buffer->bytes, ls->buffer->length);
          if (s->reserved != 0) return FIRST_RESERVED - 1 + s->reserved;
          token->string = s;
          return TK_NAME;
        }
        advance(ls);
        return c;
      }
    }
  }
}

void next_token(LexerState *ls) {
  ls->last_line = ls->line;
  if (ls->lookahead.kind != TK_EOS) {
    ls->token = ls->lookahead;
    ls->lookahead.kind = TK_EOS;
    if (ls->concat_queued) {
      ls->concat_queued = false;
      ls->lookahead.kind = TK_CONCAT;
      ls->lookahead.spliced = true;
    }
  } else {
    ls->token.spliced = false;
    ls->token.kind = scan(ls, &ls->token);
  }
}

void peek_token(LexerState *ls) {
  ls->lookahead.spliced = false;
  ls->lookahead.kind = scan(ls, &ls->lookahead);
}
