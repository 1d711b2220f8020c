// The scripts' file library: open's flag and path errors, mode text, where files are
// written and read, numbers in both byte orders, strings, seek and tell, lines, and
// objects without a handle.
#include "lib_file.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "main_loop.h"
#include "script_state.h"

namespace {

// Runs Lua snippets against the file library and compares the text that eval returns, and the
// bytes on disk, with what is expected. Each fixture test has its own directory tree and script
// state and makes the tree the current directory, since base, data and the mod folder are found
// relative to it. The global host.mod_path selects the mod folder for writes, so it is cleared
// around each test. An empty eval result means that the snippet returned nothing and raised no
// error, which is also how a method on an object without a handle shows itself.
class FileLibrary : public ::testing::Test {
protected:
  DataTree tree;
  std::string previous_dir;
  // Declared after tree and so destroyed before it.
  ScriptState state{{open_file_library}, false};

  void SetUp() override {
    previous_dir = std::filesystem::current_path();
    std::filesystem::current_path(tree.root);
    std::filesystem::create_directories(tree.root / "base");
    host.mod_path = nullptr;
    host.wii_data = false;
  }
  void TearDown() override {
    // The tests set mod_path with strdup, so it has to be released with free; nulling it keeps the
    // next test from seeing a dangling pointer.
    free(host.mod_path);
    host.mod_path = nullptr;
    std::filesystem::current_path(previous_dir);
  }
  std::string eval(const std::string &code) { return state.eval(code); }
};

const char *const FLAGS_ERROR = "No read or write operation given; Cannot open file.";

// The flags are judged first: an absolute path with flags 0 reports the flags error, not the
// navigation error. 256 and 4 | 8 = 12 contain neither the read bit 1 nor the write bit 2, so they
// count as missing too.
TEST_F(FileLibrary, OpenRefusesMissingFlagsBeforeBadPaths) {
  const struct {
    const char *path;
    int flags;
    const char *error;
  } cases[] = {
      {"save.dat", 0, FLAGS_ERROR},          {"/etc/passwd", 0, FLAGS_ERROR},
      {"save.dat", 256, FLAGS_ERROR},        {"save.dat", 4 | 8, FLAGS_ERROR},
      {"/abs.dat", 1, NAVIGATION_ERROR},     {"\\abs.dat", 2, NAVIGATION_ERROR},
      {"a/../b.dat", 1, NAVIGATION_ERROR},   {"..", 2, NAVIGATION_ERROR},
      {"c:save.dat", 2, NAVIGATION_ERROR},   {"a%s.dat", 1, NAVIGATION_ERROR},
  };
  for (const auto &c : cases) {
    // Lua's long brackets take the path literally, so the backslash in a case is not read as an
    // escape.
    std::string got = eval(std::string("io.open([[") + c.path + "]], " + std::to_string(c.flags) + ")");
    EXPECT_NE(got.find(c.error), std::string::npos) << c.path << " flags " << c.flags << ": " << got;
  }
  // Adding 'x' to a number raises the error while the arguments are evaluated, before io.open is
  // entered; the check pins the prefix eval puts on errors.
  EXPECT_EQ(eval("return io.open('ok/../x', 1.5 + 'x')").substr(0, 6), "error:");
}

TEST_F(FileLibrary, CloseIsTheFinaliser) {
  EXPECT_EQ(eval("local mt = getmetatable(io.open('gc.dat', IO.WRITE)) return rawequal(mt.close, mt.__gc), type(mt.close)"),
            "true,function");
}

// The ending is matched without regard to case, and only at the end of the name: "txt.dat" and the
// too short "xt" stay binary. An explicit flag overrides the name, and binary wins when both flags
// are given.
TEST(FileOpenMode, TextOrBinaryByFlagsAndName) {
  const struct {
    const char *path;
    int flags;
    const char *mode;
  } cases[] = {
      {"NOTES.TXT", FILE_READ, "r"},
      {"game.Log", FILE_WRITE, "w"},
      {"level.dat", FILE_READ, "rb"},
      {"level.dat", FILE_READ | FILE_TEXT, "r"},
      {"notes.txt", FILE_READ | FILE_BINARY, "rb"},
      {"notes.txt", FILE_READ | FILE_TEXT | FILE_BINARY, "rb"},
      {"xt", FILE_READ, "rb"},
      {"txt.dat", FILE_WRITE, "wb"},
      {"save.dat", FILE_READ | FILE_WRITE, "r+b"},
      {"save.txt", FILE_READ | FILE_WRITE, "r+"},
  };
  for (const auto &c : cases) {
    // The longest mode, "r+b", takes four bytes with its terminator.
    char mode[5];
    build_open_mode(c.path, c.flags, mode);
    EXPECT_STREQ(mode, c.mode) << c.path << " flags " << c.flags;
  }
}

TEST_F(FileLibrary, WritesGoToModFolderOrBaseAndReadsThroughSearchPath) {
  std::filesystem::create_directories(tree.root / "base/saves");
  EXPECT_EQ(eval("local f = io.open('saves/a.dat', IO.WRITE); f:putstr('base'); f:close()"), "");
  EXPECT_EQ(read_whole_file(tree.path("base/saves/a.dat")), "base");

  host.mod_path = strdup("mymod");
  std::filesystem::create_directories(tree.root / "mymod/saves");
  EXPECT_EQ(eval("local f = io.open('saves/a.dat', IO.WRITE); f:putstr('mod'); f:close()"), "");
  EXPECT_EQ(read_whole_file(tree.path("mymod/saves/a.dat")), "mod");
  EXPECT_EQ(read_whole_file(tree.path("base/saves/a.dat")), "base");

  // Reads prefer the mod folder, then base, then data.
  tree.write("data/only.dat", "data");
  EXPECT_EQ(eval("return io.open('saves/a.dat', IO.READ):getstr(10), io.open('only.dat', IO.READ):getstr(10)"),
            "mod,data");
  EXPECT_EQ(eval("return io.exists('only.dat'), io.exists('saves/a.dat'), io.exists('none.dat')"), "true,true,false");

  // The subfolder must exist already: the object comes back without a handle.
  EXPECT_EQ(eval("local f = io.open('nosuch/b.dat', IO.WRITE); return type(f), f:tell()"), "userdata");
}

// A game that ships no "base" gets one on its first write; a refused write makes
// none, and a missing mod folder is not made.
TEST_F(FileLibrary, FirstWriteMakesTheBaseFolder) {
  std::filesystem::remove_all(tree.root / "base");
  // The path is refused before any folder is made, so a bad name leaves no trace on disk.
  EXPECT_NE(eval("io.open('../x', IO.WRITE)").find(NAVIGATION_ERROR), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(tree.root / "base"));
  EXPECT_EQ(eval("local f = io.open('save.dat', IO.WRITE); f:putstr('kept'); f:close()"), "");
  EXPECT_EQ(read_whole_file(tree.path("base/save.dat")), "kept");

  std::filesystem::remove_all(tree.root / "base");
  host.mod_path = strdup("mod");
  // With a mod path set but its folder absent, the open yields no handle; it neither makes the
  // folder nor falls back to base, as the next two checks show.
  EXPECT_EQ(eval("return io.open('save.dat', IO.WRITE):tell()"), "");
  EXPECT_FALSE(std::filesystem::exists(tree.root / "mod"));
  EXPECT_FALSE(std::filesystem::exists(tree.root / "base"));
}

// Writes land inside the write folder or nowhere: never through a link out of it
// (not even into data/), never onto a folder; a link within the folder is written
// through.
TEST_F(FileLibrary, WritesDoNotFollowLinksOutOfTheWriteFolder) {
  DataTree outside;
  outside.write("victim.dat", "outside");
  tree.write("data/level.dat", "level");
  tree.write("base/real.dat", "real");
  std::filesystem::create_symlink(outside.path("victim.dat"), tree.root / "base/victim.dat");
  std::filesystem::create_symlink(tree.root / "data/level.dat", tree.root / "base/level.dat");
  // The target lies inside base but does not exist. Opening through the link would create
  // gone.dat, so this case shows that a dangling link is refused as well.
  std::filesystem::create_symlink(tree.root / "base/gone.dat", tree.root / "base/dangling.dat");
  std::filesystem::create_symlink(tree.root / "base/real.dat", tree.root / "base/alias.dat");
  // Here the link is a parent folder rather than the file itself, so checking only the last part
  // of the path would miss it.
  std::filesystem::create_directory_symlink(outside.root, tree.root / "base/out");
  std::filesystem::create_directories(tree.root / "base/folder.dat");

  for (const char *name : {"victim.dat", "level.dat", "dangling.dat", "out/new.dat", "folder.dat", ""})
    for (const char *mode : {"IO.WRITE", "IO.READ + IO.WRITE"}) {
      // putstr on an object without a handle does nothing and tell returns nothing, so an empty
      // result shows that the open was refused without an error.
      std::string code = std::string("local f = io.open('") + name + "', " + mode + ") f:putstr('x') return f:tell()";
      EXPECT_EQ(eval(code), "") << name << " " << mode;
    }
  EXPECT_EQ(read_whole_file(outside.path("victim.dat")), "outside");
  EXPECT_FALSE(std::filesystem::exists(outside.root / "new.dat"));
  EXPECT_FALSE(std::filesystem::exists(tree.root / "base/gone.dat"));
  EXPECT_EQ(read_whole_file(tree.path("data/level.dat")), "level");

  EXPECT_EQ(eval("local f = io.open('alias.dat', IO.WRITE) f:putstr('new') f:close()"), "");
  EXPECT_EQ(read_whole_file(tree.path("base/real.dat")), "new");
}

TEST_F(FileLibrary, NumbersInEachByteOrder) {
  // Each file gets 2 + 4 + 1 = 7 bytes. -2 is stored as 0xFFFFFFFE, and 0x1FF written as one byte
  // keeps only its low part, 0xFF.
  EXPECT_EQ(eval(R"(
    for _, case in ipairs{ {'big.dat', ENDIAN.BIG}, {'little.dat', ENDIAN.LITTLE}, {'native.dat', nil} } do
      local f = io.open(case[1], IO.WRITE, case[2])
      f:putnum(0x1234, 2); f:putnum(-2, 4); f:putnum(0x1FF, 1); f:close()
    end)"),
            "");
  EXPECT_EQ(read_whole_file(tree.path("base/big.dat")), std::string("\x12\x34\xFF\xFF\xFF\xFE\xFF", 7));
  EXPECT_EQ(read_whole_file(tree.path("base/little.dat")), std::string("\x34\x12\xFE\xFF\xFF\xFF\xFF", 7));
  // This expectation holds on a little-endian host only, because without an order argument the
  // machine's own order is used.
  EXPECT_EQ(read_whole_file(tree.path("base/native.dat")), std::string("\x34\x12\xFE\xFF\xFF\xFF\xFF", 7));

  // Reads are signed unless UNSIGNED is passed, so the same bytes give -2 and then 4294967294. The
  // last getnum finds all seven bytes consumed and returns nothing, which is why the expected list
  // ends at -2.
  EXPECT_EQ(eval(R"(
    local f = io.open('big.dat', IO.READ, ENDIAN.BIG)
    local a, b, c = f:getnum(2), f:getnum(4), f:getnum(1)
    f:seek(0, SEEK.SET)
    local d, e, g = f:getnum(2, UNSIGNED), f:getnum(4, UNSIGNED), f:getnum(1, UNSIGNED)
    local l = io.open('little.dat', IO.READ, ENDIAN.LITTLE)
    return a, b, c, d, e, g, l:getnum(2), l:getnum(4, SIGNED), f:getnum(1))"),
            "4660,-2,-1,4660,4294967294,255,4660,-2");
  // ENDIAN.BIG is plain true. The first four bytes, 12 34 FF FF, make 0x1234FFFF = 305463295.
  EXPECT_EQ(eval("return io.open('big.dat', IO.READ, true):getnum(4, UNSIGNED)"), "305463295");
}

TEST_F(FileLibrary, NumberSizesOtherThanOneTwoFourAreErrors) {
  // The last check below reads the final two letters, 0x67 and 0x68, in little-endian order:
  // 0x6867 = 26727. Three bytes before the end, a four-byte read comes up short and returns no
  // value.
  tree.write("base/n.dat", "abcdefgh");
  for (const char *bytes : {"0", "3", "8", "-1"}) {
    EXPECT_NE(eval(std::string("io.open('n.dat', IO.READ):getnum(") + bytes + ")").find("getnum bytes must be 1, 2, or 4!"),
              std::string::npos);
    EXPECT_NE(eval(std::string("io.open('n.dat', IO.READ + IO.WRITE):putnum(1, ") + bytes + ")")
                  .find("putnum bytes must be 1, 2, or 4!"),
              std::string::npos);
  }
  // A short read at the end gives nothing.
  EXPECT_EQ(eval("local f = io.open('n.dat', IO.READ); f:seek(-3, SEEK.END); "
                 "return select('#', f:getnum(4)), f:seek(-2, SEEK.END) and f:getnum(2)"),
            "0,26727");
}

TEST_F(FileLibrary, GetstrReadsUpToCountAndCutsAtZeroUnlessRaw) {
  // The explicit length 9 is needed, since a string built from the bare literal would stop at the
  // zero byte.
  tree.write("base/s.dat", std::string("ab\0cdefgh", 9));
  // The first four bytes are a, b, zero, c: the plain read cuts them to "ab", the raw read keeps
  // all four. At the end of the file, and for a count of 0, getstr returns no value at all rather
  // than an empty string.
  EXPECT_EQ(eval(R"(
    local f = io.open('s.dat', IO.READ)
    local cut = f:getstr(4)
    f:seek(0, SEEK.SET)
    local raw = f:getstr(4, true)
    f:seek(-4, SEEK.END)
    local tail = f:getstr(10)
    return cut, #raw, raw:byte(3), tail, select('#', f:getstr(10)), select('#', f:getstr(0)))"),
            "ab,4,0,efgh,0,0");
  // A count far beyond the file reads what is there, without sizing a buffer by it.
  EXPECT_EQ(eval("return #io.open('s.dat', IO.READ):getstr(2147483647, true)"), "9");
  EXPECT_NE(eval("io.open('s.dat', IO.READ):getstr(-1)").find("bad argument #1 to 'getstr'"), std::string::npos);
}

TEST_F(FileLibrary, PutstrWritesExactlyLengthBytes) {
  // The calls write 4 + 1 + 2 + 3 + 5 + 0 = 15 bytes. In the fifth, the g behind the zero byte
  // comes out as zero, and the fill x starts only after the text's own three bytes.
  EXPECT_EQ(eval(R"(
    local f = io.open('p.dat', IO.WRITE)
    f:putstr('ab', 4, 'xyz')  -- ab then the first fill byte
    f:putstr('ab', 1)         -- cut
    f:putstr('cd')            -- its own length
    f:putstr('e', 3)          -- fill defaults to zero bytes
    f:putstr('f\0g', 5, 'x')  -- after a zero byte the text's bytes are zeros
    f:putstr('h', 0)
    f:close())"),
            "");
  EXPECT_EQ(read_whole_file(tree.path("base/p.dat")), std::string("abxxacde\0\0f\0\0xx", 15));
  std::string err = eval("io.open('q.dat', IO.WRITE):putstr('ab', -1)");
  EXPECT_NE(err.find("bad argument #2 to 'putstr'"), std::string::npos) << err;
}

TEST_F(FileLibrary, SeekAndTell) {
  tree.write("base/t.dat", "0123456789");
  // The position goes 3, 10, 8. A target before the start and the unknown origin 7 both return
  // false and leave it at 8.
  EXPECT_EQ(eval(R"(
    local f = io.open('t.dat', IO.READ)
    f:getstr(3)
    local stay, here = f:seek(), f:tell()
    local to_end = f:seek(0, SEEK.END)
    local size = f:tell()
    local back = f:seek(-2, SEEK.CUR)
    local pos = f:tell()
    return stay, here, to_end, size, back, pos, f:seek(-1, SEEK.SET), f:seek(0, 7), f:tell())"),
            "true,3,true,10,true,8,false,false,8");
}

TEST_F(FileLibrary, LinesTrimTrailingEndsAndBlanks) {
  tree.write("base/l.txt", "  lead kept  \r\n\n   \nmid\tdle \nlast");
  // Blank lines arrive as empty strings and do not end the loop, and the last line is delivered
  // without a newline. Leading blanks and the inner tab survive, as only the end is trimmed.
  EXPECT_EQ(eval(R"(
    local out = {}
    for line in io.open('l.txt', IO.READ):lines() do out[#out + 1] = '[' .. line .. ']' end
    return table.concat(out))"),
            "[  lead kept][][][mid\tdle][last]");
  // Long lines come in pieces of at most 1023 bytes.
  tree.write("base/long.txt", std::string(2000, 'x') + "\nend\n");
  // 2000 bytes split into 1023 + 977; the newline is not counted and adds no empty piece.
  EXPECT_EQ(eval(R"(
    local out = {}
    for line in io.open('long.txt', IO.READ):lines() do out[#out + 1] = #line end
    return table.concat(out, ' '))"),
            "1023 977 3");
}

TEST_F(FileLibrary, ObjectsWithoutHandleDoNothing) {
  tree.write("base/c.dat", "abcd");
  // Eight calls on two objects give sixteen zeros. Sizes such as getnum(3) or getstr(-1) raise
  // errors on an open file, so the handle has to be checked before the arguments.
  EXPECT_EQ(eval(R"(
    local counts = {}
    local missing = io.open('missing.dat', IO.READ)
    local closed = io.open('c.dat', IO.READ)
    closed:close(); closed:close()
    for _, f in ipairs{missing, closed} do
      for _, call in ipairs{
          function() return f:lines() end, function() return f:getnum(3) end,
          function() return f:getstr(-1) end, function() return f:putnum(1, 3) end,
          function() return f:putstr('x', -1) end, function() return f:seek() end,
          function() return f:tell() end, function() return f:close() end} do
        counts[#counts + 1] = select('#', call())
      end
    end
    return table.concat(counts))"),
            "0000000000000000");
  // A self of the wrong type still raises an error; only a real file object without a handle is
  // silent.
  EXPECT_NE(eval("io.open('c.dat', IO.READ).tell({})").find("FILE* expected, got table"), std::string::npos);
}

TEST_F(FileLibrary, ConstantTables) {
  // SIGNED is false and ENDIAN.NATIVE is nil, so leaving either argument out means the same as
  // passing these. The file 'x' does not exist, yet its object carries the metatable.
  EXPECT_EQ(eval("return IO.READ, IO.WRITE, IO.TEXT, ENDIAN.BIG, ENDIAN.LITTLE, ENDIAN.NATIVE, "
                 "SEEK.SET, SEEK.CUR, SEEK.END, SIGNED, UNSIGNED, getmetatable(io.open('x', 1)).__index ~= nil"),
            "1,2,4,true,false,nil,0,1,2,false,true,true");
}

} // namespace

namespace {

// A finaliser may run at any allocation inside a method (making buffer room, turning
// a number argument into text) and close the very file the method works on; the
// method then stops instead of using the closed handle. The collector runs a whole
// cycle at every check here, so the doomed finaliser runs at the method's first
// allocation.
TEST_F(FileLibrary, FinaliserClosingTheFileMidCallIsSafe) {
  tree.write("base/big.dat", std::string(5000, 'z'));
  const struct {
    const char *open, *call, *result;
  } cases[] = {
      {"io.open('big.dat', IO.READ)", "local s = f:getstr(5000); return #s < 5000", "true"},
      {"io.open('out.dat', IO.WRITE)", "return f:putstr(12345, 8)", "nil"},
      {"io.open('out.dat', IO.WRITE)", "return f:putstr('ab', 4, 7)", "nil"},
  };
  for (const auto &c : cases) {
    // f is global so that the finaliser and the method share one object. The proxy becomes garbage
    // when doomed returns, and the zero pause and step settings make the next allocation check
    // collect it. The zero count from tell proves that the finaliser really closed f during the
    // call; the settings go back to 200 afterwards.
    EXPECT_EQ(eval(std::string("f = ") + c.open + R"(
      local function call() )" + c.call + R"( end
      local function doomed() local p = newproxy(true); getmetatable(p).__gc = function() f:close() end end
      collectgarbage('setpause', 0); collectgarbage('setstepmul', 0); collectgarbage()
      doomed()
      local result = call()
      collectgarbage('setpause', 200); collectgarbage('setstepmul', 200)
      return result, select('#', f:tell()))"),
              std::string(c.result) + ",0")
        << c.call;
  }
}

// The line is turned into a string after it was read, and that allocation may run a
// finaliser that reads a line of another file: the first line must still arrive.
TEST_F(FileLibrary, FinaliserReadingAnotherLineDoesNotChangeTheLineRead) {
  tree.write("base/a.txt", "first file\n");
  tree.write("base/b.txt", "other text\n");
  // Calling step by hand leaves just one read between making the garbage and restoring the
  // collector. seen proves that the finaliser ran and read the other file, so an intact first line
  // is not just luck of timing.
  EXPECT_EQ(eval(R"(
    local other = io.open('b.txt', IO.READ)
    local seen
    local function doomed()
      local p = newproxy(true)
      getmetatable(p).__gc = function() for line in other:lines() do seen = line end end
    end
    local step, f = io.open('a.txt', IO.READ):lines()
    collectgarbage('setpause', 0); collectgarbage('setstepmul', 0); collectgarbage()
    doomed()
    local line = step(f)
    collectgarbage('setpause', 200); collectgarbage('setstepmul', 200)
    return line, seen)"),
            "first file,other text");
}

} // namespace
