// engine/net_messages.h — messages between the client and the server state: the
// net library, the NET constants and the message queues (registry "NetRecv").
#pragma once

#include <cstddef>
#include <cstdint>

#include "quill.h"

// Sets the globals net (offline, send) and NET (GUARANTEED, ORDERED) in L.
void open_net_library(lua_State *L, bool is_client);

// Moves the messages kept for the not-yet-created server into its queue.
void deliver_pending_messages(void);

// Drops the messages kept for a server not yet created (the game is being rebuilt).
void forget_pending_messages(void);
