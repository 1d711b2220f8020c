// The engine libraries inside the running host: which state gets which library, the
// screen object that Draw receives drawing into the presented back buffer, and files
// written by both states. Runs the host in a child process with a controlled clock.
#include <SDL.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "game_host.h"
#include "gfx.h"
#include "quill_aux.h"
#include "main_loop.h"

namespace {

// Time stands still except in fake_delay, so a run does not depend on the speed of the machine.
uint32_t fake_time = 0;
uint32_t fake_now(void) { return fake_time; }
// A delay of 0 still moves the clock by 1, so a loop that waits with zero delays sees time pass.
void fake_delay(uint32_t millis) { fake_time += millis ? millis : 1; }

// Both states run this script and CLIENT tells them apart. The surface is a local that Draw keeps
// as an upvalue, and p:finish() must come before the first draw because a locked surface is not
// drawn.
const char *const INIT = R"(
GAME = {}
local names = {'pbm', 'snd', 'BTN', 'io', 'IO', 'ENDIAN', 'SEEK', 'SIGNED', 'UNSIGNED', 'net', 'screen'}
local seen = {}
for _, name in ipairs(names) do seen[#seen + 1] = name .. '=' .. type(_G[name]) end
print((CLIENT and 'client ' or 'server ') .. table.concat(seen, ' '))

local f = io.open((CLIENT and 'client' or 'server') .. '.dat', IO.WRITE, ENDIAN.BIG)
f:putnum(0x0102, 2)
f:close()

if CLIENT then
  local s = pbm.create(2, 2)  -- 4 by 4 pixels, index 0 everywhere
  s:setColorIndex(0, 0x00FF00)
  s:setColorIndex(1, 0xFF0000)
  local p = s:getPixels()
  p:setColorIndex(1, 1, 1)    -- the bottom right 2 by 2 block
  p:finish()
  function GAME.Draw(game, screen)
    screen.clear(0x0000FF)
    screen.draw(s, nil, {1, 1})
  end
end
function GAME.Init() end
function GAME.Think() end
)";

std::string color_at(SDL_Surface *s, int x, int y) {
  // Starting from zero keeps the bytes that a pixel format of under 4 bytes does not fill from
  // disturbing the value.
  Uint32 value = 0;
  memcpy(&value, (Uint8 *)s->pixels + y * s->pitch + x * s->format->BytesPerPixel, s->format->BytesPerPixel);
  Uint8 r, g, b;
  SDL_GetRGB(value, s->format, &r, &g, &b);
  char text[8];
  snprintf(text, sizeof text, "%02X%02X%02X", r, g, b);
  return text;
}

TEST(GameLibraries, EachStateGetsItsLibrariesAndDrawReachesTheScreen) {
  DataTree tree;
  tree.write("Config.lua", "Render = { Resolution = { 640, 480 } }\n");
  tree.write("data/Loading.bmp", make_bmp8(2, 2, std::string("\1\1\1\1", 4), {{0, 0, 0}, {255, 255, 255}}));
  tree.write("data/init.lua", INIT);
  // The scripts' .dat files end up in base, where the last two checks read them.
  std::filesystem::create_directories(tree.root / "base");

  ChildResult r = run_in_child(tree.root, [] {
    // The clock is replaced before the engine starts, so startup waits run on fake time too.
    host_clock = HostClock{fake_now, fake_delay};
    LoopState loop = {};
    start_engine(&loop);
    // These are registry keys of the types' metatables. Each lookup pushes one value, nil
    // included, so one pop per state always balances the stack.
    for (const char *type : {"SDL_Surface", "PixelMap", "screen", "FILE*"}) {
      lua_getfield(client_state(), LUA_REGISTRYINDEX, type);
      lua_getfield(server_state(), LUA_REGISTRYINDEX, type);
      printf("%s client %s server %s\n", type, luaL_typename(client_state(), -1), luaL_typename(server_state(), -1));
      lua_pop(client_state(), 1);
      lua_pop(server_state(), 1);
    }
    run_tick(&loop);
    SDL_Surface *screen = back_buffer();
    // The samples run down the diagonal. The 4 by 4 pixel surface drawn at unit (1, 1) covers
    // pixels 2 to 5, so 2 is green, 4 and 5 lie in the red block, and 1 and 6 show the blue clear
    // colour.
    printf("%s %s %s %s %s\n", color_at(screen, 1, 1).c_str(), color_at(screen, 2, 2).c_str(),
           color_at(screen, 4, 4).c_str(), color_at(screen, 5, 5).c_str(), color_at(screen, 6, 6).c_str());
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The client's line comes first because its init.lua runs before the server's. screen is nil as
  // a global in both, since Draw gets it as a parameter.
  EXPECT_EQ(r.out,
            "client pbm=table snd=table BTN=table io=table IO=table ENDIAN=table SEEK=table SIGNED=boolean UNSIGNED=boolean "
            "net=table screen=nil\n"
            "server pbm=nil snd=nil BTN=table io=table IO=table ENDIAN=table SEEK=table SIGNED=boolean UNSIGNED=boolean "
            "net=table screen=nil\n"
            "SDL_Surface client table server nil\n"
            "PixelMap client table server nil\n"
            "screen client table server nil\n"
            "FILE* client table server table\n"
            "0000FF 00FF00 FF0000 FF0000 0000FF\n");
  // Big-endian order puts the high byte of 0x0102 first; little-endian would give 02 01.
  EXPECT_EQ(read_whole_file(tree.path("base/client.dat")), "\x01\x02");
  EXPECT_EQ(read_whole_file(tree.path("base/server.dat")), "\x01\x02");
}

} // namespace
