// engine/replay.h — recording a run's input (--record) and playing it again
// (--replay): per tick the key events the host took, the FPS value the client saw,
// and checksums of the messages each state sent, which a replay must reproduce.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quill.h"

union SDL_Event;

// Opens the file of --record or --replay (and reads the replay's header). Returns
// null, or a one-line reason why it cannot be used. Does nothing without either.
const char *open_input_log(void);

// Whether this run records or replays.
bool recording(void);
bool replaying(void);

// In record and replay runs: gives L its own random generator (math.random and
// math.randomseed), so that one state's draws, or a varying number of frames, do not
// change another's numbers. The client's Draw draws from a generator of its own.
void open_replay_random(lua_State *L, bool is_client);

// Start-up (tick 0) is over: its messages are checked or written like a tick's.
void end_start_up(void);

// Start of tick number tick (1 for the first). A replay publishes the FPS recorded
// for it.
void begin_input_tick(uint32_t tick);

// The frame-rate measurement of the tick: published as it is, except in a replay,
// where the recorded value stands in for it. A recording notes it.
void frame_rate_measured(float fps);

// The next event for the host: SDL's queue, noted when recording; in a replay the
// recorded key events of this tick (live key events are dropped, except that Escape
// and closing the window still quit), then a quit once the record has no ticks left.
bool next_input_event(SDL_Event *event);

// A message a state sent (the client's to the server, or the server's to the client).
void note_message_sent(bool by_client, const char *bytes, size_t length);

// The client's Draw begins or ends (its random numbers come from a generator of their
// own in record and replay runs).
void set_drawing(bool drawing);

// End of the tick: a recording writes the tick's line; a replay compares the
// messages with the record and ends the program with "replay diverged at tick T" when
// they differ. completed is false when the player quit during event polling.
void end_input_tick(bool completed);
