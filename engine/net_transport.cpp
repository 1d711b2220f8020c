// engine/net_transport.cpp — the network between processes: ENet hosts and peers,
// remote clients and their ids, and the packet format.
//
// Every byte from the network is untrusted. A packet is checked whole before any of
// its messages is queued; each peer may queue a bounded number of messages and
// bytes per tick (the rest is dropped and counted); ENet itself refuses packets
// larger than one full message and bounds what a peer may keep waiting; what we send
// to a peer that stops acknowledging is bounded too (NET_BACKLOG_BYTES).
//
// ENet is served whenever the main loop waits for the next tick, and at a tick's start
// until the socket is empty (for at most NET_READ_MILLIS; ENet reads at most 256
// datagrams per service call, and a burst of garbage left in the socket would push
// real peers' datagrams out of its buffer). Every event ENet hands out is taken at
// once and held, in order, for the tick's network step, which alone lets the states
// see the network. Taking events at once matters: an event left inside ENet keeps its
// connection half made, and ENet refuses (leaves unacknowledged) the peer's reliable
// data until the event is taken. Serving between ticks matters too: acknowledgements
// then go out at once, so ENet's round-trip estimates (and its resend timeouts, the
// estimate plus four deviations, doubled at every resend) stay those of the network
// and not of our tick. Sends go out once per tick (flush_network), packed.
//
// Held packets are bounded by the per-tick budget: once what a peer has held for the
// tick would spend its budget, its further packets are not kept, only counted, as the
// tick would count them. After a stall (the process stopped, or a tick far too long)
// the socket is read with the peers' timeouts suspended before ENet checks them:
// ENet checks timeouts before it reads, and would take a peer whose acknowledgements
// sit unread in the socket for one gone silent.
#include "net_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// Whether a messages packet is well formed, how many messages it holds and their
// bytes (lengths not counted).
static bool check_messages(const uint8_t *bytes, size_t size, size_t *count, size_t *body = nullptr) {
  if (size < 1 || bytes[0] != PACKET_MESSAGES) return false;
  size_t at = 1, n = 0, total = 0;
  while (at < size) {
    size_t length;
    if (!read_length(bytes, size, &at, &length) || length > size - at) return false;
    at += length;
    total += length;
    n++;
  }
  *count = n;
  if (body) *body = total;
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

// What we keep for each of the host's peer slots (by index). A slot is reset, so its
// backlog back at zero, before ENet gives it to another connection.
struct PeerSlot {
  // Bytes handed to ENet for the peer and not yet acknowledged: ENet frees a reliable
  // packet once the peer has acknowledged all of it, or when the peer is reset, and
  // the packet's free callback takes its bytes off here.
  size_t backlog;
  uint32_t generation;    // the connections of this slot that have ended (DISCONNECT taken)
  size_t held_messages;   // messages in the packets held for the tick from this connection
  size_t held_bytes;      // and their bytes
  int counts_at;          // its record of packets counted but not kept (index in held), or -1
};
static PeerSlot *peer_slots = nullptr;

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

static PeerSlot *slot_of(ENetPeer *peer) { return &peer_slots[peer - transport.host->peers]; }
static size_t *backlog_of(ENetPeer *peer) { return &slot_of(peer)->backlog; }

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
  peer_slots = (PeerSlot *)calloc(host->peerCount, sizeof(PeerSlot));
  if (!peer_slots) fatal_error("Network: out of memory\n");
  for (size_t i = 0; i < host->peerCount; i++) peer_slots[i].counts_at = -1;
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

// live: the connection is still the one in the peer's slot. A connection that ended
// before its CONNECT was handed to the tick still has its Join (and then its Leave),
// but nothing goes to the slot, which may already belong to another connection.
static void accept_client(ENetPeer *peer, enet_uint32 protocol, bool live) {
  if (protocol != PROTOCOL_ID || connected_count() >= net_settings.max_clients) {
    net_stats.refused++;
    if (live) enet_peer_disconnect(peer, protocol != PROTOCOL_ID ? REASON_PROTOCOL : REASON_FULL);
    return;
  }
  RemoteClient *c = take_free_slot();
  if (!c) {
    net_stats.refused++;
    if (live) enet_peer_disconnect(peer, REASON_FULL);
    return;
  }
  c->peer = peer;
  c->budget = full_budget();
  peer->data = c;
  if (live) {
    bound_peer(peer);
    uint8_t welcome[3] = {PACKET_WELCOME, (uint8_t)(c->uid >> 8), (uint8_t)(c->uid & 0xFF)};
    send_packet(peer, welcome, sizeof welcome);
  }
  if (server_state()) call_optional_hook(server_state(), "Join", c->uid, nullptr);
}

static void handle_server_event(ENetEvent *event, bool live) {
  RemoteClient *c = (RemoteClient *)event->peer->data;
  switch (event->type) {
    case ENET_EVENT_TYPE_CONNECT:
      accept_client(event->peer, event->data, live);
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

// ---- events held for the tick ------------------------------------------------------

// An event taken from ENet and not yet handed to the tick, or a count of packets from
// one connection that were not kept: malformed ones, and those that came once the
// packets held from it would spend its budget for the tick (so every message of
// theirs would be dropped).
struct HeldEvent {
  ENetEvent event;     // as ENet gave it; a RECEIVE's packet is ours until handed out
  bool counts_only;    // a count record: only event.peer is set
  uint32_t generation; // the slot's generation when taken
  uint32_t packets;    // count record: the packets not kept
  uint32_t malformed;  //   of which malformed
  double spent;        //   and the messages of the well-formed ones
};
static std::vector<HeldEvent> held;

static void forget_held_tally(PeerSlot *slot) {
  slot->held_messages = 0;
  slot->held_bytes = 0;
  slot->counts_at = -1;
}

// Keeps an event ENet handed out for the tick's network step, in order. Count records
// are merged per connection: only counters change when they are handed out, and
// nothing reads the counters between two ticks.
static void hold_event(const ENetEvent &event) {
  PeerSlot *slot = slot_of(event.peer);
  HeldEvent h = {event, false, slot->generation, 0, 0, 0};
  if (event.type == ENET_EVENT_TYPE_CONNECT) forget_held_tally(slot);
  if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
    forget_held_tally(slot);
    slot->generation++;
  }
  if (event.type == ENET_EVENT_TYPE_RECEIVE) {
    size_t count = 0, body = 0;
    bool well_formed = check_messages(event.packet->data, event.packet->dataLength, &count, &body);
    // The budget is spent by what is held once the held messages reach its count or
    // its bytes (every message is at least one byte), so nothing more gets through.
    bool spent = slot->held_messages >= NET_TICK_MESSAGES || slot->held_bytes >= NET_TICK_BYTES;
    if (well_formed && !spent) {
      slot->held_messages += count;
      slot->held_bytes += body;
    } else {
      enet_packet_destroy(event.packet);
      if (slot->counts_at < 0) {
        slot->counts_at = (int)held.size();
        h.counts_only = true;
        h.event.type = ENET_EVENT_TYPE_NONE;
        h.event.packet = nullptr;
        held.push_back(h);
      }
      HeldEvent *counts = &held[slot->counts_at];
      counts->packets++;
      if (well_formed) counts->spent += (double)count;
      else counts->malformed++;
      return;
    }
  }
  held.push_back(h);
}

// Counts a record of packets not kept as the tick would have counted the packets.
static void hand_out_counts(const HeldEvent &h, bool joined) {
  if (!joined && !h.event.peer->data) {
    net_stats.dropped += h.packets; // a refused peer's packets count one each
    return;
  }
  // The budget itself is spent by the packets held before these.
  net_stats.malformed += h.malformed;
  net_stats.dropped += h.spent;
}

// Hands what is held to the tick, in the order ENet gave it.
static void hand_out_held(void) {
  bool joined = net_settings.mode == NET_JOIN;
  for (size_t i = 0; i < held.size(); i++) {
    HeldEvent &h = held[i];
    bool live = slot_of(h.event.peer)->generation == h.generation;
    if (h.counts_only) hand_out_counts(h, joined);
    else if (joined) handle_client_event(&h.event);
    else handle_server_event(&h.event, live);
  }
  held.clear();
  for (size_t i = 0; i < transport.host->peerCount; i++) forget_held_tally(&peer_slots[i]);
}

// Drops what is held (the network is closing): packets freed, connections that
// never reached the game told that the server closed.
static void forget_held(void) {
  for (HeldEvent &h : held) {
    bool live = slot_of(h.event.peer)->generation == h.generation;
    if (h.event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(h.event.packet);
    if (h.event.type == ENET_EVENT_TYPE_CONNECT && live && net_settings.mode != NET_JOIN)
      enet_peer_disconnect(h.event.peer, REASON_CLOSED);
  }
  held.clear();
  if (transport.host)
    for (size_t i = 0; i < transport.host->peerCount; i++) forget_held_tally(&peer_slots[i]);
}

// ---- reading the socket ---------------------------------------------------------------

// A gap in serving longer than this is a stall: the socket is read before ENet
// checks timeouts (well under the shortest Net.Timeout, 100 ms).
static const uint32_t NET_STALL_MILLIS = 50;
// The longest that reading after a stall may take (the tick is late anyway).
static const uint32_t NET_STALL_READ_MILLIS = 10;

static uint32_t last_served = 0; // when ENet was last served (its clock)
static void read_after_stall(void);

// One service call without waiting, its event held. A stall right before it would
// have ENet check timeouts on an unread socket, so after one the socket is read first.
static int serve_once(ENetEvent *event) {
  if (elapsed_since(last_served) >= NET_STALL_MILLIS) read_after_stall();
  int got = enet_host_service(transport.host, event, 0);
  last_served = enet_time_get();
  if (got > 0) hold_event(*event);
  return got;
}

// Serves ENet without waiting until a call finds no event and no datagram, or the time
// is up. A service call hands out what ENet has queued first and reads the socket only
// once nothing is left. False when ENet failed.
static bool read_socket(uint32_t millis) {
  ENetHost *host = transport.host;
  uint32_t start = enet_time_get();
  ENetEvent event;
  for (;;) {
    enet_uint32 before = host->totalReceivedPackets;
    int got = serve_once(&event);
    if (got < 0) return false;
    if (got == 0 && host->totalReceivedPackets == before) return true;
    if (elapsed_since(start) >= millis) return true;
  }
}

// After a stall: reads the socket with every peer's timeouts suspended (ENet resends
// what waited too long but drops no one), then gives them back, so that the next
// service call checks them against what the peers did send meanwhile.
static void read_after_stall(void) {
  struct Timeouts {
    bool suspended;
    enet_uint32 limit, minimum, maximum;
  };
  ENetHost *host = transport.host;
  std::vector<Timeouts> saved(host->peerCount);
  for (size_t i = 0; i < host->peerCount; i++) {
    ENetPeer *peer = &host->peers[i];
    if (peer->state == ENET_PEER_STATE_DISCONNECTED) continue;
    saved[i] = Timeouts{true, peer->timeoutLimit, peer->timeoutMinimum, peer->timeoutMaximum};
    enet_peer_timeout(peer, ~0u, ~0u, ~0u);
  }
  uint32_t start = enet_time_get();
  ENetEvent event;
  for (;;) {
    enet_uint32 before = host->totalReceivedPackets;
    int got = enet_host_service(host, &event, 0);
    if (got > 0) hold_event(event);
    if (got < 0 || (got == 0 && host->totalReceivedPackets == before)) break;
    if (elapsed_since(start) >= NET_STALL_READ_MILLIS) break;
  }
  for (size_t i = 0; i < host->peerCount; i++)
    if (saved[i].suspended) enet_peer_timeout(&host->peers[i], saved[i].limit, saved[i].minimum, saved[i].maximum);
}

void receive_network(void) {
  if (!transport.host) return;
  if (net_settings.mode != NET_JOIN) {
    for (RemoteClient &c : transport.clients) {
      if (c.uid != 0 && !c.peer) call_leave(&c);
      else c.budget = full_budget();
    }
  }
  transport.server_budget = full_budget();
  read_socket(NET_READ_MILLIS);
  // What ENet has read and not yet handed out is taken too, so no connection waits
  // half made.
  ENetEvent event;
  while (enet_host_check_events(transport.host, &event) > 0) hold_event(event);
  hand_out_held();
}

bool serve_network_while_waiting(uint32_t millis) {
  if (!transport.host) return false;
  uint32_t start = enet_time_get();
  for (;;) {
    // At least a millisecond of reading: a loop that only yields calls with 0.
    uint32_t spent = elapsed_since(start);
    if (!read_socket(spent + 1 < millis ? millis - spent : 1)) return false;
    spent = elapsed_since(start);
    if (spent >= millis) return true;
    enet_uint32 condition = ENET_SOCKET_WAIT_RECEIVE | ENET_SOCKET_WAIT_INTERRUPT;
    if (enet_socket_wait(transport.host->socket, &condition, millis - spent) != 0) return false;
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
  forget_held();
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
    forget_held();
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
    free(peer_slots);
    peer_slots = nullptr;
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
bool serve_network_while_waiting(uint32_t) { return false; }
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
