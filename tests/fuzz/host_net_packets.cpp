// host_net_packets.cpp — fuzz target: the way of a packet from the network into the
// server state (accept_packet: the packet format, the peer's budget, the queue) and
// on to NetRecv.
//
// The first byte selects how the rest is used:
//   bit 0 clear: the rest is a packet as a peer sent it; whatever it holds, the
//                messages that reach NetRecv are the ones accept_packet counted,
//                each 1 to 65536 bytes long, and a packet refused whole adds one to
//                the malformed count;
//   bit 0 set:   the rest is cut into messages (each cut at a byte value below 8,
//                capped at the message limit), packed with append_message and
//                accepted: NetRecv must see exactly them, in order, up to the
//                budget, and the rest must be counted as dropped.
// Bits 1 to 3 pick a small budget for the tick (0 is the full one).
// One dedicated-server state runs a tiny game whose NetRecv keeps what it got.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "game_host.h"
#include "host_harness.h"
#include "net_transport.h"
#include "quill.h"

static const char *const GAME_SCRIPT =
    "GAME = { got = {} }\n"
    "function GAME:Init() end\n"
    "function GAME:Think() end\n"
    "function GAME:NetRecv(uid, msg)\n"
    "  assert(uid == 2, 'sender ' .. tostring(uid))\n"
    "  self.got[#self.got + 1] = msg\n"
    "end\n";

[[noreturn]] static void fail(const char *what) {
  fprintf(stderr, "fuzz property violated: %s\n", what);
  abort();
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char folder[] = "/tmp/quill-fuzz-net-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) fail("no scratch folder");
  if (mkdir("data", 0755) != 0) fail("no data folder");
  FILE *f = fopen("data/init.lua", "wb");
  if (!f) fail("cannot write init.lua");
  fputs(GAME_SCRIPT, f);
  fclose(f);
  net_settings.mode = NET_DEDICATED;
  try {
    start_game_states();
  } catch (const HostAbort &a) {
    fprintf(stderr, "%s\n", a.message);
    fail("the server state did not start");
  }
  return 0;
}

// Delivers the tick's queue to NetRecv and takes what it got from GAME.got.
static std::vector<std::string> delivered(void) {
  lua_State *L = server_state();
  try {
    run_state_tick(L);
  } catch (const HostAbort &a) {
    fprintf(stderr, "%s\n", a.message);
    fail("NetRecv failed");
  }
  std::vector<std::string> got;
  lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
  lua_getfield(L, -1, "got");
  for (int i = 1;; i++) {
    lua_rawgeti(L, -1, i);
    if (lua_isnil(L, -1)) break;
    size_t length;
    const char *bytes = lua_tolstring(L, -1, &length);
    got.emplace_back(bytes, length);
    lua_pop(L, 1);
  }
  lua_pop(L, 3); // the nil that ended the list, got and GAME
  if (lua_gettop(L) != 0) fail("the server state's stack grew");
  lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
  lua_newtable(L);
  lua_setfield(L, -2, "got");
  lua_pop(L, 1);
  return got;
}

static PeerBudget budget_for(uint8_t selector) {
  static const PeerBudget small[] = {{0, 0}, {1, 65536}, {3, 10}, {5, 100}, {2, 0}, {1000, 70}, {0, 1000}};
  int pick = (selector >> 1) & 7;
  return pick == 0 ? full_budget() : small[pick - 1];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t selector = data[0];
  PeerBudget budget = budget_for(selector);
  const uint8_t *rest = data + 1;
  size_t rest_size = size - 1;
  NetStats before = net_stats;

  if (!(selector & 1)) {
    int queued = accept_packet(2, rest, rest_size, &budget);
    std::vector<std::string> got = delivered();
    if ((int)got.size() != queued) fail("NetRecv saw another number of messages than were queued");
    for (const std::string &m : got)
      if (m.empty() || m.size() > NET_MAX_MESSAGE) fail("a message of an impossible length");
    bool refused = net_stats.malformed == before.malformed + 1;
    if (refused && queued != 0) fail("a refused packet queued messages");
    if (!refused && net_stats.malformed != before.malformed) fail("malformed counted more than once");
    if (net_stats.received != before.received + queued) fail("received miscounted");
    return 0;
  }

  std::vector<std::string> messages(1);
  for (size_t i = 0; i < rest_size; i++) {
    if (rest[i] < 8 || messages.back().size() == NET_MAX_MESSAGE) messages.emplace_back();
    else messages.back().push_back((char)rest[i]);
  }
  std::vector<std::string> sent;
  std::string packet;
  for (const std::string &m : messages) {
    if (m.empty()) continue;
    append_message(&packet, m.data(), m.size());
    sent.push_back(m);
  }
  if (sent.empty()) return 0;
  // The reference: a gapless run from the start while the budget lasts.
  size_t expect = 0, bytes = budget.bytes;
  while (expect < sent.size() && expect < budget.messages && sent[expect].size() <= bytes) bytes -= sent[expect++].size();

  accept_packet(2, (const uint8_t *)packet.data(), packet.size(), &budget);
  std::vector<std::string> got = delivered();
  if (got.size() != expect) fail("a packed packet did not arrive as far as its budget");
  for (size_t i = 0; i < expect; i++)
    if (got[i] != sent[i]) fail("a message changed on its way");
  if (net_stats.malformed != before.malformed) fail("a packed packet counted as malformed");
  if (net_stats.dropped != before.dropped + (double)(sent.size() - expect)) fail("dropped miscounted");
  return 0;
}
