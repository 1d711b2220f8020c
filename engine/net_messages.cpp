// engine/net_messages.cpp — the net library and the message queues of the states.
//
// Where both states live in this process, "sending" is appending to the other
// state's queue; the queue is handed to NetRecv in that state's next tick step.
// Messages for remote peers go to net_transport.cpp, and what arrives from them is
// queued here too, so the queues are the one way into a state. Messages are byte
// strings of length 1 or more and may hold zero bytes.
#include "net_messages.h"

#include <string>
#include <vector>

#include "game_host.h"
#include "host.h"
#include "net_transport.h"
#include "replay.h"
#include "quill_aux.h"

static const int16_t LOCAL_CLIENT_ID = 1;
static const int16_t TO_CLIENT = -1;

// Messages the client sent while its own start-up ran, before the server existed;
// they are queued for the server as soon as it is created, so nothing is lost.
static std::vector<std::string> pending_for_server;

static void push_queue_entry(lua_State *T, int16_t id, const char *bytes, size_t length) {
  if (id < 0) {
    lua_pushlstring(T, bytes, length);
    return;
  }
  lua_createtable(T, 0, 2);
  lua_pushinteger(T, id);
  lua_setfield(T, -2, "uid");
  lua_pushlstring(T, bytes, length);
  lua_setfield(T, -2, "msg");
}

struct QueuedMessage {
  int16_t id;
  const char *bytes;
  size_t length;
};

static int append_to_queue(lua_State *T) {
  const QueuedMessage *m = (const QueuedMessage *)lua_touserdata(T, 1);
  lua_getfield(T, LUA_REGISTRYINDEX, "NetRecv");
  push_queue_entry(T, m->id, m->bytes, m->length);
  // The length is taken once the entry exists: making it may run a finaliser whose
  // message, by way of the other state, is queued here first.
  int n = (int)lua_objlen(T, -2);
  lua_rawseti(T, -2, n + 1);
  return 0;
}

// Queues a message: for id -1 into the client's queue as the string itself, else into
// the server's queue as { uid = id, msg = bytes }. Messages for the server sent before
// it exists are kept and queued when it is created.
void deliver_message(int16_t id, const char *bytes, size_t length) {
  lua_State *T = id == TO_CLIENT ? client_state() : server_state();
  if (!T) {
    if (id != TO_CLIENT) pending_for_server.emplace_back(bytes, length);
    return;
  }
  // Protected: the entry's allocation may run a finaliser of T that fails.
  QueuedMessage message = {id, bytes, length};
  if (lua_cpcall(T, append_to_queue, &message) != 0)
    fatal_error("%s: %s", state_label(T), script_failure_text(T));
}

void deliver_pending_messages(void) {
  if (!server_state()) return;
  std::vector<std::string> messages;
  messages.swap(pending_for_server);
  for (const std::string &message : messages)
    deliver_message(LOCAL_CLIENT_ID, message.data(), message.size());
}

void forget_pending_messages(void) { pending_for_server.clear(); }

// With a network, a message must fit into one packet; the local mode keeps no limit.
static void check_message_size(lua_State *L, int arg, size_t length) {
  if (net_settings.mode != NET_LOCAL && length > NET_MAX_MESSAGE)
    luaL_argerror(L, arg, "message longer than 65536 bytes");
}

// net.send(msg) in the client; net.send(uid, msg) in the server. Empty messages and
// unknown clients are dropped silently; further arguments (NET flags) are ignored:
// every message is delivered once and in order, over the network too.
static int net_send(lua_State *L) {
  bool is_client = lua_toboolean(L, lua_upvalueindex(1));
  size_t length = 0;
  if (is_client) {
    const char *message = luaL_checklstring(L, 1, &length);
    check_message_size(L, 1, length);
    if (length == 0) return 0;
    note_message_sent(true, message, length);
    if (net_settings.mode == NET_JOIN) send_to_server(message, length);
    else deliver_message(LOCAL_CLIENT_ID, message, length);
  } else {
    // An id is read as a number first: converted straight to a 32-bit integer,
    // 2^32 + 1 would wrap to the local client's id and be delivered.
    lua_Number id = luaL_checknumber(L, 1);
    const char *message = luaL_checklstring(L, 2, &length);
    check_message_size(L, 2, length);
    bool in_range = id >= -2147483648.0 && id <= 2147483647.0;
    if (length == 0 || !in_range) return 0;
    lua_Integer uid = lua_tointeger(L, 1);
    if (uid == LOCAL_CLIENT_ID) {
      note_message_sent(false, message, length);
      deliver_message(TO_CLIENT, message, length);
    } else if (uid > LOCAL_CLIENT_ID && uid <= 0x7FFF) {
      note_message_sent(false, message, length);
      send_to_remote_client((int16_t)uid, message, length);
    }
  }
  return 0;
}

// net.clients(): the connected client ids, ascending (1 is the local client).
static int net_clients(lua_State *L) {
  int16_t ids[NET_MAX_CLIENTS + 1];
  int n = connected_client_ids(ids, NET_MAX_CLIENTS + 1);
  lua_createtable(L, n, 0);
  for (int i = 0; i < n; i++) {
    lua_pushinteger(L, ids[i]);
    lua_rawseti(L, -2, i + 1);
  }
  return 1;
}

// net.stats(): what the network carried and refused, counted since start-up.
static int net_stats_table(lua_State *L) {
  const struct {
    const char *name;
    double value;
  } fields[] = {
      {"sent", net_stats.sent},           {"received", net_stats.received},
      {"dropped", net_stats.dropped},     {"malformed", net_stats.malformed},
      {"refused", net_stats.refused},
  };
  lua_createtable(L, 0, (int)(sizeof fields / sizeof fields[0]));
  for (const auto &field : fields) {
    lua_pushnumber(L, field.value);
    lua_setfield(L, -2, field.name);
  }
  return 1;
}

void open_net_library(lua_State *L, bool is_client) {
  lua_createtable(L, 0, 5);
  lua_pushboolean(L, net_settings.mode == NET_LOCAL);
  lua_setfield(L, -2, "offline");
  lua_pushboolean(L, is_client);
  lua_pushcclosure(L, net_send, 1);
  lua_setfield(L, -2, "send");
  lua_pushcfunction(L, net_stats_table);
  lua_setfield(L, -2, "stats");
  if (is_client) {
    lua_pushinteger(L, own_client_id());
    lua_setfield(L, -2, "uid");
  } else {
    lua_pushcfunction(L, net_clients);
    lua_setfield(L, -2, "clients");
  }
  lua_setglobal(L, "net");

  lua_createtable(L, 0, 2);
  lua_pushinteger(L, 1);
  lua_setfield(L, -2, "GUARANTEED");
  lua_pushinteger(L, 2);
  lua_setfield(L, -2, "ORDERED");
  lua_setglobal(L, "NET");
}
