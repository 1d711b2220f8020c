-- Registers itself before requiring b, so that b's require of it sees this table.
local M = { name = "a" }
package.loaded[...] = M
M.b = require("modules.early.b")
return M
