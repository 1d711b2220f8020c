// engine/net_transport.h — multiplayer over the network: the mode chosen in
// "Config.lua" (Net) or by --server, the remote clients and their ids, and the
// packets between processes, carried by ENet (reliable, ordered UDP).
//
// Messages from the network are put into the same queues as local ones
// (net_messages.cpp), so NetRecv sees them as it sees the local client's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum NetMode : uint8_t {
  NET_LOCAL,     // both states in this process and no network: the default
  NET_LISTEN,    // both states, and remote clients accepted on UDP port (Net.Host)
  NET_JOIN,      // only the client state; the server is join_host:port (Net.Join)
  NET_DEDICATED, // only the server state, no window and no sound (--server PORT)
};

// The network settings, from "Config.lua" and the command line.
struct NetSettings {
  NetMode mode;
  uint16_t port;        // the port listened on (LISTEN, DEDICATED) or the server's (JOIN)
  std::string host;     // JOIN: the server's name or address
  int max_clients;      // remote clients at once (Net.MaxClients)
  uint32_t timeout_ms;  // wait for a join, and silence after which a peer is gone (Net.Timeout)
};
extern NetSettings net_settings;

// Limits; the README's Multiplayer section names them.
const size_t NET_MAX_MESSAGE = 65536;       // bytes of one message; longer is an argument error
const int NET_MAX_CLIENTS = 64;             // the largest Net.MaxClients
const int NET_DEFAULT_CLIENTS = 8;
const uint32_t NET_DEFAULT_TIMEOUT_MS = 5000;
const uint32_t NET_TICK_MESSAGES = 1024;    // messages one peer may queue for one tick
const size_t NET_TICK_BYTES = 1u << 20;     // and their bytes; the rest of that tick is dropped
const size_t NET_BACKLOG_BYTES = 4 * NET_TICK_BYTES; // bytes sent to one peer and not yet acknowledged;
                                                     // a message beyond them is dropped
const uint32_t NET_READ_MILLIS = 2;         // the longest one tick's network step reads the socket

// What the network did, for net.stats(): counts since start-up.
struct NetStats {
  double sent;      // messages handed to the network
  double received;  // messages from the network queued for a state
  double dropped;   // messages over a peer's budget: from it in one tick, or to it unacknowledged
  double malformed; // packets that broke the packet format, dropped whole
  double refused;   // connections turned away (server full, other protocol)
};
extern NetStats net_stats;

inline bool net_runs_client(void) { return net_settings.mode != NET_DEDICATED; }
inline bool net_runs_server(void) { return net_settings.mode != NET_JOIN; }

// Before the states exist: listens (LISTEN, DEDICATED) or joins the server and waits
// for its welcome (JOIN; fatal "Client: cannot connect to HOST:PORT"). Nothing in
// NET_LOCAL; fatal in a build without networking when another mode is asked for.
void start_network(void);

// Once per tick before the states' ticks: reads what the socket holds (for at most
// NET_READ_MILLIS, so a flood costs the others a bounded part of the tick), then hands
// out what was read here and while the loop waited, in the order it came: Leave for
// the clients that went in the tick before, Join for new ones, received messages
// queued, Disconnected (or the fatal "Client: connection to server lost") in a client
// whose server went.
void receive_network(void);

// While the loop waits for the next tick: serves ENet for `millis` (at least a
// millisecond of reading), so that acknowledgements and resends go out at once, and
// holds every event it hands out for receive_network: nothing reaches a state between
// ticks. False when there is no network or it failed: the caller then waits as it
// would without one.
bool serve_network_while_waiting(uint32_t millis);

// Once per tick after the states' ticks: the messages of the tick go out, packed.
void flush_network(void);

// The clean end (quit, --ticks, a stop signal): Leave for every remote client, which
// is told that the server closed; a joined client says goodbye. Waits at most a
// quarter of a second for the goodbyes.
void end_network_sessions(void);

// Shutdown handler's step: drops every connection at once and closes ENet.
void close_network(void);

// net.send to a remote client (uid 2 and up) or, in a joined client, to the server.
// Dropped when there is no such peer, and dropped and counted when the peer has
// NET_BACKLOG_BYTES unacknowledged.
void send_to_remote_client(int16_t uid, const char *bytes, size_t length);
void send_to_server(const char *bytes, size_t length);

// The connected uids, ascending, the local client's 1 included where it exists.
int connected_client_ids(int16_t *ids, int capacity);

// This client's id: 1, or in a joined client the id the server gave it.
int16_t own_client_id(void);

// ---- the packet format, shared by sender and receiver ----------------------------
// The 32-bit value a client connects with; a peer that speaks anything else is
// refused (disconnected with reason 3).
const uint32_t NET_PROTOCOL_ID = 0x51460001; // "QF", format 1

// A packet is one kind byte and its body. PACKET_MESSAGES: messages, each a length
// (unsigned LEB128, 1 to 3 bytes, minimal, from 1 to NET_MAX_MESSAGE) and its bytes.
// PACKET_WELCOME (server to a new client): its uid as two big-endian bytes.
enum PacketKind : uint8_t { PACKET_MESSAGES = 1, PACKET_WELCOME = 2 };
const size_t NET_MAX_PACKET = 1 + 3 + NET_MAX_MESSAGE; // one full message fits

// Appends a message to a messages packet (starting it with its kind byte when empty).
void append_message(std::string *packet, const char *bytes, size_t length);

// What one peer may still queue in this tick.
struct PeerBudget {
  uint32_t messages;
  size_t bytes;
};
inline PeerBudget full_budget(void) { return PeerBudget{NET_TICK_MESSAGES, NET_TICK_BYTES}; }

// The way of a received packet into a state: checked whole first (a broken one is
// dropped and counted as malformed), then each message queued as sent by uid (-1:
// from the server, for the client state) while the peer's budget lasts; the rest
// count as dropped. Returns the number of messages queued.
int accept_packet(int16_t uid, const uint8_t *bytes, size_t length, PeerBudget *budget);
