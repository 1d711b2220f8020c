-- A module written with module(): its globals go into the module's table.
module(..., package.seeall)
function twice(x) return 2 * x end
shown = tostring(12)
