// engine/input.h — the sixteen abstract buttons, the key bindings that drive them,
// and the handling of media-library events.
#pragma once

#include <cstdint>

union SDL_Event;

enum { BUTTON_COUNT = 16 };

// Button names in button-number order (the scripts' BTN table).
extern const char *const button_names[BUTTON_COUNT];

// The button state of the current tick; all zero at start.
struct ButtonState {
  uint16_t held;                  // bit i set while button i is held
  uint16_t pressed;               // bit i set when button i went down this tick
  uint16_t released;              // bit i set when button i went up this tick
  uint8_t hold_ticks[BUTTON_COUNT]; // ticks button i has been held, modulo 256
};
extern ButtonState buttons;

// One key driving one button. A key may appear several times, and so may a button.
struct KeyBinding {
  int32_t key;    // the media library's key symbol number
  uint8_t button; // button number; its mask is 1 << (button % 32)
};

// The bindings from the configuration, in the order they were appended.
struct BindingList {
  uint16_t count;      // number of bindings
  KeyBinding *entries; // exactly count entries (malloc'd), never shrunk
};
extern BindingList bindings;

// Appends (key, button) at the end of the binding list.
void append_binding(int32_t key, uint8_t button);

// Handles one event from SDL_PollEvent; true when it asks the program to quit
// (Escape, or the window closed).
bool handle_event(const SDL_Event *event);

// Adds a tick to the hold counter of every held button (after event polling).
void advance_hold_counters(void);

// Ends the tick: released buttons' counters go to 0, pressed and released masks clear.
void finish_input_tick(void);
