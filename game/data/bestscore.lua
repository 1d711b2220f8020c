-- bestscore.lua (server): the best score and the number of games played, kept in
-- "emberdrift.sav" as big-endian binary numbers: the text "EMBR", a format version
-- byte, the best score in four bytes and the games played in two. Files written by
-- a game land in the mod folder or "base"; reads find them along the search path.
local Best = {}

local FILE, MAGIC, VERSION = "emberdrift.sav", "EMBR", 1

-- The saved record, or a fresh one when there is no file or it is not ours.
function Best.load()
  local record = { best = 0, games = 0, loaded = false }
  if not io.exists(FILE) then return record end
  local f = io.open(FILE, IO.READ, ENDIAN.BIG)
  if f:getstr(4, true) == MAGIC and f:getnum(1, UNSIGNED) == VERSION then
    local best, games = f:getnum(4, UNSIGNED), f:getnum(2, UNSIGNED)
    if best and games then
      record.best, record.games, record.loaded = best, games, true
    end
  end
  f:close()
  return record
end

function Best.save(record)
  local f = io.open(FILE, IO.WRITE, ENDIAN.BIG)
  f:putstr(MAGIC)
  f:putnum(VERSION, 1)
  f:putnum(record.best, 4)
  f:putnum(record.games & 0xFFFF, 2)
  f:close()
end

-- Counts a finished game with its score; saves, then reads the file back so that
-- what the player is shown is what the disk holds. Returns the record read back
-- and whether the score is a new best.
function Best.finish_game(record, score)
  local new_best = score > record.best
  Best.save({ best = new_best and score or record.best, games = record.games + 1 })
  return Best.load(), new_best
end

return Best
