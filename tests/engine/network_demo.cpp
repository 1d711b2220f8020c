// The demo game for two players over 127.0.0.1: a listen server whose player is
// uid 1 and a second player who joins it, each flying a lantern boat of their own.
// Both run the engine in forked children with the real clock, headless.
#include <gtest/gtest.h>

#include <map>

#include "demo_fixture.h"
#include "game_host.h"
#include "main_loop.h"
#include "net_fixture.h"
#include "net_transport.h"

namespace {

// Prints the numbers and booleans of GAME[field] as "label.key=value" lines.
void print_fields(lua_State *L, const char *label, const char *field) {
  lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
  lua_getfield(L, -1, field);
  lua_pushnil(L);
  while (lua_istable(L, -2) && lua_next(L, -2)) {
    if (lua_type(L, -1) == LUA_TNUMBER) printf("%s.%s=%.14g\n", label, lua_tostring(L, -2), lua_tonumber(L, -1));
    else if (lua_type(L, -1) == LUA_TBOOLEAN) printf("%s.%s=%d\n", label, lua_tostring(L, -2), lua_toboolean(L, -1));
    lua_pop(L, 1);
  }
  lua_settop(L, 0);
}

std::map<std::string, double> fields_of(const std::string &out) {
  std::map<std::string, double> fields;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) fields[line.substr(0, eq)] = std::stod(line.substr(eq + 1));
  }
  return fields;
}

// Runs the demo for `ticks` ticks, holding Enter in ticks 40 to 42 when asked, then
// prints the statistics of its states.
void play(int ticks, bool press_start) {
  LoopState loop = {};
  start_engine(&loop);
  for (int tick = 1; tick <= ticks; tick++) {
    if (press_start && tick == 40) push_key(SDL_KEYDOWN, SDLK_RETURN);
    if (press_start && tick == 42) push_key(SDL_KEYUP, SDLK_RETURN);
    if (!run_tick(&loop)) return;
  }
  print_fields(client_state(), "client.stats", "stats");
  if (server_state()) print_fields(server_state(), "server.stats", "stats");
  end_network_sessions();
}

TEST(NetworkDemo, TwoPlayersFlyTogetherOverTheNetwork) {
  int port;
  DataTree host_tree, guest_tree;
  for (DataTree *t : {&host_tree, &guest_tree}) copy_demo(*t);
  // A later Net line (a retry on another port) replaces an earlier one.
  auto started = start_listening(&port, [&](int p) {
    std::ofstream(host_tree.path("Config.lua"), std::ios::app) << "Net = { Host = " << p << " }\n";
    return std::make_unique<Quillfane>(host_tree, Quillfane::Engine{[] { play(400, false); }});
  });
  Quillfane &host = *started;
  ASSERT_TRUE(server_listening(host)) << host.wait().err;
  std::ofstream(guest_tree.path("Config.lua"), std::ios::app)
      << "Net = { Join = \"127.0.0.1:" << port << "\", Timeout = 3 }\n";
  Quillfane guest(guest_tree, Quillfane::Engine{[] { play(550, true); }});

  const ChildResult &h = host.wait();
  ASSERT_EQ(h.exit_code, 0) << h.err;
  const ChildResult &g = guest.wait();
  ASSERT_EQ(g.exit_code, 0) << g.err;
  std::map<std::string, double> hf = fields_of(h.out), gf = fields_of(g.out);
  // The guest started the game; both players' clients saw both boats fly.
  EXPECT_EQ(hf["server.stats.players"], 2) << h.out;
  EXPECT_EQ(hf["client.stats.most_boats"], 2) << h.out;
  EXPECT_EQ(gf["client.stats.most_boats"], 2) << g.out;
  EXPECT_GT(gf["client.stats.play_ticks"], 0) << g.out;
  EXPECT_GT(hf["server.stats.inputs"], gf["client.stats.play_ticks"] / 2) << h.out << g.out;
  // The host quit first: the guest was told, and went on.
  EXPECT_EQ(gf["client.stats.lost"], 1) << g.out;
  EXPECT_EQ(hf["client.stats.lost"], 0) << h.out;
}

} // namespace
