// The host's options and the Net settings of "Config.lua": what each asks for, and
// the one line and exit code of every mistake.
#include <gtest/gtest.h>

#include "net_fixture.h"

namespace {

// The log function comes from EVENT_LOG, which write_net_game puts in front of this text. Only the
// client state logs, so the lines land in client-events.txt, and the last number there is the
// count of client Think calls.
const char *const TICKING_GAME = R"(
GAME = {}
local n = 0
function GAME:Init() end
function GAME:Think() n = n + 1 if CLIENT then log("tick", n) end end
function GAME:Draw() end
)";

TEST(NetworkConfig, OptionsAndTheirMistakes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err; // exact standard error
  } cases[] = {
      {{"--bogus"}, 2, "quillfane: unknown option '--bogus' (see --help)\n"},
      {{"game"}, 2, "quillfane: unknown option 'game' (see --help)\n"},
      {{"--server"}, 2, "quillfane: --server needs a value (PORT)\n"},
      {{"--server", "0"}, 2, "quillfane: --server needs a port number from 1 to 65535, not '0'\n"},
      {{"--server", "65536"}, 2, "quillfane: --server needs a port number from 1 to 65535, not '65536'\n"},
      {{"--server", "80x"}, 2, "quillfane: --server needs a port number from 1 to 65535, not '80x'\n"},
      {{"--ticks", "-1"}, 2, "quillfane: --ticks needs a whole number of ticks from 1 up, not '-1'\n"},
      {{"--ticks", "3"}, 0, ""},
  };
  DataTree tree;
  write_net_game(tree, "", TICKING_GAME);
  for (const Case &c : cases) {
    Quillfane q(tree, c.args);
    // The reference points into q, so it is good only while q lives. A process that hangs is
    // killed after 60 seconds and then fails the exit code check below.
    const ChildResult &r = q.wait();
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    // The whole of standard error is compared, so one extra line of output fails the case as well.
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // --ticks 3 ran three whole ticks and quit as Escape does.
  EXPECT_EQ(read_whole_file(tree.path("base/client-events.txt")), "tick 1\ntick 2\ntick 3\n");

  Quillfane help(tree, {"--help"});
  const ChildResult &r = help.wait();
  EXPECT_EQ(r.exit_code, 0);
  // The newline and two spaces in front, and the space behind, match an option only where it
  // starts a line of the help, not where a sentence mentions it.
  for (const char *option : {"\n  --server PORT ", "\n  --ticks N ", "\n  --help "})
    EXPECT_NE(r.out.find(option), std::string::npos) << r.out;
}

TEST(NetworkConfig, WrongNetSettingsAreFatal) {
  struct Case {
    std::string net;
    std::string err;
  } cases[] = {
      {"{ Host = 0 }", "Config.lua: Net.Host must be a port number from 1 to 65535\n"},
      {"{ Host = 1.5 }", "Config.lua: Net.Host must be a port number from 1 to 65535\n"},
      {"{ Host = '27960' }", "Config.lua: Net.Host must be a port number from 1 to 65535\n"},
      {"{ Join = 'localhost' }", "Config.lua: Net.Join must be \"HOST:PORT\", not 'localhost'\n"},
      {"{ Join = ':27960' }", "Config.lua: Net.Join must be \"HOST:PORT\", not ':27960'\n"},
      {"{ Join = 'a:70000' }", "Config.lua: Net.Join must be \"HOST:PORT\", not 'a:70000'\n"},
      {"{ Join = 'a:1x' }", "Config.lua: Net.Join must be \"HOST:PORT\", not 'a:1x'\n"},
      {"{ Join = 27960 }", "Config.lua: Net.Join must be \"HOST:PORT\", not 'number'\n"},
      {"{ Host = 1, Join = 'a:1' }", "Config.lua: Net has both Host and Join\n"},
      {"{ MaxClients = 0 }", "Config.lua: Net.MaxClients must be a whole number from 1 to 64\n"},
      {"{ MaxClients = 65 }", "Config.lua: Net.MaxClients must be a whole number from 1 to 64\n"},
      {"{ Timeout = 0 }", "Config.lua: Net.Timeout must be a number of seconds from 0.1 to 600\n"},
      {"{ Timeout = 'long' }", "Config.lua: Net.Timeout must be a number of seconds from 0.1 to 600\n"},
  };
  for (const Case &c : cases) {
    DataTree tree;
    write_net_game(tree, "Net = " + c.net + "\n", TICKING_GAME);
    // One tick bounds the run: if a wrong setting were accepted, the game would end by itself
    // instead of running until wait() kills it.
    Quillfane q(tree, {"--ticks", "1"});
    const ChildResult &r = q.wait();
    EXPECT_EQ(r.exit_code, 1) << c.net;
    EXPECT_EQ(r.err, c.err) << c.net;
  }
}

// Net with only limits, or a Net that is no table, leaves the game local: offline,
// uid 1 alone, no limit on a message's size, nothing counted.
TEST(NetworkConfig, LimitsAloneKeepTheLocalMode) {
  // Only the client state sends, and NetRecv logs in whichever state receives. The 70000 bytes are
  // more than one UDP datagram can carry (its length field ends at 65535). The counters are logged
  // as one sum, which is 0 when none of them has counted.
  const char *game = R"(
GAME = {}
function GAME:Init() if CLIENT then log("offline", net.offline, net.uid) net.send(string.rep("x", 70000)) end end
function GAME:NetRecv(uid, msg)
  local s = net.stats()
  log("got", uid, #msg, table.concat(net.clients(), ","), s.sent + s.received + s.dropped + s.malformed + s.refused)
end
function GAME:Think() end
function GAME:Draw() end
)";
  for (const char *net : {"Net = { MaxClients = 3, Timeout = 1 }\n", "Net = 27960\n"}) {
    DataTree tree;
    write_net_game(tree, net, game);
    Quillfane q(tree, {"--ticks", "1"});
    EXPECT_EQ(q.wait().exit_code, 0) << q.wait().err;
    // events() puts the server's log before the client's, so "got" comes first although the client
    // logged "offline" before it sent. The first line reads: from uid 1, 70000 bytes, client list
    // "1", counter sum 0. An exact match also shows that the client received nothing back.
    EXPECT_EQ(q.events(), "got 1 70000 1 0\noffline true 1\n") << net;
  }
}

} // namespace
