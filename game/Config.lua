-- Ember Drift: the player's settings, read once when the program starts.
-- The game always draws 640 by 480 pixels; the window is that times the whole
-- factor Resolution[1] / 640: { 1280, 960 } gives a window twice as large (each
-- frame is then enlarged in software, about 10 ms a frame on a fast machine).
Render = {
  Resolution = { 640, 480 },
  Fullscreen = false,
}

-- Keys drive the sixteen buttons of the game; a key may drive several buttons.
-- Escape always quits.
Keyboard = {
  [KEY.UP] = BTN.UP,
  [KEY.DOWN] = BTN.DOWN,
  [KEY.LEFT] = BTN.LEFT,
  [KEY.RIGHT] = BTN.RIGHT,
  [KEY.Z] = BTN.SHOOT,
  [KEY.SPACE] = { BTN.SHOOT, BTN.OK },
  [KEY.X] = BTN.JUMP,
  [KEY.ENTER] = BTN.OK,
  [KEY.KP_ENTER] = BTN.OK,
  [KEY.TAB] = BTN.MAP,
  [KEY.P] = BTN.MAP,
  [KEY.C] = BTN.CHECK,
}

-- Gamepads drive the same buttons. [1] is the first pad the system reports; pad
-- buttons and axes count from 0 as the system numbers them (here a common layout:
-- A, B, X, Y, the shoulders, Back and Start; the left stick and the d-pad).
Joystick = {
  [1] = {
    Buttons = {
      [0] = { BTN.SHOOT, BTN.OK }, -- A
      [1] = BTN.JUMP,              -- B: bomb
      [2] = BTN.SHOOT,             -- X
      [6] = BTN.CHECK,             -- Back: the information line
      [7] = { BTN.MAP, BTN.OK },   -- Start: pause, or start a game
    },
    Axes = { [0] = { BTN.LEFT, BTN.RIGHT }, [1] = { BTN.UP, BTN.DOWN } },
    DeadZone = 8000,  -- how far from the centre a stick counts as pushed (of 32767)
    Hat = true,       -- the d-pad drives UP, DOWN, LEFT and RIGHT
  },
}

-- Multiplayer (the README's Multiplayer section): uncomment one line. Host lets
-- others join this game on a UDP port; Join plays in the game of a host (or of a
-- dedicated server, "quillfane --server 27960") at that address.
-- Net = { Host = 27960 }
-- Net = { Join = "127.0.0.1:27960" }
