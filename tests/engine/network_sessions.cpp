// Multiplayer sessions between real quillfane processes on 127.0.0.1: a dedicated
// server and its clients, a listen server, joins that fail, servers and clients that
// go away, a client that stalls. Every wait is bounded; nothing here measures speed.
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <set>

#include "net_fixture.h"
#include "net_transport.h"

namespace {

std::string join_config(int port, const std::string &more = "") {
  return "Net = { Join = \"127.0.0.1:" + std::to_string(port) + "\", Timeout = 2" + more + " }\n";
}

// The uid a client logged as "uid N", or 0.
int logged_uid(const std::string &events) {
  size_t at = events.find("uid ");
  return at == std::string::npos ? 0 : atoi(events.c_str() + at + 4);
}

// Clients send COUNT numbered messages, three a tick, with binary bodies (zero bytes,
// one of 65534 bytes); the server checks their order per sender and echoes each.
const char *const ECHO_GAME = R"(
local COUNT = 30
local function payload(n)
  if n == 5 then return string.rep("\0\1\255x", 16383) end
  return string.rep("\0\255", n)
end
GAME = {}
if SERVER then
  local next_seq, ok = {}, {}
  function GAME:Init() log("init", net.offline, #net.clients()) end
  function GAME:Join(uid)
    log("join", uid)
    next_seq[uid], ok[uid] = 1, true
    net.send(uid, "welcome")
    if #net.clients() == 2 then log("clients", table.concat(net.clients(), ",")) end
  end
  function GAME:Leave(uid) log("leave", uid, next_seq[uid] - 1, ok[uid]) end
  function GAME:NetRecv(uid, msg)
    local seq, body = msg:match("^(%d+)|(.*)$")
    if tonumber(seq) ~= next_seq[uid] or body ~= payload(next_seq[uid]) then ok[uid] = false end
    next_seq[uid] = next_seq[uid] + 1
    net.send(uid, msg)
  end
  function GAME:Think() end
else
  local sent, got, good = 0, 0, true
  function GAME:Init()
    log("oversized", pcall(function() net.send(string.rep("x", 65537)) end))
    log("uid", net.uid, net.offline)
  end
  function GAME:NetRecv(msg)
    if msg == "welcome" then return log("welcomed", got) end
    got = got + 1
    if msg ~= got .. "|" .. payload(got) then good = false end
    if got == COUNT then log("echoes", got, good) end
  end
  function GAME:Think()
    for _ = 1, 3 do
      if sent < COUNT then sent = sent + 1 net.send(sent .. "|" .. payload(sent)) end
    end
  end
  function GAME:Draw() end
end
)";

TEST(NetworkSessions, DedicatedServerAndTwoClientsExchangeMessagesInOrder) {
  int port;
  DataTree server_tree, tree_a, tree_b;
  write_net_game(server_tree, "", ECHO_GAME);
  auto started = start_listening(&port, [&](int p) {
    return std::make_unique<Quillfane>(server_tree, std::vector<std::string>{"--server", std::to_string(p)});
  });
  Quillfane &server = *started;
  ASSERT_TRUE(server_listening(server)) << server.wait().err;
  write_net_game(tree_a, join_config(port), ECHO_GAME);
  write_net_game(tree_b, join_config(port), ECHO_GAME);
  {
    Quillfane a(tree_a, {"--ticks", "250"}), b(tree_b, {"--ticks", "250"});
    for (Quillfane *client : {&a, &b}) {
      const ChildResult &r = client->wait();
      EXPECT_EQ(r.exit_code, 0) << r.err;
      std::string events = client->events();
      EXPECT_NE(events.find("oversized false data/init.lua:"), std::string::npos) << events;
      EXPECT_NE(events.find(": bad argument #1 to 'send' (message longer than 65536 bytes)\n"), std::string::npos);
      // The welcome was sent in Join, before any echo.
      EXPECT_NE(events.find("welcomed 0\n"), std::string::npos) << events;
      EXPECT_NE(events.find("echoes 30 true\n"), std::string::npos) << events;
    }
    std::set<int> uids = {logged_uid(a.events()), logged_uid(b.events())};
    EXPECT_EQ(uids, (std::set<int>{2, 3}));
    EXPECT_NE(a.events().find(" false\n"), std::string::npos); // net.offline
  }
  // Both clients quit: each is left once, after all its messages came in order.
  EXPECT_TRUE(server.wait_for("leave 2") && server.wait_for("leave 3")) << server.events();
  server.signal(SIGTERM);
  const ChildResult &r = server.wait();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string events = server.events();
  EXPECT_EQ(events.find("init false 0\n"), 0u) << events;
  EXPECT_NE(events.find("clients 2,3\n"), std::string::npos) << events;
  for (const char *line : {"join 2\n", "join 3\n", "leave 2 30 true\n", "leave 3 30 true\n"})
    EXPECT_EQ(count_of(events, line), 1) << line << events;
  EXPECT_EQ(r.out.find("Server: listening on UDP port " + std::to_string(port) + ", at most 8 clients\n"), 0u);
}

// A client logs its uid; with DISCONNECTED set it has the Disconnected hook.
const char *const STAY_GAME = R"(
GAME = {}
if SERVER then
  function GAME:Init() end
  function GAME:Join(uid) log("join", uid) end
  function GAME:Leave(uid) log("leave", uid) end
  function GAME:NetRecv() end
  function GAME:Think() end
else
  function GAME:Init() log("uid", net.uid) end
  function GAME:NetRecv() end
  function GAME:Think() end
  function GAME:Draw() end
  if DISCONNECTED then
    function GAME:Disconnected(reason) log("disconnected", reason) net.send("after") end
  end
end
)";

TEST(NetworkSessions, KilledClientIsLeftAfterTheTimeoutAndStoppingServerTellsTheOthers) {
  int port;
  DataTree server_tree, tree_killed, tree_hooked, tree_plain;
  write_net_game(server_tree, "Net = { Timeout = 1 }\n", STAY_GAME);
  auto started = start_listening(&port, [&](int p) {
    return std::make_unique<Quillfane>(server_tree, std::vector<std::string>{"--server", std::to_string(p)});
  });
  Quillfane &server = *started;
  ASSERT_TRUE(server_listening(server)) << server.wait().err;
  write_net_game(tree_killed, join_config(port), STAY_GAME);
  write_net_game(tree_hooked, join_config(port), std::string("DISCONNECTED = true\n") + STAY_GAME);
  write_net_game(tree_plain, join_config(port), STAY_GAME);
  Quillfane killed(tree_killed), hooked(tree_hooked), plain(tree_plain);
  for (Quillfane *client : {&killed, &hooked, &plain}) ASSERT_NE(wait_for_uid(*client), 0) << client->wait().err;
  int killed_uid = logged_uid(killed.events());
  for (Quillfane *client : {&killed, &hooked, &plain})
    ASSERT_TRUE(server.wait_for("join " + std::to_string(logged_uid(client->events())))) << server.events();

  killed.signal(SIGKILL);
  killed.wait();
  EXPECT_TRUE(server.wait_for("leave " + std::to_string(killed_uid))) << server.events();

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().exit_code, 0) << server.wait().err;
  EXPECT_TRUE(hooked.wait_for("disconnected closed")) << hooked.events();
  const ChildResult &lost = plain.wait();
  EXPECT_EQ(lost.exit_code, 1);
  EXPECT_EQ(lost.err, "Client: connection to server lost\n");
  // The hooked client goes on after its hook (its message to nobody is dropped).
  EXPECT_FALSE(hooked.wait_for("never", 0.3));

  std::string events = server.events();
  for (Quillfane *client : {&killed, &hooked, &plain}) {
    std::string uid = std::to_string(logged_uid(client->events()));
    EXPECT_EQ(count_of(events, "join " + uid + "\n"), 1) << events;
    EXPECT_EQ(count_of(events, "leave " + uid + "\n"), 1) << events;
  }
}

TEST(NetworkSessions, JoiningWhereNoServerListensIsFatal) {
  int port = free_udp_port();
  DataTree tree;
  write_net_game(tree, "Net = { Join = \"127.0.0.1:" + std::to_string(port) + "\", Timeout = 0.5 }\n", STAY_GAME);
  Quillfane client(tree);
  const ChildResult &r = client.wait();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Client: cannot connect to 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(client.events(), ""); // no state ran
}

// A listen server: its own client is uid 1 and talks to it locally; remote clients
// are 2 and 3; the server's net.clients() lists all three. A client over MaxClients
// is refused ("full"), and its join fails.
const char *const LISTEN_GAME = R"(
GAME = {}
if SERVER then
  function GAME:Init() log("server clients", table.concat(net.clients(), ",")) end
  function GAME:Join(uid)
    log("join", uid)
    net.send(uid, "to " .. uid)
    if #net.clients() == 3 then log("clients", table.concat(net.clients(), ",")) end
  end
  function GAME:Leave(uid) log("leave", uid) end
  function GAME:NetRecv(uid, msg) log("from", uid, msg) net.send(uid, "back " .. msg) end
  local refused = 0
  function GAME:Think()
    if net.stats().refused ~= refused then refused = net.stats().refused log("refused", refused) end
  end
else
  local said = false
  function GAME:Init() log("uid", net.uid, net.offline) end
  function GAME:NetRecv(msg) log("got", msg) end
  function GAME:Think() if not said then said = true net.send("hi " .. net.uid) end end
  function GAME:Draw() end
end
)";

TEST(NetworkSessions, ListenServerKeepsUidOneForItsOwnClient) {
  int port;
  DataTree host_tree, tree_a, tree_b, tree_over;
  auto started = start_listening(&port, [&](int p) {
    write_net_game(host_tree, "Net = { Host = " + std::to_string(p) + ", MaxClients = 2 }\n", LISTEN_GAME);
    return std::make_unique<Quillfane>(host_tree);
  });
  Quillfane &host = *started;
  ASSERT_TRUE(server_listening(host)) << host.wait().err;
  for (DataTree *t : {&tree_a, &tree_b, &tree_over}) write_net_game(*t, join_config(port), LISTEN_GAME);
  EXPECT_NE(host.output().find("at most 2 clients"), std::string::npos);
  Quillfane a(tree_a), b(tree_b);
  ASSERT_TRUE(host.wait_for("clients 1,2,3\n")) << host.events();
  for (Quillfane *client : {&a, &b}) {
    // The server may count a client before that client has logged its own uid.
    int uid = wait_for_uid(*client);
    ASSERT_NE(uid, 0) << client->events();
    // A joined, answering server echoes within a few ticks; the bound is loose only
    // for a loaded machine.
    EXPECT_TRUE(client->wait_for("got back hi " + std::to_string(uid), 10)) << "uid " << uid << "\n" << client->events();
    EXPECT_NE(client->events().find("got to " + std::to_string(uid) + "\n"), std::string::npos);
  }
  Quillfane over(tree_over);
  const ChildResult &refused = over.wait();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Client: cannot connect to 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_TRUE(host.wait_for("refused 1\n")) << host.events();

  std::string events = host.events();
  EXPECT_EQ(events.find("server clients 1\n"), 0u) << events;
  EXPECT_NE(events.find("uid 1 false\n"), std::string::npos) << events;
  EXPECT_NE(events.find("got back hi 1\n"), std::string::npos) << events; // the local client
  EXPECT_NE(events.find("from 1 hi 1\n"), std::string::npos) << events;
  EXPECT_EQ(count_of(events, "join 1"), 0) << events;
  for (const char *line : {"join 2\n", "join 3\n"}) EXPECT_EQ(count_of(events, line), 1) << events;
  EXPECT_EQ(count_of(events, "join "), 2) << events;
}

// A client that sends every tick and logs losing its server.
const char *const TICKING_CLIENT = R"(
GAME = {}
local n = 0
function GAME:Init() end
function GAME:Disconnected(reason) log("disconnected", reason) end
function GAME:NetRecv(msg) end
function GAME:Think() n = n + 1 net.send("tick " .. n) end
function GAME:Draw() end
)";

// The test's own ENet server: it welcomes whoever connects as quillfane's does, gives
// them a long timeout, and counts their packets.
struct WelcomingServer {
  ENetHost *host = nullptr;
  int port = 0;
  int received = 0;
  bool lost = false;

  WelcomingServer() {
    enet_initialize();
    for (int attempt = 0; attempt < 5 && !host; attempt++) {
      port = free_udp_port();
      ENetAddress address;
      enet_address_set_host(&address, "127.0.0.1");
      address.port = (enet_uint16)port;
      host = enet_host_create(&address, 2, 1, 0, 0);
    }
  }
  ~WelcomingServer() {
    if (host) enet_host_destroy(host);
    enet_deinitialize();
  }
  // Serves for `seconds`, or until done() holds.
  void pump(double seconds, const std::function<bool()> &done = [] { return false; }) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      ENetEvent event;
      while (enet_host_service(host, &event, 5) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
          enet_peer_timeout(event.peer, 0, 60000, 60000);
          const uint8_t welcome[3] = {PACKET_WELCOME, 0, 2};
          enet_peer_send(event.peer, 0, enet_packet_create(welcome, sizeof welcome, ENET_PACKET_FLAG_RELIABLE));
        }
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          received++;
          enet_packet_destroy(event.packet);
        }
        if (event.type == ENET_EVENT_TYPE_DISCONNECT) lost = true;
      }
    }
  }
};

// A client stopped for longer than its Timeout, while its server went on answering:
// the acknowledgements of what it sent before it stopped wait in its socket, and on
// resuming it must read them before it decides that the server went silent.
TEST(NetworkSessions, ClientStalledBeyondItsTimeoutKeepsTheServerThatAnswered) {
  WelcomingServer server;
  ASSERT_NE(server.host, nullptr);
  DataTree tree;
  write_net_game(tree, "Net = { Join = \"127.0.0.1:" + std::to_string(server.port) + "\", Timeout = 1 }\n",
                 TICKING_CLIENT);
  Quillfane client(tree);
  server.pump(30, [&] { return server.received > 0; });
  ASSERT_GT(server.received, 0) << client.wait(1).err;

  // Unserved for a few of the client's ticks, so what it sends waits unacknowledged;
  // then the client stops, and the server acknowledges while it is stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.signal(SIGSTOP);
  server.pump(2.5);
  client.signal(SIGCONT);
  int before = server.received;
  server.pump(1.5);

  EXPECT_EQ(client.events().find("disconnected"), std::string::npos) << client.events();
  EXPECT_GT(server.received, before + 10);
  EXPECT_FALSE(server.lost);
}

} // namespace
