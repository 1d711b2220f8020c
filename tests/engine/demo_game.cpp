// The demo game "Ember Drift" (game/) played headless: scripted keys take it from
// the title into a game, fly, shoot and bomb, crash three times into the cave floor
// for a game over that saves the best score, and quit with Escape. The run uses a
// copy of the game's data tree and a clock that moves only when the loop waits, so
// hundreds of ticks take a moment. Any hook that raises ends the run through the
// fatal path, with exit code 1 and the error on standard error.
#include <SDL.h>
#include <gtest/gtest.h>

#include <map>

#include "demo_fixture.h"
#include "game_host.h"
#include "main_loop.h"

namespace {

// One scripted key change: before tick `tick`, key `sym` goes down or up.
struct KeyStep {
  int tick;
  Uint8 type;
  SDLKey sym;
};

// Enter on the title; right and fire for a while with two bombs; then down into
// the floor until the three lives are gone; Enter again once the game-over screen
// takes it, so a second game starts.
const KeyStep FULL_GAME[] = {
    {10, SDL_KEYDOWN, SDLK_RETURN}, {12, SDL_KEYUP, SDLK_RETURN},  {20, SDL_KEYDOWN, SDLK_RIGHT},
    {20, SDL_KEYDOWN, SDLK_z},      {50, SDL_KEYDOWN, SDLK_x},     {52, SDL_KEYUP, SDLK_x},
    {60, SDL_KEYUP, SDLK_RIGHT},    {100, SDL_KEYDOWN, SDLK_x},    {102, SDL_KEYUP, SDLK_x},
    {130, SDL_KEYDOWN, SDLK_DOWN},  {200, SDL_KEYUP, SDLK_z},      {560, SDL_KEYUP, SDLK_DOWN},
    {580, SDL_KEYDOWN, SDLK_RETURN}, {582, SDL_KEYUP, SDLK_RETURN},
};

// Prints every number and boolean of the registered game table's field `field` as
// "label.key=value" lines, for the parent to read.
void print_fields(lua_State *L, const char *label, const char *field) {
  lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
  lua_getfield(L, -1, field);
  if (lua_istable(L, -1)) {
    lua_pushnil(L);
    while (lua_next(L, -2)) {
      if (lua_type(L, -2) == LUA_TSTRING) {
        if (lua_type(L, -1) == LUA_TNUMBER) printf("%s.%s=%.14g\n", label, lua_tostring(L, -2), lua_tonumber(L, -1));
        else if (lua_type(L, -1) == LUA_TBOOLEAN) printf("%s.%s=%d\n", label, lua_tostring(L, -2), lua_toboolean(L, -1));
      }
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 2);
}

struct DemoRun {
  ChildResult child;
  std::map<std::string, double> fields; // "client.stats.sent" and the like
};

// Runs the demo in tree for `ticks` ticks with the scripted keys, prints the game's
// statistics, then presses Escape, which must end the loop in that very tick.
DemoRun run_demo(const DataTree &tree, const KeyStep *steps, size_t step_count, int ticks) {
  DemoRun run;
  run.child = run_in_child(tree.root, [&] {
    host_clock = HostClock{fake_now, fake_delay};
    LoopState loop = {};
    start_engine(&loop);
    size_t next = 0;
    for (int tick = 1; tick <= ticks; tick++) {
      for (; next < step_count && steps[next].tick == tick; next++) push_key(steps[next].type, steps[next].sym);
      if (!run_tick(&loop)) {
        printf("quit early in tick %d\n", tick);
        return;
      }
    }
    print_fields(client_state(), "client.stats", "stats");
    print_fields(client_state(), "client.view", "view");
    print_fields(server_state(), "server.stats", "stats");
    push_key(SDL_KEYDOWN, SDLK_ESCAPE);
    if (run_tick(&loop)) printf("escape did not quit\n");
  });
  std::istringstream lines(run.child.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) run.fields[line.substr(0, eq)] = std::stod(line.substr(eq + 1));
  }
  return run;
}

unsigned big_endian(const std::string &bytes, size_t at, size_t count) {
  unsigned value = 0;
  for (size_t i = 0; i < count; i++) value = value * 256 + (unsigned char)bytes[at + i];
  return value;
}

TEST(DemoGame, PlaysAGameSavesTheBestScoreAndReadsItBack) {
  DataTree tree;
  copy_demo(tree);
  DemoRun first = run_demo(tree, FULL_GAME, std::size(FULL_GAME), 600);
  ASSERT_EQ(first.child.exit_code, 0) << first.child.err;
  EXPECT_EQ(first.child.err, "");
  EXPECT_EQ(first.child.out.find("quit early"), std::string::npos);
  EXPECT_EQ(first.child.out.find("escape did not quit"), std::string::npos);
  auto &f = first.fields;

  // Gameplay was reached and lasted, both ways of the message exchange carried it,
  // and the whole cave was painted through the pixel map (320 columns at start).
  EXPECT_GT(f["client.stats.play_ticks"], 200) << first.child.out;
  EXPECT_EQ(f["server.stats.inputs"], f["client.stats.play_ticks"]);
  EXPECT_GE(f["client.stats.received"], 3 * 600);
  EXPECT_EQ(f["server.stats.received"], f["client.stats.sent"]);
  EXPECT_GE(f["client.stats.columns"], 320 + 500);
  EXPECT_EQ(f["client.stats.frames"], 600);
  EXPECT_EQ(f["client.stats.saw_over"], 1);

  // One game ended; its record was written, read back and shown to the client;
  // the second game, started after the game-over screen, is running.
  EXPECT_EQ(f["server.stats.games"], 1);
  EXPECT_EQ(f["client.view.mode"], 1);
  EXPECT_EQ(f["client.view.games"], 1);
  double best = f["server.stats.saved_best"];
  EXPECT_GT(best, 0);
  EXPECT_EQ(f["client.view.best"], best);

  std::string save = read_whole_file(tree.path("base/emberdrift.sav"));
  ASSERT_EQ(save.size(), 11u);
  EXPECT_EQ(save.substr(0, 4), "EMBR");
  EXPECT_EQ(save[4], 1);
  EXPECT_EQ(big_endian(save, 5, 4), (unsigned)best);
  EXPECT_EQ(big_endian(save, 9, 2), 1u);

  // A second start reads the file: the title shows the saved best and game count.
  DemoRun second = run_demo(tree, nullptr, 0, 20);
  ASSERT_EQ(second.child.exit_code, 0) << second.child.err;
  EXPECT_EQ(second.fields["client.view.best"], best);
  EXPECT_EQ(second.fields["client.view.games"], 1);
  EXPECT_EQ(second.fields["client.view.mode"], 0);
}

TEST(DemoGame, SaveFilesThatAreNotWholeRecordsAreIgnored) {
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"another magic", std::string("NOPE\1\0\0\0\7\0\1", 11)},
      {"another version", std::string("EMBR\2\0\0\0\7\0\1", 11)},
      {"cut in the best score", std::string("EMBR\1\0\0", 7)},
      {"cut in the game count", std::string("EMBR\1\0\0\0\7\0", 10)},
      {"empty", ""},
  };
  for (const auto &c : cases) {
    DataTree tree;
    copy_demo(tree);
    tree.write("base/emberdrift.sav", c.bytes);
    DemoRun run = run_demo(tree, nullptr, 0, 5);
    ASSERT_EQ(run.child.exit_code, 0) << c.what << ": " << run.child.err;
    ASSERT_EQ(run.fields.count("client.view.best"), 1u) << run.child.out;
    EXPECT_EQ(run.fields["client.view.best"], 0) << c.what;
    EXPECT_EQ(run.fields["client.view.games"], 0) << c.what;
  }
}

} // namespace
