// Button state driven by key, focus, expose and quit events pushed through SDL's
// own event queue.
#include "input.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include "main_loop.h"

namespace {

// Queues synthetic SDL events and checks how the handler and the per-tick steps change the global
// buttons and host.flags. SDL is opened and the key bindings are added once for the suite, while
// the button state and display flag are reset before each test. A button test pushes key events
// and calls tick, which polls them, advances the hold counters, copies the masks and then ends the
// tick. Assertions about a tick read those copies, since ending it clears the pressed and released
// masks.
const SDLKey KEY_JUMP_A = SDLK_a, KEY_JUMP_B = SDLK_b, KEY_TWO_BUTTONS = SDLK_c;
const SDLKey KEY_BUTTON_20 = SDLK_d, KEY_BUTTON_37 = SDLK_e;

class Input : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    ASSERT_NE(SDL_SetVideoMode(64, 48, 32, 0), nullptr) << SDL_GetError();
    append_binding(KEY_JUMP_A, 4);      // two keys drive JUMP
    append_binding(KEY_JUMP_B, 4);
    append_binding(KEY_TWO_BUTTONS, 0); // one key drives UP and OK
    append_binding(KEY_TWO_BUTTONS, 11);
    append_binding(SDLK_ESCAPE, 12);    // Escape also drives QUIT
    append_binding(KEY_BUTTON_20, 20);  // beyond the 16 buttons: no effect
    append_binding(KEY_BUTTON_37, 37);  // 37 % 32 = 5: SHOOT
  }
  static void TearDownTestSuite() { SDL_Quit(); }
  void SetUp() override {
    // Only the state is reset, not SDL's queue, so a test has to poll whatever it pushed or the
    // leftovers reach the next test.
    buttons = ButtonState{};
    host.flags = HOST_DISPLAY_ACTIVE;
  }

  static void push_key(Uint8 type, SDLKey key) {
    SDL_Event event = {};
    event.type = type;
    event.key.type = type;
    event.key.keysym.sym = key;
    ASSERT_EQ(SDL_PushEvent(&event), 0);
  }
  static void push(Uint8 type, Uint8 gain = 0) {
    SDL_Event event = {};
    event.type = type;
    if (type == SDL_ACTIVEEVENT) event.active.gain = gain;
    ASSERT_EQ(SDL_PushEvent(&event), 0);
  }
  // Hands every pending event to the handler, as a tick's event polling does; true
  // when one of them asked to quit.
  static bool poll_events() {
    SDL_Event event;
    // In the loop below handle_event stands left of the ||, so events after a quit request are
    // still handled.
    bool quit = false;
    while (SDL_PollEvent(&event)) quit = handle_event(&event) || quit;
    return quit;
  }
  // One tick's input work; returns the hold counter of button as the scripts see it.
  static int tick(int button) {
    // A quit request fails the test here, which is why the quit test calls poll_events directly.
    EXPECT_FALSE(poll_events());
    advance_hold_counters();
    int seen = buttons.hold_ticks[button];
    // Copied before finish_input_tick, which clears the pressed and released masks.
    last_held = buttons.held, last_pressed = buttons.pressed, last_released = buttons.released;
    finish_input_tick();
    return seen;
  }
  static inline uint16_t last_held, last_pressed, last_released;
};

const uint16_t JUMP = 1 << 4;

TEST_F(Input, PressAndReleaseWithinOneTick) {
  push_key(SDL_KEYDOWN, KEY_JUMP_A);
  push_key(SDL_KEYUP, KEY_JUMP_A);
  // The release arrives before the counters advance, so the button is no longer held and counts 0,
  // yet both edges stay visible.
  EXPECT_EQ(tick(4), 0);
  EXPECT_EQ(last_held, 0);
  EXPECT_EQ(last_pressed, JUMP);
  EXPECT_EQ(last_released, JUMP);
  EXPECT_EQ(buttons.pressed | buttons.released, 0) << "per-tick masks cleared";
}

TEST_F(Input, HoldCountsTicksAndResetsAfterRelease) {
  push_key(SDL_KEYDOWN, KEY_JUMP_A);
  EXPECT_EQ(tick(4), 1);
  EXPECT_EQ(last_pressed, JUMP);
  EXPECT_EQ(tick(4), 2);
  EXPECT_EQ(last_pressed, 0);
  EXPECT_EQ(last_held, JUMP);
  push_key(SDL_KEYUP, KEY_JUMP_A);
  EXPECT_EQ(tick(4), 2) << "the release tick still shows the hold";
  EXPECT_EQ(tick(4), 0);
}

TEST_F(Input, ReleaseAndPressAgainWithinOneTick) {
  push_key(SDL_KEYDOWN, KEY_JUMP_A);
  tick(4);
  push_key(SDL_KEYUP, KEY_JUMP_A);
  push_key(SDL_KEYDOWN, KEY_JUMP_A);
  // The button is held again when the counters advance, so 1 becomes 2; the release seen in this
  // tick then resets the count although the button is still down.
  EXPECT_EQ(tick(4), 2);
  EXPECT_EQ(last_held & last_pressed & last_released, JUMP);
  EXPECT_EQ(tick(4), 1) << "reset at the end of that tick, then counted on";
}

TEST_F(Input, TwoKeysOnOneButton) {
  push_key(SDL_KEYDOWN, KEY_JUMP_A);
  tick(4);
  push_key(SDL_KEYDOWN, KEY_JUMP_B);
  EXPECT_EQ(tick(4), 2) << "a second key does not reset the counter";
  EXPECT_EQ(last_pressed, JUMP);
  push_key(SDL_KEYUP, KEY_JUMP_A);
  tick(4);
  EXPECT_EQ(last_held, 0) << "one release clears the button although the other key is down";
  EXPECT_EQ(tick(4), 0);
}

TEST_F(Input, CounterWrapsAfter255Ticks) {
  push_key(SDL_KEYDOWN, KEY_JUMP_A);
  for (int i = 1; i < 256; i++) ASSERT_EQ(tick(4), i);
  // 255 + 1 wraps to 0 with the key still down, so a zero count does not prove that the button is
  // up.
  EXPECT_EQ(tick(4), 0);
  EXPECT_EQ(tick(4), 1);
}

TEST_F(Input, BindingMasks) {
  push_key(SDL_KEYDOWN, KEY_TWO_BUTTONS);
  push_key(SDL_KEYDOWN, KEY_BUTTON_20);
  push_key(SDL_KEYDOWN, KEY_BUTTON_37);
  push_key(SDL_KEYDOWN, SDLK_z); // unbound
  tick(0);
  // Buttons 0, 11 and 5 give 1 + 2048 + 32 = 2081; button 20 and the unbound key add no bit.
  EXPECT_EQ(last_held, (1 << 0) | (1 << 11) | (1 << 5));
}

TEST_F(Input, QuitRequests) {
  push_key(SDL_KEYDOWN, SDLK_ESCAPE);
  EXPECT_TRUE(poll_events());
  EXPECT_EQ(buttons.held, 1 << 12) << "Escape's binding acts before the quit";
  push(SDL_QUIT);
  EXPECT_TRUE(poll_events());
  push_key(SDL_KEYUP, SDLK_ESCAPE);
  EXPECT_FALSE(poll_events());
}

TEST_F(Input, FocusCountsOnlyInFullScreen) {
  push(SDL_ACTIVEEVENT, 0);
  poll_events();
  EXPECT_TRUE(host.flags & HOST_DISPLAY_ACTIVE) << "windowed: focus loss changes nothing";

  host.flags = HOST_FULLSCREEN | HOST_DISPLAY_ACTIVE;
  push(SDL_ACTIVEEVENT, 0);
  poll_events();
  EXPECT_FALSE(host.flags & HOST_DISPLAY_ACTIVE);
  push(SDL_ACTIVEEVENT, 1);
  poll_events();
  EXPECT_TRUE(host.flags & HOST_DISPLAY_ACTIVE);
  push(SDL_ACTIVEEVENT, 0);
  push(SDL_VIDEOEXPOSE);
  // Both events are handled in one poll in the order pushed, so the expose undoes the focus loss
  // before it.
  poll_events();
  EXPECT_TRUE(host.flags & HOST_DISPLAY_ACTIVE) << "expose reactivates";
  EXPECT_TRUE(host.flags & HOST_FULLSCREEN);
}

} // namespace
