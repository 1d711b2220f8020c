// Auxiliary library behaviour through the public headers: message texts and the
// position prefix, the string buffer's merging, references, typed userdata,
// registration, file loading rules and the panic function.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quill_aux.h"
#include "quill.h"
#include "quill_libs.h"

namespace {

// Each test starts with its own state, holding the base library and an empty stack, so absolute
// indices such as 1 refer to what the test itself pushes first.
struct AuxTest : ::testing::Test {
  lua_State *L = luaL_newstate();
  AuxTest() {
    lua_pushcfunction(L, luaopen_base);
    lua_call(L, 0, 0);
    lua_settop(L, 0);
  }
  ~AuxTest() override { lua_close(L); }

  // Runs text and returns its error message ("" when it succeeded).
  std::string error_of(const char *text, const char *name = "=test") {
    // The short circuit matters: after a failed load the message is on top instead of a function,
    // so lua_pcall must not run. Either failure leaves one message there, and success leaves
    // nothing, so the stack height is the same before and after.
    if (luaL_loadbuffer(L, text, strlen(text), name) != 0 || lua_pcall(L, 0, 0, 0) != 0) {
      // The text is copied before the pop, because the pointer belongs to a Lua string that may be
      // collected once it leaves the stack. The error value must be a string or number, since
      // lua_tostring gives null for other types.
      std::string msg = lua_tostring(L, -1);
      lua_pop(L, 1);
      return msg;
    }
    return "";
  }
};

// A temporary file that removes itself.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string &contents) {
    // mkstemp overwrites the six X characters in place, so the name has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/quill_aux_XXXXXX";
    int fd = mkstemp(name);
    path = name;
    // The stream takes over the descriptor, so fclose closes both. It also flushes, which puts the
    // contents in the file before a test opens it by path.
    FILE *f = fdopen(fd, "wb");
    fwrite(contents.data(), 1, contents.size(), f);
    fclose(f);
  }
  ~TempFile() { remove(path.c_str()); }
};

// ---- argument errors --------------------------------------------------------------

int check_number_arg(lua_State *L) {
  luaL_checknumber(L, 1);
  return 0;
}

// luaL_error does not return normally. Its position prefix describes the caller of this function,
// which is why the same function gives "test:2: plain 5" from a script and "plain 5" from
// call_raise_plain.
int raise_plain(lua_State *L) { return luaL_error(L, "plain %d", 5); }

int call_raise_plain(lua_State *L) {
  lua_pushcfunction(L, raise_plain);
  lua_call(L, 0, 0);
  return 0;
}

TEST_F(AuxTest, ArgumentErrorsNameTheFunction) {
  lua_register(L, "needs_number", check_number_arg);
  EXPECT_EQ(error_of("needs_number('x')"), "test:1: bad argument #1 to 'needs_number' (number expected, got string)");
  EXPECT_EQ(error_of("needs_number()"), "test:1: bad argument #1 to 'needs_number' (number expected, got no value)");
  // The reported name comes from the calling code and not from registration: the same function is
  // 'needs_number' when called through the global and 'f' through the local.
  EXPECT_EQ(error_of("local f = needs_number; f({})"), "test:1: bad argument #1 to 'f' (number expected, got table)");
  EXPECT_EQ(error_of("needs_number('12')"), "");  // numeric strings are numbers
}

// The statement runs in a child process, so the exit does not end the test run. The expected text
// is a regular expression matched against the child's stderr, hence the escaped parentheses.
TEST_F(AuxTest, ArgumentErrorWithoutAnActivationRecord) {
  // Called from the host with no function running at all.
  EXPECT_EXIT(luaL_argerror(L, 2, "oops"), ::testing::ExitedWithCode(1),
              "PANIC: unprotected error in call to Lua API \\(bad argument #2 \\(oops\\)\\)");
}

TEST_F(AuxTest, PositionPrefixOnlyForScriptCallers) {
  lua_register(L, "raise_plain", raise_plain);
  lua_register(L, "call_raise_plain", call_raise_plain);
  EXPECT_EQ(error_of("\n raise_plain()"), "test:2: plain 5");
  // Called directly from a native function: no current line, no prefix.
  EXPECT_EQ(error_of("call_raise_plain()"), "plain 5");
}

int method_check(lua_State *L) {
  luaL_checkudata(L, 1, "Thing");
  luaL_checknumber(L, 2);
  return 0;
}

TEST_F(AuxTest, MethodCallsReportBadSelfAndShiftArgumentNumbers) {
  luaL_newmetatable(L, "Thing");
  // The metatable becomes its own __index, so thing:poke finds the function stored in the
  // metatable itself. lua_setfield pops the copy and leaves the metatable on top.
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, method_check);
  lua_setfield(L, -2, "poke");
  lua_newuserdata(L, 1);
  // The stack is metatable, userdata, so -2 copies the metatable. After that push, -2 means the
  // userdata, which is the object that lua_setmetatable then changes.
  lua_pushvalue(L, -2);
  lua_setmetatable(L, -2);
  lua_setglobal(L, "thing");
  lua_settop(L, 0);
  EXPECT_EQ(error_of("thing:poke(1)"), "");
  // The string is argument 2 of the native function, but the colon call hides self, so the message
  // counts it as #1.
  EXPECT_EQ(error_of("thing:poke('x')"), "test:1: bad argument #1 to 'poke' (number expected, got string)");
  // Here self is a plain table, so argument 1 itself fails. Taking off the hidden self would make
  // it number 0, and the message speaks of a bad self instead.
  EXPECT_EQ(error_of("local t = {poke = thing.poke} t:poke(1)"),
            "test:1: calling 'poke' on bad self (Thing expected, got table)");
}

int check_option(lua_State *L) {
  // The null entry ends the list. The result is the position counted from 0, so "one" gives 0 and
  // the default "two" gives 1.
  static const char *const options[] = {"one", "two", nullptr};
  lua_pushinteger(L, luaL_checkoption(L, 1, "two", options));
  return 1;
}

int check_any_and_stack(lua_State *L) {
  luaL_checkany(L, 1);
  // The request is larger than the state grants, so a call that gets past luaL_checkany ends here.
  // An explicit nil does get past it, because nil counts as a value while a missing argument does
  // not.
  luaL_checkstack(L, 9000, "too deep");
  return 0;
}

int check_type_table(lua_State *L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  lua_pushinteger(L, luaL_optinteger(L, 2, 7));
  lua_pushnumber(L, luaL_optnumber(L, 3, 1.5));
  lua_pushstring(L, luaL_optstring(L, 4, "dflt"));
  return 3;
}

TEST_F(AuxTest, CheckFamilyMessagesAndDefaults) {
  lua_register(L, "opt", check_option);
  lua_register(L, "anyc", check_any_and_stack);
  lua_register(L, "tab", check_type_table);
  EXPECT_EQ(error_of("assert(opt() == 1 and opt('one') == 0)"), "");
  EXPECT_EQ(error_of("opt('three')"), "test:1: bad argument #1 to 'opt' (invalid option 'three')");
  EXPECT_EQ(error_of("anyc()"), "test:1: bad argument #1 to 'anyc' (value expected)");
  EXPECT_EQ(error_of("anyc(nil)"), "test:1: stack overflow (too deep)");
  EXPECT_EQ(error_of("tab(1)"), "test:1: bad argument #1 to 'tab' (table expected, got number)");
  EXPECT_EQ(error_of("local a, b, c = tab({}) assert(a == 7 and b == 1.5 and c == 'dflt')"), "");
  // Given values replace the defaults and are converted: 2.5 is cut to the integer 2, the string
  // '3' becomes the number 3, and the number 4 becomes the string '4'.
  EXPECT_EQ(error_of("local a, b, c = tab({}, 2.5, '3', 4) assert(a == 2 and b == 3 and c == '4')"), "");
  EXPECT_EQ(error_of("tab({}, 'x')"), "test:1: bad argument #2 to 'tab' (number expected, got string)");
}

// ---- typed userdata and metafields ------------------------------------------------

TEST_F(AuxTest, NewmetatableAndCheckudata) {
  EXPECT_EQ(luaL_newmetatable(L, "Box"), 1);
  EXPECT_EQ(luaL_newmetatable(L, "Box"), 0);
  EXPECT_TRUE(lua_rawequal(L, -1, -2));  // the existing one is pushed
  lua_settop(L, 0);
  void *block = lua_newuserdata(L, 4);
  luaL_getmetatable(L, "Box");
  lua_setmetatable(L, -2);
  EXPECT_EQ(luaL_checkudata(L, -1, "Box"), block);
  EXPECT_EQ(lua_gettop(L), 1);
}

int checkudata_of_arg(lua_State *L) {
  luaL_checkudata(L, 1, "Box");
  return 0;
}

TEST_F(AuxTest, CheckudataRejectsOtherUserdata) {
  luaL_newmetatable(L, "Box");
  luaL_newmetatable(L, "Crate");
  // Clearing the stack does not lose the two metatables, as the registry keeps them under their
  // names.
  lua_settop(L, 0);
  lua_register(L, "want_box", checkudata_of_arg);
  // The host calls this function through lua_pcall, so no script code supplies a name or a line:
  // the message has '?' and no position prefix.
  lua_pushcfunction(L, checkudata_of_arg);
  lua_newuserdata(L, 4);
  luaL_getmetatable(L, "Crate");
  lua_setmetatable(L, -2);
  ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_ERRRUN);
  // A native function called by the host has a record but no name.
  EXPECT_STREQ(lua_tostring(L, -1), "bad argument #1 to '?' (Box expected, got userdata)");
  EXPECT_EQ(error_of("want_box(newproxy())"), "test:1: bad argument #1 to 'want_box' (Box expected, got userdata)");
}

TEST_F(AuxTest, MetafieldsAndCallmeta) {
  EXPECT_EQ(error_of("obj = setmetatable({}, {name = 'N', __tostring = function(self) return 'shown' end})"), "");
  lua_getglobal(L, "obj");
  // A missing field pushes nothing, which the height check confirms. A found one leaves its value
  // for the caller to pop.
  EXPECT_EQ(luaL_getmetafield(L, 1, "missing"), 0);
  EXPECT_EQ(lua_gettop(L), 1);
  ASSERT_EQ(luaL_getmetafield(L, 1, "name"), 1);
  EXPECT_STREQ(lua_tostring(L, -1), "N");
  lua_pop(L, 1);
  ASSERT_EQ(luaL_callmeta(L, -1, "__tostring"), 1);
  EXPECT_STREQ(lua_tostring(L, -1), "shown");
  lua_pushinteger(L, 1);
  EXPECT_EQ(luaL_callmeta(L, -1, "__tostring"), 0);
}

// ---- string buffers ---------------------------------------------------------------

TEST_F(AuxTest, ManySingleBytesKeepFewPieces) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  int most = 0;
  std::string want;
  for (int i = 0; i < 10000; i++) {
    char c = static_cast<char>('a' + i % 26);
    luaL_addchar(&b, c);
    want += c;
    // Pieces of the buffer live on the stack, so its height shows how many are waiting. Without
    // merging, the height would keep growing with the length of the text.
    if (lua_gettop(L) > most) most = lua_gettop(L);
  }
  luaL_pushresult(&b);
  EXPECT_LE(most, 12);
  ASSERT_EQ(lua_gettop(L), 1);
  size_t len;
  const char *got = lua_tolstring(L, -1, &len);
  EXPECT_EQ(std::string(got, len), want);
}

TEST_F(AuxTest, AddvalueSmallAndLargeInAnyOrder) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  std::string want;
  // Empty, short and long values alternate, with 511 and 512 next to each other in size, so that
  // values are added to the buffer in different states of filling.
  const size_t sizes[] = {3, 700, 0, 511, 2, 2000, 1, 512, 5};
  for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; k++) {
    std::string piece(sizes[k], static_cast<char>('A' + k));
    luaL_addstring(&b, "-");
    want += "-";
    // The value must be on top, directly above the buffer's own pieces. luaL_addvalue consumes it,
    // so nothing else may be left on the stack between buffer calls.
    lua_pushlstring(L, piece.data(), piece.size());
    luaL_addvalue(&b);
    want += piece;
  }
  lua_pushinteger(L, 42);  // numbers are added as their text
  luaL_addvalue(&b);
  want += "42";
  luaL_addlstring(&b, "x\0y", 3);
  want.append("x\0y", 3);
  luaL_pushresult(&b);
  size_t len;
  const char *got = lua_tolstring(L, -1, &len);
  EXPECT_EQ(std::string(got, len), want);
  EXPECT_EQ(lua_gettop(L), 1);
}

// Runs that end exactly at the storage's end, cross it, or fill several storages.
TEST_F(AuxTest, AddlstringAcrossTheStorage) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  std::string want;
  // The first run fills the storage exactly. The runs of 1 and LUAL_BUFFERSIZE - 2 then bring the
  // total to one byte short of a second filling, so the run of 3 crosses the end with two bytes.
  const size_t sizes[] = {LUAL_BUFFERSIZE, 0, 1, LUAL_BUFFERSIZE - 2, 3, 5 * LUAL_BUFFERSIZE + 7, 200, 1};
  int most = 0;
  for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; k++) {
    std::string piece;
    // Shifting the letters by k makes each run start on a different letter, so lost or swapped
    // runs show up in the comparison.
    for (size_t i = 0; i < sizes[k]; i++) piece += static_cast<char>('a' + (i + k) % 26);
    luaL_addlstring(&b, piece.data(), piece.size());
    want += piece;
    if (lua_gettop(L) > most) most = lua_gettop(L);
  }
  luaL_pushresult(&b);
  EXPECT_LE(most, 12);
  size_t len;
  const char *got = lua_tolstring(L, -1, &len);
  EXPECT_EQ(std::string(got, len), want);
  EXPECT_EQ(lua_gettop(L), 1);
}

TEST_F(AuxTest, EmptyBufferGivesEmptyString) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  luaL_pushresult(&b);
  EXPECT_STREQ(lua_tostring(L, -1), "");
}

TEST_F(AuxTest, Gsub) {
  EXPECT_STREQ(luaL_gsub(L, "a.b.c", ".", "::"), "a::b::c");
  // Matching goes left to right without overlap: the first two letters become "b" and the
  // remaining "a" is too short to match.
  EXPECT_STREQ(luaL_gsub(L, "aaa", "aa", "b"), "ba");
  EXPECT_STREQ(luaL_gsub(L, "abc", "", "X"), "abc");  // an empty pattern replaces nothing
  // Each result stays on the stack as a string, which also keeps the returned pointer valid.
  EXPECT_EQ(lua_gettop(L), 3);
}

// ---- references -------------------------------------------------------------------

TEST_F(AuxTest, ReferencesReuseLastReleasedFirst) {
  lua_newtable(L);
  lua_pushnil(L);
  EXPECT_EQ(luaL_ref(L, 1), LUA_REFNIL);
  EXPECT_EQ(lua_gettop(L), 1);
  EXPECT_EQ(lua_objlen(L, 1), 0u);  // nil stored nothing
  int refs[3];
  for (int i = 0; i < 3; i++) {
    lua_pushinteger(L, 10 + i);
    refs[i] = luaL_ref(L, 1);
  }
  EXPECT_EQ(refs[0], 1);
  EXPECT_EQ(refs[2], 3);
  lua_rawgeti(L, 1, refs[1]);
  EXPECT_EQ(lua_tointeger(L, -1), 11);
  lua_pop(L, 1);
  // Reference 1 is released before 3, so the next two calls give 3 and then 1. With both taken
  // again, the third gets the new number 4.
  luaL_unref(L, 1, refs[0]);
  luaL_unref(L, 1, refs[2]);
  luaL_unref(L, 1, LUA_REFNIL);  // ignored
  lua_pushstring(L, "x");
  EXPECT_EQ(luaL_ref(L, 1), refs[2]);
  lua_pushstring(L, "y");
  EXPECT_EQ(luaL_ref(L, -2), refs[0]);  // relative index works too
  lua_pushstring(L, "z");
  EXPECT_EQ(luaL_ref(L, 1), 4);
}

// ---- registration -----------------------------------------------------------------

int upvalue_sum(lua_State *L) {
  lua_pushnumber(L, lua_tonumber(L, lua_upvalueindex(1)) + lua_tonumber(L, lua_upvalueindex(2)));
  return 1;
}

TEST_F(AuxTest, RegisterIntoDottedNameAndLoaded) {
  static const luaL_Reg funcs[] = {{"sum", upvalue_sum}, {nullptr, nullptr}};
  lua_pushinteger(L, 2);
  lua_pushinteger(L, 3);
  // The two numbers on top become the upvalues of sum, giving 2 + 3 = 5. The dotted name makes a
  // global table game with the library in its field util.
  open_library(L, "game.util", funcs, 2);
  ASSERT_EQ(lua_gettop(L), 1);  // the library table, upvalues gone
  EXPECT_EQ(error_of("assert(game.util.sum() == 5)"), "");
  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  lua_getfield(L, -1, "game.util");
  EXPECT_TRUE(lua_rawequal(L, -1, 1));
  // The stack is emptied so that the reopened library lands at index 1, where the comparison below
  // expects it.
  lua_settop(L, 0);
  luaL_register(L, "game.util", funcs);  // reopening reuses the table
  lua_getglobal(L, "game");
  lua_getfield(L, -1, "util");
  EXPECT_TRUE(lua_rawequal(L, -1, 1));
}

TEST_F(AuxTest, RegisterWithoutNameFillsTableBelowUpvalues) {
  static const luaL_Reg funcs[] = {{"sum", upvalue_sum}, {nullptr, nullptr}};
  lua_newtable(L);
  lua_pushinteger(L, 4);
  lua_pushinteger(L, 5);
  // With a null name the functions go into the table lying just below the two upvalues. The
  // upvalues are popped and the table stays at index 1.
  open_library(L, nullptr, funcs, 2);
  ASSERT_EQ(lua_gettop(L), 1);
  lua_getfield(L, 1, "sum");
  lua_call(L, 0, 1);
  EXPECT_EQ(lua_tointeger(L, -1), 9);
}

// The registration has to run inside a native function, so that lua_pcall can catch the error.
// Raised straight from the host it would reach the panic function.
int register_conflicting(lua_State *L) {
  static const luaL_Reg funcs[] = {{"sum", upvalue_sum}, {nullptr, nullptr}};
  luaL_register(L, "taken.lib", funcs);
  return 0;
}

TEST_F(AuxTest, FindTablePathAndNameConflicts) {
  EXPECT_EQ(error_of("a = {b = 5}"), "");
  // The result is the rest of the path from the first name that cannot be entered: a is a table,
  // but b holds 5, so "b.c" remains.
  EXPECT_STREQ(find_table_path(L, LUA_GLOBALSINDEX, "a.b.c", 0), "b.c");
  EXPECT_EQ(lua_gettop(L), 0);  // everything it pushed is gone
  EXPECT_EQ(find_table_path(L, LUA_GLOBALSINDEX, "a.x.y", 4), nullptr);
  EXPECT_EQ(lua_gettop(L), 1);
  EXPECT_EQ(error_of("assert(type(a.x.y) == 'table')"), "");
  lua_settop(L, 0);
  EXPECT_EQ(error_of("taken = 1"), "");
  lua_pushcfunction(L, register_conflicting);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  EXPECT_STREQ(lua_tostring(L, -1), "name conflict for module 'taken.lib'");
}

// ---- loading ----------------------------------------------------------------------

TEST_F(AuxTest, LoadfileSkipsHashLineKeepingLineNumbers) {
  TempFile f("#!/usr/bin/quill\nlocal x\n\nx()\n");
  ASSERT_EQ(luaL_loadfile(L, f.path.c_str()), 0) << lua_tostring(L, -1);
  EXPECT_EQ(lua_gettop(L), 1);  // the chunk name is gone
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  std::string msg = lua_tostring(L, -1);
  EXPECT_NE(msg.find(":4: attempt to call local 'x' (a nil value)"), std::string::npos) << msg;
}

TEST_F(AuxTest, LoadfileOpenAndReadFailures) {
  char dir[] = "/tmp/quill_aux_dir_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // Both failures return LUA_ERRFILE and differ in the message: a missing path fails on opening,
  // while a directory opens and fails on the first read.
  struct { std::string path, message; } cases[] = {
      {"/nonexistent/dir/x.lua", "cannot open /nonexistent/dir/x.lua: No such file or directory"},
      {dir, std::string("cannot read ") + dir + ": Is a directory"},  // opens, then fails to read
  };
  for (auto &c : cases) {
    EXPECT_EQ(luaL_loadfile(L, c.path.c_str()), LUA_ERRFILE) << c.path;
    EXPECT_EQ(lua_gettop(L), 1) << c.path;  // only the message
    EXPECT_EQ(std::string(lua_tostring(L, -1)), c.message);
    lua_settop(L, 0);
  }
  rmdir(dir);
}

// Returning 0 lets the dump continue. Appending by size keeps the zero bytes that a binary chunk
// contains.
int collect_bytes(lua_State *, const void *p, size_t sz, void *ud) {
  static_cast<std::string *>(ud)->append(static_cast<const char *>(p), sz);
  return 0;
}

TEST_F(AuxTest, LoadfileReadsBinaryChunksAfterAHashLine) {
  ASSERT_EQ(luaL_loadstring(L, "return 'from binary'"), 0);
  std::string chunk;
  ASSERT_EQ(lua_dump(L, collect_bytes, &chunk), 0);
  lua_settop(L, 0);
  // The same chunk is loaded twice, once bare and once behind a hash line, so the binary form must
  // be recognised after the skipped line too.
  for (const std::string &contents : {chunk, "#!quill\n" + chunk}) {
    TempFile f(contents);
    ASSERT_EQ(luaL_loadfile(L, f.path.c_str()), 0) << lua_tostring(L, -1);
    ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0) << lua_tostring(L, -1);
    EXPECT_STREQ(lua_tostring(L, -1), "from binary");
    lua_settop(L, 0);
  }
}

TEST_F(AuxTest, LoadbufferAndLoadstringChunkNames) {
  ASSERT_EQ(luaL_loadbuffer(L, "x = ", 4, "=buffer"), LUA_ERRSYNTAX);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the parser's wording open.
  EXPECT_EQ(std::string(lua_tostring(L, -1)).rfind("buffer:1:", 0), 0u) << lua_tostring(L, -1);
  ASSERT_EQ(luaL_loadstring(L, "error('e')"), 0);
  ASSERT_EQ(lua_pcall(L, 0, 0, 0), LUA_ERRRUN);
  // luaL_loadstring uses the source text itself as the chunk name, which is why the code appears
  // in the prefix.
  EXPECT_STREQ(lua_tostring(L, -1), "[string \"error('e')\"]:1: e");
  // The buffer need not end with a zero byte and may contain one.
  ASSERT_EQ(luaL_loadbuffer(L, "return 'a\0b'", 12, "=z"), 0) << lua_tostring(L, -1);
  ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
  // The 12 bytes given above are "return " with 7 and the quoted literal with 5. The string
  // between the quotes is a, a zero byte and b, so its length is 3.
  EXPECT_EQ(lua_objlen(L, -1), 3u);
}

// ---- state creation ---------------------------------------------------------------

TEST_F(AuxTest, UnprotectedErrorPrintsPanicAndExits) {
  // No protected call is active, so lua_error reaches the panic function, which prints the value
  // on top of the stack, and the child process ends with status 1.
  EXPECT_EXIT(
      {
        lua_pushstring(L, "boom");
        lua_error(L);
      },
      ::testing::ExitedWithCode(1), "PANIC: unprotected error in call to Lua API \\(boom\\)");
}

}  // namespace
