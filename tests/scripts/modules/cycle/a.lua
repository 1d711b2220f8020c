-- Requires b, which requires this module back before it has a value.
return { b = require("modules.cycle.b") }
