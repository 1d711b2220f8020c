// Lexer: token sequences of the dialect, escapes, interpolation, line counting and
// the exact texts of compile errors with their chunk ids.
#include <random>
#include <string>
#include <vector>

#include "compiler/codegen.h"
#include "compiler/lexer.h"
#include "runtime/debug.h"
#include "runtime/strings.h"
#include "runtime/table.h"
#include "test_state.h"

namespace {

// Runs the lexer over source text held in memory and compares the result, rendered as one string,
// with the expected tokens or error message. A test calls scan, which packs its arguments into a
// Job and has run_protected call run_job; that sets up just enough compiler state to pull tokens
// until the end of input. Tokens and lines are appended to the caller's Scan as they are read, so
// those found before a raised error are kept. The helpers tokens and error wrap scan and also
// check that an error was absent or present.
struct StringSource {
  const char *text;
  size_t size;
  bool done;
};

// Hands over the whole text in one piece on the first call and reports the end with null and size
// 0 on the next. The text is not copied, so it must outlive the scan.
const char *read_source(lua_State *, void *ud, size_t *size) {
  auto *s = static_cast<StringSource *>(ud);
  if (s->done) {
    *size = 0;
    return nullptr;
  }
  s->done = true;
  *size = s->size;
  return s->text;
}

// Renders bytes readably: printable characters as they are, others as \xHH.
std::string show_bytes(const char *bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    // Without the cast, a byte such as 0xC3 would be negative where char is signed and would print
    // as FFFFFFC3. A backslash counts as printable and comes out undoubled.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string show_token(LexerState *ls, const Token &t) {
  switch (t.kind) {
    case TK_NAME:
    case TK_STRING:
      // The length is passed along, so a string holding a zero byte, as from "\0", is shown whole.
      return std::string(token_names[t.kind - FIRST_RESERVED]) + "(" +
             show_bytes(string_bytes(t.string), t.string->length) + ")";
    case TK_NUMBER: {
      char n[40];
      snprintf(n, sizeof n, "<number>(%.14g)", t.number);
      return n;
    }
    // This token carries a number as well: a bare $ shows as $(0), the same as $0.
    case '$': {
      char n[40];
      snprintf(n, sizeof n, "$(%.14g)", t.number);
      return n;
    }
    default:
      return token_text(ls, t.kind);
  }
}

}  // namespace

class Lexer : public StateTest {
 protected:
  // What one scan of a chunk gave: the tokens (space separated) and the line of
  // each, or the error message.
  struct Scan {
    std::string tokens;
    std::vector<int> lines;
    std::string error;
    // Stays 0 when the scan raises an error, because run_job stores it as its last step.
    int final_depth = 0;
  };

  // Carries everything through the single void pointer that a protected call passes on. Text,
  // chunk name and result belong to the caller; only the buffer is the job's own.
  struct Job {
    const char *text;
    size_t size;
    const char *chunk_name;
    Scan *out;
    // Optional body run instead of the plain token loop.
    void (*custom)(LexerState *ls, Scan *out);
    // Owned here, not in the scan's frame: a raised error skips the scan's clean-up.
    ByteBuffer buffer;
  };

  static void run_job(lua_State *L, void *ud) {
    auto *job = static_cast<Job *>(ud);
    // Must come before the direct write through L->top below, which does no bounds check itself.
    ensure_stack(L, 4);
    // Zeroed, with only the constant table filled in: scanning tokens here needs no more of the
    // function state.
    FunctionState fs{};
    fs.constant_lookup = new_table(L, 0, 0);
    set_table(L->top++, fs.constant_lookup);  // anchors the lexer's strings
    StringSource source{job->text, job->size, false};
    InputStream stream;
    stream_init(L, &stream, read_source, &source);
    LexerState ls;
    StringObject *name = intern_cstring(L, job->chunk_name);
    set_input(L, &ls, &stream, &job->buffer, name);
    ls.fs = &fs;
    if (job->custom != nullptr) {
      job->custom(&ls, job->out);
    } else {
      // The end token stops the loop and is not recorded, so an empty source gives an empty token
      // string.
      for (next_token(&ls); ls.token.kind != TK_EOS; next_token(&ls)) {
        if (!job->out->tokens.empty()) job->out->tokens += ' ';
        job->out->tokens += show_token(&ls, ls.token);
        // This is the line reached after reading the token, so a string that spans lines is listed
        // under its last one.
        job->out->lines.push_back(ls.line);
      }
    }
    job->out->final_depth = ls.interpolation_depth;
  }

  // The default name "=t" makes messages start with "t:" and the line number. A custom body must
  // be a plain function or a lambda without captures, since it is passed as a function pointer.
  Scan scan(const std::string &text, const char *chunk_name = "=t",
            void (*custom)(LexerState *, Scan *) = nullptr) {
    Scan out;
    Job job{text.data(), text.size(), chunk_name, &out, custom, {}};
    buffer_init(&job.buffer);
    int status = run_protected(run_job, &job, &out.error);
    // Any failure other than a syntax error, such as running out of memory, fails the test even if
    // the caller expected an error.
    if (status != 0) {
      EXPECT_EQ(status, LUA_ERRSYNTAX) << text;
    }
    // Reached on success and on error alike, since run_protected returns the status instead of
    // letting the error pass through.
    buffer_free(L, &job.buffer);
    return out;
  }

  std::string tokens(const std::string &text) {
    Scan s = scan(text);
    EXPECT_EQ(s.error, "") << text;
    return s.tokens;
  }

  std::string error(const std::string &text, const char *chunk_name = "=t") {
    Scan s = scan(text, chunk_name);
    EXPECT_NE(s.error, "") << "no error for: " << text;
    return s.error;
  }
};

TEST_F(Lexer, TokenSequences) {
  // Some cases pin down where one token stops: "<<=" is "<<" then "=", and "nil2" is a name
  // because a reserved word must match whole. A long string closes only at its own level, so "]=]"
  // and "]]" inside [==[ are text. 4294967297 is 2^32 + 1 and wraps to 1.
  struct Case {
    const char *source;
    const char *want;
  } cases[] = {
      {"a!=b", "<name>(a) ~= <name>(b)"},
      {"!x", "~ <name>(x)"},
      {"a~b", "<name>(a) ~ <name>(b)"},
      {"a~=b", "<name>(a) ~= <name>(b)"},
      {"x<<=1", "<name>(x) << = <number>(1)"},
      {"a^^b", "<name>(a) ^^ <name>(b)"},
      {"a^b", "<name>(a) ^ <name>(b)"},
      {"a>>b>=c<=d<e>f", "<name>(a) >> <name>(b) >= <name>(c) <= <name>(d) < <name>(e) > <name>(f)"},
      {"a==b=c", "<name>(a) == <name>(b) = <name>(c)"},
      {"a&b|c#d%e", "<name>(a) & <name>(b) | <name>(c) # <name>(d) % <name>(e)"},
      {"t[1]{};:,()", "<name>(t) [ <number>(1) ] { } ; : , ( )"},
      {"a..b...c.d", "<name>(a) .. <name>(b) ... <name>(c) . <name>(d)"},
      {"a-b", "<name>(a) - <name>(b)"},
      {"$ $0 $3 $12", "$(0) $(0) $(3) $(12)"},
      {"$4294967297 $2147483648", "$(1) $(-2147483648)"},  // 32-bit wrapping
      {"a \\ b", "<name>(a) \\ <name>(b)"},  // no interpolation open: a plain character
      {"continue while and _x9 nil2", "continue while and <name>(_x9) <name>(nil2)"},
      {"0x1F 3.5e2 .5 1e+3 2E-1 7", "<number>(31) <number>(350) <number>(0.5) <number>(1000) <number>(0.2) <number>(7)"},
      {"--[==[ x ]] ]==] a", "<name>(a)"},
      {"--[=x\na", "<name>(a)"},
      {"-- comment\nb --", "<name>(b)"},
      {"--[[ multi\nline ]]c", "<name>(c)"},
      {"[[\nab]]", "<string>(ab)"},
      {"[=[ [[x]] ]=]", "<string>( [[x]] )"},
      {"[==[a]=]b]]]==]", "<string>(a]=]b]])"},
      {"[[a\r\nb]]", "<string>(a\\x0Ab)"},
      {"'it''s'", "<string>(it) <string>(s)"},
      {"@", "@"},
  };
  for (const Case &c : cases) EXPECT_EQ(tokens(c.source), c.want) << c.source;
}

TEST_F(Lexer, Escapes) {
  struct Case {
    const char *source;
    const char *want;
  } cases[] = {
      {R"("\x41")", "A"},
      {R"("\x4142")", "AB"},
      {R"("\x7e\xFF")", "~\\xFF"},
      {R"("\u0041")", "A"},
      {R"("\u00E9")", "\\xC3\\xA9"},
      {R"("\u07FF")", "\\xDF\\xBF"},
      {R"("\uFFFF")", "\\xEF\\xBF\\xBF"},
      {R"("\u01F600")", "\\xF0\\x9F\\x98\\x80"},
      {R"("\u1FFFFF")", "\\xF7\\xBF\\xBF\\xBF"},
      {R"("\65")", "A"},
      {R"("\0659")", "A9"},
      {R"("\0")", "\\x00"},
      {R"("\255")", "\\xFF"},
      {R"("\a\b\f\n\r\t\v")", "\\x07\\x08\\x0C\\x0A\\x0D\\x09\\x0B"},
      {R"("\\\"\'\z")", "\\\"'z"},
      {"\"a\\\nb\"", "a\\x0Ab"},
      {R"('a\$b')", "a$b"},
  };
  for (const Case &c : cases) EXPECT_EQ(tokens(c.source), std::string("<string>(") + c.want + ")") << c.source;
}

TEST_F(Lexer, EscapeErrors) {
  struct Case {
    const char *source;
    const char *want;
  } cases[] = {
      {R"("ab\x414")", "t:1: escape sequence wrong size (2 or 4 digits) near '\"ab'"},
      {R"("\x41424")", "t:1: escape sequence wrong size (2 or 4 digits) near '\"'"},
      {R"("\xg")", "t:1: escape sequence wrong size (2 or 4 digits) near '\"'"},
      {R"("\x4")", "t:1: escape sequence wrong size (2 or 4 digits) near '\"'"},
      {R"("\u0041B")", "t:1: escape sequence wrong size (4 or 6 digits) near '\"'"},
      {R"("\u12")", "t:1: escape sequence wrong size (4 or 6 digits) near '\"'"},
      {R"("\u0000000")", "t:1: escape sequence wrong size (4 or 6 digits) near '\"'"},
      {R"("\uFFFFFF")", "t:1: escape sequence too large near '\"'"},
      {R"("x\256")", "t:1: escape sequence too large near '\"x'"},
  };
  for (const Case &c : cases) EXPECT_EQ(error(c.source), c.want) << c.source;
}

TEST_F(Lexer, Interpolation) {
  // \$ ends the string piece and starts an expression; a lone backslash in the expression resumes
  // the string. The \b after x is therefore the letter b, not a backspace. Empty pieces are kept,
  // and no parentheses are added around the expression. Inside a nested string '\\' is an ordinary
  // escape and does not end the expression.
  struct Case {
    const char *source;
    const char *want;
  } cases[] = {
      {R"("a\$x\b")", "<string>(a) .. <name>(x) .. <string>(b)"},
      {R"("\$x\")", "<string>() .. <name>(x) .. <string>()"},
      {R"("x\$a or b\y")", "<string>(x) .. <name>(a) or <name>(b) .. <string>(y)"},
      {R"("p\$ "q\$y\r" \s")", "<string>(p) .. <string>(q) .. <name>(y) .. <string>(r) .. <string>(s)"},
      {R"("a\$f('\\')\b")", "<string>(a) .. <name>(f) ( <string>(\\) ) .. <string>(b)"},
      {R"("1\$a\2\$b\3")", "<string>(1) .. <name>(a) .. <string>(2) .. <name>(b) .. <string>(3)"},
  };
  for (const Case &c : cases) EXPECT_EQ(tokens(c.source), c.want) << c.source;

  // An expression whose closing backslash never comes leaves the depth raised.
  Scan open = scan(R"("a\$x)");
  EXPECT_EQ(open.error, "");
  EXPECT_EQ(open.tokens, "<string>(a) .. <name>(x)");
  // Reaching the end inside the expression is no lexical error; the raised depth is the only trace
  // of it here.
  EXPECT_EQ(open.final_depth, 1);
}

// The parser peeks after a name (table constructors); an interpolated string seen
// that way must still be followed by its "..".
TEST_F(Lexer, InterpolatedLookaheadKeepsItsConcatenation) {
  Scan s = scan(R"(f "a\$x\b")", "=t", [](LexerState *ls, Scan *out) {
    next_token(ls);
    out->tokens = show_token(ls, ls->token);
    peek_token(ls);
    out->tokens += " peek:" + show_token(ls, ls->lookahead);
    // The first call takes over the peeked token, which is why <string>(a) appears twice in the
    // expected text.
    for (next_token(ls); ls->token.kind != TK_EOS; next_token(ls)) out->tokens += " " + show_token(ls, ls->token);
  });
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.tokens, "<name>(f) peek:<string>(a) <string>(a) .. <name>(x) .. <string>(b)");
}

TEST_F(Lexer, LineCounting) {
  // CR LF and LF CR count once; two LFs count twice; a lone CR counts once.
  Scan s = scan("a\r\nb\n\rc\n\nd\re");
  EXPECT_EQ(s.tokens, "<name>(a) <name>(b) <name>(c) <name>(d) <name>(e)");
  EXPECT_EQ(s.lines, (std::vector<int>{1, 2, 3, 5, 6}));

  // Line breaks inside long strings, long comments and escaped in quoted strings.
  s = scan("[[x\r\ny]] --[[\n\n]] '\\\r\n' z");
  EXPECT_EQ(s.tokens, "<string>(x\\x0Ay) <string>(\\x0A) <name>(z)");
  EXPECT_EQ(s.lines, (std::vector<int>{2, 5, 5}));

  EXPECT_EQ(error("\n\r\n\r\nx = 'abc\n"), "t:4: unfinished string near ''abc'");
}

TEST_F(Lexer, ErrorMessages) {
  // A quoted string cut off by a line break is reported with its text so far, one cut off by the
  // end of the source with <eof>. Number scanning takes in following dots and letters, so 3..2 is
  // one malformed number and not a concatenation.
  struct Case {
    const char *source;
    const char *chunk_name;
    const char *want;
  } cases[] = {
      {"\n\n'abc\n", "=t", "t:3: unfinished string near ''abc'"},
      {"\n\n'abc", "=t", "t:3: unfinished string near '<eof>'"},
      {"x = 'abc\ny'", "=t", "t:1: unfinished string near ''abc'"},
      {"x = \"ab", "@scripts/game.lua", "scripts/game.lua:1: unfinished string near '<eof>'"},
      {"[[abc", "=t", "t:1: unfinished long string near '<eof>'"},
      {"--[==[ abc ]]", "=t", "t:1: unfinished long comment near '<eof>'"},
      {"[=x", "=t", "t:1: invalid long string delimiter near '[='"},
      {"[[a [[ b]]", "=t", "t:1: nesting of [[...]] is deprecated near '['"},
      {"x = 3..2", "=t", "t:1: malformed number near '3..2'"},
      {"x = 0x1Fz", "=t", "t:1: malformed number near '0x1Fz'"},
      {"x = 1e", "=t", "t:1: malformed number near '1e'"},
      // Source text as its own name: the first line, cut with "...".
      {"x = [==[ abc", "x = [==[ abc", "[string \"x = [==[ abc\"]:1: unfinished long string near '<eof>'"},
      {"y = 1\nx = 'q\n", "y = 1\nx = 'q\n", "[string \"y = 1...\"]:2: unfinished string near ''q'"},
  };
  for (const Case &c : cases) EXPECT_EQ(error(c.source, c.chunk_name), c.want) << c.source;
}

TEST_F(Lexer, TokenTextAndSyntaxErrors) {
  Scan s = scan("abc +", "=t", [](LexerState *ls, Scan *out) {
    // token_text works from the token kind alone, so it can be called before a token is read.
    // Control characters are shown by number, as in char(1).
    out->tokens = std::string(token_text(ls, TK_SHL)) + " " + token_text(ls, '+') + " " + token_text(ls, 1) + " " +
                  token_text(ls, TK_EOS) + " " + token_text(ls, TK_CONTINUE);
    next_token(ls);
    syntax_error(ls, "oops");
  });
  EXPECT_EQ(s.tokens, "<< + char(1) <eof> continue");
  EXPECT_EQ(s.error, "t:1: oops near 'abc'");

  // Passing 0 as the token leaves out the "near" part.
  s = scan("x", "=t", [](LexerState *ls, Scan *) { lexical_error(ls, "plain", 0); });
  EXPECT_EQ(s.error, "t:1: plain");
}

// Reserved words are marked when the interpreter is created and never collected.
TEST_F(Lexer, ReservedWordsAreFixed) {
  for (int i = 0; i < RESERVED_WORD_COUNT; i++) {
    // Interning text that already exists yields the existing object, so its marks can be checked
    // here. The reserved field counts from 1, one more than the index in token_names.
    StringObject *s = intern_cstring(L, token_names[i]);
    EXPECT_EQ(s->reserved, i + 1) << token_names[i];
    EXPECT_TRUE(s->mark & MARK_FIXED) << token_names[i];
  }
}

TEST(ChunkId, Forms) {
  // The size includes the terminating zero: 70 letters after "=" are cut to 59. A file name keeps
  // its last 52 characters behind "...", whereas source text keeps its start, up to 43 characters
  // at size 60 and 63 at size 80. A line break adds "..." even when the first line is short.
  struct Case {
    std::string source;
    size_t size;
    std::string want;
  } cases[] = {
      {"=stdin", 60, "stdin"},
      {"=" + std::string(70, 'a'), 60, std::string(59, 'a')},
      {"@game.lua", 60, "game.lua"},
      {"@" + std::string(52, 'b'), 60, std::string(52, 'b')},
      {"@" + std::string(48, 'c') + std::string(52, 'd'), 60, "..." + std::string(52, 'd')},
      {"x = 1", 60, "[string \"x = 1\"]"},
      {"x = 1\ny = 2", 60, "[string \"x = 1...\"]"},
      {"a\rb", 60, "[string \"a...\"]"},
      {std::string(43, 'e'), 60, "[string \"" + std::string(43, 'e') + "\"]"},
      {std::string(44, 'e'), 60, "[string \"" + std::string(43, 'e') + "...\"]"},
      {std::string(70, 'f'), 80, "[string \"" + std::string(63, 'f') + "...\"]"},
  };
  for (const Case &c : cases) {
    // Must be at least as large as the largest size in the cases, now 80.
    char out[80];
    chunk_id(out, c.source.c_str(), c.size);
    EXPECT_EQ(std::string(out), c.want) << c.source;
    EXPECT_LT(strlen(out), c.size);
  }
}

// Sources made of the characters that drive the scanner's branches: every one
// scans to the end or stops with a positioned syntax error. Under the sanitizers
// this is what catches a text offset or buffer length that goes wrong.
TEST_F(Lexer, RandomSourcesEndInTokensOrAMessage) {
  const char alphabet[] = "\\\"'[]=-$xu0179aEe.+\n\r ~!<>^{}";
  // The fixed seed makes a failing source come up again on the next run with the same library.
  std::mt19937 random(1234);
  // sizeof counts the terminating zero, so the last usable index is two less; zero bytes are not
  // generated.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::uniform_int_distribution<size_t> length(0, 24);
  int errors = 0;
  for (int i = 0; i < 5000; i++) {
    std::string source;
    for (size_t n = length(random); n > 0; n--) source += alphabet[pick(random)];
    Scan s = scan(source);
    if (s.error.empty()) continue;
    errors++;
    // With position 0, rfind tests for a prefix and does not search further.
    EXPECT_EQ(s.error.rfind("t:", 0), 0u) << source << " gave " << s.error;
  }
  // Guards against a run in which no source fails, where the check on the messages would not have
  // been made at all.
  EXPECT_GT(errors, 0);
}
