// engine/input.cpp — key events to button state through the binding list.
//
// Games never see keys. A key-down sets the held and pressed bits of every button
// bound to it, a key-up sets the released bit and clears the held one, and the
// per-tick masks are cleared once both states have run their tick.
#include "input.h"

#include <SDL.h>

#include <cstdlib>

#include "host.h"

const char *const button_names[BUTTON_COUNT] = {
    "UP",    "DOWN", "LEFT",  "RIGHT", "JUMP", "SHOOT", "PREVWEAPON", "NEXTWEAPON",
    "ITEMS", "MAP",  "CHECK", "OK",    "QUIT", "CHAT",  "LOG",        "SCORE",
};

ButtonState buttons = {};
BindingList bindings = {0, nullptr};

static const int32_t ESCAPE_KEY = 27;

void append_binding(int32_t key, uint8_t button) {
  if (bindings.count == UINT16_MAX)
    fatal_error("Too many key bindings in Config.lua (at most %u)\n", (unsigned)UINT16_MAX);
  KeyBinding *grown =
      (KeyBinding *)realloc(bindings.entries, (bindings.count + 1) * sizeof(KeyBinding));
  if (!grown) fatal_error("Out of memory while reading the key bindings\n");
  bindings.entries = grown;
  bindings.entries[bindings.count++] = KeyBinding{key, button};
}

// Only bits 0 to 15 of the 32-bit shift reach the 16-bit masks, so button numbers
// 16 to 31 change nothing and 32 to 47 act like 0 to 15.
static inline uint16_t button_mask(uint8_t button) {
  return (uint16_t)(1u << (button % 32));
}

static void key_down(int32_t key) {
  for (uint16_t i = 0; i < bindings.count; i++) {
    if (bindings.entries[i].key != key) continue;
    uint16_t mask = button_mask(bindings.entries[i].button);
    buttons.held |= mask;
    buttons.pressed |= mask;
  }
}

static void key_up(int32_t key) {
  for (uint16_t i = 0; i < bindings.count; i++) {
    if (bindings.entries[i].key != key) continue;
    uint16_t mask = button_mask(bindings.entries[i].button);
    buttons.released |= mask;
    buttons.held &= (uint16_t)~mask;
  }
}

bool handle_event(const SDL_Event *event) {
  switch (event->type) {
  case SDL_ACTIVEEVENT:
    // Only a full-screen game stops drawing in the background.
    if (host.flags & HOST_FULLSCREEN) {
      if (event->active.gain) host.flags |= HOST_DISPLAY_ACTIVE;
      else host.flags &= (uint8_t)~HOST_DISPLAY_ACTIVE;
    }
    return false;
  case SDL_KEYDOWN:
    key_down((int32_t)event->key.keysym.sym);
    return event->key.keysym.sym == ESCAPE_KEY;
  case SDL_KEYUP:
    key_up((int32_t)event->key.keysym.sym);
    return false;
  case SDL_QUIT:
    return true;
  case SDL_VIDEOEXPOSE:
    host.flags |= HOST_DISPLAY_ACTIVE;
    return false;
  default:
    return false;
  }
}

void advance_hold_counters(void) {
  for (int i = 0; i < BUTTON_COUNT; i++)
    if (buttons.held & (1u << i)) buttons.hold_ticks[i]++;
}

void finish_input_tick(void) {
  for (int i = 0; i < BUTTON_COUNT; i++)
    if (buttons.released & (1u << i)) buttons.hold_ticks[i] = 0;
  buttons.pressed = 0;
  buttons.released = 0;
}
