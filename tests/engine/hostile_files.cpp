// The real quillfane program on data trees that nobody here wrote: damaged and
// truncated bitmaps (the "Loading" picture and pictures of pbm.load), damaged Ogg
// music, missing folders, every kind of broken "Config.lua", game scripts that raise
// in every hook, and scripts that try to read or write outside the game's folder
// (by name, or through links and folders planted in the tree). Each run
// must end in its exact fatal message and exit code 1 (or, where a broken file is
// no error, in the game going on), never in a signal or a sanitizer report.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "fixture.h"
#include "quill_aux.h"

namespace {

const std::filesystem::path TONE_OGG = std::filesystem::path(__FILE__).parent_path() / "data/tone.ogg";

const std::filesystem::path DEMO_MUSIC =
    std::filesystem::path(__FILE__).parent_path() / "../../game/data/Music/Drift.ogg";

const char *const PLAIN_CONFIG = "Render = { Resolution = { 640, 480 } }\n";

// A game that runs `ticks` ticks and then ends itself with error('done'), the one
// way a script can end the program; body runs in Init of the client.
std::string game_ending_after(int ticks, const std::string &client_init = "") {
  return "n = 0\nGAME = { Draw = function() end }\n"
         "function GAME:Init() if CLIENT then " + client_init + " end end\n"
         "function GAME:Think() n = n + 1 if n == " + std::to_string(ticks) + " then error('done') end end\n";
}
const char *const DONE_IN_THINK = "Client: data/init.lua:4: done";

// A tree with a configuration, a good "Loading" picture and an init.lua.
struct GameTree : DataTree {
  explicit GameTree(const std::string &init = game_ending_after(1)) {
    write("Config.lua", PLAIN_CONFIG);
    write("data/Loading.bmp", good_bitmap());
    write("data/init.lua", init);
  }
  static std::string good_bitmap() {
    return make_bmp8(4, 3, std::string("\1\2\1\2\0\1\0\1\2\2\1\1", 12), {{0, 0, 0}, {255, 255, 255}, {200, 30, 30}});
  }
};

// Runs the program in dir; a run that hangs is ended by an alarm (exit code -14).
// The alarm is generous: in the sanitizer build on a busy two-core machine the
// configuration with 65,536 bindings alone takes about half a minute, as every
// binding reallocates the list and the sanitizer copies it each time.
ChildResult run_program(const std::string &dir) {
  return run_in_child(dir, [] {
    alarm(300);
    execl(QUILLFANE_BIN, QUILLFANE_BIN, (char *)nullptr);
    _exit(98);
  });
}

// True when err is one fatal message: exactly prefix, some reason, and one line break.
bool is_fatal_line(const std::string &err, const std::string &prefix) {
  return err.rfind(prefix, 0) == 0 && err.size() > prefix.size() + 1 && err.back() == '\n' &&
         err.find('\n') == err.size() - 1;
}

// ---- bitmaps ---------------------------------------------------------------------

// A bitmap with its header fields overridden at byte offsets (little-endian).
std::string patched(std::string bmp, std::initializer_list<std::pair<size_t, uint32_t>> fields, int width = 4) {
  for (auto [offset, value] : fields)
    for (int i = 0; i < width; i++) bmp[offset + i] = (char)(value >> (8 * i));
  return bmp;
}

enum : size_t { AT_OFFSET = 10, AT_WIDTH = 18, AT_HEIGHT = 22, AT_BITS = 28, AT_COMPRESSION = 30, AT_COLORS = 46 };

struct BadBitmap {
  const char *what;
  std::string bytes;
};

std::vector<BadBitmap> bad_bitmaps() {
  const std::string good = GameTree::good_bitmap();
  auto bits = [&](uint32_t count) {
    std::string b = good;
    b[AT_BITS] = (char)(count & 0xFF);
    b[AT_BITS + 1] = (char)(count >> 8);
    return b;
  };
  return {
      {"empty file", ""},
      {"only the signature", "BM"},
      {"cut in the file header", good.substr(0, 10)},
      {"cut in the info header", good.substr(0, 30)},
      {"cut before the palette", good.substr(0, 54)},
      {"cut in the palette", good.substr(0, 58)},
      {"cut in the pixels", good.substr(0, good.size() - 3)},
      {"not a bitmap", "GIF89a" + std::string(64, '\0')},
      {"zero width", patched(good, {{AT_WIDTH, 0}})},
      {"negative width", patched(good, {{AT_WIDTH, (uint32_t)-4}})},
      {"huge width", patched(good, {{AT_WIDTH, 0x7FFFFFFF}})},
      {"huge height", patched(good, {{AT_HEIGHT, 0x7FFFFFFF}})},
      {"most negative height", patched(good, {{AT_HEIGHT, 0x80000000}})},
      {"zero bits per pixel", bits(0)},
      {"seven bits per pixel", bits(7)},
      {"33 bits per pixel", bits(33)},
      {"bit count with a high byte", bits(0x0808)},
      {"bit count 0x2008", bits(0x2008)},
      {"compressed", patched(good, {{AT_COMPRESSION, 1}})},
      {"unknown compression", patched(good, {{AT_COMPRESSION, 0xFFFF}})},
      {"too many colours", patched(good, {{AT_COLORS, 100000}})},
      {"pixel outside the palette", patched(good, {{AT_COLORS, 1}})},
      {"pixels past the end", patched(good, {{AT_OFFSET, 100000}})},
      {"pixels before the start", patched(good, {{AT_OFFSET, 0xFFFFFFFF}})},
  };
}

// A picture the media library cannot use ends the program with the picture's path
// and a reason; the "Loading" picture is read before any script runs.
TEST(HostileBitmaps, BrokenLoadingPictureIsFatal) {
  for (const BadBitmap &b : bad_bitmaps()) {
    SCOPED_TRACE(b.what);
    GameTree tree;
    tree.write("data/Loading.bmp", b.bytes);
    ChildResult r = run_program(tree.root);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(is_fatal_line(r.err, "Could not load image 'data/Loading.bmp': ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(HostileBitmaps, BrokenPictureOfPbmLoadIsFatal) {
  for (const BadBitmap &b : bad_bitmaps()) {
    SCOPED_TRACE(b.what);
    GameTree tree(game_ending_after(1, "print('loading') pbm.load('Bad') print('loaded')"));
    tree.write("base/Bad.pbm", b.bytes);
    ChildResult r = run_program(tree.root);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(is_fatal_line(r.err, "Could not load image 'base/Bad.pbm': ")) << r.err;
    EXPECT_EQ(r.out, "loading\n");
  }
}

// Bytes of a good picture changed at random (a fixed seed): each run either shows
// the picture on the Loading screen and again through pbm.load, enlarged four times
// and drawn whole and tiled, or ends in the load's fatal message.
TEST(HostileBitmaps, RandomlyDamagedPicturesLoadOrFailCleanly) {
  const std::string good = GameTree::good_bitmap();
  std::mt19937 rng(1234);
  int loaded = 0, refused = 0;
  for (int run = 0; run < 120; run++) {
    std::string bytes = good;
    int changes = 1 + (int)(rng() % 4);
    for (int i = 0; i < changes; i++) bytes[rng() % bytes.size()] = (char)(rng() % 256);
    GameTree tree("n = 0 GAME = {}\nfunction GAME:Init() if CLIENT then s = pbm.load('Loading', 0.5) end end\n"
                  "function GAME:Draw(screen) screen.draw(s, {-1, 0, 400, 300}) screen.draw(s) end\n"
                  "function GAME:Think() n = n + 1 if n == 2 then error('done') end end\n");
    tree.write("data/Loading.bmp", bytes);
    ChildResult r = run_program(tree.root);
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(r.exit_code, 1);
    if (r.err == "Client: data/init.lua:4: done") {
      loaded++;
    } else {
      refused++;
      EXPECT_TRUE(is_fatal_line(r.err, "Could not load image 'data/Loading.bmp': ")) << r.err;
    }
  }
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
}

// ---- music -----------------------------------------------------------------------

// Music is read when it is loaded and then decoded on the mixer's thread while it
// plays, so a damaged stream is either refused at once ("Error loading music: ")
// or plays for a while, garbled or silent, until the game ends itself.
TEST(HostileMusic, TruncatedAndDamagedOggFilesFailOrPlay) {
  ASSERT_TRUE(std::filesystem::exists(TONE_OGG)) << TONE_OGG;
  const std::string ogg = read_whole_file(TONE_OGG.string());
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"capture pattern only", "OggS"},
      {"not an ogg", "RIFF" + std::string(60, '\x7f')},
  };
  for (size_t cut : {27ul, 28ul, 58ul, 100ul, ogg.size() / 4, ogg.size() / 2, ogg.size() - 10})
    cases.push_back({"cut at " + std::to_string(cut), ogg.substr(0, cut)});
  // Damage in the headers of the short tone, and in the audio packets of the
  // demo's longer music, which the mixer decodes while the game runs.
  std::mt19937 rng(99);
  for (int i = 0; i < 12; i++) {
    std::string bytes = ogg;
    for (int k = 0; k < 1 + i % 4; k++) bytes[rng() % bytes.size()] = (char)(rng() % 256);
    cases.push_back({"damaged tone " + std::to_string(i), bytes});
  }
  const std::string music = read_whole_file(DEMO_MUSIC.string());
  ASSERT_GT(music.size(), 40000u) << DEMO_MUSIC;
  for (int i = 0; i < 12; i++) {
    std::string bytes = music;
    for (int k = 0; k < 4 + 8 * i; k++) bytes[4000 + rng() % 36000] = (char)(rng() % 256);
    cases.push_back({"damaged music " + std::to_string(i), bytes});
  }

  int played = 0, refused = 0;
  for (const auto &[what, bytes] : cases) {
    SCOPED_TRACE(what);
    GameTree tree(game_ending_after(50, "snd.music('theme', true)"));
    tree.write("data/Music/theme.ogg", bytes);
    ChildResult r = run_program(tree.root);
    EXPECT_EQ(r.exit_code, 1);
    if (r.err == DONE_IN_THINK) {
      played++;
    } else {
      refused++;
      EXPECT_EQ(r.err.rfind("Error loading music: ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    }
  }
  EXPECT_GT(played, 0);
  EXPECT_GT(refused, 0);
}

// ---- configuration -----------------------------------------------------------------

// "Config.lua" compiled to a binary chunk by the interpreter itself.
std::string compiled_config(const char *source) {
  lua_State *L = luaL_newstate();
  std::string bytes;
  if (luaL_loadstring(L, source) == 0)
    lua_dump(L, [](lua_State *, const void *p, size_t size, void *out) {
      ((std::string *)out)->append((const char *)p, size);
      return 0;
    }, &bytes);
  lua_close(L);
  return bytes;
}

const char *const PANIC = "PANIC: unprotected error in call to Lua API (";

// Every kind of broken configuration ends in its message, before any game state
// exists; values of the wrong type are skipped, and the game runs.
TEST(HostileConfig, EachMalformedKindEndsInItsMessage) {
  const std::string binary = compiled_config("Render = { Resolution = { 640, 480 } } ModPath = 'mod'");
  ASSERT_GT(binary.size(), 40u);
  std::string many_bindings = "Keyboard = {} for i = 1, 70000 do Keyboard[i] = 1 end";
  const struct {
    const char *what;
    std::string text;
    std::string want; // the whole of standard error
  } cases[] = {
      {"empty", "", DONE_IN_THINK},
      {"wrong types are skipped", "Render = 5 Wii = 'x' Keyboard = 7 ModPath = {}", DONE_IN_THINK},
      {"wrong inner types are skipped", "Render = { Resolution = 7, Fullscreen = nil } Wii = { Graphics = {} }",
       DONE_IN_THINK},
      {"binary chunk", binary, DONE_IN_THINK},
      {"syntax error", "Render = {", "Config.lua:1: unexpected symbol near '<eof>'"},
      {"unfinished string", "ModPath = 'mod\n", "Config.lua:1: unfinished string near ''mod'"},
      {"unfinished string at the end", "ModPath = 'mod", "Config.lua:1: unfinished string near '<eof>'"},
      {"too deep", "x = " + std::string(300, '{') + std::string(300, '}'),
       "Config.lua:1: chunk has too many syntax levels"},
      {"runtime error", "Render = nil .. 1", "Config.lua:1: attempt to concatenate a nil value"},
      {"no libraries", "print('hello')", "Config.lua:1: attempt to call global 'print' (a nil value)"},
      {"NaN key", "Keyboard = { [0/0] = 4 }", "Config.lua:1: table index is NaN"},
      {"unknown key name", "Keyboard = { [KEY.SPACE] = BTN.JUMP,\n [KEY.JUMPP] = BTN.JUMP }",
       "Config.lua:2: table index is nil: KEY has no key named 'JUMPP'"},
      {"nil index after an unknown name elsewhere", "local f = KEY.F16 or 0\nKeyboard = { [f] = 1, [nil] = 2 }",
       "Config.lua:2: table index is nil"},
      {"damaged binary chunk", "\x1bLua garbage", "Config.lua: bad header in precompiled chunk"},
      // 45 bytes whose code count claims 4 GiB: refused when the bytes run out.
      {"binary chunk claiming more code than it holds",
       std::string("\x1bLua\x51\0\1\4\4\4\x08\0" "\0\0\0\0" "\0\0\0\0\0\0\0\0" "\0\0\2\2" "\xff\xff\xff\x3f", 32) +
           std::string(13, '\0'),
       "Config.lua: unexpected end in precompiled chunk"},
      {"truncated binary chunk", binary.substr(0, binary.size() / 2), "Config.lua: unexpected end in precompiled chunk"},
      {"string as width", "Render = { Resolution = { 'wide' } }",
       std::string(PANIC) + "bad argument #-1 (number expected, got string))\n"},
      {"table as width", "local t = {} t[1] = t Render = { Resolution = t }",
       std::string(PANIC) + "bad argument #-1 (number expected, got table))\n"},
      {"string as key", "Keyboard = { jump = 4 }",
       std::string(PANIC) + "bad argument #-2 (number expected, got string))\n"},
      {"string as button", "Keyboard = { [32] = 'x' }",
       std::string(PANIC) + "bad argument #3 (number expected, got string))\n"},
      {"string in a button list", "Keyboard = { [32] = { 4, 'five' } }",
       std::string(PANIC) + "bad argument #-1 (number expected, got string))\n"},
      {"too many bindings", many_bindings, "Too many key bindings in Config.lua (at most 65535)\n"},
      {"huge width", "Render = { Resolution = { 1e300 } }", "SDL video error: the window is wider than 16383 pixels\n"},
      {"negative width", "Render = { Resolution = { -640 } }",
       "SDL video error: the window is wider than 16383 pixels\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GameTree tree(game_ending_after(1));
    tree.write("Config.lua", c.text);
    ChildResult r = run_program(tree.root);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.want);
  }

  GameTree tree;
  std::filesystem::remove(tree.path("Config.lua"));
  std::filesystem::create_directory(tree.path("Config.lua"));
  ChildResult folder = run_program(tree.root);
  EXPECT_EQ(folder.exit_code, 1);
  EXPECT_EQ(folder.err, "cannot read Config.lua: Is a directory");
}

// ---- missing folders ---------------------------------------------------------------

TEST(HostileTrees, MissingFoldersEndInTheirMessageOrAreNoError) {
  const struct {
    const char *what;
    const char *config;
    const char *client_init; // run in the client's Init; the game ends in Think
    const char *want;        // the whole of standard error
    const char *want_out;
  } cases[] = {
      {"no music folder", PLAIN_CONFIG, "snd.music('theme')", "Error loading music: ", ""},
      {"picture in no folder", PLAIN_CONFIG, "pbm.load('Absent')", "Could not find image 'Absent'\n", ""},
      {"script in no folder", PLAIN_CONFIG, "include('levels/one.lua')",
       "Client: cannot open levels/one.lua: No such file or directory", ""},
      {"mod folder missing", "ModPath = 'mod'", "print(io.exists('init.lua'))", DONE_IN_THINK, "true\n"},
      {"write folder missing", "ModPath = 'mod'",
       "local f = io.open('save.dat', IO.WRITE) print(f:putnum(1, 4), f:tell(), f:close())"
       " pbm.create(2, 2):save('shots/a.bmp')",
       DONE_IN_THINK, "nil\tnil\n"},
      {"write sub-folder missing", PLAIN_CONFIG,
       "local f = io.open('saves/slot1.dat', IO.WRITE) print(f:tell(), io.exists('saves/slot1.dat'))", DONE_IN_THINK,
       "nil\tfalse\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GameTree tree(game_ending_after(1, c.client_init));
    tree.write("Config.lua", c.config);
    ChildResult r = run_program(tree.root);
    EXPECT_EQ(r.exit_code, 1);
    if (std::string(c.want) == "Error loading music: ")
      EXPECT_TRUE(is_fatal_line(r.err + "\n", c.want)) << r.err;
    else
      EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_FALSE(std::filesystem::exists(tree.path("mod")));
  }

  // The whole data tree gone: only the configuration is left.
  GameTree empty;
  std::filesystem::remove_all(empty.path("data"));
  ChildResult r = run_program(empty.root);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Could not find image 'Loading'\n");
}

// ---- scripts that raise -------------------------------------------------------------

// An error in any hook, in either state, or in a finaliser that the tick's full
// collection runs, ends the program with that state's label and the error's text.
TEST(HostileScripts, AnErrorInEveryHookIsFatalWithItsLabel) {
  // Each game is one line, so every position is line 1; `when` picks the hook that
  // raises and the state it raises in. The real clock runs it, and a loaded machine
  // may skip the first draws (never more than 29 in a row), so a game waiting for
  // Draw runs longer before it gives up.
  const std::string game =
      "GAME = {} local n = 0 "
      "local function raise(hook, state) if hook == when and state == who then error(hook .. ' failed') end end "
      "function GAME:Init() raise('Init', CLIENT and 'c' or 's') end "
      "function GAME:Think() n = n + 1 raise('Think', CLIENT and 'c' or 's') "
      "  if CLIENT then net.send('up') else net.send(1, 'down') end "
      "  if n == (when == 'Draw' and 60 or 3) then error('done') end end "
      "function GAME:NetRecv(a, b) raise('NetRecv', CLIENT and 'c' or 's') end "
      "function GAME:Draw(screen) raise('Draw', 'c') end "
      "if when == 'gc' and who == (CLIENT and 'c' or 's') then "
      "  getmetatable(newproxy(true)).__gc = function() error('finaliser failed') end end "
      "raise('main chunk', CLIENT and 'c' or 's')\n";
  const struct {
    const char *when, *who, *want;
  } cases[] = {
      {"main chunk", "c", "Client: data/init.lua:1: main chunk failed"},
      {"main chunk", "s", "Server: data/init.lua:1: main chunk failed"},
      {"Init", "c", "Client: data/init.lua:1: Init failed"},
      {"Init", "s", "Server: data/init.lua:1: Init failed"},
      {"Think", "c", "Client: data/init.lua:1: Think failed"},
      {"Think", "s", "Server: data/init.lua:1: Think failed"},
      {"NetRecv", "c", "Client: data/init.lua:1: NetRecv failed"},
      {"NetRecv", "s", "Server: data/init.lua:1: NetRecv failed"},
      {"Draw", "c", "Client: data/init.lua:1: Draw failed"},
      {"none", "-", "Client: data/init.lua:1: done"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.when) + " in " + c.who);
    GameTree tree(std::string("when, who = '") + c.when + "', '" + c.who + "' " + game);
    ChildResult r = run_program(tree.root);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.want);
  }

  // A finaliser that raises during the collection that ends every tick.
  for (const char *who : {"c", "s"}) {
    SCOPED_TRACE(std::string("finaliser in ") + who);
    GameTree tree(std::string("when, who = 'gc', '") + who + "' " + game);
    ChildResult r = run_program(tree.root);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string(*who == 'c' ? "Client" : "Server") + ": data/init.lua:1: finaliser failed");
  }
}

// The host's own accesses to script values run metamethods too: publishing FPS,
// filling input, reading GAME, its Title and its hooks, and handing a message to the
// other state. An error there is labelled like any other, never a panic.
TEST(HostileScripts, ErrorsInTheHostsOwnAccessesAreLabelled) {
  const std::string strict_globals =
      "setmetatable(_G, {__newindex = function(t, k) error('undeclared global ' .. k, 2) end})\n";
  const struct {
    const char *what;
    std::string init;
    const char *want;
  } cases[] = {
      {"strict globals meet FPS", "GAME = nil if CLIENT then " + strict_globals + " end", "Client: undeclared global FPS"},
      {"input refuses new fields",
       "GAME = nil if CLIENT then setmetatable(input, {__newindex = function() error('input is read-only') end}) end",
       "Client: data/init.lua:1: input is read-only"},
      {"input refuses changed fields",
       "GAME = nil if CLIENT then setmetatable(input, {__usedindex = function() error('no change') end}) end",
       "Client: data/init.lua:1: no change"},
      {"game table without Title",
       "GAME = setmetatable({}, {__index = function(t, k) error('no field ' .. k) end})",
       "Client: data/init.lua:1: no field Title"},
      {"game table without Think",
       "GAME = setmetatable({Init = function() end, Title = 'x'}, {__index = function(t, k) error('no ' .. k) end})",
       "Client: data/init.lua:1: no Think"},
      {"finaliser of the server run by the client's message",
       "GAME = { Init = function() end, Draw = function() end, NetRecv = function() end } "
       "function GAME:Think() if CLIENT then net.send(string.rep('x', 100000)) end end "
       "if SERVER then collectgarbage('setpause', 0) collectgarbage('setstepmul', 0) "
       "  getmetatable(newproxy(true)).__gc = function() error('server finaliser') end end",
       "Server: data/init.lua:1: server finaliser"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GameTree tree(c.init + "\n");
    ChildResult r = run_program(tree.root);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.want);
  }
}

// ---- paths that leave the game's folder ------------------------------------------

// Every way out of the game's folder is refused by io.open (reading, writing, both)
// and by a surface's save, and no file appears anywhere: the game lives one level
// below a sandbox folder, so "../x" from its "base" would still land inside the
// sandbox, and "../../x" outside it.
TEST(HostileTrees, TraversalPathsAreRefusedAndNothingIsWritten) {
  const char *const paths[] = {"../x", "../../x", "/etc/x", "a/../../x", "C:x", "%TEMP%", "\\x", "a\\..\\..\\x"};
  std::string list;
  for (const char *p : paths) list += std::string("[[") + p + "]], ";
  const std::string client_init =
      "local refused = 0 "
      "local ops = { function(p) return io.open(p, IO.WRITE) end, function(p) return io.open(p, IO.READ) end, "
      "  function(p) return io.open(p, IO.READ + IO.WRITE) end, function(p) return pbm.create(2, 2):save(p) end } "
      "for _, p in ipairs{" + list + "} do for k, op in ipairs(ops) do "
      "  local ok, e = pcall(op, p) "
      "  if not ok and e:sub(-48) == 'No reverse or absolute folder navigation please.' then refused = refused + 1 "
      "  else print('not refused', p, k, e) end "
      "end end print('refused', refused)";

  DataTree sandbox;
  const std::filesystem::path game = sandbox.root / "game";
  sandbox.write("game/Config.lua", PLAIN_CONFIG);
  sandbox.write("game/data/Loading.bmp", GameTree::good_bitmap());
  sandbox.write("game/data/init.lua", game_ending_after(1, client_init));
  std::filesystem::create_directories(game / "base/a");
  std::filesystem::create_directories(game / "a");
  auto everything = [&] {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(sandbox.root))
      names.insert(entry.path().string());
    return names;
  };
  const std::set<std::string> before = everything();

  ChildResult r = run_program(game.string());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, DONE_IN_THINK);
  EXPECT_EQ(r.out, "refused\t" + std::to_string(4 * std::size(paths)) + "\n");
  EXPECT_EQ(everything(), before);
  EXPECT_FALSE(std::filesystem::exists("/etc/x"));
}

// ---- reads that would leave the game's folder -------------------------------------

// Source text of a script string holding exactly these bytes.
std::string script_literal(const std::string &bytes) {
  std::string text = "\"";
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '"' || c < 32 || c > 126) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\%03u", c);
      text += escape;
    } else {
      text += (char)c;
    }
  }
  return text + "\"";
}

// The part of a name that messages show: up to its first zero byte.
std::string shown(const std::string &name) { return name.substr(0, name.find('\0')); }

const std::string NAVIGATION = "No reverse or absolute folder navigation please.";
const std::string NOT_A_GAME_FILE_TEXT = "not a file inside the game's folder";

// A game one level below a sandbox folder, beside the folder "outside" whose files
// give themselves away when read: a script that prints MARKER, a picture and music.
// Links in the game lead there (at a bare name, in "base", a whole folder), and
// folders in "base" stand where the lookup finds files in "data" behind them.
struct SandboxedGame {
  DataTree sandbox;
  std::filesystem::path game, outside;

  SandboxedGame() : game(sandbox.root / "game"), outside(sandbox.root / "outside") {
    sandbox.write("outside/marker.lua", "print('MARKER') return 'MARKER'");
    sandbox.write("outside/marker.bmp", GameTree::good_bitmap());
    std::filesystem::copy_file(TONE_OGG, outside / "marker.ogg");
    sandbox.write("game/Config.lua", PLAIN_CONFIG);
    sandbox.write("game/data/Loading.bmp", GameTree::good_bitmap());

    std::filesystem::create_directories(game / "base/Music");
    std::filesystem::create_symlink(outside / "marker.lua", game / "evil.lua");
    std::filesystem::create_symlink(outside / "marker.lua", game / "base/evil.lua");
    std::filesystem::create_symlink(outside / "marker.bmp", game / "base/evil.bmp");
    std::filesystem::create_symlink(outside / "marker.ogg", game / "base/Music/evil.ogg");
    std::filesystem::create_directory_symlink(outside, game / "base/out");

    for (const char *folder : {"base/x.lua", "base/x.bmp", "base/Music/x.ogg", "base/only"})
      std::filesystem::create_directories(game / folder);
    sandbox.write("game/data/x.lua", "print('data x') return 'data x'");
    sandbox.write("game/data/x.bmp", GameTree::good_bitmap());
    std::filesystem::create_directories(game / "data/Music");
    std::filesystem::copy_file(TONE_OGG, game / "data/Music/x.ogg");
  }
  // Runs the game with client_init in the client's Init (line 3 of "data/init.lua").
  ChildResult run(const std::string &client_init) {
    sandbox.write("game/data/init.lua", game_ending_after(1, client_init));
    return run_program(game.string());
  }
  // The absolute path of the marker file with this extension.
  std::string marker(const std::string &extension) const { return (outside / "marker").string() + extension; }
};

// Names that navigate, each aimed at the outside marker (with extension) from one of
// the folders of the search path or the game's folder. The zero byte hides a way
// out behind the name of a file the game has.
std::vector<std::string> navigating_names(const SandboxedGame &game, const std::string &extension) {
  return {
      "../outside/marker" + extension,
      "../../outside/marker" + extension,
      "../../../outside/marker" + extension,
      "data/../../outside/marker" + extension,
      game.marker(extension),
      "C:marker" + extension,
      "\\outside\\marker" + extension,
      "..\\..\\outside\\marker" + extension,
      "x" + extension + std::string("\0/../../outside/marker", 22) + extension,
  };
}

// io.open in every mode, io.exists, loadfile, dofile and snd.play refuse every
// navigating name with their message, and read nothing.
TEST(HostileReads, NavigatingNamesAreRefusedByTheFileFunctions) {
  ASSERT_TRUE(std::filesystem::exists(TONE_OGG)) << TONE_OGG;
  SandboxedGame game;
  std::string names;
  for (const std::string &name : navigating_names(game, ".lua")) names += script_literal(name) + ", ";
  const std::string client_init =
      "local ops = { function(n) return io.open(n, IO.READ) end, function(n) return io.open(n, IO.READ + IO.WRITE) end, "
      "  function(n) return io.open(n, IO.READ + IO.TEXT) end, function(n) return io.exists(n) end, "
      "  function(n) local f, e = loadfile(n) if not f then error(e, 0) end return f end, "
      "  function(n) return dofile(n) end, function(n) return snd.play(n) end } "
      "for _, n in ipairs{" + names + "} do for k, op in ipairs(ops) do "
      "  local ok, e = pcall(op, n) print(k, ok and 'not refused' or e) "
      "end end";
  std::string want;
  for (const std::string &name : navigating_names(game, ".lua")) {
    for (int op = 1; op <= 4; op++) want += std::to_string(op) + "\tdata/init.lua:3: " + NAVIGATION + "\n";
    for (int op = 5; op <= 6; op++) want += std::to_string(op) + "\tcannot open " + shown(name) + ": " + NAVIGATION + "\n";
    want += std::string("7\tdata/init.lua:3: bad argument #1 to 'play' (") + NAVIGATION + ")\n";
  }
  ChildResult r = game.run(client_init);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, DONE_IN_THINK);
  EXPECT_EQ(r.out, want);
}

// The loaders whose failure is fatal refuse every navigating name with their own
// message naming it, before anything is read.
TEST(HostileReads, NavigatingNamesAreRefusedByTheLoaders) {
  const struct {
    const char *call;      // the loader, called with the name in client Init
    const char *extension; // what the name is aimed at
    std::string (*want)(const std::string &shown_name);
  } loaders[] = {
      {"include", ".lua", [](const std::string &n) { return "Client: cannot open " + n + ": " + NAVIGATION; }},
      {"pbm.load", ".bmp", [](const std::string &n) { return "Could not load image '" + n + "': " + NAVIGATION + "\n"; }},
      {"snd.music", ".ogg",
       [](const std::string &n) { return "Error loading music: Music/" + n + ".ogg: " + NAVIGATION; }},
  };
  SandboxedGame game;
  for (const auto &loader : loaders) {
    std::vector<std::string> names = navigating_names(game, loader.extension);
    // Pictures and music are named without their extension.
    if (std::string(loader.extension) != ".lua")
      for (std::string &name : names)
        for (size_t at; (at = name.find(loader.extension)) != std::string::npos;) name.erase(at, 4);
    for (const std::string &name : names) {
      SCOPED_TRACE(std::string(loader.call) + " " + shown(name));
      ChildResult r = game.run(std::string("print('loading') ") + loader.call + "(" + script_literal(name) +
                               ") print('loaded')");
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, loader.want(shown(name)));
      EXPECT_EQ(r.out, "loading\n");
    }
  }
}

// A link that leads out of the game's folder is not followed by any reader, and a
// folder is never taken for a file: the lookup goes on past both to "data", and a
// name that is only a link or a folder cannot be opened.
TEST(HostileReads, LinksOutAndFoldersAreNotRead) {
  const std::string client_init =
      "local function show(...) print(...) end "
      "show(io.open('evil.lua', IO.READ):getstr(100)) show(io.open('out/marker.lua', IO.READ):getstr(100)) "
      "show(io.open('evil.lua', IO.READ + IO.WRITE):getstr(100)) "
      "show(io.exists('evil.lua'), io.exists('out/marker.lua')) "
      "show(select(2, loadfile('evil.lua'))) show(select(2, loadfile('base/out/marker.lua'))) "
      "show(select(2, pcall(dofile, 'base/evil.lua'))) "
      "show(io.open('x.lua', IO.READ):getstr(5), io.exists('x.lua'), io.exists('only')) "
      "show(io.open('only', IO.READ):getstr(1)) show(io.open('', IO.READ):getstr(1)) "
      "show(select(2, loadfile('base/only'))) "
      "show(include('x.lua')) show(dofile('data/x.lua')) "
      "show(pbm.load('x'):w()) snd.music('x') show('music') "
      // Writes through the same links land nowhere; a save stays in base.
      "local s = pbm.create(2, 2) s:save('evil.lua') s:save('out/shot.bmp') s:save('Config.lua') "
      "local f = io.open('out/new.dat', IO.WRITE) f:putstr('x') f:close() show('written')";
  SandboxedGame game;
  // A read that finds no file gives nothing, which prints as an empty line.
  const std::string want = "\n\n\nfalse\tfalse\n"
                           "cannot open evil.lua: " + NOT_A_GAME_FILE_TEXT + "\n"
                           "cannot open base/out/marker.lua: " + NOT_A_GAME_FILE_TEXT + "\n"
                           "cannot open base/evil.lua: " + NOT_A_GAME_FILE_TEXT + "\n"
                           "print\ttrue\tfalse\n\n\n"
                           "cannot open base/only: " + NOT_A_GAME_FILE_TEXT + "\n"
                           "data x\ndata x\ndata x\ndata x\n4\nmusic\nwritten\n";
  ChildResult r = game.run(client_init);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, DONE_IN_THINK);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(read_whole_file(game.marker(".lua")), "print('MARKER') return 'MARKER'");
  EXPECT_FALSE(std::filesystem::exists(game.outside / "shot.bmp"));
  EXPECT_FALSE(std::filesystem::exists(game.outside / "new.dat"));
  EXPECT_EQ(read_whole_file((game.game / "Config.lua").string()), PLAIN_CONFIG);
  EXPECT_EQ(read_whole_file((game.game / "base/Config.lua").string()).substr(0, 2), "BM");

  // The loaders whose failure is fatal, one run each.
  const struct {
    const char *call;
    std::string want; // the whole of standard error, or its start when it ends in "…"
  } fatal[] = {
      {"include('evil.lua')", "Client: cannot open evil.lua: " + NOT_A_GAME_FILE_TEXT},
      {"include('out/marker.lua')", "Client: cannot open out/marker.lua: No such file or directory"},
      {"pbm.load('evil')", "Could not find image 'evil'\n"},
      {"pbm.load('out/marker')", "Could not find image 'out/marker'\n"},
      {"pbm.load('only')", "Could not find image 'only'\n"},
      {"snd.music('evil')", "Error loading music: …"},
      {"snd.music('out/marker')", "Error loading music: …"},
  };
  for (const auto &c : fatal) {
    SCOPED_TRACE(c.call);
    ChildResult r = game.run(std::string("print('loading') ") + c.call + " print('loaded')");
    EXPECT_EQ(r.exit_code, 1);
    if (c.want.size() > 3 && c.want.compare(c.want.size() - 3, 3, "…") == 0)
      EXPECT_EQ(r.err.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << r.err;
    else
      EXPECT_EQ(r.err, c.want);
    EXPECT_EQ(r.out, "loading\n");
  }
}

} // namespace
