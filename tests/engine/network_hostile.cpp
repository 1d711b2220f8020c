// A dedicated server among hostile peers on 127.0.0.1: raw UDP garbage, ENet peers
// with another protocol, malformed and oversized packets, a flood, a peer that
// sends before it is joined, one that never speaks and one too many. A well-behaved
// quillfane client meanwhile exchanges its messages in order, and the server counts
// what it refused in net.stats().
#include <enet/enet.h>
#include <gtest/gtest.h>

#include <random>

#include "net_fixture.h"
#include "net_transport.h"

namespace {

const char *const GUARDED_GAME = R"(
GAME = {}
if SERVER then
  local joined, per_tick, most = {}, {}, 0
  function GAME:Init() end
  function GAME:Join(uid) joined[uid] = true log("join", uid) end
  function GAME:Leave(uid) joined[uid] = nil log("leave", uid) end
  function GAME:NetRecv(uid, msg)
    if not joined[uid] then log("unjoined", uid) end
    per_tick[uid] = (per_tick[uid] or 0) + 1
    if per_tick[uid] > most then most = per_tick[uid] end
    if msg:sub(1, 5) == "echo:" then net.send(uid, msg) end
    if msg == "early" then log("early from", uid) end
  end
  local last = ""
  function GAME:Think()
    per_tick = {}
    local s = net.stats()
    local line = string.format("stats malformed=%d dropped=%d refused=%d most=%d", s.malformed, s.dropped, s.refused, most)
    if line ~= last then last = line log(line) end
  end
else
  local COUNT, sent, got, good = 150, 0, 0, true
  function GAME:Init() end
  function GAME:NetRecv(msg)
    got = got + 1
    if msg ~= "echo:" .. got then good = false end
    if got == COUNT then log("echoes", got, good) end
  end
  function GAME:Think() if sent < COUNT then sent = sent + 1 net.send("echo:" .. sent) end end
  function GAME:Draw() end
end
)";

// One raw ENet peer of the test and what happened to it.
struct RawPeer {
  ENetPeer *peer = nullptr;
  std::string on_connect; // a packet sent the moment ENet reports the connection
  bool connected = false, disconnected = false;
  enet_uint32 reason = 0;
  std::vector<std::string> received;
};

// The test's own ENet host, which serves its raw peers.
struct RawHost {
  ENetHost *host;
  std::vector<RawPeer *> peers;

  RawHost() {
    enet_initialize();
    host = enet_host_create(nullptr, 16, 1, 0, 0);
  }
  ~RawHost() {
    enet_host_destroy(host);
    enet_deinitialize();
  }
  void connect(RawPeer *p, int port, enet_uint32 protocol) {
    ENetAddress address;
    enet_address_set_host(&address, "127.0.0.1");
    address.port = (enet_uint16)port;
    p->peer = enet_host_connect(host, &address, 1, protocol);
    p->peer->data = p;
    peers.push_back(p);
  }
  static void send(RawPeer *p, const std::string &bytes) {
    enet_peer_send(p->peer, 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
  }
  // Serves the host until done() holds or `seconds` pass; returns done().
  bool pump(const std::function<bool()> &done, double seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      ENetEvent event;
      while (enet_host_service(host, &event, 5) > 0) {
        RawPeer *p = (RawPeer *)event.peer->data;
        if (event.type == ENET_EVENT_TYPE_CONNECT) {
          p->connected = true;
          if (!p->on_connect.empty()) send(p, p->on_connect);
        }
        if (event.type == ENET_EVENT_TYPE_DISCONNECT) p->disconnected = true, p->reason = event.data;
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
          p->received.emplace_back((const char *)event.packet->data, event.packet->dataLength);
          enet_packet_destroy(event.packet);
        }
      }
    }
    return done();
  }
};

const enet_uint32 PROTOCOL = NET_PROTOCOL_ID;

std::string messages_packet(const std::vector<std::string> &messages) {
  std::string packet;
  for (const std::string &m : messages) append_message(&packet, m.data(), m.size());
  return packet;
}

void send_udp_garbage(int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons((uint16_t)port);
  std::mt19937 random(20240521);
  char datagram[1500];
  for (int i = 0; i < 3000; i++) {
    size_t size = random() % sizeof datagram;
    for (size_t j = 0; j < size; j++) datagram[j] = (char)random();
    // Every tenth looks like the start of an ENet header: peer id "none", a command.
    if (i % 10 == 0 && size > 4) datagram[0] = (char)0xFF, datagram[1] = (char)0xFF, datagram[4] = (char)(i % 13);
    sendto(s, datagram, size, 0, (sockaddr *)&to, sizeof to);
  }
  close(s);
}

TEST(NetworkHostile, HostilePeersLeaveTheServerServingTheOthers) {
  int port;
  DataTree server_tree, client_tree;
  write_net_game(server_tree, "Net = { MaxClients = 6, Timeout = 2 }\n", GUARDED_GAME);
  auto started = start_listening(&port, [&](int p) {
    return std::make_unique<Quillfane>(server_tree, std::vector<std::string>{"--server", std::to_string(p)});
  });
  Quillfane &server = *started;
  ASSERT_TRUE(server_listening(server)) << server.wait().err;
  write_net_game(client_tree, "Net = { Join = \"127.0.0.1:" + std::to_string(port) + "\" }\n", GUARDED_GAME);
  Quillfane client(client_tree, {"--ticks", "2000"});

  send_udp_garbage(port);

  RawHost raw;
  RawPeer stranger, early, silent, flooder, malformed, big;
  raw.connect(&stranger, port, 0x12345678);
  early.on_connect = messages_packet({"early"}); // before its welcome has come
  raw.connect(&early, port, PROTOCOL);
  for (RawPeer *p : {&silent, &flooder, &malformed, &big}) raw.connect(p, port, PROTOCOL);
  // Five joined peers and the quillfane client fill MaxClients 6.
  ASSERT_TRUE(raw.pump([&] {
    for (RawPeer *p : {&early, &silent, &flooder, &malformed, &big})
      if (p->received.empty()) return false;
    return stranger.disconnected;
  })) << server.events();
  EXPECT_EQ(stranger.reason, 3u); // another protocol
  EXPECT_EQ(malformed.received[0].size(), 3u);
  EXPECT_EQ(malformed.received[0][0], (char)PACKET_WELCOME);
  ASSERT_TRUE(server.wait_for("join 7")) << server.events();

  // From a host of its own: ENet would give it the refused stranger's peer slot, and
  // under load a late event of that old connection could be taken for this one's.
  RawPeer extra;
  RawHost other;
  other.connect(&extra, port, PROTOCOL);
  EXPECT_TRUE(other.pump([&] { return extra.disconnected; }));
  EXPECT_EQ(extra.reason, 2u); // full

  // A flood: 10 packets of 2000 messages, each beyond one tick's budget of 1024.
  for (int i = 0; i < 10; i++) RawHost::send(&flooder, messages_packet(std::vector<std::string>(2000, "f")));
  // Broken packets, each dropped whole; then a sound one, which is still served.
  const std::string broken[] = {
      std::string(),                          // empty
      std::string("\x09" "abc"),              // no such kind
      std::string("\x01"),                    // no message
      std::string("\x01\x05" "ab"),           // shorter than its length
      std::string("\x01\x80"),                // length cut off
      std::string("\x01\x85\x00" "abcde", 8), // length not minimal
      std::string("\x01\x00", 2),             // empty message
      std::string("\x01\x81\x80\x80\x01"),    // length of four bytes
      std::string("\x01\x81\x80\x04"),        // 65537: over the limit
      std::string("\x02\x00\x05", 3),         // a welcome, from a client
      messages_packet({"echo:lost"}) + "\x01", // a sound message, then a broken one
  };
  for (const std::string &packet : broken) RawHost::send(&malformed, packet);
  RawHost::send(&malformed, messages_packet({"echo:ok"}));
  // Larger than any packet may be: ENet on the server refuses it.
  RawHost::send(&big, std::string(NET_MAX_PACKET + 1, '\x01'));

  EXPECT_TRUE(raw.pump([&] { return malformed.received.size() >= 2; })) << server.events();
  ASSERT_EQ(malformed.received.size(), 2u);
  EXPECT_EQ(malformed.received[1], messages_packet({"echo:ok"}));

  EXPECT_TRUE(client.wait_for("echoes 150 true\n")) << client.events();

  EXPECT_TRUE(server.wait_for("malformed=11 ")) << server.events();
  raw.pump([] { return false; }, 0.5);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().exit_code, 0) << server.wait().err;
  std::string events = server.events();
  std::string early_uid = std::to_string((uint8_t)early.received[0][1] << 8 | (uint8_t)early.received[0][2]);
  size_t joined = events.find("join " + early_uid + "\n"), heard = events.find("early from " + early_uid + "\n");
  EXPECT_TRUE(joined != std::string::npos && heard != std::string::npos && joined < heard) << events;
  EXPECT_EQ(events.find("unjoined"), std::string::npos) << events;
  // The last stats line: everything counted, and never more than a tick's budget.
  size_t at = events.rfind("stats ");
  int malformed_count, dropped, refused, most;
  ASSERT_EQ(sscanf(events.c_str() + at, "stats malformed=%d dropped=%d refused=%d most=%d", &malformed_count,
                   &dropped, &refused, &most), 4) << events;
  EXPECT_EQ(malformed_count, 11);
  EXPECT_GE(dropped, 10 * (2000 - 1024));
  EXPECT_EQ(refused, 2);
  EXPECT_LE(most, (int)NET_TICK_MESSAGES);
  EXPECT_EQ(most, (int)NET_TICK_MESSAGES); // the flood filled a whole tick
  EXPECT_TRUE(stranger.disconnected && silent.connected && !silent.disconnected);
}

// The server sends two 64 KiB messages a tick to a peer that connected and then never
// read again, so never acknowledged anything.
const char *const HOARDING_GAME = R"(
GAME = {}
local target, sent, big = nil, 0, string.rep("b", 65536)
local wait = 25 -- ticks: the test's host has long stopped reading when the sending starts
function GAME:Init() end
function GAME:Join(uid) target = uid end
function GAME:NetRecv() end
function GAME:Think()
  if not target or sent == 160 then return end
  if wait > 0 then wait = wait - 1 return end
  for _ = 1, 2 do sent = sent + 1 net.send(target, big) end
  if sent == 160 then local s = net.stats() log("stats", s.sent, s.dropped) end
end
)";

TEST(NetworkHostile, PeerThatNeverAcknowledgesHasItsBacklogCapped) {
  int port;
  DataTree server_tree;
  // A timeout far longer than the sending takes: the cap, not ENet, must stop it.
  write_net_game(server_tree, "Net = { Timeout = 60 }\n", HOARDING_GAME);
  auto started = start_listening(&port, [&](int p) {
    return std::make_unique<Quillfane>(server_tree, std::vector<std::string>{"--server", std::to_string(p)});
  });
  Quillfane &server = *started;
  ASSERT_TRUE(server_listening(server)) << server.wait().err;

  RawHost raw;
  RawPeer deaf;
  raw.connect(&deaf, port, PROTOCOL);
  ASSERT_TRUE(raw.pump([&] { return deaf.connected; }));
  // From here on the test's host is never served again.
  ASSERT_TRUE(server.wait_for("stats ")) << server.events();
  int sent = 0, dropped = 0;
  std::string events = server.events();
  ASSERT_EQ(sscanf(events.c_str() + events.find("stats "), "stats %d %d", &sent, &dropped), 2) << events;
  EXPECT_EQ(sent + dropped, 160);
  // What ENet holds for it stays within the cap (a message or two may have been
  // acknowledged before the test's host stopped reading).
  EXPECT_LE((sent - 2) * 65536.0, (double)NET_BACKLOG_BYTES) << events;
  EXPECT_GE(dropped, 160 - 2 - (int)(NET_BACKLOG_BYTES / 65536)) << events;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait().exit_code, 0) << server.wait().err;
}

} // namespace
