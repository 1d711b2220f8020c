// engine/input.cpp — key events to button state through the binding list.
//
// Games never see keys. A key-down sets the held and pressed bits of every button
// bound to it, a key-up sets the released bit and clears the held one, and the
// per-tick masks are cleared once both states have run their tick. Gamepad inputs
// drive buttons the same way through their own bindings, so a game sees only buttons.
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
PadBindingList pad_bindings = {0, nullptr};
MouseState mouse = {0, 0, 0, 0, 0};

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

void append_pad_binding(PadBinding binding) {
  if (pad_bindings.count == UINT16_MAX)
    fatal_error("Too many joystick bindings in Config.lua (at most %u)\n", (unsigned)UINT16_MAX);
  PadBinding *grown =
      (PadBinding *)realloc(pad_bindings.entries, (pad_bindings.count + 1) * sizeof(PadBinding));
  if (!grown) fatal_error("Out of memory while reading the joystick bindings\n");
  binding.active = false;
  pad_bindings.entries = grown;
  pad_bindings.entries[pad_bindings.count++] = binding;
}

void clear_pad_bindings(void) {
  free(pad_bindings.entries);
  pad_bindings = PadBindingList{0, nullptr};
}

// The pads opened at start-up; closed at shutdown before the media library quits.
struct OpenPads {
  SDL_Joystick **handles; // count handles (malloc'd), null entries for pads that would not open
  int count;
};
static OpenPads open_pad_list = {nullptr, 0};

void open_pads(void) {
  if (pad_bindings.count == 0 || open_pad_list.handles) return;
  int count = SDL_NumJoysticks();
  if (count <= 0) return;
  open_pad_list.handles = (SDL_Joystick **)calloc((size_t)count, sizeof(SDL_Joystick *));
  if (!open_pad_list.handles) fatal_error("Out of memory while opening the joysticks\n");
  open_pad_list.count = count;
  for (int i = 0; i < count; i++) open_pad_list.handles[i] = SDL_JoystickOpen(i);
}

void close_pads(void) {
  for (int i = 0; i < open_pad_list.count; i++)
    if (open_pad_list.handles[i]) SDL_JoystickClose(open_pad_list.handles[i]);
  free(open_pad_list.handles);
  open_pad_list = OpenPads{nullptr, 0};
}

static void press(uint16_t mask) {
  buttons.held |= mask;
  buttons.pressed |= mask;
}

static void release(uint16_t mask) {
  buttons.released |= mask;
  buttons.held &= (uint16_t)~mask;
}

// Whether binding b's input is held after the event.
static bool pad_input_held(const PadBinding &b, const SDL_Event *event) {
  switch (event->type) {
  case SDL_JOYBUTTONDOWN:
  case SDL_JOYBUTTONUP:
    return event->type == SDL_JOYBUTTONDOWN;
  case SDL_JOYAXISMOTION:
    return b.input == PAD_AXIS_NEGATIVE ? event->jaxis.value < -b.dead_zone : event->jaxis.value > b.dead_zone;
  default:
    return (event->jhat.value & b.direction) != 0;
  }
}

// Whether binding b listens to the input that the event is about.
static bool pad_binding_matches(const PadBinding &b, const SDL_Event *event) {
  switch (event->type) {
  case SDL_JOYBUTTONDOWN:
  case SDL_JOYBUTTONUP:
    return b.pad == event->jbutton.which && b.input == PAD_BUTTON && b.index == event->jbutton.button;
  case SDL_JOYAXISMOTION:
    return b.pad == event->jaxis.which && (b.input == PAD_AXIS_NEGATIVE || b.input == PAD_AXIS_POSITIVE) &&
           b.index == event->jaxis.axis;
  default:
    return b.pad == event->jhat.which && b.input == PAD_HAT;
  }
}

bool handle_pad_event(const SDL_Event *event) {
  if (event->type != SDL_JOYBUTTONDOWN && event->type != SDL_JOYBUTTONUP && event->type != SDL_JOYAXISMOTION &&
      event->type != SDL_JOYHATMOTION)
    return false;
  for (uint16_t i = 0; i < pad_bindings.count; i++) {
    PadBinding &b = pad_bindings.entries[i];
    if (!pad_binding_matches(b, event)) continue;
    bool held = pad_input_held(b, event);
    if (held == b.active) continue;
    b.active = held;
    if (held) press(button_mask(b.button));
    else release(button_mask(b.button));
  }
  return true;
}

void set_system_cursor(bool visible) { SDL_ShowCursor(visible ? SDL_ENABLE : SDL_DISABLE); }

// A window position in screen units: window pixels over the scale, halved.
static double window_to_units(int position) {
  int scale = host.scale > 0 ? host.scale : 1;
  return (position / scale) / 2.0;
}

static uint8_t mouse_mask(Uint8 button) { return button >= 1 && button <= 8 ? (uint8_t)(1u << (button - 1)) : 0; }

bool handle_event(const SDL_Event *event) {
  if (handle_pad_event(event)) return false;
  switch (event->type) {
  case SDL_MOUSEMOTION:
    mouse.x = window_to_units(event->motion.x);
    mouse.y = window_to_units(event->motion.y);
    return false;
  case SDL_MOUSEBUTTONDOWN:
  case SDL_MOUSEBUTTONUP: {
    mouse.x = window_to_units(event->button.x);
    mouse.y = window_to_units(event->button.y);
    uint8_t mask = mouse_mask(event->button.button);
    if (event->type == SDL_MOUSEBUTTONDOWN) {
      mouse.held |= mask;
      mouse.pressed |= mask;
    } else {
      mouse.held &= (uint8_t)~mask;
      mouse.released |= mask;
    }
    return false;
  }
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
  mouse.pressed = 0;
  mouse.released = 0;
}
