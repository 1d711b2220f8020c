return { a = require("modules.early.a") }
