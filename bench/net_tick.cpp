// bench/net_tick.cpp — what multiplayer costs the server, and how long a message
// takes through it.
//
//   net_tick [--ticks N] [--clients C] [--messages M] [--bytes B] [--once-per-tick]
//
// This process is a dedicated server (the host's own network code and a server
// state, ticking every 20 ms of real time); a child process on 127.0.0.1 plays C
// clients that each send M messages of B bytes every 20 ms, packed as quillfane
// packs them (one packet per peer per tick), and one probe client that sends a
// time-stamped message every 23 ms, which the server's game echoes. Printed: the
// server's tick (network receive, the server state's tick with NetRecv, Think and
// the full collection, then the flush) over the ticks after every client joined,
// and the probe's round trip. The server's game answers every client with one
// 100-byte state message per tick.
#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "game_host.h"
#include "net_transport.h"
#include "quill.h"

namespace {

const char *const SERVER_GAME = R"(
GAME = { count = 0 }
local state = string.rep("s", 100)
function GAME:Init() end
function GAME:NetRecv(uid, msg)
  self.count = self.count + 1
  if msg:byte(1) == 80 then net.send(uid, msg) end -- "P": the probe, echoed
end
function GAME:Think()
  for _, uid in ipairs(net.clients()) do net.send(uid, state) end
end
)";

double now_ms(void) {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

int free_port(void) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  bind(s, (sockaddr *)&a, sizeof a);
  getsockname(s, (sockaddr *)&a, &size);
  close(s);
  return ntohs(a.sin_port);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, (size_t)(p * (v.size() - 1) + 0.5))];
}

// The messages of a packet (the format of net_transport.h), for the probe.
std::vector<std::string> unpack(const uint8_t *p, size_t size) {
  std::vector<std::string> out;
  if (size < 1 || p[0] != PACKET_MESSAGES) return out;
  size_t at = 1;
  while (at < size) {
    size_t n = 0;
    for (int shift = 0; at < size; shift += 7) {
      uint8_t b = p[at++];
      n |= (size_t)(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    if (n > size - at) break;
    out.emplace_back((const char *)p + at, n);
    at += n;
  }
  return out;
}

// A probe message: "P" and the time it was sent.
void send_probe(ENetPeer *probe) {
  char stamp[1 + sizeof(double)];
  stamp[0] = 'P';
  double t = now_ms();
  memcpy(stamp + 1, &t, sizeof t);
  std::string packet;
  append_message(&packet, stamp, sizeof stamp);
  enet_peer_send(probe, 0, enet_packet_create(packet.data(), packet.size(), ENET_PACKET_FLAG_RELIABLE));
}

// The child: C loaded clients and the probe, for `ticks` ticks of 20 ms. The probe
// sends every 23 ms, so its messages meet the server's 20 ms ticks at every phase.
int run_clients(int port, int clients, int messages, int bytes, int ticks) {
  enet_initialize();
  ENetHost *host = enet_host_create(nullptr, clients + 1, 1, 0, 0);
  ENetAddress address;
  enet_address_set_host(&address, "127.0.0.1");
  address.port = (enet_uint16)port;
  std::vector<ENetPeer *> peers;
  for (int i = 0; i <= clients; i++) peers.push_back(enet_host_connect(host, &address, 1, NET_PROTOCOL_ID));
  ENetPeer *probe = peers.back();
  std::vector<bool> welcomed(peers.size(), false);
  std::vector<double> rtts;
  std::string body(bytes, 'm');
  int joined = 0;
  double next = now_ms(), probe_next = 0;
  // At most 500 ticks to join, then `ticks` loaded ones.
  for (int tick = 0, loaded = 0; tick < 500 || loaded > 0; tick++) {
    if (joined == (int)peers.size()) {
      if (loaded++ == ticks) break;
      for (int i = 0; i < clients; i++) {
        std::string packet;
        for (int m = 0; m < messages; m++) append_message(&packet, body.data(), body.size());
        enet_peer_send(peers[i], 0, enet_packet_create(packet.data(), packet.size(), ENET_PACKET_FLAG_RELIABLE));
      }
      enet_host_flush(host);
    }
    next += 20;
    ENetEvent event;
    for (double left = next - now_ms(); left > 0; left = next - now_ms()) {
      if (joined == (int)peers.size() && now_ms() >= probe_next) {
        send_probe(probe);
        enet_host_flush(host);
        probe_next += 23;
      }
      double wait = std::min(left, probe_next - now_ms());
      if (enet_host_service(host, &event, (enet_uint32)std::max(1.0, wait)) <= 0) continue;
      if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
      size_t index = std::find(peers.begin(), peers.end(), event.peer) - peers.begin();
      if (!welcomed[index] && event.packet->data[0] == PACKET_WELCOME) {
        welcomed[index] = true;
        if (++joined == (int)peers.size()) probe_next = now_ms();
      }
      if (event.peer == probe)
        for (const std::string &m : unpack(event.packet->data, event.packet->dataLength))
          if (m.size() == 1 + sizeof(double) && m[0] == 'P') {
            double sent;
            memcpy(&sent, m.data() + 1, sizeof sent);
            rtts.push_back(now_ms() - sent);
          }
      enet_packet_destroy(event.packet);
    }
  }
  printf("probe round trip (ms, %zu samples): median %.2f  p90 %.2f  p99 %.2f  max %.2f\n", rtts.size(),
         percentile(rtts, 0.5), percentile(rtts, 0.9), percentile(rtts, 0.99), percentile(rtts, 1.0));
  double estimates = 0;
  for (int i = 0; i < clients; i++) estimates += peers[i]->roundTripTime;
  printf("ENet's own round-trip estimate (ms): the probe's %u, the loaded clients' mean %.1f\n",
         probe->roundTripTime, clients ? estimates / clients : 0.0);
  fflush(stdout);
  enet_host_destroy(host);
  enet_deinitialize();
  return rtts.empty() ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
  int ticks = 1000, clients = 8, messages = 50, bytes = 100;
  bool once_per_tick = false;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--once-per-tick")) {
      once_per_tick = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const char *name = argv[i++];
    int v = atoi(argv[i]);
    if (!strcmp(name, "--ticks")) ticks = v;
    else if (!strcmp(name, "--clients")) clients = v;
    else if (!strcmp(name, "--messages")) messages = v;
    else if (!strcmp(name, "--bytes")) bytes = v;
  }
  int port = free_port();
  pid_t child = fork();
  if (child == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fflush(stdout);
    _exit(run_clients(port, clients, messages, bytes, ticks));
  }

  char folder[] = "/tmp/quill-net-bench-XXXXXX";
  if (!mkdtemp(folder) || chdir(folder) != 0 || mkdir("data", 0755) != 0) return 1;
  FILE *f = fopen("data/init.lua", "wb");
  fputs(SERVER_GAME, f);
  fclose(f);
  net_settings.mode = NET_DEDICATED;
  net_settings.port = (uint16_t)port;
  net_settings.max_clients = clients + 1;
  start_network();
  start_game_states();
  lua_State *L = server_state();

  std::vector<double> tick_ms;
  double next = now_ms(), count_before = 0;
  int status = 0, measured = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    next += 20;
    // The wait serves the network as the main loop's does (--once-per-tick: it only
    // sleeps, and the network is served at the tick's start alone).
    double left = next - now_ms();
    if (left > 0 && (once_per_tick || !serve_network_while_waiting((uint32_t)std::ceil(left))))
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(left));
    int16_t ids[NET_MAX_CLIENTS + 1];
    bool all_joined = connected_client_ids(ids, NET_MAX_CLIENTS + 1) == clients + 1;
    double start = now_ms();
    receive_network();
    run_state_tick(L);
    flush_network();
    double took = now_ms() - start;
    if (all_joined) {
      if (measured++ == 0) {
        lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
        lua_getfield(L, -1, "count");
        count_before = lua_tonumber(L, -1);
        lua_pop(L, 2);
      }
      tick_ms.push_back(took);
    }
  }
  lua_getfield(L, LUA_REGISTRYINDEX, "GAME");
  lua_getfield(L, -1, "count");
  double count = lua_tonumber(L, -1) - count_before;
  lua_pop(L, 2);
  printf("server tick with %d clients x %d messages x %d bytes (ms, %zu ticks): median %.3f  p90 %.3f  p99 %.3f  "
         "max %.3f\n",
         clients, messages, bytes, tick_ms.size(), percentile(tick_ms, 0.5), percentile(tick_ms, 0.9),
         percentile(tick_ms, 0.99), percentile(tick_ms, 1.0));
  printf("messages delivered to NetRecv per measured tick: %.1f; dropped %.0f, malformed %.0f\n",
         measured ? count / measured : 0.0, net_stats.dropped, net_stats.malformed);
  close_network();
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
