-- Package library: require along package.path, package.loaded as the cache and the
-- guard against cycles, preload and custom loaders, module(), and native modules
-- refused with their own message. The modules are fixtures under modules/.
dofile("lib/check.lua")

-- The standard libraries are modules already loaded ------------------------------------
for _, name in ipairs({"string", "table", "math", "io", "os", "debug", "package", "coroutine"}) do
  check("loaded " .. name, require(name), _G[name])
end
check("package.loaded is the registry's", package.loaded._G, _G)
check("config", package.config, "/\n;\n?\n!\n-")
check("default path starts in the working folder", package.path:sub(1, 21), "./?.lua;./?/init.lua;")

-- A tree of modules, each run once --------------------------------------------------
local tree = require("modules.tree")
check("tree value", tree.name, "modules.tree")
check("leaf without a value is true", tree.leaf, true)
check("leaf got its name", LEAF_NAME, "modules.tree.leaf")
check("cached", require("modules.tree"), tree)
check("ran once", LOADS, 1)
check("cache entry", package.loaded["modules.tree"], tree)
package.loaded["modules.tree"] = nil
check("dropped from the cache, runs again", require("modules.tree") ~= tree and LOADS == 2, true)

-- Cycles ------------------------------------------------------------------------------
check_error("a cycle is caught", function() require("modules.cycle.a") end,
  "loop or previous error loading module 'modules.cycle.a'")
local early = require("modules.early.a")
check("a module registered early closes the cycle", early.b.a, early)

-- Failures -----------------------------------------------------------------------------
local ok, missing = pcall(require, "modules.nothing.here")
check("missing fails", ok, false)
for _, part in ipairs({
  "module 'modules.nothing.here' not found:",
  "\n\tno field package.preload['modules.nothing.here']",
  "\n\tno file './modules/nothing/here.lua'",
  "\n\tno file './modules/nothing/here/init.lua'",
  "\n\tno file './modules/nothing/here.so'",
  "\n\tno file './modules.so'",
}) do
  check("missing names " .. part, string.find(missing, part, 1, true) ~= nil, true)
end
check_error("syntax error names the file", function() require("modules.broken.syntax") end,
  "error loading module 'modules.broken.syntax' from file './modules/broken/syntax.lua':")
check_error("error while running", function() require("modules.broken.fails") end, "fails while loading")
check_error("after a failed load", function() require("modules.broken.fails") end,
  "loop or previous error loading module 'modules.broken.fails'")
check_error("name must be a string", function() require() end, "bad argument #1 to 'require'")

-- package.path, preload and loaders ---------------------------------------------------------
local saved_path = package.path
package.path = "./modules/?.lua"
check("own path", require("early.b").a.name, "a")
package.path = {}
check_error("path must be a string", function() require("something.else") end, "'package.path' must be a string")
package.path = saved_path

package.preload["virtual.mod"] = function(name) return {from = "preload", name = name} end
check("preload", require("virtual.mod").from, "preload")
check("preload gets the name", require("virtual.mod").name, "virtual.mod")

table.insert(package.loaders, 2, function(name)
  if name == "made.up" then return function() return "made" end end
  return "\n\tnot made up"
end)
check("custom loader", require("made.up"), "made")
check_error("custom loader's account", function() require("not.made") end, "\n\tnot made up")
table.remove(package.loaders, 2)

-- Native modules ------------------------------------------------------------------------
local folder = os.tmpname()
local native = folder .. ".so"
local file = assert(io.open(native, "w"))
file:close()
local saved_cpath = package.cpath
package.cpath = folder:match("^(.*)/") .. "/?.so"
local name = folder:match("([^/]*)$")
local refused_ok, refused = pcall(require, name)
package.cpath = saved_cpath
os.remove(native)
os.remove(folder)
check("native module refused", refused_ok, false)
check("refusal says why", string.find(refused, "C modules are not supported", 1, true) ~= nil, true)
check("refusal names the file", string.find(refused, native, 1, true) ~= nil, true)
check("loadlib", {package.loadlib("x.so", "luaopen_x")}, {nil, "C modules are not supported", "absent"})

-- module() -------------------------------------------------------------------------------
local old = require("modules.old_style")
check("module table", old, modules.old_style)
check("module function", old.twice(4), 8)
check("seeall sees globals", old.shown, "12")
check("module fields", {old._NAME, old._PACKAGE, old._M == old}, {"modules.old_style", "modules.", true})
check("module globals stay inside", twice, nil)
local native_ok, native_error = pcall(module, "from.native")
check("module from native code", {native_ok, native_error}, {false, "'module' not called from a Lua function"})
check("module from native code makes nothing", {package.loaded["from.native"], rawget(_G, "from")}, {nil, nil})

summary()
