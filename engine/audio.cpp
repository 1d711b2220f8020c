// engine/audio.cpp — music, the synthesised noise and the snd library.
//
// The mixer plays on its own thread and reads the noise samples while the chunk
// plays; it does not copy them, so a chunk and its sample buffer live and die
// together. Stopping the noise fades every channel out and hands the chunk, by value,
// to a one-shot timer that frees it after the fade (100 ms of margin). The module
// forgets the chunk at once, so the timer thread touches only what it was handed and
// no lock is needed.
//
// The mixer's channels are split in two groups: the noise's (0 to 3) and the sound
// effects' (4 to 15), so that stopping the noise fades only the noise, and a burst of
// effects never takes the channel a noise needs. In each group a play takes a free
// channel, or else the one whose sound started longest ago.
#include "audio.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "quill_aux.h"
#include "host.h"
#include "resource_lookup.h"

AudioState audio = {nullptr, nullptr, nullptr, false};

enum { NOISE_GROUP = 1, EFFECT_GROUP = 2 };

// The channels, the volumes and the cached sounds beside AudioState's music and noise.
// Only the main thread reads or writes these.
struct ChannelState {
  uint64_t started[MIXER_CHANNELS];     // play order of each channel's sound (0: never played)
  uint64_t plays;                       // sounds started so far
  double effect_volume[MIXER_CHANNELS]; // the volume each effect was played with, 0 to 1
  double music_volume, effects_volume;  // snd.volume's two settings, 0 to 1
  std::map<std::string, Mix_Chunk *> *effects; // "Sounds" files loaded so far, by name
  Mix_Chunk *bursts[2];                 // the plain and the toned burst noise, made on first use
};
static ChannelState channels = {{}, 0, {}, 1.0, 1.0, nullptr, {nullptr, nullptr}};

// A channel of the group [first, first + count) for a new sound: a free one, else the
// one whose sound started first, which is halted.
static int take_channel(int first, int count) {
  int oldest = first;
  for (int ch = first; ch < first + count; ch++) {
    if (!Mix_Playing(ch)) {
      oldest = ch;
      break;
    }
    if (channels.started[ch] < channels.started[oldest]) oldest = ch;
  }
  Mix_HaltChannel(oldest);
  channels.started[oldest] = ++channels.plays;
  return oldest;
}

static int mixer_volume(double fraction) { return (int)std::lround(fraction * MIX_MAX_VOLUME); }

static const double SAMPLE_SCALE = 32767.0;

// ---- the noise generator ------------------------------------------------------

enum { NOISE_WORDS = 55, NOISE_LAG = 20 };

// State of the lagged additive generator: each new word is the sum of the words
// written 55 and 35 steps before it.
struct NoiseGenerator {
  uint32_t words[NOISE_WORDS];
  int a; // the word replaced next
  int b; // a + 20, modulo 55
};
static NoiseGenerator noise_state;

// The generator's starting words; the seed is mixed into every one of them.
static const uint32_t NOISE_INITIAL_WORDS[NOISE_WORDS] = {
    0x78DC9D8B, 0x3765A806, 0xE1886FBB, 0x9C3A48CE, 0xE0F97869, 0x59F049C4, 0x593C5F3B,
    0x002B58FB, 0xE3D5777D, 0x0D0C6AF1, 0x53A11850, 0x5E153296, 0x59DFDA45, 0x46A59646,
    0x74C02258, 0xE18CF09B, 0xC3494378, 0xA5C5DC35, 0xD16420F8, 0xA009A34C, 0xF1614CD9,
    0xB26E708A, 0x6A568B3B, 0x38408C73, 0x768CCF58, 0xD79EE8E5, 0x983E1194, 0x6B8545E5,
    0x602B6F13, 0x529A9EDD, 0x28B8F94C, 0x75C1B41F, 0x9FA0D107, 0xD1E612D7, 0xB75A9B9F,
    0x121EA011, 0xF627B281, 0x5845A81E, 0xA06ACD9B, 0x88874A61, 0xC7B1445C, 0x2B2E79C0,
    0xC1EC8972, 0x2A3793AA, 0x950F3C74, 0xD1544819, 0x91D4633F, 0xCC61888D, 0x4C630A60,
    0x7F09EB7F, 0xC7CC57AD, 0x5F515A86, 0x12923804, 0x94224701, 0xE81763A8,
};

void noise_seed(uint32_t seed) {
  uint32_t x = seed;
  for (int i = 0; i < NOISE_WORDS; i++) noise_state.words[i] = NOISE_INITIAL_WORDS[i];
  noise_state.words[0] += x;
  for (int i = 1; i < NOISE_WORDS; i++) {
    x = noise_state.words[i - 1] * 1001u + x * 999u;
    noise_state.words[i] += x;
  }
  noise_state.a = (int)(noise_state.words[0] % NOISE_WORDS);
  noise_state.b = (noise_state.a + NOISE_LAG) % NOISE_WORDS;
}

double noise_next(void) {
  uint32_t t = noise_state.words[noise_state.b] + noise_state.words[noise_state.a];
  noise_state.words[noise_state.a] = t;
  noise_state.a = noise_state.a == NOISE_WORDS - 1 ? 0 : noise_state.a + 1;
  noise_state.b = noise_state.b == NOISE_WORDS - 1 ? 0 : noise_state.b + 1;
  return (double)(t & 0xFFFFFFu) / 16777216.0;
}

// ---- noise ----------------------------------------------------------------------

// Frames per step of the tone: about 88 Hz for two seconds, 70 Hz for the third,
// 117 Hz for the last two.
static int tone_step(int frame) {
  if (frame <= 44099) return 40;
  if (frame <= 66149) return 50;
  return 30;
}

void make_noise_samples(int16_t *samples, bool tone) {
  for (int i = 0; i < NOISE_FRAMES; i++) {
    double v;
    if (tone) {
      double s = std::sin((double)(i / tone_step(i)));
      double r = noise_next();
      v = (s + (2.0 * r - 1.0)) * 0.5 * SAMPLE_SCALE;
    } else {
      double r = noise_next();
      v = (r - 0.5) * SAMPLE_SCALE;
    }
    // Both forms stay within ±32767, so the cut toward zero always fits.
    int16_t sample = (int16_t)v;
    samples[2 * i] = sample;
    samples[2 * i + 1] = sample;
  }
}

void start_noise(bool tone) {
  if (audio.noise || !audio.device_open) return;
  const Uint32 bytes = NOISE_FRAMES * AUDIO_CHANNELS * sizeof(int16_t);
  int16_t *samples = (int16_t *)malloc(bytes);
  if (!samples) fatal_error("lol out of memory.");
  make_noise_samples(samples, tone);
  Mix_Chunk *chunk = Mix_QuickLoad_RAW((Uint8 *)samples, bytes);
  if (!chunk) {
    free(samples);
    fatal_error("lol out of memory.");
  }
  Mix_VolumeChunk(chunk, NOISE_VOLUME);
  audio.noise = chunk;
  int ch = take_channel(0, NOISE_CHANNELS);
  Mix_Volume(ch, mixer_volume(channels.effects_volume));
  Mix_PlayChannelTimed(ch, chunk, -1, -1);
}

// A burst's noise is made once per kind and kept: bursts come often (a shot, a hit),
// and five seconds of noise take a few milliseconds to make.
void play_noise_burst(bool tone, uint32_t ticks) {
  if (!audio.device_open) return;
  Mix_Chunk *&chunk = channels.bursts[tone ? 1 : 0];
  if (!chunk) {
    const Uint32 bytes = NOISE_FRAMES * AUDIO_CHANNELS * sizeof(int16_t);
    int16_t *samples = (int16_t *)malloc(bytes);
    if (!samples) fatal_error("lol out of memory.");
    make_noise_samples(samples, tone);
    chunk = Mix_QuickLoad_RAW((Uint8 *)samples, bytes);
    if (!chunk) {
      free(samples);
      fatal_error("lol out of memory.");
    }
    Mix_VolumeChunk(chunk, NOISE_VOLUME);
  }
  int ch = take_channel(0, NOISE_CHANNELS);
  Mix_Volume(ch, mixer_volume(channels.effects_volume));
  Mix_PlayChannelTimed(ch, chunk, -1, (int)(ticks * TICK_MILLIS_OF_NOISE));
}

// A stopped noise chunk on its way to the release timer. The timer thread touches
// only the record it was handed: it frees the chunk and then marks the record. The
// main thread owns the list, drops records already marked, and at shutdown, once
// SDL_Quit has stopped the timer thread, frees the chunks whose timer never fired
// (a player quitting within 1100 ms of a stop), so nothing is left behind.
struct NoiseRelease {
  Mix_Chunk *chunk;             // freed by the timer, or at shutdown if it never fired
  std::atomic<bool> released;   // set by the timer thread once the chunk is freed
  NoiseRelease *next;           // the next record handed out earlier
};

static void free_noise_chunk(Mix_Chunk *chunk) {
  Uint8 *samples = chunk->abuf;
  Mix_FreeChunk(chunk); // a quick-loaded chunk does not own its samples
  free(samples);
}

// Timer thread: frees a faded-out chunk and its samples. Returns 0 so it runs once.
static Uint32 release_noise_chunk(Uint32 interval, void *param) {
  (void)interval;
  NoiseRelease *release = (NoiseRelease *)param;
  free_noise_chunk(release->chunk);
  release->released.store(true, std::memory_order_release);
  return 0;
}

// Main thread: forgets the records whose chunk the timer has freed.
static void drop_released_records(void) {
  NoiseRelease **link = &audio.releases;
  while (NoiseRelease *release = *link) {
    if (release->released.load(std::memory_order_acquire)) {
      *link = release->next;
      delete release;
    } else {
      link = &release->next;
    }
  }
}

void stop_noise(void) {
  if (!audio.noise || !audio.device_open) return;
  drop_released_records();
  Mix_FadeOutGroup(NOISE_GROUP, AUDIO_FADE_MILLIS);
  NoiseRelease *release = new NoiseRelease{audio.noise, {false}, audio.releases};
  audio.releases = release;
  audio.noise = nullptr;
  SDL_AddTimer(NOISE_RELEASE_MILLIS, release_noise_chunk, release);
}

void stop_all_sound(void) {
  Mix_HaltMusic();
  if (audio.music) Mix_FreeMusic(audio.music);
  audio.music = nullptr;
  // Halted channels no longer read any chunk, so the noise may be freed right away;
  // chunks already handed to the release timer are still freed by it.
  Mix_HaltChannel(-1);
  if (audio.noise) free_noise_chunk(audio.noise);
  audio.noise = nullptr;
}

void release_pending_noise(void) {
  while (NoiseRelease *release = audio.releases) {
    audio.releases = release->next;
    if (!release->released.load(std::memory_order_acquire)) free_noise_chunk(release->chunk);
    delete release;
  }
  if (audio.noise) free_noise_chunk(audio.noise);
  audio.noise = nullptr;
}

// ---- music ----------------------------------------------------------------------

void open_audio_device(void) {
  if (Mix_OpenAudio(AUDIO_RATE, AUDIO_S16LSB, AUDIO_CHANNELS, AUDIO_BUFFER) < 0) {
    const char *reason = SDL_GetError();
    fatal_error("Error opening audio: %s\n", reason && *reason ? reason : "no audio device could be opened");
  }
  audio.music = nullptr;
  audio.device_open = true;
  Mix_AllocateChannels(MIXER_CHANNELS);
  Mix_GroupChannels(0, NOISE_CHANNELS - 1, NOISE_GROUP);
  Mix_GroupChannels(FIRST_EFFECT_CHANNEL, MIXER_CHANNELS - 1, EFFECT_GROUP);
}

void close_audio_device(void) {
  if (audio.device_open && audio.music) {
    Mix_HaltMusic();
    Mix_FreeMusic(audio.music);
    audio.music = nullptr;
  }
  audio.device_open = false;
  Mix_CloseAudio();
}

void release_sound_effects(void) {
  if (channels.effects) {
    for (auto &entry : *channels.effects) Mix_FreeChunk(entry.second);
    delete channels.effects;
    channels.effects = nullptr;
  }
  for (Mix_Chunk *&chunk : channels.bursts) {
    if (!chunk) continue;
    Uint8 *samples = chunk->abuf;
    Mix_FreeChunk(chunk); // a quick-loaded chunk does not own its samples
    free(samples);
    chunk = nullptr;
  }
}

// ---- sound effects --------------------------------------------------------------

// The chunk of the effect name: "Sounds/<name>.ogg", else ".wav", through the search
// path, loaded once. Null with *missing set when neither file exists; null with
// *missing clear when the file found cannot be read (the mixer's error is set).
static Mix_Chunk *find_effect(const char *name, bool *missing, std::string *path) {
  if (!channels.effects) channels.effects = new std::map<std::string, Mix_Chunk *>();
  auto cached = channels.effects->find(name);
  if (cached != channels.effects->end()) return cached->second;
  for (const char *extension : {"ogg", "wav"}) {
    std::string relative = std::string("Sounds/") + name + "." + extension;
    const char *found = find_data_file(relative.c_str());
    if (!found || !file_exists(found)) continue;
    *path = found;
    *missing = false;
    Mix_Chunk *chunk = Mix_LoadWAV_RW(SDL_RWFromFile(path->c_str(), "rb"), 1);
    if (chunk) (*channels.effects)[name] = chunk;
    return chunk;
  }
  *missing = true;
  return nullptr;
}

void play_music(const char *name, bool loop) {
  if (!audio.device_open) return;
  if (audio.music) {
    Mix_FreeMusic(audio.music);
    audio.music = nullptr;
  }
  int length = snprintf(nullptr, 0, "Music/%s.ogg", name);
  char *relative = (char *)malloc((size_t)length + 1);
  if (!relative) fatal_error("Error loading music: %s", "out of memory");
  snprintf(relative, (size_t)length + 1, "Music/%s.ogg", name);
  const char *refusal;
  const char *path = find_script_file(relative, (size_t)length, &refusal);
  if (!path) fatal_error("Error loading music: %s: %s", relative, refusal);
  audio.music = Mix_LoadMUS(path);
  free(relative);
  if (!audio.music) fatal_error("Error loading music: %s", SDL_GetError());
  Mix_PlayMusic(audio.music, loop ? -1 : 0);
}

void fade_out_music(void) {
  if (audio.device_open) Mix_FadeOutMusic(AUDIO_FADE_MILLIS);
}

// ---- the snd library --------------------------------------------------------------

// snd.music(name, loop): an explicit nil fades out; anything else must be a name.
static int snd_music(lua_State *L) {
  if (lua_type(L, 1) == LUA_TNIL) {
    fade_out_music();
    return 0;
  }
  size_t length;
  const char *name = luaL_checklstring(L, 1, &length);
  // The name itself obeys the path rule, not only the "Music/<name>.ogg" made of it.
  if (path_navigates(name, length)) fatal_error("Error loading music: Music/%s.ogg: %s", name, NAVIGATION_ERROR);
  play_music(name, lua_toboolean(L, 2));
  return 0;
}

// Longest noise burst: a day of ticks (the mixer counts its milliseconds in an int).
static const double MAX_BURST_TICKS = 24 * 60 * 60 * 50;

// snd.noise(tone, ticks): an explicit nil stops; no argument at all starts plain
// noise; with a length, a burst of that many ticks.
static int snd_noise(lua_State *L) {
  if (lua_type(L, 1) == LUA_TNIL) {
    stop_noise();
    return 0;
  }
  if (!lua_isnoneornil(L, 2)) {
    double ticks = luaL_checknumber(L, 2);
    luaL_argcheck(L, ticks >= 1 && ticks <= MAX_BURST_TICKS, 2, "length must be 1 to 4320000 ticks");
    play_noise_burst(lua_toboolean(L, 1), (uint32_t)ticks);
    return 0;
  }
  start_noise(lua_toboolean(L, 1));
  return 0;
}

// A volume argument from 0 to 1, or def when it is none or nil.
static double opt_fraction(lua_State *L, int arg, double def, double low, const char *message) {
  double value = luaL_optnumber(L, arg, def);
  luaL_argcheck(L, value >= low && value <= 1.0, arg, message);
  return value;
}

// snd.play(name, volume = 1, pan = 0): plays "Sounds/<name>.ogg" or ".wav" once on an
// effect channel and returns the channel. pan runs from -1 (left) to 1 (right).
// Once the device has closed (finalisers at shutdown) it does nothing and returns nil.
static int snd_play(lua_State *L) {
  size_t length;
  const char *name = luaL_checklstring(L, 1, &length);
  double volume = opt_fraction(L, 2, 1.0, 0.0, "volume must be 0 to 1");
  double pan = opt_fraction(L, 3, 0.0, -1.0, "pan must be -1 to 1");
  // The name itself obeys the path rule, not only the "Sounds/<name>.ogg" made of it.
  if (path_navigates(name, length)) return luaL_argerror(L, 1, NAVIGATION_ERROR);
  if (!audio.device_open) return 0;
  bool missing = false;
  std::string path;
  Mix_Chunk *chunk = find_effect(name, &missing, &path);
  if (!chunk && missing)
    return luaL_argerror(L, 1, lua_pushfstring(L, "no sound effect Sounds/%s.ogg or Sounds/%s.wav", name, name));
  if (!chunk) return luaL_error(L, "cannot load sound effect '%s': %s", path.c_str(), Mix_GetError());
  int ch = take_channel(FIRST_EFFECT_CHANNEL, MIXER_CHANNELS - FIRST_EFFECT_CHANNEL);
  channels.effect_volume[ch] = volume;
  Mix_Volume(ch, mixer_volume(volume * channels.effects_volume));
  Mix_SetPanning(ch, (Uint8)std::lround(255 * std::min(1.0, 1.0 - pan)), (Uint8)std::lround(255 * std::min(1.0, 1.0 + pan)));
  if (Mix_PlayChannel(ch, chunk, 0) < 0) return luaL_error(L, "cannot play sound effect '%s': %s", name, Mix_GetError());
  lua_pushinteger(L, ch);
  return 1;
}

// snd.stop(channel): stops the effect on that channel; no channel stops them all.
static int snd_stop(lua_State *L) {
  if (!audio.device_open) return 0;
  if (lua_isnoneornil(L, 1)) {
    Mix_HaltGroup(EFFECT_GROUP);
    return 0;
  }
  lua_Integer ch = luaL_checkinteger(L, 1);
  if (ch < FIRST_EFFECT_CHANNEL || ch >= MIXER_CHANNELS || (double)ch != lua_tonumber(L, 1))
    return luaL_argerror(L, 1, lua_pushfstring(L, "not an effect channel (%d to %d)", FIRST_EFFECT_CHANNEL, MIXER_CHANNELS - 1));
  Mix_HaltChannel((int)ch);
  return 0;
}

// snd.volume(music, effects): each from 0 to 1, nil leaving it as it is; effects
// scales every effect and the noise. Returns both settings.
static int snd_volume(lua_State *L) {
  double music = opt_fraction(L, 1, channels.music_volume, 0.0, "volume must be 0 to 1");
  double effects = opt_fraction(L, 2, channels.effects_volume, 0.0, "volume must be 0 to 1");
  channels.music_volume = music;
  channels.effects_volume = effects;
  if (audio.device_open) {
    Mix_VolumeMusic(mixer_volume(channels.music_volume));
    for (int ch = 0; ch < NOISE_CHANNELS; ch++) Mix_Volume(ch, mixer_volume(effects));
    for (int ch = FIRST_EFFECT_CHANNEL; ch < MIXER_CHANNELS; ch++)
      Mix_Volume(ch, mixer_volume(channels.effect_volume[ch] * effects));
  }
  lua_pushnumber(L, channels.music_volume);
  lua_pushnumber(L, channels.effects_volume);
  return 2;
}

static const luaL_Reg sound_functions[] = {
    {"music", snd_music},
    {"noise", snd_noise},
    {"play", snd_play},
    {"stop", snd_stop},
    {"volume", snd_volume},
    {nullptr, nullptr},
};

void open_sound_library(lua_State *L, bool is_client) {
  (void)is_client;
  luaL_register(L, "snd", sound_functions);
  lua_pop(L, 1);
}
