// Recording and replaying a run (--record, --replay): the demo game played with
// scripted keys is recorded, then replayed with no keyboard and a Draw so slow that
// frames are skipped, and must send the very same messages; a record that was
// tampered with diverges at the tick that was changed; the per-state random
// generators keep a game that draws random numbers in Draw replayable.
#include <SDL.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "command_line.h"
#include "demo_fixture.h"
#include "game_host.h"
#include "main_loop.h"
#include "replay.h"

namespace {

struct KeyStep {
  int tick;
  Uint8 type;
  SDLKey sym;
};

// Enter on the title, then fly right while shooting, drop a bomb, dive, and quit with
// Escape in tick 200.
const KeyStep PLAY[] = {
    {10, SDL_KEYDOWN, SDLK_RETURN}, {12, SDL_KEYUP, SDLK_RETURN}, {20, SDL_KEYDOWN, SDLK_RIGHT},
    {20, SDL_KEYDOWN, SDLK_z},      {50, SDL_KEYDOWN, SDLK_x},    {52, SDL_KEYUP, SDLK_x},
    {60, SDL_KEYUP, SDLK_RIGHT},    {90, SDL_KEYDOWN, SDLK_DOWN}, {150, SDL_KEYUP, SDLK_DOWN},
    {160, SDL_KEYUP, SDLK_z},       {200, SDL_KEYDOWN, SDLK_ESCAPE},
};

uint32_t slow_draw_millis = 0;
int draw_calls = 0;

// Stands in for GAME.Draw: calls the game's own, then lets the clock run on, as on a
// machine too slow to draw every frame.
int slow_draw(lua_State *L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 0);
  draw_calls++;
  fake_time += slow_draw_millis;
  return 0;
}

void wrap_client_draw(void) {
  lua_State *L = client_state();
  lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
  lua_getfield(L, -1, "Draw");
  lua_pushcclosure(L, slow_draw, 1);
  lua_setfield(L, -2, "Draw");
  lua_pop(L, 1);
}

struct LoggedRun {
  std::vector<std::string> args; // options after the program name
  const KeyStep *steps;          // keys pushed before their tick
  size_t step_count;
  uint32_t draw_millis;          // time each Draw takes
};

// Runs the game in tree with the options, until it quits (Escape, the record's end)
// or 400 ticks; prints "ticks=N draws=M" and the server's statistics.
ChildResult run_logged(const DataTree &tree, const LoggedRun &run) {
  return run_in_child(tree.root, [&] {
    std::vector<std::string> words = {"quillfane"};
    words.insert(words.end(), run.args.begin(), run.args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    if (parse_command_line((int)argv.size(), argv.data(), stdout, stderr) != COMMAND_LINE_RUN) _exit(2);
    if (const char *refusal = open_input_log()) {
      fprintf(stderr, "%s\n", refusal);
      _exit(2);
    }
    host_clock = HostClock{fake_now, fake_delay};
    slow_draw_millis = run.draw_millis;
    LoopState loop = {};
    start_engine(&loop);
    wrap_client_draw();
    size_t next = 0;
    int tick = 1;
    for (; tick <= 400; tick++) {
      for (; next < run.step_count && run.steps[next].tick == tick; next++)
        push_key(run.steps[next].type, run.steps[next].sym);
      if (!run_tick(&loop)) break;
    }
    printf("ticks=%d draws=%d\n", tick, draw_calls);
  });
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_lines(const std::string &path, const std::vector<std::string> &lines) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string &line : lines) out << line << '\n';
}

int draws_of(const ChildResult &r) {
  size_t at = r.out.find("draws=");
  return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 6));
}

// The demo recorded once, shared by the tests below (each replays a copy of it).
class DemoRecord : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    DataTree tree;
    copy_demo(tree);
    recorded = new ChildResult(run_logged(tree, {{"--record", "run.rec"}, PLAY, std::size(PLAY), 0}));
    record = new std::vector<std::string>(lines_of(read_whole_file(tree.path("run.rec"))));
  }
  static void TearDownTestSuite() {
    delete recorded;
    delete record;
  }
  // Replays lines in a fresh copy of the demo, Draw taking draw_millis.
  static ChildResult replay(const std::vector<std::string> &lines, uint32_t draw_millis) {
    DataTree tree;
    copy_demo(tree);
    write_lines(tree.path("run.rec"), lines);
    return run_logged(tree, {{"--replay", "run.rec"}, nullptr, 0, draw_millis});
  }
  static ChildResult *recorded;
  static std::vector<std::string> *record;
};
ChildResult *DemoRecord::recorded = nullptr;
std::vector<std::string> *DemoRecord::record = nullptr;

TEST_F(DemoRecord, TheRecordHoldsEveryTickTheKeysAndTheMessages) {
  ASSERT_EQ(recorded->exit_code, 0) << recorded->err;
  ASSERT_EQ(record->size(), 202u); // header, start-up, ticks 1 to 200
  EXPECT_EQ((*record)[0], "quillfane record 1");
  EXPECT_EQ((*record)[1].rfind("start client ", 0), 0u);
  EXPECT_EQ((*record)[2].rfind("tick 1 fps 0 client ", 0), 0u);
  EXPECT_EQ((*record)[11].rfind("tick 10 down 13 client ", 0), 0u);
  EXPECT_EQ((*record)[21].rfind("tick 20 down 275 down 122 client ", 0), 0u);
  EXPECT_EQ((*record)[201], "tick 200 down 27 quit");
  // The client sends its buttons in every tick of the game, the server the world.
  int client_sending = 0, server_sums = 0;
  std::map<std::string, int> seen;
  for (const std::string &line : *record) {
    if (line.find(" client cbf29ce484222325 ") == std::string::npos && line.find(" client ") != std::string::npos)
      client_sending++;
    size_t at = line.find(" server ");
    if (at != std::string::npos && seen[line.substr(at)]++ == 0) server_sums++;
  }
  EXPECT_GT(client_sending, 150);
  EXPECT_GT(server_sums, 190);
}

TEST_F(DemoRecord, ReplaysExactlyAlsoWhenFramesAreSkipped) {
  ASSERT_EQ(recorded->exit_code, 0) << recorded->err;
  ChildResult fast = replay(*record, 0);
  EXPECT_EQ(fast.exit_code, 0) << fast.err;
  EXPECT_EQ(fast.err, "");
  ChildResult slow = replay(*record, 45);
  EXPECT_EQ(slow.exit_code, 0) << slow.err;
  EXPECT_EQ(slow.err, "");
  // The recorded run drew every frame but the one Escape ended; the slow replay
  // skipped most of them; both ended in tick 200, the record's Escape.
  EXPECT_EQ(draws_of(*recorded), 199);
  EXPECT_EQ(draws_of(fast), 199);
  EXPECT_GT(draws_of(slow), 10);
  EXPECT_LT(draws_of(slow), 120);
  EXPECT_NE(slow.out.find("ticks=200 "), std::string::npos) << slow.out;
}

// The golden-image recipe: the screen of a replayed tick is the same picture whether
// the replay drew every frame or skipped most of them.
TEST_F(DemoRecord, AReplayedFrameIsTheSamePictureAtAnySpeed) {
  ASSERT_EQ(recorded->exit_code, 0) << recorded->err;
  std::string pictures[2];
  for (uint32_t draw_millis : {0u, 45u}) {
    DataTree tree;
    copy_demo(tree);
    write_lines(tree.path("run.rec"), *record);
    ChildResult r = run_logged(tree, {{"--replay", "run.rec", "--screenshot", "150:shot.bmp"}, nullptr, 0, draw_millis});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    pictures[draw_millis ? 1 : 0] = read_whole_file(tree.path("shot.bmp"));
  }
  EXPECT_EQ(pictures[0].size(), 54u + 640 * 480 * 3);
  EXPECT_TRUE(pictures[0] == pictures[1]);
}

TEST_F(DemoRecord, ATamperedRecordDivergesAtTheChangedTick) {
  ASSERT_EQ(recorded->exit_code, 0) << recorded->err;
  struct Case {
    size_t line;
    std::string from, to;
    std::string message;
  };
  const Case cases[] = {
      // Without its Enter the title never sends the start message.
      {11, " down 13", "", "replay diverged at tick 10: the client sent other messages than recorded\n"},
      // A changed checksum of the server's messages.
      {31, " server ", " server 1", "replay diverged at tick 30: the server sent other messages than recorded\n"},
      // A tick that the recorded run quit in, while the replay goes on.
      {60, " client", " quit client", "replay diverged at tick 59: the recorded run ended in this tick, the replay goes on\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> lines = *record;
    std::string &line = lines[c.line];
    size_t at = line.find(c.from);
    ASSERT_NE(at, std::string::npos) << line;
    line.replace(at, c.from.size(), c.to);
    if (c.to == " server 1") line.erase(line.size() - 1); // keep 16 digits
    ChildResult r = replay(lines, 0);
    EXPECT_EQ(r.exit_code, 1) << line;
    EXPECT_EQ(r.err, c.message) << line;
  }
}

TEST_F(DemoRecord, AFileThatIsNoRecordIsRefused) {
  ASSERT_EQ(recorded->exit_code, 0) << recorded->err;
  std::vector<std::string> skipped = *record;
  skipped.erase(skipped.begin() + 5); // tick 4 missing
  std::vector<std::string> bad_word = *record;
  bad_word[3] += " sideways 4";
  struct Case {
    std::vector<std::string> lines;
    std::string message;
  } cases[] = {
      {{"hello"}, "is not a quillfane record (no header line)\n"},
      {{"quillfane record 1"}, "is not a quillfane record (no start line)\n"},
      {skipped, "is not a quillfane record (line 6)\n"},
      {bad_word, "is not a quillfane record (line 4)\n"},
  };
  for (const Case &c : cases) {
    ChildResult r = replay(c.lines, 0);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.message);
  }
}

// Random numbers drawn in Draw, in the client's Think and in the server's, all end up
// in messages: with one generator for the process, a skipped frame would shift every
// later number of both states.
const char *const RANDOM_GAME = R"(
GAME = {}
function GAME:Init() end
function GAME:NetRecv(...) end
if CLIENT then
  function GAME:Think() net.send(tostring(math.random(1000))) end
  function GAME:Draw(screen) math.random() math.random(5) end
else
  math.randomseed(7)
  function GAME:Think() net.send(1, tostring(math.random(10, 99))) end
end
)";

TEST(Replay, EachStateAndDrawHaveTheirOwnRandomNumbers) {
  DataTree tree;
  tree.write("Config.lua", "");
  tree.write("data/Loading.bmp", make_bmp8(2, 2, std::string(4, '\1'), {{0, 0, 0}, {255, 255, 255}}));
  tree.write("data/init.lua", RANDOM_GAME);
  ChildResult recorded = run_logged(tree, {{"--record", "r.rec"}, nullptr, 0, 0});
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  // 60 ticks of the 400 are enough; the replay quits where its record ends.
  std::vector<std::string> lines = lines_of(read_whole_file(tree.path("r.rec")));
  lines.resize(62);
  write_lines(tree.path("r.rec"), lines);
  ChildResult slow = run_logged(tree, {{"--replay", "r.rec"}, nullptr, 0, 45});
  EXPECT_EQ(slow.exit_code, 0) << slow.err;
  EXPECT_EQ(slow.err, "");
  EXPECT_LT(draws_of(slow), 40);
}

} // namespace
