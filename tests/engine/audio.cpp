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
#include <vector>

#include "fixture.h"
#include "main_loop.h"
#include "script_state.h"

namespace {

const std::filesystem::path TONE_OGG = std::filesystem::path(__FILE__).parent_path() / "data/tone.ogg";

std::vector<int16_t> noise_samples(bool tone) {
  std::vector<int16_t> samples(2 * NOISE_FRAMES);
  make_noise_samples(samples.data(), tone);
  return samples;
}

TEST(NoiseGenerator, EachWordIsTheSumOfThoseWritten55And35StepsBefore) {
  for (uint32_t seed : {0u, 1u, 1700000000u, 0xFFFFFFFFu}) {
    noise_seed(seed);
    std::vector<uint32_t> low(400);
    for (auto &word : low) {
      double r = noise_next();
      ASSERT_GE(r, 0.0);
      ASSERT_LT(r, 1.0);
      word = (uint32_t)(r * 16777216.0);
      ASSERT_EQ((double)word, r * 16777216.0) << "not a 24-bit fraction";
    }
    for (size_t n = 55; n < low.size(); n++)
      ASSERT_EQ(low[n], (low[n - 55] + low[n - 35]) & 0xFFFFFF) << "seed " << seed << " step " << n;
  }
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
    int step = i < 44100 ? 40 : i < 66150 ? 50 : 30;
    double tone = s[2 * i] / (0.5 * 32767) - (2 * noise_next() - 1);
    ASSERT_NEAR(tone, std::sin((double)(i / step)), 1e-3) << "frame " << i;
  }
  EXPECT_GT(beyond_plain, 0);
}

// A child that opens the device in tree and runs body; its output is checked.
ChildResult with_audio(const DataTree &tree, const std::function<void(ScriptState &)> &body) {
  return run_in_child(tree.root, [&] {
    if (SDL_Init(SDL_INIT_AUDIO | SDL_INIT_TIMER) < 0) _exit(97);
    register_shutdown(shutdown_engine);
    open_audio_device();
    ScriptState state{{open_sound_library}};
    body(state);
  });
}

class Sound : public ::testing::Test {
protected:
  DataTree tree;
  static void SetUpTestSuite() { setenv("SDL_AUDIODRIVER", "dummy", 1); }
  void SetUp() override {
    host.mod_path = nullptr;
    ASSERT_TRUE(std::filesystem::exists(TONE_OGG)) << TONE_OGG;
  }
  void put_tone(const std::string &relative) const {
    std::filesystem::create_directories((tree.root / relative).parent_path());
    std::filesystem::copy_file(TONE_OGG, tree.root / relative);
  }
};

TEST_F(Sound, DeviceThatCannotOpenIsFatal) {
  ChildResult r = run_in_child(tree.root, [] {
    setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
    if (SDL_Init(SDL_INIT_TIMER) < 0) _exit(97);
    open_audio_device();
    printf("opened\n");
  });
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The media library's reason follows the prefix, and the message ends its line.
  EXPECT_EQ(r.err.rfind("Error opening audio: ", 0), 0u) << r.err;
  EXPECT_GT(r.err.size(), strlen("Error opening audio: \n")) << r.err;
  EXPECT_EQ(r.err.back(), '\n') << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(Sound, MusicComesThroughTheSearchPathAndAModFolderWins) {
  put_tone("data/Music/theme.ogg");
  put_tone("mod/Music/theme.ogg");
  tree.write("base/Music/theme.ogg", "not an ogg stream"); // loading it would be fatal
  ChildResult r = with_audio(tree, [](ScriptState &s) {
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
    s.eval("snd.music('a', 1)");
    printf("fading %d\n", Mix_FadingMusic() == MIX_FADING_OUT);
    s.eval("snd.music(nil)");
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
    printf("chunk %u bytes, volume %d, playing %d\n", first ? first->alen : 0, first ? first->volume : -1, Mix_Playing(-1));
    int peak = 0;
    for (Uint32 i = 0; i < first->alen / 2; i++) peak = std::max(peak, std::abs(((int16_t *)first->abuf)[i]));
    printf("toned noise beyond half scale %d\n", peak > 16383);

    s.eval("snd.noise(true); snd.noise(); snd.noise(0)");
    printf("same chunk %d, playing %d\n", audio.noise == first, Mix_Playing(-1));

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

} // namespace
