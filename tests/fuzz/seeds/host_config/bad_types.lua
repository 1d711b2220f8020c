ModPath = 12
Render = { Resolution = "wide", Fullscreen = 1 }
Keyboard = { [13] = { BTN.OK, BTN.CHECK, nil, BTN.MAP }, [KEY.F1] = BTN.LOG }
