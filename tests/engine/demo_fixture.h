// tests/engine/demo_fixture.h — what the tests that play the demo game (game/) share:
// a copy of its tree, a clock that moves only when the loop waits, and key presses
// pushed as SDL events.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <filesystem>

#include "fixture.h"

inline const std::filesystem::path GAME_DIR = std::filesystem::path(__FILE__).parent_path() / "../../game";

// The loop's clock: every wait moves it by what was asked (at least 1 ms), so a run
// goes as fast as the machine allows and no tick is ever late.
inline uint32_t fake_time = 0;
inline uint32_t fake_now(void) { return fake_time; }
inline void fake_delay(uint32_t millis) { fake_time += millis ? millis : 1; }

// The demo's tree without any save file a local run may have left in "base".
inline void copy_demo(const DataTree &tree) {
  std::filesystem::copy(GAME_DIR / "Config.lua", tree.root / "Config.lua");
  std::filesystem::copy(GAME_DIR / "data", tree.root / "data", std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(tree.root / "base");
}

inline void push_key(Uint8 type, SDLKey sym) {
  SDL_Event event = {};
  event.type = type;
  event.key.type = type;
  event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  event.key.keysym.sym = sym;
  SDL_PushEvent(&event);
}
