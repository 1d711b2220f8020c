// Sound through SDL's dummy audio driver: the noise generator's recurrence, plain
// and toned noise samples, music through the search path and a mod folder, fading,
// the noise start and stop rules, and the snd library's argument rules. Everything
// that opens the device runs in a child process, which also catches fatal exits.
#include "audio.h"

#include <SDL.h>
#include <SDL_mixer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "fixture.h"
#include "main_loop.h"
#include "script_state.h"

namespace {

// Checks the sound code at two levels. The noise tests call the generator directly and compute the
// expected samples themselves, so they depend on seeding first and on drawing the noise values in
// the same order. The device tests fill a temporary file tree, then have a child process evaluate
// short script calls and print what the mixer and the shared audio state show. The parent sees
// only the child's exit code and captured output, so a check inside a child has to be printed as
// text and compared afterwards. Script errors come back from eval as text, while fatal errors end
// the child with code 1.
const std::filesystem::path TONE_OGG = std::filesystem::path(__FILE__).parent_path() / "data/tone.ogg";

// The buffer holds two 16-bit values per frame, left and right interleaved. The noise comes from
// the shared generator, so a caller that wants repeatable samples must call noise_seed first.
std::vector<int16_t> noise_samples(bool tone) {
  std::vector<int16_t> samples(2 * NOISE_FRAMES);
  make_noise_samples(samples.data(), tone);
  return samples;
}

TEST(NoiseGenerator, EachWordIsTheSumOfThoseWritten55And35StepsBefore) {
  // The seeds include 0 and the largest 32-bit value, so the recurrence must hold at both ends of
  // the seed range.
  for (uint32_t seed : {0u, 1u, 1700000000u, 0xFFFFFFFFu}) {
    noise_seed(seed);
    std::vector<uint32_t> low(400);
    for (auto &word : low) {
      double r = noise_next();
      ASSERT_GE(r, 0.0);
      ASSERT_LT(r, 1.0);
      // Multiplying by 2^24 turns the fraction back into the integer it was made from. The next
      // check fails if anything is left after the point, which would mean the value carried more
      // than 24 bits.
      word = (uint32_t)(r * 16777216.0);
      ASSERT_EQ((double)word, r * 16777216.0) << "not a 24-bit fraction";
    }
    // The first 55 values have no full history, so checking starts at step 55, which must equal
    // step 0 plus step 20 modulo 2^24. The sum is exact because carries only move upwards: bits
    // above the 24 returned ones cannot disturb them.
    for (size_t n = 55; n < low.size(); n++)
      ASSERT_EQ(low[n], (low[n - 55] + low[n - 35]) & 0xFFFFFF) << "seed " << seed << " step " << n;
  }
  // Seeding must reset the whole generator state: after 400 draws per earlier seed, the same seed
  // has to give the same sequence from its start, and a neighbouring seed a different one.
  noise_seed(42);
  double first = noise_next(), second = noise_next();
  noise_seed(42);
  EXPECT_EQ(noise_next(), first);
  EXPECT_EQ(noise_next(), second);
  noise_seed(43);
  EXPECT_NE(noise_next(), first);
}

TEST(NoiseSamples, PlainNoiseStaysWithinHalfScale) {
  noise_seed(7);
  std::vector<int16_t> s = noise_samples(false);
  int low = 0, high = 0;
  for (int i = 0; i < NOISE_FRAMES; i++) {
    ASSERT_EQ(s[2 * i], s[2 * i + 1]) << "frame " << i;
    // Half of 32767 is 16383.5, which is cut to 16383 in a 16-bit sample. The limits after the
    // loop check the opposite: that the noise really comes close to both ends and is not merely
    // quiet.
    ASSERT_LE(std::abs(s[2 * i]), 16383) << "frame " << i;
    low = std::min<int>(low, s[2 * i]);
    high = std::max<int>(high, s[2 * i]);
  }
  EXPECT_LT(low, -16000);
  EXPECT_GT(high, 16000);
}

TEST(NoiseSamples, ToneIsASineOfWholeRadiansHeldForItsStepUnderNoise) {
  noise_seed(99);
  std::vector<int16_t> s = noise_samples(true);
  noise_seed(99); // the same noise again, to take it back out of each sample
  int beyond_plain = 0;
  for (int i = 0; i < NOISE_FRAMES; i++) {
    ASSERT_EQ(s[2 * i], s[2 * i + 1]);
    ASSERT_LE(std::abs(s[2 * i]), 32767);
    if (std::abs(s[2 * i]) > 16383) beyond_plain++;
    // The tone's step length changes with the position: 40 frames up to frame 44100, 50 up to
    // frame 66150 and 30 from there on. The index is not restarted at a change, so frame 44100
    // uses 44100 / 50 = 882 as its angle.
    int step = i < 44100 ? 40 : i < 66150 ? 50 : 30;
    // A sample is noise plus tone, scaled by 16383.5, so dividing by the scale and subtracting the
    // redrawn noise leaves the tone. Frame 79 must give sin(79 / 40) = sin(1), about 0.841.
    // Exactly one draw per frame keeps the two noise sequences aligned. Rounding to a whole sample
    // costs at most about 0.00006, well inside the tolerance.
    double tone = s[2 * i] / (0.5 * 32767) - (2 * noise_next() - 1);
    ASSERT_NEAR(tone, std::sin((double)(i / step)), 1e-3) << "frame " << i;
  }
  // Plain noise cannot pass 16383, so at least one louder sample shows that the tone was added on
  // top at full strength.
  EXPECT_GT(beyond_plain, 0);
}

// A child that opens the device in tree and runs body; its output is checked.
ChildResult with_audio(const DataTree &tree, const std::function<void(ScriptState &)> &body) {
  // The child works inside the tree, so scripts and bodies can use relative paths. The timer
  // subsystem is started as well because stopped noise is released by a timer. Exit code 97 keeps
  // a failed SDL start apart from the engine's own fatal exit, which is 1.
  return run_in_child(tree.root, [&] {
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_TIMER) < 0) _exit(97);
    register_shutdown(shutdown_engine);
    open_audio_device();
    ScriptState state{{open_sound_library}};
    body(state);
  });
}

// Fixture for the tests that need a device. Every test gets its own file tree, and the driver
// choice is set once in the environment, which the children inherit.
class Sound : public ::testing::Test {
protected:
  DataTree tree;
  static void SetUpTestSuite() { setenv("SDL_AUDIODRIVER", "dummy", 1); }
  void SetUp() override {
    // The host settings are global to the process, so a mod folder left by another test would
    // change where files are found.
    host.mod_path = nullptr;
    ASSERT_TRUE(std::filesystem::exists(TONE_OGG)) << TONE_OGG;
  }
  // Places the tone under a path relative to the tree, creating its folders. The copy throws if
  // the target already exists, so each path can be filled only once per test.
  void put_tone(const std::string &relative) const {
    std::filesystem::create_directories((tree.root / relative).parent_path());
    std::filesystem::copy_file(TONE_OGG, tree.root / relative);
  }
};

TEST_F(Sound, DeviceThatCannotOpenIsFatal) {
  ChildResult r = run_in_child(tree.root, [] {
    // The driver is changed in the child only, which leaves the dummy driver in place for the
    // other tests. Audio is left out of SDL_Init on purpose: with it, SDL_Init itself would fail
    // and the child would exit with 97 before reaching open_audio_device.
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    if (SDL_Init(SDL_INIT_TIMER) < 0) _exit(97);
    open_audio_device();
    printf("opened\n");
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The media library's reason follows the prefix, and the message ends its line.
  EXPECT_EQ(r.err.rfind("Error opening audio: ", 0), 0u) << r.err;
  // The compared text is the prefix plus a newline, so anything longer contains an actual reason.
  // The two checks after it require the only newline to be the last character.
  EXPECT_GT(r.err.size(), strlen("Error opening audio: \n")) << r.err;
  EXPECT_EQ(r.err.back(), '\n') << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(Sound, MusicComesThroughTheSearchPathAndAModFolderWins) {
  put_tone("data/Music/theme.ogg");
  put_tone("mod/Music/theme.ogg");
  // This file serves both halves of the test. With the mod folder set it must be passed over, and
  // without it, it must be chosen before the good copy in data, which shows as a fatal load error.
  tree.write("base/Music/theme.ogg", "not an ogg stream"); // loading it would be fatal
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    // The path is a heap copy because it is released with free below. Clearing the pointer
    // afterwards both ends the mod lookup and avoids leaving it dangling.
    host.mod_path = strdup("mod");
    std::string result = s.eval("snd.music('theme', true)");
    printf("[%s] playing %d\n", result.c_str(), Mix_PlayingMusic());
    free(host.mod_path);
    host.mod_path = nullptr;
    s.eval("snd.music('theme')"); // now base's file: fatal
  });
  EXPECT_EQ(r.out, "[] playing 1\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error loading music: ", 0), 0u) << r.err;
}

TEST_F(Sound, MissingMusicIsFatal) {
  ChildResult r = with_audio(tree, [](ScriptState &s) { s.eval("snd.music('nowhere')"); });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err.rfind("Error loading music: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Music/nowhere.ogg"), std::string::npos) << r.err;
}

TEST_F(Sound, NilFadesMusicOutAndANameReplacesIt) {
  put_tone("data/Music/a.ogg");
  put_tone("data/Music/b.ogg");
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    // The number 1 counts as true in Lua, so the tone loops and cannot run out before the fade is
    // checked.
    s.eval("snd.music('a', 1)");
    printf("fading %d\n", Mix_FadingMusic() == MIX_FADING_OUT);
    s.eval("snd.music(nil)");
    // During the fade the music must stay loaded, since the mixer is still playing it. Starting
    // 'b' then has to cut the fade short instead of waiting for it.
    printf("fading %d loaded %d\n", Mix_FadingMusic() == MIX_FADING_OUT, audio.music != nullptr);
    s.eval("snd.music('b', false)");
    printf("fading %d playing %d\n", Mix_FadingMusic() == MIX_FADING_OUT, Mix_PlayingMusic());
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "fading 0\nfading 1 loaded 1\nfading 0 playing 1\n");
}

// Played once, the short tone ends by itself; with a true loop argument it is
// still playing after three times as long as that took.
TEST_F(Sound, LoopArgumentRepeatsTheMusic) {
  put_tone("data/Music/a.ogg");
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    Uint32 once = 0;
    // A missing loop argument and an explicit false must both play once. The wait is capped at ten
    // seconds, so music that wrongly loops prints "ended 0" instead of hanging the test. The
    // duration of the second call is the one used below.
    for (const char *call : {"snd.music('a')", "snd.music('a', false)"}) {
      s.eval(call);
      Uint32 start = SDL_GetTicks();
      while (Mix_PlayingMusic() && SDL_GetTicks() - start < 10000) SDL_Delay(10);
      once = SDL_GetTicks() - start;
      printf("%s ended %d\n", call, !Mix_PlayingMusic());
    }
    s.eval("snd.music('a', 1)");
    SDL_Delay(3 * once);
    printf("looping %d\n", Mix_PlayingMusic());
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "snd.music('a') ended 1\nsnd.music('a', false) ended 1\nlooping 1\n");
}

TEST_F(Sound, MusicArgumentRules) {
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    // Only an explicit nil asks for a fade. A call with no argument at all is an error, as are a
    // table and false, and the last line shows that nil is harmless when nothing is playing.
    for (const char *call : {"snd.music()", "snd.music({})", "snd.music(false)"}) printf("%s\n", s.eval(call).c_str());
    printf("[%s]\n", s.eval("return snd.music(nil)").c_str());
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "error: test:1: bad argument #1 to 'music' (string expected, got no value)\n"
            "error: test:1: bad argument #1 to 'music' (string expected, got table)\n"
            "error: test:1: bad argument #1 to 'music' (string expected, got boolean)\n"
            "[]\n");
}

TEST_F(Sound, NoiseStartsOnceAndAStoppedNoiseFadesBesideANewOne) {
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    s.eval("snd.noise(true)");
    Mix_Chunk *first = audio.noise;
    // The size follows from the format: 441000 bytes at 4 bytes per stereo frame are 110250
    // frames. Channel -1 makes Mix_Playing count all the busy channels.
    printf("chunk %u bytes, volume %d, playing %d\n", first ? first->alen : 0, first ? first->volume : -1, Mix_Playing(-1));
    int peak = 0;
    // The chunk length is in bytes, so half of it is the number of 16-bit samples.
    for (Uint32 i = 0; i < first->alen / 2; i++) peak = std::max(peak, std::abs(((int16_t *)first->abuf)[i]));
    printf("toned noise beyond half scale %d\n", peak > 16383);

    // While a noise is running, further start calls change nothing, whatever their argument. An
    // unchanged pointer and a count of one rule out both a restart and a second copy.
    s.eval("snd.noise(true); snd.noise(); snd.noise(0)");
    printf("same chunk %d, playing %d\n", audio.noise == first, Mix_Playing(-1));

    // Stopping clears audio.noise at once although channel 0 is still fading. That lets the next
    // call start a fresh chunk on another channel, which is why two channels are busy below.
    s.eval("snd.noise(nil)");
    printf("forgotten %d, fading %d\n", audio.noise == nullptr, Mix_FadingChannel(0) == MIX_FADING_OUT);
    s.eval("snd.noise(nil)"); // nothing to stop
    s.eval("snd.noise(false)");
    peak = 0;
    for (Uint32 i = 0; i < audio.noise->alen / 2; i++) peak = std::max(peak, std::abs(((int16_t *)audio.noise->abuf)[i]));
    printf("new chunk %d, playing %d, plain peak within half scale %d\n", audio.noise != nullptr, Mix_Playing(-1),
           peak <= 16383);
    // After the fade the old channel is silent; the timer has freed its chunk (the
    // sanitizer build's leak check sees it otherwise).
    SDL_Delay(NOISE_RELEASE_MILLIS + 200);
    printf("playing %d\n", Mix_Playing(-1));
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "chunk 441000 bytes, volume 21, playing 1\n"
            "toned noise beyond half scale 1\n"
            "same chunk 1, playing 1\n"
            "forgotten 1, fading 1\n"
            "new chunk 1, playing 2, plain peak within half scale 1\n"
            "playing 1\n");
}

// Shutdown frees the stopped chunks whose timer has not fired (a quit right after a
// stop) and not those the timer already freed: here the record of one released
// chunk is still listed at exit, and the sanitizer build catches a second free.
TEST_F(Sound, ShutdownFreesOnlyChunksWhoseTimerHasNotFired) {
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    std::string result = s.eval("snd.noise(true); snd.noise(nil)");
    // Waiting past the release time lets the timer free the chunk while its record stays in the
    // list. Shutdown must therefore tell from the record that there is nothing left to free.
    SDL_Delay(NOISE_RELEASE_MILLIS + 200);
    printf("[%s] listed %d\n", result.c_str(), audio.releases != nullptr);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[] listed 1\n");
}

TEST_F(Sound, NoiseWithoutArgumentsIsPlainNoise) {
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    s.eval("snd.noise()");
    int peak = 0;
    for (Uint32 i = 0; i < audio.noise->alen / 2; i++) peak = std::max(peak, std::abs(((int16_t *)audio.noise->abuf)[i]));
    printf("peak within half scale %d\n", peak <= 16383);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "peak within half scale 1\n");
}

// A mono 16-bit WAV of seconds of a quiet sine at 22050 Hz.
std::string make_wav(double seconds) {
  auto put32 = [](std::string &w, uint32_t v) {
    // WAV fields are little-endian, so the lowest byte goes first: 44100, which is 0xAC44, is
    // written as 44 AC 00 00.
    for (int i = 0; i < 4; i++) w += (char)(v >> (8 * i));
  };
  auto put16 = [](std::string &w, uint16_t v) {
    w += (char)v;
    w += (char)(v >> 8);
  };
  uint32_t frames = (uint32_t)(seconds * 22050);
  std::string w = "RIFF";
  // The RIFF size leaves out its own first 8 bytes, so 36 header bytes remain besides the samples.
  // Three seconds give 66150 frames, 132300 data bytes and a size field of 132336.
  put32(w, 36 + frames * 2);
  w += "WAVEfmt ";
  put32(w, 16);
  // The fields from here on are format 1 (uncompressed PCM), one channel, the frame rate, the
  // bytes per second (22050 * 2), the bytes per frame and the bits per sample. They must agree
  // with one another and with the samples below.
  put16(w, 1);
  put16(w, 1);
  put32(w, 22050);
  put32(w, 44100);
  put16(w, 2);
  put16(w, 16);
  w += "data";
  put32(w, frames * 2);
  for (uint32_t i = 0; i < frames; i++) put16(w, (uint16_t)(int16_t)(3000 * std::sin(i * 0.1)));
  return w;
}

TEST_F(Sound, EffectsTakeSeparateChannelsAndTheOldestGivesWay) {
  tree.write("data/Sounds/long.wav", make_wav(3));
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    s.eval("snd.noise(true)");
    // The sound lasts three seconds so that all twelve copies are still playing when the later
    // calls need a full set of channels.
    std::string channels = s.eval("local c = {} for i = 1, 12 do c[i] = snd.play('long') end return table.concat(c, ' ')");
    printf("%s\n", channels.c_str());
    int playing = 0;
    // Comparing each chunk with channel 4's shows that every copy plays the same loaded effect,
    // not one loaded per call.
    for (int ch = FIRST_EFFECT_CHANNEL; ch < MIXER_CHANNELS; ch++) playing += Mix_Playing(ch) && Mix_GetChunk(ch) == Mix_GetChunk(4);
    printf("effects playing %d, noise playing %d\n", playing, Mix_Playing(0));
    // All twelve are busy: the first one played gives way, then the second.
    std::string first = s.eval("return snd.play('long')");
    // Channel 4 was just restarted and is now the newest, so the oldest is channel 5. Volume and
    // pan must not affect that choice.
    std::string second = s.eval("return snd.play('long', 0.5, -1)");
    printf("%s then %s\n", first.c_str(), second.c_str());
    printf("noise still playing %d, total %d\n", Mix_Playing(0), Mix_Playing(-1));
    s.eval("snd.noise(nil)"); // fades the noise only
    printf("noise fading %d, effect fading %d\n", Mix_FadingChannel(0) == MIX_FADING_OUT,
           Mix_FadingChannel(6) == MIX_FADING_OUT);
    s.eval("snd.stop(6)");
    printf("6 stopped %d, 7 playing %d\n", !Mix_Playing(6), Mix_Playing(7));
    s.eval("snd.stop()");
    int left = 0;
    for (int ch = FIRST_EFFECT_CHANNEL; ch < MIXER_CHANNELS; ch++) left += Mix_Playing(ch);
    printf("after stopping all %d\n", left);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "4 5 6 7 8 9 10 11 12 13 14 15\n"
            "effects playing 12, noise playing 1\n"
            "4 then 5\n"
            "noise still playing 1, total 13\n"
            "noise fading 1, effect fading 0\n"
            "6 stopped 1, 7 playing 1\n"
            "after stopping all 0\n");
}

TEST_F(Sound, EffectsComeThroughTheSearchPathOnceAndMissingOnesAreScriptErrors) {
  put_tone("data/Sounds/both.ogg");                 // .ogg before .wav
  tree.write("data/Sounds/both.wav", "not a wave"); // would not load
  tree.write("data/Sounds/over.wav", "not a wave");
  tree.write("base/Sounds/over.wav", make_wav(0.2)); // base wins over data
  tree.write("data/Sounds/broken.wav", "RIFF....WAVEjunk");
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    printf("%s\n", s.eval("return type(snd.play('both')), type(snd.play('over'))").c_str());
    // Calling stop first frees channel 4, so 'both' lands there again. With its file deleted, the
    // second play can only succeed from the cache, and the equal chunk pointer confirms it.
    Mix_Chunk *first = Mix_GetChunk(4);
    std::filesystem::remove("data/Sounds/both.ogg");
    s.eval("snd.stop()");
    printf("%s cached %d\n", s.eval("return snd.play('both')").c_str(), Mix_GetChunk(4) == first);
    // Called through pcall, the function has no name that Lua can report, hence the '?' in the
    // expected message. Both failures must be catchable by the script and leave the child running
    // to a normal exit.
    printf("%s\n", s.eval("return pcall(snd.play, 'nowhere')").c_str());
    printf("%s\n", s.eval("return pcall(snd.play, 'broken')").c_str());
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "number,number");
  std::getline(lines, line);
  EXPECT_EQ(line, "4 cached 1");
  std::getline(lines, line);
  EXPECT_EQ(line, "false,bad argument #1 to '?' (no sound effect Sounds/nowhere.ogg or Sounds/nowhere.wav)");
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("false,cannot load sound effect 'data/Sounds/broken.wav': ", 0), 0u) << line;
}

TEST_F(Sound, VolumesScaleMusicEffectsAndNoise) {
  tree.write("data/Sounds/a.wav", make_wav(2));
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    printf("%s\n", s.eval("return snd.volume()").c_str());
    printf("%s\n", s.eval("return snd.volume(0.5, 0.25)").c_str());
    std::string ch = s.eval("return snd.play('a', 0.5)");
    // Passing -1 reads a volume without setting it. Full volume is 128, so music is 0.5 * 128 = 64
    // and the effect 0.5 * 0.25 * 128 = 16, its own volume times the effects volume.
    printf("music %d effect %d\n", Mix_VolumeMusic(-1), Mix_Volume(std::stoi(ch), -1));
    // The nil keeps the music volume as it is. The new effects volume must reach the sound already
    // playing, which goes from 16 to 0.5 * 1 * 128 = 64.
    printf("%s\n", s.eval("return snd.volume(nil, 1)").c_str());
    s.eval("snd.noise()");
    printf("music %d effect %d noise %d\n", Mix_VolumeMusic(-1), Mix_Volume(std::stoi(ch), -1), Mix_Volume(0, -1));
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "1,1\n0.5,0.25\nmusic 64 effect 16\n0.5,1\nmusic 64 effect 64 noise 128\n");
}

TEST_F(Sound, NoiseBurstStopsAfterItsLengthWithoutFading) {
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    // A length makes the noise a burst, which is not recorded in audio.noise. A looping noise can
    // therefore be started beside it, as the last step does.
    s.eval("snd.noise(true, 5)");
    printf("playing %d fading %d looping noise %d\n", Mix_Playing(0), Mix_FadingChannel(0) != MIX_NO_FADING,
           audio.noise != nullptr);
    Uint32 start = SDL_GetTicks();
    while (Mix_Playing(0) && SDL_GetTicks() - start < 3000) SDL_Delay(5);
    Uint32 took = SDL_GetTicks() - start;
    printf("stopped %d within a second %d\n", !Mix_Playing(0), took < 1000);
    s.eval("snd.noise(false, 100); snd.noise(true)"); // a burst beside the looping noise
    printf("playing %d\n", Mix_Playing(-1));
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "playing 1 fading 0 looping noise 0\nstopped 1 within a second 1\nplaying 2\n");
}

TEST_F(Sound, EffectArgumentErrors) {
  tree.write("data/Sounds/a.wav", make_wav(0.1));
  ChildResult r = with_audio(tree, [](ScriptState &s) {
    // Each call breaks one rule, and the range cases sit close to the limits: channels 3 and 16
    // lie just outside 4 to 15, and a length of 0 is one below the minimum. The effect 'a' exists,
    // so its errors can only come from the later arguments.
    for (const char *call : {"snd.play()", "snd.play('a', 2)", "snd.play('a', 0.5, -2)", "snd.play('a', 'loud')",
                             "snd.stop(3)", "snd.stop(16)", "snd.stop(4.5)", "snd.stop('x')", "snd.volume(1.5)",
                             "snd.volume(nil, -0.1)", "snd.noise(true, 0)", "snd.noise(true, 'long')"})
      printf("%s\n", s.eval(call).c_str());
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "error: test:1: bad argument #1 to 'play' (string expected, got no value)\n"
            "error: test:1: bad argument #2 to 'play' (volume must be 0 to 1)\n"
            "error: test:1: bad argument #3 to 'play' (pan must be -1 to 1)\n"
            "error: test:1: bad argument #2 to 'play' (number expected, got string)\n"
            "error: test:1: bad argument #1 to 'stop' (not an effect channel (4 to 15))\n"
            "error: test:1: bad argument #1 to 'stop' (not an effect channel (4 to 15))\n"
            "error: test:1: bad argument #1 to 'stop' (not an effect channel (4 to 15))\n"
            "error: test:1: bad argument #1 to 'stop' (number expected, got string)\n"
            "error: test:1: bad argument #1 to 'volume' (volume must be 0 to 1)\n"
            "error: test:1: bad argument #2 to 'volume' (volume must be 0 to 1)\n"
            "error: test:1: bad argument #2 to 'noise' (length must be 1 to 4320000 ticks)\n"
            "error: test:1: bad argument #2 to 'noise' (number expected, got string)\n");
}

} // namespace
