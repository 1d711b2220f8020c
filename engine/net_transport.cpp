// engine/net_transport.cpp — the network between processes: ENet hosts and peers,
// remote clients and their ids, and the packet format.
//
// Every byte from the network is untrusted. A packet is checked whole before any of
// its messages is queued; each peer may queue a bounded number of messages and
// bytes per tick (the rest is dropped and counted); ENet itself refuses packets
// larger than one full message and bounds what a peer may keep waiting; what we send
// to a peer that stops acknowledging is bounded too (NET_BACKLOG_BYTES).
//
// ENet is served once per tick, at the tick's start, until the socket is empty (for
// at most NET_READ_MILLIS). ENet reads at most 256 datagrams per service call: served
// with one call, a burst of garbage filled the socket's buffer and the kernel dropped
// real peers' datagrams behind it, each then waiting for ENet's resend timeout. Sends
// go out once per tick (flush_network), packed.
#include "net_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game_host.h"
#include "host.h"
#include "net_messages.h"

NetSettings net_settings = {NET_LOCAL, 0, std::string(), NET_DEFAULT_CLIENTS, NET_DEFAULT_TIMEOUT_MS};
NetStats net_stats = {0, 0, 0, 0, 0};

static const int16_t LOCAL_CLIENT_ID = 1;
static const int16_t FROM_SERVER = -1;

// ---- the packet format ------------------------------------------------------------

void append_message(std::string *packet, const char *bytes, size_t length) {
  if (packet->empty()) packet->push_back((char)PACKET_MESSAGES);
  size_t n = length;
  do {
    uint8_t byte = n & 0x7F;
    n >>= 7;
    packet->push_back((char)(n ? byte | 0x80 : byte));
  } while (n);
  packet->append(bytes, length);
}

// Reads one message length at *at; false when it is truncated, longer than three
// bytes, not minimal, zero or above the limit.
static bool read_length(const uint8_t *bytes, size_t size, size_t *at, size_t *length) {
  size_t n = 0;
  for (int shift = 0; shift < 21; shift += 7) {
    if (*at >= size) return false;
    uint8_t byte = bytes[(*at)++];
    if (shift > 0 && byte == 0) return false; // a zero top group: not minimal
    n |= (size_t)(byte & 0x7F) << shift;
    if (!(byte & 0x80)) {
      *length = n;
      return n >= 1 && n <= NET_MAX_MESSAGE;
    }
  }
  return false;
}

// Whether a messages packet is well formed, and how many messages it holds.
static bool check_messages(const uint8_t *bytes, size_t size, size_t *count) {
  if (size < 1 || bytes[0] != PACKET_MESSAGES) return false;
  size_t at = 1, n = 0;
  while (at < size) {
    size_t length;
    if (!read_length(bytes, size, &at, &length) || length > size - at) return false;
    at += length;
    n++;
  }
  *count = n;
  return n > 0;
}

int accept_packet(int16_t uid, const uint8_t *bytes, size_t size, PeerBudget *budget) {
  size_t count;
  if (!check_messages(bytes, size, &count)) {
    net_stats.malformed++;
    return 0;
  }
  int queued = 0;
  size_t at = 1;
  for (size_t i = 0; i < count; i++) {
    size_t length = 0;
    read_length(bytes, size, &at, &length);
    if (budget->messages > 0 && length <= budget->bytes) {
      budget->messages--;
      budget->bytes -= length;
      deliver_message(uid, (const char *)bytes + at, length);
      net_stats.received++;
      queued++;
    } else {
      // Spent: the rest of this tick is dropped too, so what does arrive is
      // always a gapless run of what the peer sent.
      *budget = PeerBudget{0, 0};
      net_stats.dropped++;
    }
    at += length;
  }
  return queued;
}

#if QUILL_NETWORK

#include <enet/enet.h>

static const enet_uint32 PROTOCOL_ID = NET_PROTOCOL_ID;

// Why a peer is disconnected: the value ENet carries with the disconnect.
enum DisconnectReason : enet_uint32 {
  REASON_TIMEOUT = 0, // ENet's own: the peer went silent
  REASON_CLOSED = 1,  // the server stopped
  REASON_FULL = 2,    // MaxClients clients are connected
  REASON_PROTOCOL = 3,
  REASON_LEFT = 4,    // the client quit
};

static const char *reason_text(enet_uint32 reason) {
  switch (reason) {
    case REASON_CLOSED: return "closed";
    case REASON_FULL: return "full";
    case REASON_PROTOCOL: return "protocol";
    default: return "timeout";
  }
}

// Bytes handed to ENet for each of the host's peers (by index) and not yet
// acknowledged: ENet frees a reliable packet once the peer has acknowledged all of it,
// or when the peer is reset, and the packet's free callback takes its bytes off here.
// A peer slot is reset, so its count back at zero, before ENet gives it to another
// connection.
static size_t *peer_backlog = nullptr;

// A remote client of this server.
struct RemoteClient {
  int16_t uid;          // 2 and up; 0 marks a free slot
  ENetPeer *peer;       // null once it has gone (its Leave is then pending)
  PeerBudget budget;    // what it may still queue in this tick
  std::string outgoing; // the packet being filled for it in this tick
};

// The one network endpoint of this process.
struct Transport {
  ENetHost *host;         // null in local mode, and once closed
  bool enet_started;      // enet_initialize succeeded, so enet_deinitialize is due
  RemoteClient clients[NET_MAX_CLIENTS];
  ENetPeer *server;       // JOIN: the server, null once it has gone
  PeerBudget server_budget;
  std::string to_server;  // JOIN: the packet being filled for the server
  int16_t own_uid;        // JOIN: the id the server's welcome gave
};
static Transport transport = {};

static uint32_t elapsed_since(uint32_t start) { return enet_time_get() - start; }

static size_t *backlog_of(ENetPeer *peer) { return &peer_backlog[peer - transport.host->peers]; }

static void packet_freed(ENetPacket *packet) {
  size_t *backlog = (size_t *)packet->userData;
  if (backlog) *backlog -= packet->dataLength;
}

// Hands a reliable packet to ENet, counting it in the peer's backlog until ENet frees it.
static void send_packet(ENetPeer *peer, const void *bytes, size_t size) {
  ENetPacket *p = enet_packet_create(bytes, size, ENET_PACKET_FLAG_RELIABLE);
  if (!p) return;
  size_t *backlog = backlog_of(peer);
  *backlog += size;
  p->userData = backlog;
  p->freeCallback = packet_freed;
  if (enet_peer_send(peer, 0, p) != 0) enet_packet_destroy(p);
}

// Sends the packet being filled, if any, and empties it; nothing goes on the wire
// before the host is flushed or served.
static void send_filled(ENetPeer *peer, std::string *packet) {
  if (packet->empty()) return;
  if (peer) send_packet(peer, packet->data(), packet->size());
  packet->clear();
}

// A message to a peer whose backlog is full is dropped: a peer that has stopped
// acknowledging would otherwise hold all we send it until its timeout.
static void queue_for(ENetPeer *peer, std::string *packet, const char *bytes, size_t length) {
  if (*backlog_of(peer) + packet->size() + 3 + length > NET_BACKLOG_BYTES) {
    net_stats.dropped++;
    return;
  }
  if (packet->size() + 3 + length > NET_MAX_PACKET) send_filled(peer, packet);
  append_message(packet, bytes, length);
  net_stats.sent++;
}

// The socket's buffers, asked of the kernel (which caps them at its own limits): a
// burst of datagrams that arrives while the process is busy waits there instead of
// being dropped.
static const int SOCKET_BUFFER_BYTES = 4 << 20;

// Limits that ENet applies to every peer of the host, and the per-peer backlogs.
static void bound_host(ENetHost *host) {
  host->maximumPacketSize = NET_MAX_PACKET;
  host->maximumWaitingData = 4 * NET_TICK_BYTES;
  enet_socket_set_option(host->socket, ENET_SOCKOPT_RCVBUF, SOCKET_BUFFER_BYTES);
  enet_socket_set_option(host->socket, ENET_SOCKOPT_SNDBUF, SOCKET_BUFFER_BYTES);
  peer_backlog = (size_t *)calloc(host->peerCount, sizeof(size_t));
  if (!peer_backlog) fatal_error("Network: out of memory\n");
}

static void bound_peer(ENetPeer *peer) {
  enet_peer_timeout(peer, 0, net_settings.timeout_ms, net_settings.timeout_ms);
}

static void start_enet(void) {
  if (enet_initialize() != 0) fatal_error("Network: ENet could not be initialised\n");
  transport.enet_started = true;
}

static void listen_on_port(void) {
  ENetAddress address;
  address.host = ENET_HOST_ANY;
  address.port = net_settings.port;
  // A few slots beyond MaxClients, so that a client over the limit is told that the
  // server is full instead of being ignored.
  transport.host = enet_host_create(&address, (size_t)net_settings.max_clients + 4, 1, 0, 0);
  if (!transport.host) fatal_error("Server: cannot listen on UDP port %u\n", (unsigned)net_settings.port);
  bound_host(transport.host);
  printf("Server: listening on UDP port %u, at most %d clients\n", (unsigned)net_settings.port,
         net_settings.max_clients);
  fflush(stdout);
}

[[noreturn]] static void cannot_connect(void) {
  fatal_error("Client: cannot connect to %s:%u\n", net_settings.host.c_str(), (unsigned)net_settings.port);
}

// Connects and waits (start-up only) for the server's welcome, the first packet it
// sends, which carries this client's id.
static void join_server(void) {
  transport.host = enet_host_create(nullptr, 1, 1, 0, 0);
  if (!transport.host) cannot_connect();
  bound_host(transport.host);
  ENetAddress address;
  if (enet_address_set_host(&address, net_settings.host.c_str()) != 0) cannot_connect();
  address.port = net_settings.port;
  transport.server = enet_host_connect(transport.host, &address, 1, PROTOCOL_ID);
  if (!transport.server) cannot_connect();
  bound_peer(transport.server);

  uint32_t start = enet_time_get();
  ENetEvent event;
  while (elapsed_since(start) < net_settings.timeout_ms) {
    int got = enet_host_service(transport.host, &event, 50);
    if (got < 0) break;
    if (got == 0 || event.type == ENET_EVENT_TYPE_CONNECT) continue;
    if (event.type == ENET_EVENT_TYPE_DISCONNECT) break;
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      const uint8_t *data = event.packet->data;
      bool welcome = event.packet->dataLength == 3 && data[0] == PACKET_WELCOME;
      int uid = welcome ? data[1] << 8 | data[2] : 0;
      enet_packet_destroy(event.packet);
      if (uid < 2 || uid > 0x7FFF) break;
      transport.own_uid = (int16_t)uid;
      return;
    }
  }
  enet_peer_reset(transport.server);
  transport.server = nullptr;
  cannot_connect();
}

void start_network(void) {
  if (net_settings.mode == NET_LOCAL) return;
  start_enet();
  if (net_settings.mode == NET_JOIN) join_server();
  else listen_on_port();
}

// ---- the server side ----------------------------------------------------------------

static int connected_count(void) {
  int n = 0;
  for (const RemoteClient &c : transport.clients)
    if (c.uid != 0 && c.peer) n++;
  return n;
}

// The slot for a new client with the smallest free id (2 and up); ids whose Leave is
// still pending are not free yet.
static RemoteClient *take_free_slot(void) {
  for (int16_t uid = 2; uid < 2 + NET_MAX_CLIENTS; uid++) {
    RemoteClient *free_slot = nullptr;
    bool taken = false;
    for (RemoteClient &c : transport.clients) {
      if (c.uid == uid) taken = true;
      if (c.uid == 0 && !free_slot) free_slot = &c;
    }
    if (!taken && free_slot) {
      free_slot->uid = uid;
      return free_slot;
    }
  }
  return nullptr;
}

static RemoteClient *client_by_uid(int16_t uid) {
  for (RemoteClient &c : transport.clients)
    if (c.uid == uid && c.peer) return &c;
  return nullptr;
}

static void call_leave(RemoteClient *c) {
  int16_t uid = c->uid;
  *c = RemoteClient{0, nullptr, PeerBudget{0, 0}, std::string()};
  if (server_state()) call_optional_hook(server_state(), "Leave", uid, nullptr);
}

static void accept_client(ENetPeer *peer, enet_uint32 protocol) {
  if (protocol != PROTOCOL_ID || connected_count() >= net_settings.max_clients) {
    net_stats.refused++;
    enet_peer_disconnect(peer, protocol != PROTOCOL_ID ? REASON_PROTOCOL : REASON_FULL);
    return;
  }
  RemoteClient *c = take_free_slot();
  if (!c) {
    net_stats.refused++;
    enet_peer_disconnect(peer, REASON_FULL);
    return;
  }
  c->peer = peer;
  c->budget = full_budget();
  peer->data = c;
  bound_peer(peer);
  uint8_t welcome[3] = {PACKET_WELCOME, (uint8_t)(c->uid >> 8), (uint8_t)(c->uid & 0xFF)};
  send_packet(peer, welcome, sizeof welcome);
  if (server_state()) call_optional_hook(server_state(), "Join", c->uid, nullptr);
}

static void handle_server_event(ENetEvent *event) {
  RemoteClient *c = (RemoteClient *)event->peer->data;
  switch (event->type) {
    case ENET_EVENT_TYPE_CONNECT:
      accept_client(event->peer, event->data);
      break;
    case ENET_EVENT_TYPE_RECEIVE:
      // A refused peer's packets, sent before it heard, count as dropped.
      if (c) accept_packet(c->uid, event->packet->data, event->packet->dataLength, &c->budget);
      else net_stats.dropped++;
      enet_packet_destroy(event->packet);
      break;
    case ENET_EVENT_TYPE_DISCONNECT:
      // Its Leave waits for the next tick, so that what it sent before it went is
      // delivered first.
      if (c) {
        c->peer = nullptr;
        c->outgoing.clear();
        event->peer->data = nullptr;
      }
      break;
    default:
      break;
  }
}

// ---- the client side ----------------------------------------------------------------

static void handle_client_event(ENetEvent *event) {
  switch (event->type) {
    case ENET_EVENT_TYPE_RECEIVE:
      accept_packet(FROM_SERVER, event->packet->data, event->packet->dataLength, &transport.server_budget);
      enet_packet_destroy(event->packet);
      break;
    case ENET_EVENT_TYPE_DISCONNECT: {
      transport.server = nullptr;
      transport.to_server.clear();
      if (!client_state() || !call_optional_hook(client_state(), "Disconnected", 0, reason_text(event->data)))
        fatal_error("Client: connection to server lost\n");
      break;
    }
    default:
      break;
  }
}

void receive_network(void) {
  if (!transport.host) return;
  bool joined = net_settings.mode == NET_JOIN;
  if (!joined) {
    for (RemoteClient &c : transport.clients) {
      if (c.uid != 0 && !c.peer) call_leave(&c);
      else c.budget = full_budget();
    }
  }
  transport.server_budget = full_budget();
  // A service call hands out what ENet has queued first and reads the socket only
  // once nothing is left, so this loop reads until a call finds no event and no
  // datagram, or the time is up.
  uint32_t start = enet_time_get();
  ENetEvent event;
  for (;;) {
    enet_uint32 before = transport.host->totalReceivedPackets;
    int got = enet_host_service(transport.host, &event, 0);
    if (got < 0) break;
    if (got > 0) {
      if (joined) handle_client_event(&event);
      else handle_server_event(&event);
    } else if (transport.host->totalReceivedPackets == before) {
      break;
    }
    if (elapsed_since(start) >= NET_READ_MILLIS) break;
  }
  // What was read is handed out in this tick, so no connection waits half-made.
  while (enet_host_check_events(transport.host, &event) > 0) {
    if (joined) handle_client_event(&event);
    else handle_server_event(&event);
  }
}

void flush_network(void) {
  if (!transport.host) return;
  for (RemoteClient &c : transport.clients)
    if (c.peer) send_filled(c.peer, &c.outgoing);
  send_filled(transport.server, &transport.to_server);
  enet_host_flush(transport.host);
}

void send_to_remote_client(int16_t uid, const char *bytes, size_t length) {
  RemoteClient *c = transport.host ? client_by_uid(uid) : nullptr;
  if (c) queue_for(c->peer, &c->outgoing, bytes, length);
}

void send_to_server(const char *bytes, size_t length) {
  if (transport.server) queue_for(transport.server, &transport.to_server, bytes, length);
}

// Serves the host for at most the given time, dropping what arrives, until no peer
// is connected any more.
static void wait_for_goodbyes(uint32_t millis) {
  uint32_t start = enet_time_get();
  ENetEvent event;
  while (elapsed_since(start) < millis) {
    bool any = false;
    for (size_t i = 0; i < transport.host->peerCount; i++)
      if (transport.host->peers[i].state != ENET_PEER_STATE_DISCONNECTED) any = true;
    if (!any) return;
    if (enet_host_service(transport.host, &event, 10) > 0 && event.type == ENET_EVENT_TYPE_RECEIVE)
      enet_packet_destroy(event.packet);
  }
}

void end_network_sessions(void) {
  if (!transport.host) return;
  if (net_settings.mode == NET_JOIN) {
    if (transport.server) {
      send_filled(transport.server, &transport.to_server);
      enet_peer_disconnect_later(transport.server, REASON_LEFT);
      transport.server = nullptr;
    }
  } else {
    for (RemoteClient &c : transport.clients) {
      if (c.uid == 0) continue;
      if (c.peer) {
        c.peer->data = nullptr;
        enet_peer_disconnect(c.peer, REASON_CLOSED);
      }
      call_leave(&c);
    }
  }
  wait_for_goodbyes(250);
}

void close_network(void) {
  if (transport.host) {
    ENetHost *host = transport.host;
    transport.host = nullptr;
    transport.server = nullptr;
    for (size_t i = 0; i < host->peerCount; i++) {
      ENetPeer *peer = &host->peers[i];
      if (peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(peer, REASON_CLOSED);
    }
    // Destroying the host frees the packets still queued, and their callbacks write
    // into the backlogs: those go after it.
    enet_host_destroy(host);
    free(peer_backlog);
    peer_backlog = nullptr;
    for (RemoteClient &c : transport.clients) c = RemoteClient{0, nullptr, PeerBudget{0, 0}, std::string()};
  }
  if (transport.enet_started) {
    transport.enet_started = false;
    enet_deinitialize();
  }
}

int connected_client_ids(int16_t *ids, int capacity) {
  int n = 0;
  if (net_settings.mode != NET_DEDICATED && n < capacity) ids[n++] = LOCAL_CLIENT_ID;
  for (int16_t uid = 2; uid < 2 + NET_MAX_CLIENTS && n < capacity; uid++)
    if (transport.host && client_by_uid(uid)) ids[n++] = uid;
  return n;
}

int16_t own_client_id(void) { return net_settings.mode == NET_JOIN ? transport.own_uid : LOCAL_CLIENT_ID; }

#else // a build without networking: only the local mode

void start_network(void) {
  if (net_settings.mode != NET_LOCAL)
    fatal_error("This build of Quillfane has no networking: Net in Config.lua and --server are not available\n");
}
void receive_network(void) {}
void flush_network(void) {}
void end_network_sessions(void) {}
void close_network(void) {}
void send_to_remote_client(int16_t, const char *, size_t) {}
void send_to_server(const char *, size_t) {}
int connected_client_ids(int16_t *ids, int capacity) {
  if (capacity < 1) return 0;
  ids[0] = LOCAL_CLIENT_ID;
  return 1;
}
int16_t own_client_id(void) { return LOCAL_CLIENT_ID; }

#endif
