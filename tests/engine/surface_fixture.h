// tests/engine/surface_fixture.h — a client-like state with the surface, screen and
// pixel map libraries over SDL's dummy video driver, the back buffer of a 640 by 480
// window, and access to the pixels of script surfaces.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "gfx.h"
#include "lib_pixelmap.h"
#include "lib_surface.h"
#include "main_loop.h"
#include "script_state.h"

class SurfaceTest : public ::testing::Test {
protected:
  DataTree tree;
  std::string previous_dir;
  ScriptState state{{open_surface_library, open_surface_metatable, open_screen_object, open_pixelmap_metatable}};

  static void SetUpTestSuite() {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    host.scale = 1;
    host.flags = 0;
    set_video_mode();
  }
  static void TearDownTestSuite() { SDL_Quit(); }

  void SetUp() override {
    previous_dir = std::filesystem::current_path();
    std::filesystem::current_path(tree.root);
    host.flags = 0;
    host.mod_path = nullptr;
    lua_getfield(state.L, LUA_REGISTRYINDEX, "screen");
    lua_setglobal(state.L, "screen");
  }
  void TearDown() override { std::filesystem::current_path(previous_dir); }

  std::string eval(const std::string &code) { return state.eval(code); }

  // The media library surface of the surface object in the global name.
  SDL_Surface *surface(const char *name) {
    lua_getglobal(state.L, name);
    SurfaceObject *s = (SurfaceObject *)luaL_checkudata(state.L, -1, SURFACE_TYPE);
    lua_pop(state.L, 1);
    return s->surf;
  }

  static Uint8 &index_at(SDL_Surface *s, int x, int y) { return ((Uint8 *)s->pixels)[y * s->pitch + x]; }

  static Uint32 screen_pixel(int x, int y) {
    SDL_Surface *b = back_buffer();
    Uint32 value = 0;
    memcpy(&value, (Uint8 *)b->pixels + y * b->pitch + x * b->format->BytesPerPixel, b->format->BytesPerPixel);
    return value;
  }
  static SDL_Color screen_color(int x, int y) {
    SDL_Color c = {0, 0, 0, 0};
    SDL_GetRGB(screen_pixel(x, y), back_buffer()->format, &c.r, &c.g, &c.b);
    return c;
  }
};
