// Gamepads and the mouse: pad events mapped to button bits through the pad bindings
// (synthetic SDL events, as SDL 1.2 cannot fake a device), the Joystick table of
// "Config.lua" and its refusals, the mouse in screen units at scale 1 and 2 as the
// client's input.mouse shows it, and Render.Cursor.
#include <SDL.h>
#include <gtest/gtest.h>

#include <vector>

#include "config.h"
#include "config_fixture.h"
#include "game_host.h"
#include "input.h"
#include "main_loop.h"

namespace {

SDL_Event pad_event(Uint8 type, int pad, int index, int value) {
  SDL_Event e = {};
  e.type = type;
  switch (type) {
  case SDL_JOYBUTTONDOWN:
  case SDL_JOYBUTTONUP:
    e.jbutton = SDL_JoyButtonEvent{type, (Uint8)pad, (Uint8)index, (Uint8)(type == SDL_JOYBUTTONDOWN)};
    break;
  case SDL_JOYAXISMOTION:
    e.jaxis = SDL_JoyAxisEvent{type, (Uint8)pad, (Uint8)index, (Sint16)value};
    break;
  default:
    e.jhat = SDL_JoyHatEvent{type, (Uint8)pad, (Uint8)index, (Uint8)value};
  }
  return e;
}

// Masks for button numbers: a binding to button n drives bit 1 << n, so button 5 is SHOOT = 32 and
// button 11 is OK = 2048.
const uint16_t UP = 1 << 0, DOWN = 1 << 1, LEFT = 1 << 2, RIGHT = 1 << 3, JUMP = 1 << 4, SHOOT = 1 << 5, OK = 1 << 11;

// Bindings and button state are globals, so they are reset before each test, and the pad bindings
// are cleared again afterwards to keep them from leaking into other tests of the process.
class Pads : public ::testing::Test {
protected:
  void SetUp() override {
    clear_pad_bindings();
    buttons = ButtonState{};
  }
  void TearDown() override { clear_pad_bindings(); }
  // Handles the event and returns the masks it left (held, pressed, released); the
  // per-tick masks are then cleared as at the end of a tick.
  static std::vector<int> after(const SDL_Event &e) {
    // A non-void function cannot use the ASSERT_ macros, which return without a value, so a
    // failure here is recorded and the masks are still returned.
    EXPECT_FALSE(handle_event(&e));
    // Copied before finish_input_tick(), which clears pressed and released. The held mask survives
    // it, so successive calls build on one another.
    std::vector<int> masks = {buttons.held, buttons.pressed, buttons.released};
    finish_input_tick();
    return masks;
  }
};

TEST_F(Pads, EventsDriveTheBoundButtons) {
  append_pad_binding(PadBinding{0, PAD_BUTTON, 0, 0, 5, 0, false});      // button 0: SHOOT
  // Two bindings on one pad button both fire: a single press gives JUMP | OK = 16 + 2048.
  append_pad_binding(PadBinding{0, PAD_BUTTON, 1, 0, 4, 0, false});      // button 1: JUMP and OK
  append_pad_binding(PadBinding{0, PAD_BUTTON, 1, 0, 11, 0, false});
  // An axis takes one binding per side, so a single motion event can release one button and press
  // the other: going from -32768 to 30000 releases LEFT and presses RIGHT.
  append_pad_binding(PadBinding{0, PAD_AXIS_NEGATIVE, 0, 0, 2, 8000, false}); // axis 0: LEFT / RIGHT
  append_pad_binding(PadBinding{0, PAD_AXIS_POSITIVE, 0, 0, 3, 8000, false});
  // Hat bindings match single direction bits. SDL_HAT_RIGHTUP is 2 | 1 = 3 and therefore drives
  // both of these; moving on to SDL_HAT_UP drops only RIGHT.
  append_pad_binding(PadBinding{0, PAD_HAT, 0, SDL_HAT_UP, 0, 0, false});
  append_pad_binding(PadBinding{0, PAD_HAT, 0, SDL_HAT_RIGHT, 3, 0, false});

  // The order of the steps matters, since each expected held mask includes what earlier steps left
  // down. Motion on the unbound axis 1, for example, still shows RIGHT held from the step before.
  const struct {
    SDL_Event event;
    std::vector<int> masks; // held, pressed, released
  } steps[] = {
      {pad_event(SDL_JOYBUTTONDOWN, 0, 0, 0), {SHOOT, SHOOT, 0}},
      {pad_event(SDL_JOYBUTTONDOWN, 1, 0, 0), {SHOOT, 0, 0}}, // another pad: unbound
      {pad_event(SDL_JOYBUTTONDOWN, 0, 7, 0), {SHOOT, 0, 0}}, // an unbound button
      {pad_event(SDL_JOYBUTTONUP, 0, 0, 0), {0, 0, SHOOT}},
      {pad_event(SDL_JOYBUTTONDOWN, 0, 1, 0), {JUMP | OK, JUMP | OK, 0}},
      {pad_event(SDL_JOYBUTTONUP, 0, 1, 0), {0, 0, JUMP | OK}},
      {pad_event(SDL_JOYAXISMOTION, 0, 0, -8000), {0, 0, 0}}, // the dead zone's edge is still centre
      {pad_event(SDL_JOYAXISMOTION, 0, 0, -8001), {LEFT, LEFT, 0}},
      {pad_event(SDL_JOYAXISMOTION, 0, 0, -32768), {LEFT, 0, 0}}, // further: no second press
      {pad_event(SDL_JOYAXISMOTION, 0, 0, 30000), {RIGHT, RIGHT, LEFT}},
      {pad_event(SDL_JOYAXISMOTION, 0, 1, 30000), {RIGHT, 0, 0}}, // another axis: unbound
      {pad_event(SDL_JOYAXISMOTION, 0, 0, 100), {0, 0, RIGHT}},
      {pad_event(SDL_JOYHATMOTION, 0, 0, SDL_HAT_RIGHTUP), {UP | RIGHT, UP | RIGHT, 0}},
      {pad_event(SDL_JOYHATMOTION, 0, 0, SDL_HAT_UP), {UP, 0, RIGHT}},
      {pad_event(SDL_JOYHATMOTION, 0, 0, SDL_HAT_LEFTDOWN), {0, 0, UP}}, // LEFT and DOWN are unbound here
  };
  int i = 0;
  for (const auto &step : steps) EXPECT_EQ(after(step.event), step.masks) << "step " << i++;
}

TEST_F(Pads, PadAndKeyDriveOneButtonAsTwoKeysDo) {
  append_pad_binding(PadBinding{0, PAD_BUTTON, 2, 0, 5, 0, false});
  append_binding(SDLK_z, 5);
  SDL_Event key = {};
  key.type = SDL_KEYDOWN;
  key.key.keysym.sym = SDLK_z;
  EXPECT_EQ(after(key), (std::vector<int>{SHOOT, SHOOT, 0}));
  EXPECT_EQ(after(pad_event(SDL_JOYBUTTONDOWN, 0, 2, 0)), (std::vector<int>{SHOOT, SHOOT, 0}));
  // Z has not come up, yet SHOOT is released: holders of a button are not counted, and the release
  // from one source ends it.
  EXPECT_EQ(after(pad_event(SDL_JOYBUTTONUP, 0, 2, 0)), (std::vector<int>{0, 0, SHOOT}));
  // The fixture clears pad bindings only, so the key binding is removed by hand. Resetting the
  // list keeps later code from using the freed entries.
  free(bindings.entries);
  bindings = BindingList{0, nullptr};
}

class PadConfig : public ConfigTest {
protected:
  // The pad bindings as "pad:input:index:direction:button:dead_zone", sorted.
  static std::vector<std::string> bound() {
    std::vector<std::string> list;
    for (int i = 0; i < pad_bindings.count; i++) {
      const PadBinding &b = pad_bindings.entries[i];
      list.push_back(std::to_string(b.pad) + ":" + std::to_string(b.input) + ":" + std::to_string(b.index) + ":" +
                     std::to_string(b.direction) + ":" + std::to_string(b.button) + ":" + std::to_string(b.dead_zone));
    }
    // Sorting makes the result independent of the order of binding. It compares text, so expected
    // lists must put "0:0:3:0:11:0" before "0:0:3:0:4:0".
    std::sort(list.begin(), list.end());
    return list;
  }
};

// Joystick keys count pads from 1 while bindings count from 0; button and axis numbers stay as
// written. "0:2:4:0:3:1000" reads as pad 0, positive side, axis 4, no direction, button 3 (RIGHT),
// dead zone 1000. A nil ends a Buttons list, so MAP is not bound, but in Axes and Hat it only
// skips its own place.
TEST_F(PadConfig, JoystickTableBecomesPadBindings) {
  tree.write("Config.lua", "Joystick = {\n"
                           "  [1] = { Buttons = { [0] = BTN.SHOOT, [3] = { BTN.JUMP, BTN.OK, nil, BTN.MAP } },\n"
                           "          Axes = { [1] = { BTN.UP, BTN.DOWN }, [4] = { nil, BTN.RIGHT } }, DeadZone = 1000 },\n"
                           "  [2] = { Hat = true, Axes = { [0] = { BTN.LEFT, BTN.RIGHT } } },\n"
                           "  [3] = { Hat = { BTN.JUMP, nil, nil, BTN.OK } },\n"
                           "  [4] = { Hat = false },\n"
                           "}\n");
  read_configuration();
  EXPECT_EQ(bound(), (std::vector<std::string>{
                         "0:0:0:0:5:0", "0:0:3:0:11:0", "0:0:3:0:4:0",       // buttons (the list ends at nil)
                         "0:1:1:0:0:1000", "0:2:1:0:1:1000", "0:2:4:0:3:1000", // axes with the pad's dead zone
                         "1:1:0:0:2:8000", "1:2:0:0:3:8000",                   // the default dead zone
                         "1:3:0:1:0:0", "1:3:0:2:3:0", "1:3:0:4:1:0", "1:3:0:8:2:0", // Hat = true
                         "2:3:0:1:4:0", "2:3:0:2:11:0",                        // up and right named
                     }));
}

// A Joystick that is no table at all counts as absent, whereas a wrong type inside the table is
// fatal, as the next test shows.
TEST_F(PadConfig, EmptyOrAbsentJoystickTableBindsNothing) {
  for (const char *text : {"", "Joystick = {}", "Joystick = 5", "Joystick = { [1] = {} }"}) {
    tree.write("Config.lua", text);
    read_configuration();
    EXPECT_TRUE(bound().empty()) << text;
  }
}

TEST_F(PadConfig, BadEntriesEndTheRunLikeABadKeyboardEntry) {
  const struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"Joystick = { pad = {} }", "Joystick: pad numbers 1 to 256 as keys expected, got string"},
      {"Joystick = { [0] = {} }", "Joystick: pad numbers 1 to 256 as keys expected, got a number out of range"},
      {"Joystick = { [1.5] = {} }", "Joystick: pad numbers 1 to 256 as keys expected, got a number out of range"},
      {"Joystick = { [1] = 'pad' }", "Joystick[1]: table expected, got string"},
      {"Joystick = { [2] = { Buttons = 5 } }", "Joystick[2].Buttons: table expected, got number"},
      {"Joystick = { [1] = { Buttons = { a = 1 } } }",
       "Joystick[1].Buttons: pad button numbers 0 to 255 as keys expected, got string"},
      {"Joystick = { [1] = { Buttons = { [0] = 'x' } } }", "Joystick[1].Buttons[0]: a button number 0 to 255 expected, got string"},
      {"Joystick = { [1] = { Buttons = { [0] = { 1, -1 } } } }",
       "Joystick[1].Buttons[0]: a button number 0 to 255 expected, got a number out of range"},
      {"Joystick = { [1] = { Axes = { [0] = BTN.LEFT } } }",
       "Joystick[1].Axes[0]: { negative button, positive button } expected, got number"},
      {"Joystick = { [1] = { Axes = { [300] = {} } } }", "Joystick[1].Axes: axis numbers 0 to 255 as keys expected, got a number out of range"},
      {"Joystick = { [1] = { Axes = { [0] = { 1, true } } } }", "Joystick[1].Axes[0]: a button number 0 to 255 expected, got boolean"},
      {"Joystick = { [1] = { DeadZone = 40000 } }", "Joystick[1].DeadZone: a number 0 to 32767 expected, got a number out of range"},
      {"Joystick = { [1] = { Hat = 'yes' } }", "Joystick[1].Hat: true or { up, down, left, right } expected, got string"},
      {"Joystick = { [1] = { Hat = { 'up' } } }", "Joystick[1].Hat: a button number 0 to 255 expected, got string"},
  };
  for (const auto &c : cases) {
    tree.write("Config.lua", c.text);
    // A refused entry ends the process with exit code 1, so each case runs in a child. The whole
    // of stderr is compared, so any further output would fail the case too.
    ChildResult r = run_in_child(tree.root, [] { read_configuration(); });
    EXPECT_EQ(r.exit_code, 1) << c.text;
    EXPECT_EQ(r.err, std::string("PANIC: unprotected error in call to Lua API (") + c.message + ")\n") << c.text;
  }
}

uint32_t fake_time = 0;
uint32_t fake_now(void) { return fake_time; }
// A delay of 0 still advances the clock by 1 ms, so code that polls with zero delays sees time
// pass.
void fake_delay(uint32_t millis) { fake_time += millis ? millis : 1; }

// The client prints input.mouse in its Think; the host runs two ticks with mouse
// events pushed before each.
TEST(Mouse, ClientSeesScreenUnitsAtEveryScaleAndButtonMasksPerTick) {
  // The window is 640 or 1280 pixels wide, always 480 high; the same pixel positions are sent at
  // both scales.
  for (int scale : {1, 2}) {
    DataTree tree;
    tree.write("Config.lua", "Render = { Resolution = { " + std::to_string(640 * scale) + ", 480 }, Cursor = true }\n");
    tree.write("data/Loading.bmp", make_bmp8(2, 2, std::string(4, '\1'), {{0, 0, 0}, {255, 255, 255}}));
    tree.write("data/init.lua", "GAME = { Init = function() end, Draw = function() end }\n"
                                "function GAME.Think() if CLIENT then local m = input.mouse\n"
                                "  print(m.x, m.y, m.buttons, m.btn_start, m.btn_end) end end\n");
    ChildResult r = run_in_child(tree.root, [] {
      // Installed before start_engine(), so that the engine runs on fake time from its start.
      host_clock = HostClock{fake_now, fake_delay};
      LoopState loop = {};
      start_engine(&loop);
      // SDL_QUERY returns the cursor's state without changing it; the 1 comes from Cursor = true.
      printf("cursor %d\n", SDL_ShowCursor(SDL_QUERY));
      SDL_Event e = {};
      e.type = SDL_MOUSEMOTION;
      e.motion.x = 101;
      e.motion.y = 51;
      SDL_PushEvent(&e);
      e = {};
      e.type = SDL_MOUSEBUTTONDOWN;
      e.button = SDL_MouseButtonEvent{SDL_MOUSEBUTTONDOWN, 0, SDL_BUTTON_RIGHT, SDL_PRESSED, 101, 51};
      SDL_PushEvent(&e);
      run_tick(&loop);
      // No motion event comes with this release, yet the second tick must report the new position:
      // button events move the mouse as well. Being in a tick of its own, the release shows in
      // btn_end apart from the press in btn_start.
      e.button = SDL_MouseButtonEvent{SDL_MOUSEBUTTONUP, 0, SDL_BUTTON_RIGHT, SDL_RELEASED, 7, 9};
      e.type = SDL_MOUSEBUTTONUP;
      SDL_PushEvent(&e);
      run_tick(&loop);
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Right is SDL button 3, hence mask 1 << 2 = 4. A screen unit is two pixels at scale 1, so 101
    // gives 50.5. At scale 2 the pixel is first halved to a whole number: 101 becomes 50, then 25,
    // not 25.25; likewise 7 becomes 3, then 1.5.
    EXPECT_EQ(r.out, scale == 1 ? "cursor 1\n50.5\t25.5\t4\t4\t0\n3.5\t4.5\t0\t0\t4\n"
                                : "cursor 1\n25\t12.5\t4\t4\t0\n1.5\t2\t0\t0\t4\n");
  }
}

} // namespace
