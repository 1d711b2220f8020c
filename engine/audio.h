// engine/audio.h — the sound device, one music stream from "Music", the synthesised
// looping noise with its optional tone, short noise bursts, sound effects from
// "Sounds" on channels of their own, the noise generator, and the snd library.
#pragma once

#include <cstdint>

#include "quill.h"

struct _Mix_Music;
struct Mix_Chunk;
struct NoiseRelease;

// Device format and the fixed sizes of the noise.
enum {
  AUDIO_RATE = 22050,       // frames per second
  AUDIO_CHANNELS = 2,       // stereo; the noise has equal left and right samples
  AUDIO_BUFFER = 576,       // the mixer's chunk size
  NOISE_FRAMES = 110250,    // five seconds of noise
  NOISE_VOLUME = 21,        // of the mixer's 128
  AUDIO_FADE_MILLIS = 1000, // fade-out of music and noise
  NOISE_RELEASE_MILLIS = 1100, // a stopped noise chunk is freed this long after its fade starts
  MIXER_CHANNELS = 16,      // channels 0 to 3 for the noise, 4 to 15 for sound effects
  NOISE_CHANNELS = 4,       // a new noise may start while earlier ones fade
  FIRST_EFFECT_CHANNEL = NOISE_CHANNELS,
  TICK_MILLIS_OF_NOISE = 20, // a noise burst's length is counted in ticks of 20 ms
};

// What is playing. Only the main thread reads or writes these.
struct AudioState {
  struct _Mix_Music *music; // the loaded music stream, or null; kept while it fades
  Mix_Chunk *noise;         // the looping noise chunk (its samples malloc'd), or null
  NoiseRelease *releases;   // stopped chunks handed to the release timer, newest first
  bool device_open;         // between open_audio_device and close_audio_device; the
                            // snd functions do nothing outside it (finalisers at shutdown)
};
extern AudioState audio;

// Opens the device at 22050 Hz, signed 16-bit little-endian, stereo, chunk size 576;
// failure is fatal ("Error opening audio: %s\n", with a reason of our own when the
// media library gives none). No music is loaded afterwards.
void open_audio_device(void);

// Shutdown: closes the device. Music and noise asked for afterwards (by a finaliser
// of a closing state) are not played; the noise chunk still playing is freed by
// release_pending_noise.
void close_audio_device(void);

// Loads "Music/<name>.ogg" through the search path (after releasing the previous
// stream) and plays it, for ever when loop is set, else once. A file that cannot be
// loaded, or a name that navigates out of the game's folder, is fatal ("Error
// loading music: %s").
void play_music(const char *name, bool loop);

// Fades the music out over a second; the stream stays loaded until the next play.
void fade_out_music(void);

// Starts the looping noise (with the buzzing tone when tone is set) on the first
// free channel. Does nothing while a noise chunk exists.
void start_noise(bool tone);

// Fades the noise channels out and hands the noise chunk to a one-shot timer that
// frees it 1100 ms later; the module forgets it at once. Does nothing without a noise
// chunk. (Sound effects have channels of their own and play on.)
void stop_noise(void);

// Plays noise (with the tone when tone is set) for ticks ticks on a noise channel,
// then cuts it off without a fade; independent of the looping noise.
void play_noise_burst(bool tone, uint32_t ticks);

// Shutdown, after the device has closed: frees the cached sound effects and bursts.
void release_sound_effects(void);

// Stops music and noise at once (a reload of the game): the music stream and the
// noise chunk are freed, every channel halted; the device stays open.
void stop_all_sound(void);

// Shutdown, after SDL_Quit has stopped the timer thread: frees the stopped noise
// chunks whose release timer never fired, and the noise chunk left playing.
void release_pending_noise(void);

// Writes the NOISE_FRAMES stereo frames of the noise (left = right) into samples,
// drawing from the noise generator.
void make_noise_samples(int16_t *samples, bool tone);

// The noise generator: a lagged additive sequence over 55 words modulo 2^32.
void noise_seed(uint32_t seed);
double noise_next(void); // the low 24 bits of the next word as a fraction in [0, 1)

// Sets the global table snd (music, noise, play, stop, volume) in the client state.
void open_sound_library(lua_State *L, bool is_client);
