// The API reference in docs/ against the real host: every name the client and server
// states hold (globals, library fields, the methods of surfaces, pixel maps, fonts,
// files and the screen) has an entry, and every entry names something that exists;
// quill's own libraries likewise against a state opened as quill opens it. The markup
// the entries use is described in docs/README.md.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "fixture.h"
#include "game_host.h"
#include "main_loop.h"
#include "quill_aux.h"
#include "quill_libs.h"

namespace {

// ---- the names the reference documents ------------------------------------------------

// Where an entry was written, for messages.
using Places = std::map<std::string, std::string>; // name -> "docs/page.md:line"

// The documented names of one page's text, by the page's kind: "game", "quill" or
// "none" (the first line holds "<!-- reference: KIND -->").
struct Page {
  std::string kind;
  Places names;
};

// The name of an entry's signature: the text up to its argument list, its index or a
// space ("snd.play(name [, volume])" -> "snd.play", "input.btn_time[n]" ->
// "input.btn_time").
std::string name_of(const std::string &signature) {
  return signature.substr(0, signature.find_first_of("( ["));
}

// Every `code span` of a line, in order.
std::vector<std::string> code_spans(const std::string &line) {
  std::vector<std::string> spans;
  for (size_t at = line.find('`'); at != std::string::npos;) {
    size_t close = line.find('`', at + 1);
    if (close == std::string::npos) break;
    spans.push_back(line.substr(at + 1, close - at - 1));
    at = line.find('`', close + 1);
  }
  return spans;
}

Page parse_page(const std::string &text, const std::string &where) {
  Page page;
  std::istringstream in(text);
  std::string line;
  bool generated = false;
  for (int number = 1; std::getline(in, line); number++) {
    std::string place = where + ":" + std::to_string(number);
    if (number == 1) {
      size_t at = line.find("<!-- reference: ");
      if (at != std::string::npos) page.kind = line.substr(at + 16, line.find(" -->", at) - at - 16);
    }
    if (line.rfind("<!-- begin generated tables", 0) == 0) generated = true;
    if (line.rfind("<!-- end generated tables", 0) == 0) generated = false;
    // An entry: a level-3 heading that starts with a signature; every signature on it
    // is documented there.
    if (line.rfind("### `", 0) == 0) {
      for (const std::string &span : code_spans(line)) page.names.emplace(name_of(span), place);
    }
    // The generated BTN rows; KEY exists only while Config.lua runs, and the test
    // docs.constants holds its rows to the engine's list.
    if (generated && line.rfind("| `BTN.", 0) == 0) page.names.emplace(code_spans(line)[0], place);
  }
  return page;
}

std::map<std::string, Places> read_reference(void) {
  std::map<std::string, Places> by_kind;
  for (const auto &entry : std::filesystem::directory_iterator(QUILL_DOCS_DIR)) {
    if (entry.path().extension() != ".md") continue;
    std::string where = "docs/" + entry.path().filename().string();
    Page page = parse_page(read_whole_file(entry.path()), where);
    EXPECT_TRUE(page.kind == "game" || page.kind == "quill" || page.kind == "none")
        << where << ": the first line must be <!-- reference: game -->, <!-- reference: quill --> or "
        << "<!-- reference: none --> (see docs/README.md)";
    by_kind[page.kind].insert(page.names.begin(), page.names.end());
  }
  return by_kind;
}

// ---- the names a state holds ----------------------------------------------------------

// Globals, the string-keyed fields of global tables, and one level further
// (input.mouse.x); then the methods of the typed objects given as arguments, each
// under the prefix a reference entry writes it with. A library reached again through
// another table (package.loaded.io) is not walked twice.
const char *const WALK = R"(
local names, global_tables = {}, {}
for _, v in pairs(_G) do if type(v) == 'table' then global_tables[v] = true end end
-- GAME's fields are the game's own hooks, documented as hooks, not as names.
local skip = { _G = true, ['package.loaded'] = true, GAME = true }
local function walk(t, prefix, depth)
  for k, v in pairs(t) do
    if type(k) == 'string' and not (depth > 0 and k:sub(1, 2) == '__') then
      local name = prefix .. k
      names[#names + 1] = name
      if type(v) == 'table' and depth < 2 and not skip[name] and (depth == 0 or not global_tables[v]) then
        walk(v, name .. '.', depth + 1)
      end
    end
  end
end
walk(_G, '', 0)
local objects = { ... }
for i = 1, #objects, 2 do
  local methods, prefix = objects[i], objects[i + 1]
  if type(methods) == 'table' then
    for k in pairs(methods) do
      if type(k) == 'string' and k:sub(1, 2) ~= '__' then names[#names + 1] = prefix .. k end
    end
  end
end
return table.concat(names, '\n')
)";

// Typed objects: the registry name of the methods' table and the prefix of their
// entries.
const std::pair<const char *, const char *> OBJECTS[] = {
    {"SDL_Surface", "surface:"}, {"PixelMap", "map:"}, {"Font", "font:"}, {"FILE*", "file:"}, {"screen", "screen."},
};

// The names state L holds, one per line.
std::string names_in(lua_State *L) {
  if (luaL_loadstring(L, WALK) != 0) return std::string("walk: ") + lua_tostring(L, -1);
  for (const auto &object : OBJECTS) {
    lua_getfield(L, LUA_REGISTRYINDEX, object.first);
    lua_pushstring(L, object.second);
  }
  if (lua_pcall(L, 2 * (int)(sizeof OBJECTS / sizeof OBJECTS[0]), 1, 0) != 0)
    return std::string("walk: ") + lua_tostring(L, -1);
  std::string names = lua_tostring(L, -1);
  lua_pop(L, 1);
  return names;
}

std::set<std::string> lines_of(const std::string &text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.insert(line);
  return lines;
}

uint32_t fake_time = 0;
uint32_t fake_now(void) { return fake_time; }
void fake_delay(uint32_t millis) { fake_time += millis ? millis : 1; }

// The names of both game states after start-up and one tick (input and FPS are set
// in the tick), each tagged with its states.
std::map<std::string, std::string> game_state_names(void) {
  DataTree tree;
  tree.write("Config.lua", "Render = { Resolution = { 640, 480 } }\n");
  tree.write("data/Loading.bmp", make_bmp8(2, 2, std::string(4, '\1'), {{0, 0, 0}, {255, 255, 255}}));
  tree.write("data/init.lua", "GAME = { Init = function() end, Think = function() end, Draw = function() end }\n");
  ChildResult r = run_in_child(tree.root, [] {
    host_clock = HostClock{fake_now, fake_delay};
    LoopState loop = {};
    start_engine(&loop);
    run_tick(&loop);
    printf("%s\n--\n%s\n", names_in(client_state()).c_str(), names_in(server_state()).c_str());
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  size_t split = r.out.find("\n--\n");
  EXPECT_NE(split, std::string::npos) << r.out;
  if (split == std::string::npos) return {};
  std::map<std::string, std::string> names;
  for (const std::string &name : lines_of(r.out.substr(0, split))) names[name] = "client";
  for (const std::string &name : lines_of(r.out.substr(split + 4)))
    names[name] = names.count(name) ? "client and server" : "server";
  return names;
}

// The names of quill's own libraries: a state opened as quill opens it, with the
// names rooted where quill differs from the game states (the rest is the same).
std::set<std::string> quill_library_names(void) {
  lua_State *L = luaL_newstate();
  for (lua_CFunction open : {luaopen_base, luaopen_package, luaopen_table, luaopen_io, luaopen_os, luaopen_string,
                             luaopen_math, luaopen_debug}) {
    lua_pushcfunction(L, open);
    lua_call(L, 0, 0);
  }
  std::set<std::string> names;
  for (const std::string &name : lines_of(names_in(L))) {
    std::string root = name.substr(0, name.find_first_of(".:"));
    if (root == "package" || root == "require" || root == "module" || root == "io" || root == "os" ||
        root == "debug" || root == "file")
      names.insert(name);
  }
  lua_close(L);
  return names;
}

// Whether name has an entry of its own, or is the table of documented entries (the
// library pbm is documented by its entries pbm.load, pbm.create, ...).
bool is_documented(const Places &documented, const std::string &name) {
  if (documented.count(name)) return true;
  for (const char *separator : {".", ":"}) {
    auto next = documented.lower_bound(name + separator);
    if (next != documented.end() && next->first.rfind(name + separator, 0) == 0) return true;
  }
  return false;
}

// "  name (where)" lines for a message.
template <typename Map>
std::string listing(const std::vector<std::string> &names, const Map &where) {
  std::string text;
  for (const std::string &name : names) text += "  " + name + " (" + where.at(name) + ")\n";
  return text;
}

// ---- the tests -------------------------------------------------------------------------

// Every ```lua example of docs/ compiles: a renamed keyword or a changed syntax cannot
// leave examples behind that no longer load.
TEST(ApiReference, EveryExampleCompiles) {
  lua_State *L = luaL_newstate();
  int examples = 0;
  for (const auto &entry : std::filesystem::directory_iterator(QUILL_DOCS_DIR)) {
    if (entry.path().extension() != ".md") continue;
    std::string text = read_whole_file(entry.path());
    std::string where = "docs/" + entry.path().filename().string();
    for (size_t at = text.find("```lua\n"); at != std::string::npos; at = text.find("```lua\n", at)) {
      size_t start = at + 7, end = text.find("```", start);
      ASSERT_NE(end, std::string::npos) << where << ": an example is not closed";
      int line = 1 + (int)std::count(text.begin(), text.begin() + (long)start, '\n');
      std::string name = "=" + where + ":" + std::to_string(line);
      EXPECT_EQ(luaL_loadbuffer(L, text.data() + start, end - start, name.c_str()), 0) << lua_tostring(L, -1);
      lua_settop(L, 0);
      examples++;
      at = end + 3;
    }
  }
  EXPECT_GT(examples, 0);
  lua_close(L);
}

TEST(ApiReference, MarkupTakesEntryHeadingsAndGeneratedButtonRows) {
  Page page = parse_page("<!-- reference: game -->\n"
                         "# Title with `code`\n"
                         "### `snd.play(name [, volume [, pan]])`\n"
                         "### `IO.READ`, `IO.WRITE` and `IO.TEXT`\n"
                         "### `input.btn_time[n]`\n"
                         "### A heading that is no entry: `not.this`\n"
                         "Text with `net.send(msg)` in it.\n"
                         "| `BTN.UP` | 0 |\n"
                         "<!-- begin generated tables by a tool -->\n"
                         "| `BTN.DOWN` | 1 | 0x0002 |\n"
                         "| 8 | `KEY.BACKSPACE` |\n"
                         "<!-- end generated tables -->\n",
                         "page.md");
  EXPECT_EQ(page.kind, "game");
  std::set<std::string> names;
  for (const auto &entry : page.names) names.insert(entry.first);
  EXPECT_EQ(names, (std::set<std::string>{"snd.play", "IO.READ", "IO.WRITE", "IO.TEXT", "input.btn_time", "BTN.DOWN"}));
  EXPECT_EQ(page.names.at("IO.WRITE"), "page.md:4");
}

// A failure lists what is missing: a name the engine registers without an entry (add
// one to the page of its library), or an entry of something that does not exist (a
// misspelt or removed name).
TEST(ApiReference, EveryGameNameIsDocumentedAndEveryEntryExists) {
  std::map<std::string, Places> reference = read_reference();
  const Places &documented = reference["game"];
  std::map<std::string, std::string> registered = game_state_names();
  ASSERT_FALSE(registered.empty());

  std::vector<std::string> undocumented, unknown;
  for (const auto &name : registered)
    if (!is_documented(documented, name.first)) undocumented.push_back(name.first);
  for (const auto &entry : documented)
    if (!registered.count(entry.first)) unknown.push_back(entry.first);
  EXPECT_TRUE(undocumented.empty())
      << "in the game states but without an entry in docs/ (add a heading such as '### `pbm.load(name)`' to the "
         "page of its library; see docs/README.md):\n"
      << listing(undocumented, registered);
  EXPECT_TRUE(unknown.empty()) << "documented in docs/ but in neither game state:\n" << listing(unknown, documented);
}

TEST(ApiReference, QuillsOwnLibrariesAreDocumentedAndExist) {
  std::map<std::string, Places> reference = read_reference();
  const Places &documented = reference["quill"];
  std::set<std::string> registered = quill_library_names();
  ASSERT_FALSE(registered.empty());

  std::vector<std::string> undocumented, unknown;
  std::map<std::string, std::string> where;
  for (const std::string &name : registered) {
    where[name] = "quill";
    if (!is_documented(documented, name)) undocumented.push_back(name);
  }
  for (const auto &entry : documented)
    if (!registered.count(entry.first)) unknown.push_back(entry.first);
  EXPECT_TRUE(undocumented.empty()) << "in quill's libraries but without an entry in docs/quill.md:\n"
                                    << listing(undocumented, where);
  EXPECT_TRUE(unknown.empty()) << "documented in docs/quill.md but not in quill's libraries:\n"
                               << listing(unknown, documented);
}

} // namespace
