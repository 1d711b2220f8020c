// The demo game "Ember Drift" (game/) soaked headless: thousands of ticks of random
// button input from a fixed seed, on a clock that moves only when the loop waits,
// so the run goes as fast as the machine allows and every tick draws. The run must
// end without a crash or a fatal error, and the memory the collector reports for
// each state must stay flat once the game has warmed up: every tick ends with a
// full collection, so growth from one sample to the next is memory still reachable,
// a leak in the host's or the game's bookkeeping.
//
// QUILL_SOAK_TICKS sets the length (5,000 by default, the ctest form); the long form
// is tests/soak/run.sh. The samples are printed as "soak tick client server" lines
// with the live bytes of both states.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "demo_fixture.h"
#include "game_host.h"
#include "main_loop.h"

namespace {

// Every key the demo's configuration binds, and two it does not. Escape is left
// out: it would end the run.
const SDLKey SOAK_KEYS[] = {SDLK_UP,       SDLK_DOWN,     SDLK_LEFT, SDLK_RIGHT, SDLK_z, SDLK_SPACE, SDLK_x,
                            SDLK_RETURN,   SDLK_KP_ENTER, SDLK_TAB,  SDLK_p,     SDLK_c, SDLK_q,     SDLK_F5};

// The random player: in each tick, each key changes (down when up, up when down)
// with a small chance, so holds of many lengths, taps within one tick and chords
// all occur. The seed is fixed, so every run plays the same game.
struct RandomPlayer {
  std::mt19937 rng{20240612};
  bool down[std::size(SOAK_KEYS)] = {};

  void play_tick() {
    std::uniform_int_distribution<int> roll(0, 99);
    for (size_t k = 0; k < std::size(SOAK_KEYS); k++) {
      if (roll(rng) >= 6) continue;
      down[k] = !down[k];
      push_key(down[k] ? SDL_KEYDOWN : SDL_KEYUP, SOAK_KEYS[k]);
      // Now and then the key bounces back within the same tick.
      if (roll(rng) < 10) {
        down[k] = !down[k];
        push_key(down[k] ? SDL_KEYDOWN : SDL_KEYUP, SOAK_KEYS[k]);
      }
    }
  }
};

// Live bytes of a state, after a full collection.
long live_bytes(lua_State *L) {
  lua_gc(L, LUA_GCCOLLECT, 0);
  return (long)lua_gc(L, LUA_GCCOUNT, 0) * 1024 + lua_gc(L, LUA_GCCOUNTB, 0);
}

struct Sample {
  long tick, client, server;
};

int soak_ticks() {
  const char *text = getenv("QUILL_SOAK_TICKS");
  int ticks = text ? atoi(text) : 0;
  return ticks >= 100 ? ticks : 5000;
}

TEST(Soak, DemoGameWithRandomButtonsRunsAndKeepsItsMemoryFlat) {
  const int ticks = soak_ticks();
  const int every = ticks / 10;
  DataTree tree;
  copy_demo(tree);
  ChildResult child = run_in_child(tree.root, [&] {
    host_clock = HostClock{fake_now, fake_delay};
    LoopState loop = {};
    start_engine(&loop);
    RandomPlayer player;
    printf("soak 0 %ld %ld\n", live_bytes(client_state()), live_bytes(server_state()));
    for (int tick = 1; tick <= ticks; tick++) {
      player.play_tick();
      if (!run_tick(&loop)) {
        printf("quit in tick %d\n", tick);
        return;
      }
      if (tick % every == 0)
        printf("soak %d %ld %ld\n", tick, live_bytes(client_state()), live_bytes(server_state()));
    }
    lua_getfield(server_state(), LUA_REGISTRYINDEX, "GAME");
    lua_getfield(server_state(), -1, "stats");
    lua_getfield(server_state(), -1, "games");
    printf("games %d\n", (int)lua_tointeger(server_state(), -1));
  });
  ASSERT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.err, "");
  EXPECT_EQ(child.out.find("quit in tick"), std::string::npos) << child.out;

  std::vector<Sample> samples;
  std::istringstream lines(child.out);
  std::string word;
  int games = -1;
  while (lines >> word) {
    if (word == "soak") {
      Sample s;
      lines >> s.tick >> s.client >> s.server;
      samples.push_back(s);
    } else if (word == "games") {
      lines >> games;
    }
  }
  ASSERT_EQ(samples.size(), 11u) << child.out;
  printf("%8s %14s %14s\n", "tick", "client bytes", "server bytes");
  for (const Sample &s : samples) printf("%8ld %14ld %14ld\n", s.tick, s.client, s.server);
  printf("games played: %d\n", games);
  // The random player does finish games (and so writes the best-score file).
  EXPECT_GT(games, 0);

  // Warm-up is the first tenth of the run: pictures, caches and the cave are in
  // place by then. From there on no sample may exceed the largest of the first
  // half by more than an eighth: a leak of even a few bytes a tick would.
  auto peak = [&](size_t from, size_t to, long Sample::*field) {
    long most = 0;
    for (size_t i = from; i < to; i++) most = std::max(most, samples[i].*field);
    return most;
  };
  for (long Sample::*field : {&Sample::client, &Sample::server}) {
    long early = peak(1, 6, field), late = peak(6, samples.size(), field);
    EXPECT_LE(late, early + early / 8) << (field == &Sample::client ? "client" : "server") << "\n" << child.out;
  }
}

} // namespace
