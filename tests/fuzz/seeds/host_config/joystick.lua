Render = { Resolution = { 640, 480 }, Cursor = true }
Keyboard = { [KEY.Z] = BTN.SHOOT }
Joystick = {
  [1] = { Buttons = { [0] = BTN.SHOOT, [1] = { BTN.JUMP, BTN.OK } },
          Axes = { [0] = { BTN.LEFT, BTN.RIGHT }, [1] = { BTN.UP, BTN.DOWN } },
          DeadZone = 8000, Hat = true },
  [2] = { Hat = { BTN.UP, nil, nil, BTN.RIGHT } },
}
