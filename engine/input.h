// engine/input.h — the sixteen abstract buttons, the key and gamepad bindings that
// drive them, the mouse, and the handling of media-library events.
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

// What a gamepad binding listens to.
enum PadInput : uint8_t {
  PAD_BUTTON,        // a pad button held down
  PAD_AXIS_NEGATIVE, // an axis pushed below -dead_zone
  PAD_AXIS_POSITIVE, // an axis pushed above dead_zone
  PAD_HAT,           // a hat (of any number) pointing in direction
};

// One pad input driving one button, as a key binding does. A binding is active while
// its input is held; it presses its button when it becomes active and releases it
// when it stops being active.
struct PadBinding {
  uint8_t pad;        // the media library's device index (Config's Joystick[pad + 1])
  uint8_t input;      // PadInput
  uint8_t index;      // the button or axis number (unused for PAD_HAT)
  uint8_t direction;  // PAD_HAT: SDL_HAT_UP, _RIGHT, _DOWN or _LEFT
  uint8_t button;     // button number; its mask is 1 << (button % 32)
  int16_t dead_zone;  // axes: how far from the centre counts as held (0 to 32767)
  bool active;        // whether the input is held now
};

// The pad bindings from the configuration, in the order they were appended.
struct PadBindingList {
  uint16_t count;      // number of bindings
  PadBinding *entries; // exactly count entries (malloc'd)
};
extern PadBindingList pad_bindings;

// Appends a pad binding (inactive) at the end of the list.
void append_pad_binding(PadBinding binding);

// Forgets every pad binding (tests and the fuzzing harness start afresh with it).
void clear_pad_bindings(void);

// Opens every gamepad the media library reports, when there is a pad binding at
// all: without one, pads stay closed and send nothing.
void open_pads(void);

// Shutdown, before the media library quits: closes the pads open_pads opened.
void close_pads(void);

// Applies a joystick event (button, axis or hat) to the button state through the pad
// bindings; false for any other event.
bool handle_pad_event(const SDL_Event *event);

// The mouse in screen units of the 640 by 480 picture, whatever the window's scale.
struct MouseState {
  double x, y;      // the last position reported, in screen units (half units for single pixels)
  uint8_t held;     // bit b - 1 set while mouse button b is down (1 left, 2 middle, 3 right, 4 and 5 the wheel)
  uint8_t pressed;  // the bits that went down this tick
  uint8_t released; // the bits that went up this tick
};
extern MouseState mouse;

// Shows (true) or hides the system's mouse cursor over the window.
void set_system_cursor(bool visible);

// Handles one event from SDL_PollEvent; true when it asks the program to quit
// (Escape, or the window closed).
bool handle_event(const SDL_Event *event);

// Adds a tick to the hold counter of every held button (after event polling).
void advance_hold_counters(void);

// Ends the tick: released buttons' counters go to 0, pressed and released masks clear
// (the mouse's too).
void finish_input_tick(void);
