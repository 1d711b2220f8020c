// Reading "Config.lua": settings, key bindings, the lookup tables the file sees, and
// the fatal and panic paths of a bad file.
#include "config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "config_fixture.h"
#include "input.h"
#include "main_loop.h"

namespace {

using Bindings = std::vector<std::pair<int, int>>;

// Fixture that writes a Config.lua and reads it in the test process itself, then lets the test
// inspect the global host settings and bindings. Those globals outlive a read, so a test calls
// reset_settings before it reads another file. Files expected to end the program go through
// run_in_child instead, where the exit code and error text can be checked.
class Config : public ConfigTest {
protected:
  void read(const std::string &text) {
    tree.write("Config.lua", text);
    read_configuration();
  }
  // Copies the filled part of the global table in stored order, as pairs of key code and button
  // number, so that whole lists can be compared.
  static Bindings bound() {
    Bindings list;
    for (int i = 0; i < bindings.count; i++) list.emplace_back(bindings.entries[i].key, bindings.entries[i].button);
    return list;
  }
};

TEST_F(Config, ResolutionGivesTheScale) {
  // The scale is the width divided by 640 and rounded down; the height plays no part. So 1919
  // gives 2, 639 gives 0, and 640 * 256 gives 256, which becomes 0 in 8 bits.
  const struct {
    const char *text;
    int scale;
  } cases[] = {
      {"Render = { Resolution = { 1280, 960 } }", 2},
      {"Render = { Resolution = { 1919, 1080 } }", 2},
      {"Render = { Resolution = { 639, 480 } }", 0},
      {"Render = { Resolution = { 640 * 256, 0 } }", 0}, // kept in 8 bits
      {"Render = { Resolution = { 1920.6 } }", 3},       // nearest integer first
      {"Render = { Resolution = 1280 }", 1},             // not a table: default
      {"Render = 'big'", 1},
      {"", 1},
  };
  for (const auto &c : cases) {
    reset_settings();
    read(c.text);
    EXPECT_EQ(host.scale, c.scale) << c.text;
  }
}

TEST_F(Config, FlagsAndModPath) {
  // The switches follow Lua's idea of truth, so 0 and 'yes' turn one on, and only false and nil
  // leave it off. A number given as ModPath is taken as its text, while a table is ignored. The
  // 'full' collector sets neither collector flag.
  const struct {
    const char *text;
    uint8_t flags;
    bool wii_data;
    const char *mod_path;
  } cases[] = {
      {"Render = { Fullscreen = 0 }", HOST_FULLSCREEN, false, nullptr},
      {"Render = { Fullscreen = false }", 0, false, nullptr},
      {"Render = { Fullscreen = nil }", 0, false, nullptr},
      {"Wii = { Graphics = 'yes', Data = true }", HOST_WII_GRAPHICS, true, nullptr},
      {"Wii = { Data = 1 }", 0, true, nullptr},
      {"Wii = true", 0, false, nullptr},
      {"ModPath = 'mods/red'", 0, false, "mods/red"},
      {"ModPath = 12", 0, false, "12"},
      {"ModPath = 'data'", 0, false, "data"},
      {"ModPath = { 'no' }", 0, false, nullptr},
      {"Collector = 'incremental'", HOST_INCREMENTAL_GC, false, nullptr},
      {"Collector = 'generational'", HOST_GENERATIONAL_GC, false, nullptr},
      {"Collector = 'full'", 0, false, nullptr},
  };
  for (const auto &c : cases) {
    reset_settings();
    read(c.text);
    EXPECT_EQ(host.flags, c.flags) << c.text;
    EXPECT_EQ(host.wii_data, c.wii_data) << c.text;
    if (c.mod_path) {
      EXPECT_STREQ(host.mod_path, c.mod_path) << c.text;
    } else {
      EXPECT_EQ(host.mod_path, nullptr) << c.text;
    }
  }
}

TEST_F(Config, KeyboardBindings) {
  read("Keyboard = { [KEY.SPACE] = { BTN.JUMP, BTN.OK }, [KEY.X] = BTN.SHOOT }");
  Bindings list = bound();
  ASSERT_EQ(list.size(), 3u);
  // Keys come in traversal order; a key's own list keeps its order.
  size_t space = list[0].first == 32 ? 0 : 1;
  // Lua does not fix the order in which table keys are visited, so the space key's two entries
  // start at index 0 or 1 depending on whether X came first. Their order relative to each other is
  // fixed: JUMP (4) before OK (11).
  EXPECT_EQ(list[space], std::make_pair(32, 4));
  EXPECT_EQ(list[space + 1], std::make_pair(32, 11));
  EXPECT_EQ(list[space == 0 ? 2 : 0], std::make_pair(120, 5));

  reset_settings();
  // A button list ends at its first nil, so the OK after the gap is never bound.
  read("Keyboard = { [KEY.LEFT] = { BTN.LEFT, nil, BTN.OK } }");
  EXPECT_EQ(bound(), (Bindings{{276, 2}}));

  reset_settings();
  // 260 - 256 = 4, so the key is bound to button 4.
  read("Keyboard = { [KEY.A] = 260 }"); // button numbers keep their low 8 bits
  EXPECT_EQ(bound(), (Bindings{{97, 4}}));

  reset_settings();
  read("Render = {}");
  EXPECT_TRUE(bound().empty());
}

TEST_F(Config, FileSeesOnlyTheLanguageAndThreeTables) {
  // The file has no way to print or report anything, so it passes its finding out through ModPath.
  // Reading an undefined global gives nil instead of an error, which makes the comparisons
  // possible.
  read("ModPath = (print == nil and string == nil and type == nil and Joystick ~= nil) and 'bare' or 'libs'\n");
  EXPECT_STREQ(host.mod_path, "bare") << "no library at all, not even type";
  reset_settings();
  // Lua rejects nil as a key when a table is built, so "or 0" gives the missing KEY.a a usable
  // key. It shows up in the result as the pair {0, 0}.
  read("Keyboard = { [KEY.a or 0] = 0, [KEY['!']] = BTN.SCORE, [KEY.UNDO] = BTN.UP,\n"
       "  [KEY.WINDOWS] = BTN.CHAT, [KEY.PGDOWN] = BTN.LOG, [KEY['KP*']] = BTN.MAP }\n"
       "Wii = { Data = Joystick ~= nil and next == nil }");
  Bindings list = bound();
  std::sort(list.begin(), list.end()); // KEY.a is nil: letters are upper case
  EXPECT_EQ(list, (Bindings{{0, 0}, {33, 15}, {268, 9}, {281, 14}, {311, 13}, {322, 0}}));
  EXPECT_TRUE(host.wii_data);
}

// The table ends at an entry with code 0, which is not counted. Neighbouring codes may be equal,
// so several names can stand for one key, but each name is compared with all those before it and
// must be new.
TEST(KeyTable, HoldsEveryNameOnceInCodeOrder) {
  int count = 0;
  for (const KeyName *k = key_names; k->code != 0; k++, count++) {
    if (count > 0) {
      EXPECT_LE(k[-1].code, k->code) << k->name;
    }
    for (const KeyName *other = key_names; other != k; other++) EXPECT_STRNE(other->name, k->name);
  }
  EXPECT_EQ(count, 210);
}

TEST_F(Config, BadFilesEndTheProgram) {
  // Errors in loading or running the file are reported with their text, whereas a value of the
  // wrong type is only noticed when it is read and ends in a Lua panic. Both must exit with code
  // 1. Only the start of each message is compared, which leaves the rest of Lua's wording free.
  const struct {
    const char *what;
    const char *text; // null: no Config.lua at all
    const char *want; // expected start of standard error
  } cases[] = {
      {"missing file", nullptr, "cannot open Config.lua"},
      {"syntax error", "Render = {", "Config.lua:1:"},
      {"runtime error", "Render = nil .. 1", "Config.lua:1: attempt to concatenate"},
      {"string as resolution", "Render = { Resolution = { 'wide' } }", "PANIC: unprotected error in call to Lua API ("},
      {"string as key", "Keyboard = { jump = 4 }", "PANIC: unprotected error in call to Lua API ("},
      {"string as button", "Keyboard = { [32] = { 4, 'five' } }", "PANIC: unprotected error in call to Lua API ("},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the tree removes the previous case's Config.lua, without which the missing-file
    // case would find one.
    tree.clear();
    if (c.text) tree.write("Config.lua", c.text);
    ChildResult r = run_in_child(tree.root, [] { read_configuration(); });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind(c.want, 0), 0u) << r.err;
  }
}

TEST_F(Config, UnknownCollectorIsFatal) {
  // Collector names are case-sensitive. The message shows a wrong string as written, but for other
  // values just the type, so 3 appears as "number".
  const struct {
    const char *value, *shown;
  } cases[] = {{"'Generational'", "Generational"}, {"'Incremental'", "Incremental"}, {"3", "number"},
               {"{}", "table"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    tree.write("Config.lua", std::string("Collector = ") + c.value);
    ChildResult r = run_in_child(tree.root, [] { read_configuration(); });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("Config.lua: Collector must be \"full\", \"incremental\" or \"generational\", not '") + c.shown + "'\n");
  }
}

// The mod folder is where scripts write, so it must be a folder of the game's own:
// anything else is a configuration error naming the value, before any state runs.
TEST_F(Config, ModPathOutsideTheGameIsFatal) {
  // The target of the escaping link has to lie beside the tree, not in it. It is therefore not
  // part of the tree's own contents and is removed by hand at the end.
  const std::string outside = tree.path("../") + tree.root.filename().string() + "-outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(tree.root / "data");
  std::filesystem::create_directory_symlink(outside, tree.root / "out");
  std::filesystem::create_directory_symlink(tree.root, tree.root / "self");
  std::filesystem::create_directory_symlink(tree.root / "data", tree.root / "inner");
  tree.write("plain", "");
  // The values pass through two rounds of escaping, first C++ and then Lua, so the eight
  // backslashes before "server" end up as two. In 'mod\0x' the zero byte ends the text in the
  // message, which shows only "mod".
  const struct {
    const char *value; // as written in Config.lua
    const char *shown; // as the message names it
  } refused[] = {
      {"''", ""},
      {"'/tmp/mod'", "/tmp/mod"},
      {"'../mod'", "../mod"},
      {"'mods/../../mod'", "mods/../../mod"},
      {"'C:mod'", "C:mod"},
      {"'\\\\\\\\server\\\\mod'", "\\\\server\\mod"},
      {"'.'", "."},
      {"'./'", "./"},
      {"'mod\\0x'", "mod"},
      {"'out'", "out"},   // a link that leads out
      {"'self'", "self"}, // a link to the game's folder itself
      {"'plain'", "plain"}, // a file, not a folder
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.value);
    tree.write("Config.lua", std::string("ModPath = ") + c.value);
    ChildResult r = run_in_child(tree.root, [] { read_configuration(); });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, std::string("Config.lua: ModPath must name a folder inside the game's folder, not '") + c.shown +
                         "'\n");
  }
  // A link that stays inside, and a folder that does not exist yet, are mod folders.
  for (const char *value : {"inner", "mods/new"}) {
    reset_settings();
    // The accepted value is kept as written: a link is not replaced by its target, and "mods/new"
    // is accepted without having been created.
    read(std::string("ModPath = '") + value + "'");
    EXPECT_STREQ(host.mod_path, value);
  }
  std::filesystem::remove_all(outside);
}

} // namespace
