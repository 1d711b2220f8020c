// engine/net_messages.h — messages between the client and the server state: the
// net library, the NET constants and the message queues (registry "NetRecv").
#pragma once

#include <cstddef>
#include <cstdint>

#include "quill.h"

// Sets the globals net (offline, send, stats; the client's uid, the server's
// clients) and NET (GUARANTEED, ORDERED) in L.
void open_net_library(lua_State *L, bool is_client);

// Moves the messages kept for the not-yet-created server into its queue.
void deliver_pending_messages(void);

// Drops the messages kept for a server not yet created (the game is being rebuilt).
void forget_pending_messages(void);

// Queues a message: for id -1 into the client's queue as the string itself, else into
// the server's queue as { uid = id, msg = bytes } (the network transport queues what
// its peers sent through here too). Messages for the server sent before it exists are
// kept and queued when it is created.
void deliver_message(int16_t id, const char *bytes, size_t length);
