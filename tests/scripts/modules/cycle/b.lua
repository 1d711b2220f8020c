return { a = require("modules.cycle.a") }
