ModPath = "mymod"
Render = { Resolution = { 1280, 960 }, Fullscreen = false }
Wii = { Graphics = true, Data = 1 }
Keyboard = {
  [KEY.UP] = BTN.UP, [KEY.DOWN] = BTN.DOWN, [KEY.LEFT] = BTN.LEFT, [KEY.RIGHT] = BTN.RIGHT,
  [KEY.SPACE] = { BTN.JUMP, BTN.OK }, [KEY.LCTRL] = BTN.SHOOT, [KEY.ESC] = BTN.QUIT,
}
