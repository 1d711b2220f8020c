-- A module with a submodule: the package requires its own leaf.
local leaf = require("modules.tree.leaf")
LOADS = (LOADS or 0) + 1
return { name = ..., leaf = leaf }
