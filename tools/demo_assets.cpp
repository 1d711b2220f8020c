// tools/demo_assets.cpp — writes every picture and tune of the demo game "Ember Drift".
//
//   demo_assets OUTDIR      writes OUTDIR/*.bmp, OUTDIR/Music/*.ogg and OUTDIR/Sounds/*.wav
//
// The pictures are palettized 8-bit Windows bitmaps authored at screen-unit
// resolution (the engine enlarges them two times when it loads them). Palette entry 0
// is pure black in every sprite, so the engine's black colour key makes it
// transparent; no other entry is pure black. The music is synthesised here note by
// note and encoded as Ogg Vorbis with libvorbisenc; the sound effects are synthesised
// too and written as 16-bit WAV files. Everything is deterministic: the
// same program writes the same files, so the committed assets can be regenerated.
#include <vorbis/vorbisenc.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Rgb {
  uint8_t r, g, b;
};

// An 8-bit picture being authored: width by height palette indices, top row first.
struct Picture {
  int width, height;
  std::vector<uint8_t> pixels;
  std::vector<Rgb> palette;
};

Picture new_picture(int width, int height, std::vector<Rgb> palette) {
  return Picture{width, height, std::vector<uint8_t>((size_t)width * height, 0), std::move(palette)};
}

void put_pixel(Picture &p, int x, int y, uint8_t index) {
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return;
  p.pixels[(size_t)y * p.width + x] = index;
}

uint8_t get_pixel(const Picture &p, int x, int y) {
  if (x < 0 || y < 0 || x >= p.width || y >= p.height) return 0;
  return p.pixels[(size_t)y * p.width + x];
}

// A small deterministic generator, so every run paints the same stars and rocks.
struct Random {
  uint32_t state;
};
uint32_t next_random(Random &r) {
  r.state = r.state * 1664525u + 1013904223u;
  return r.state >> 8;
}
double random_unit(Random &r) { return (next_random(r) & 0xFFFF) / 65536.0; }

void put16(std::string &s, unsigned v) {
  s += (char)(v & 0xFF);
  s += (char)((v >> 8) & 0xFF);
}
void put32(std::string &s, unsigned v) {
  for (int i = 0; i < 4; i++) s += (char)((v >> (8 * i)) & 0xFF);
}

bool write_file(const std::string &path, const std::string &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "demo_assets: cannot write %s\n", path.c_str());
    return false;
  }
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return true;
}

// Uncompressed 8-bit bitmap: file header, info header, palette, rows bottom-up, each
// padded to four bytes.
bool write_bmp(const std::string &path, const Picture &p) {
  int row_bytes = (p.width + 3) / 4 * 4;
  unsigned offset = 14 + 40 + 4 * (unsigned)p.palette.size();
  std::string bmp = "BM";
  put32(bmp, offset + row_bytes * p.height);
  put32(bmp, 0);
  put32(bmp, offset);
  put32(bmp, 40);
  put32(bmp, p.width);
  put32(bmp, p.height);
  put16(bmp, 1);
  put16(bmp, 8);
  put32(bmp, 0);
  put32(bmp, row_bytes * p.height);
  put32(bmp, 2835);
  put32(bmp, 2835);
  put32(bmp, (unsigned)p.palette.size());
  put32(bmp, 0);
  for (const Rgb &c : p.palette) {
    bmp += (char)c.b;
    bmp += (char)c.g;
    bmp += (char)c.r;
    bmp += '\0';
  }
  for (int y = p.height - 1; y >= 0; y--) {
    for (int x = 0; x < row_bytes; x++) bmp += (char)(x < p.width ? get_pixel(p, x, y) : 0);
  }
  return write_file(path, bmp);
}

// Paints character art: each character of a row picks a palette index through key
// (the position of the character in key is the index; '.' and ' ' are 0).
void paint_art(Picture &p, int x0, int y0, const char *const *rows, const char *key) {
  for (int y = 0; rows[y]; y++) {
    for (int x = 0; rows[y][x]; x++) {
      const char *at = strchr(key, rows[y][x]);
      if (rows[y][x] != '.' && rows[y][x] != ' ' && at) put_pixel(p, x0 + x, y0 + y, (uint8_t)(at - key));
    }
  }
}

// ---- the font -------------------------------------------------------------------------
// 5 by 7 glyphs in 6 by 8 cells for the characters 32 to 95; lower case is drawn
// with the upper-case glyphs by the game's text module.
struct Glyph {
  char c;
  const char *rows[7];
};

const Glyph glyphs[] = {
    {'!', {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."}},
    {'%', {"##..#", "##..#", "...#.", "..#..", ".#...", "#..##", "#..##"}},
    {'\'', {"..#..", "..#..", ".#...", ".....", ".....", ".....", "....."}},
    {'(', {"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#."}},
    {')', {".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#..."}},
    {'*', {".....", "#.#.#", ".###.", "#####", ".###.", "#.#.#", "....."}},
    {'+', {".....", "..#..", "..#..", "#####", "..#..", "..#..", "....."}},
    {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {'/', {"....#", "....#", "...#.", "..#..", ".#...", "#....", "#...."}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {':', {".....", "..#..", "..#..", ".....", "..#..", "..#..", "....."}},
    {'<', {"...#.", "..#..", ".#...", "#....", ".#...", "..#..", "...#."}},
    {'=', {".....", ".....", "#####", ".....", "#####", ".....", "....."}},
    {'>', {".#...", "..#..", "...#.", "....#", "...#.", "..#..", ".#..."}},
    {'?', {".###.", "#...#", "....#", "...#.", "..#..", ".....", "..#.."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"###..", "#..#.", "#...#", "#...#", "#...#", "#..#.", "###.."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'^', {"..#..", ".#.#.", "#...#", ".....", ".....", ".....", "....."}},
    {'_', {".....", ".....", ".....", ".....", ".....", ".....", "#####"}},
};

const Glyph *find_glyph(char c) {
  for (const Glyph &g : glyphs)
    if (g.c == c) return &g;
  return nullptr;
}

// Draws one glyph with every font pixel a size by size block of index ink.
void paint_glyph(Picture &p, int x0, int y0, char c, int size, uint8_t ink) {
  const Glyph *g = find_glyph(c);
  if (!g) return;
  for (int y = 0; y < 7; y++)
    for (int x = 0; x < 5; x++)
      if (g->rows[y][x] == '#')
        for (int j = 0; j < size; j++)
          for (int i = 0; i < size; i++) put_pixel(p, x0 + x * size + i, y0 + y * size + j, ink);
}

// ---- pictures -----------------------------------------------------------------------

Picture make_loading(void) {
  // Entry 0 is the background of the whole Loading screen; the text sits on it.
  Picture p = new_picture(180, 40, {{14, 10, 34}, {250, 240, 220}, {255, 140, 40}, {120, 60, 30}});
  const char *text = "LOADING";
  for (int i = 0; text[i]; i++) paint_glyph(p, 10 + i * 20 + 1, 6 + 1, text[i], 3, 3);
  for (int i = 0; text[i]; i++) paint_glyph(p, 10 + i * 20, 6, text[i], 3, 1);
  for (int i = 0; i < 3; i++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) put_pixel(p, 150 + i * 8 + x, 24 + y, 2);
  return p;
}

// Night sky, one tile 160 units wide and the full screen high: a dithered vertical
// gradient with stars; entries 9 to 12 are the stars, which the game twinkles.
Picture make_sky(void) {
  std::vector<Rgb> pal = {{0, 0, 0}};
  for (int i = 0; i < 8; i++) pal.push_back({(uint8_t)(8 + i * 6), (uint8_t)(6 + i * 3), (uint8_t)(28 + i * 7)});
  pal.push_back({255, 255, 255});
  pal.push_back({200, 210, 255});
  pal.push_back({255, 230, 180});
  pal.push_back({160, 170, 220});
  Picture p = new_picture(160, 240, pal);
  static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  for (int y = 0; y < p.height; y++) {
    double level = y / (double)p.height * 7.0;
    int base = (int)level;
    double frac = level - base;
    for (int x = 0; x < p.width; x++) {
      int band = base + (frac * 16 > bayer[y % 4][x % 4] ? 1 : 0);
      if (band > 7) band = 7;
      put_pixel(p, x, y, (uint8_t)(1 + band));
    }
  }
  Random r = {7};
  for (int i = 0; i < 70; i++) {
    int x = next_random(r) % 160, y = next_random(r) % 230;
    uint8_t star = (uint8_t)(9 + next_random(r) % 4);
    put_pixel(p, x, y, star);
    if (next_random(r) % 6 == 0) {
      put_pixel(p, x + 1, y, 12);
      put_pixel(p, x - 1, y, 12);
      put_pixel(p, x, y + 1, 12);
      put_pixel(p, x, y - 1, 12);
    }
  }
  return p;
}

// Distant crystal hills, 320 by 100 units, black (transparent) above them.
Picture make_hills(void) {
  Picture p = new_picture(320, 100, {{0, 0, 0}, {40, 22, 60}, {58, 34, 84}, {90, 60, 130}, {150, 110, 200}});
  for (int x = 0; x < 320; x++) {
    double t = x / 320.0 * 2 * M_PI;
    double far = 46 + 14 * sin(t * 3) + 8 * sin(t * 7 + 1) + 4 * sin(t * 13);
    double nearh = 22 + 10 * sin(t * 2 + 2) + 7 * fabs(sin(t * 9)) + 3 * sin(t * 21);
    for (int y = 0; y < 100; y++) {
      int h = 100 - y;
      if (h < nearh) put_pixel(p, x, y, 2);
      else if (h < far) put_pixel(p, x, y, 1);
    }
    // Crystal glints along the far ridge.
    int ridge = 100 - (int)far;
    if (x % 17 == 3) {
      for (int k = 0; k < 6; k++) put_pixel(p, x, ridge + k, 3);
      put_pixel(p, x, ridge, 4);
    }
  }
  return p;
}

// The cave: a blank 320 by 240 unit canvas with the rock palette. The game paints
// the walls into it through a pixel map as the server sends the columns.
Picture make_cave(void) {
  return new_picture(320, 240,
                     {{0, 0, 0},
                      {52, 34, 38},
                      {66, 44, 46},
                      {80, 54, 52},
                      {98, 66, 58},
                      {255, 120, 40},  // ember vein, pulsed by the game
                      {170, 130, 96},  // crust
                      {70, 150, 90}}); // moss
}

const std::vector<Rgb> sprite_palette = {
    {0, 0, 0},       {26, 18, 34},   {110, 70, 40},  {170, 116, 62}, {255, 236, 120}, {255, 150, 40},
    {255, 255, 255}, {120, 220, 255}, {230, 50, 40},  {70, 110, 230}, {140, 180, 255}, {220, 236, 255},
    {60, 60, 80},    {255, 90, 20}};

Picture make_ship(void) {
  static const char *const rows[] = {
      "................",  //
      "......ooo.......",  //
      ".....oyyyo......",  //
      ".....oyryo......",  //
      "......ooo.......",  //
      ".......o........",  //
      "..ooooooooooo...",  //
      ".oHHHHHHHHHHHo..",  //
      "ohhhhggghhhhhhoo",  //
      ".ohhhhhhhhhhhhho",  //
      "..ooooooooooooo.",  //
      "................", nullptr};
  Picture p = new_picture(16, 12, sprite_palette);
  paint_art(p, 0, 0, rows, ".ohHyrwgRbBWdO");
  return p;
}

// Two frames of a wisp, 12 by 12 units each, side by side: a cold flame with eyes.
Picture make_wisp(void) {
  Picture p = new_picture(24, 12, sprite_palette);
  for (int frame = 0; frame < 2; frame++) {
    for (int y = 0; y < 12; y++) {
      for (int x = 0; x < 12; x++) {
        double dx = x - 5.5, dy = y - 6.5;
        double wave = frame ? 0.8 * sin(y * 1.3) : -0.8 * sin(y * 1.3);
        double r = sqrt((dx + wave) * (dx + wave) + dy * dy * (dy < 0 ? 0.5 : 1.2));
        uint8_t ink = 0;
        if (r < 2.2) ink = 11;
        else if (r < 3.8) ink = 10;
        else if (r < 5.4) ink = 9;
        put_pixel(p, frame * 12 + x, y, ink);
      }
    }
    put_pixel(p, frame * 12 + 4, 6, 1);
    put_pixel(p, frame * 12 + 7, 6, 1);
  }
  return p;
}

// An ember to collect, 8 by 8 units: rings of the entries 1 to 4, which the game
// cycles so that the ember glows.
Picture make_ember(void) {
  Picture p = new_picture(8, 8, {{0, 0, 0}, {255, 240, 160}, {255, 180, 60}, {230, 100, 30}, {150, 40, 20}});
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) {
      int d = abs(2 * x - 7) + abs(2 * y - 7);
      if (d <= 7) put_pixel(p, x, y, (uint8_t)(1 + d / 2));
    }
  return p;
}

Picture make_shot(void) {
  static const char *const rows[] = {"..bbBW", "bbBWWW", "..bbBW", nullptr};
  Picture p = new_picture(6, 3, sprite_palette);
  paint_art(p, 0, 0, rows, ".ohHyrwgRbBW");
  return p;
}

Picture make_bomb(void) {
  static const char *const rows[] = {".dd.", "dOrd", "drOd", ".dd.", nullptr};
  Picture p = new_picture(4, 4, sprite_palette);
  paint_art(p, 0, 0, rows, ".ohHyrwgRbBWdO");
  return p;
}

// Four frames of an explosion, 16 by 16 units each: a growing ring that cools.
Picture make_boom(void) {
  Picture p = new_picture(64, 16, sprite_palette);
  Random r = {99};
  for (int frame = 0; frame < 4; frame++) {
    double outer = 3 + frame * 1.6, inner = frame * 1.5;
    for (int y = 0; y < 16; y++)
      for (int x = 0; x < 16; x++) {
        double d = sqrt((x - 7.5) * (x - 7.5) + (y - 7.5) * (y - 7.5)) + random_unit(r) * 1.2;
        if (d > outer || d < inner) continue;
        uint8_t ink = d < inner + 1.2 ? (frame < 2 ? 6 : 4) : (d < outer - 1 ? 5 : 13);
        if (frame == 3 && ink == 5) ink = 8;
        put_pixel(p, frame * 16 + x, y, ink);
      }
  }
  return p;
}

// The title logo: the font's glyphs three times enlarged with a warm vertical
// gradient (entries 1 to 6) and a dark outline (entry 7).
Picture make_title(void) {
  Picture p = new_picture(210, 27, {{0, 0, 0},
                                    {255, 244, 170},
                                    {255, 214, 110},
                                    {255, 170, 70},
                                    {245, 120, 40},
                                    {210, 80, 30},
                                    {160, 50, 30},
                                    {30, 12, 24}});
  Picture ink = new_picture(210, 27, {});
  const char *text = "EMBER DRIFT";
  for (int i = 0; text[i]; i++) paint_glyph(ink, 3 + i * 19, 3, text[i], 3, 1);
  for (int y = 0; y < p.height; y++)
    for (int x = 0; x < p.width; x++) {
      if (get_pixel(ink, x, y)) {
        put_pixel(p, x, y, (uint8_t)(1 + (y - 3) * 6 / 21));
      } else {
        bool edge = false;
        for (int j = -1; j <= 1; j++)
          for (int i = -1; i <= 1; i++) edge = edge || get_pixel(ink, x + i, y + j);
        if (edge) put_pixel(p, x, y, 7);
      }
    }
  return p;
}

// ---- music ------------------------------------------------------------------------

const int RATE = 22050;

double note_frequency(int midi) { return 440.0 * pow(2.0, (midi - 69) / 12.0); }

// Adds one note to the buffer: a waveform with a short attack and an exponential
// decay, all of it inside [start, start + length).
enum Wave { SQUARE, TRIANGLE, SINE_BELL };
void add_note(std::vector<float> &out, double start, double length, int midi, double volume, Wave wave) {
  size_t begin = (size_t)(start * RATE), count = (size_t)(length * RATE);
  double freq = note_frequency(midi), phase = 0;
  for (size_t i = 0; i < count && begin + i < out.size(); i++) {
    double t = i / (double)RATE;
    double env = fmin(1.0, t / 0.006) * exp(-t * (wave == TRIANGLE ? 2.5 : 5.0));
    double tail = fmin(1.0, (count - i) / (0.01 * RATE)); // no click at the note's end
    phase += freq / RATE;
    phase -= floor(phase);
    double s;
    switch (wave) {
    case SQUARE: s = phase < 0.5 ? 0.6 : -0.6; break;
    case TRIANGLE: s = 4 * fabs(phase - 0.5) - 1; break;
    default: s = sin(2 * M_PI * phase) + 0.3 * sin(4 * M_PI * phase); break;
    }
    out[begin + i] += (float)(s * env * tail * volume);
  }
}

void add_kick(std::vector<float> &out, double start, double volume) {
  size_t begin = (size_t)(start * RATE);
  double phase = 0;
  for (size_t i = 0; i < (size_t)(0.18 * RATE) && begin + i < out.size(); i++) {
    double t = i / (double)RATE;
    phase += (50 + 120 * exp(-t * 30)) / RATE;
    out[begin + i] += (float)(sin(2 * M_PI * phase) * exp(-t * 18) * volume);
  }
}

void add_hat(std::vector<float> &out, double start, double volume, Random &r) {
  size_t begin = (size_t)(start * RATE);
  float last = 0;
  for (size_t i = 0; i < (size_t)(0.05 * RATE) && begin + i < out.size(); i++) {
    double t = i / (double)RATE;
    float white = (float)(random_unit(r) * 2 - 1);
    float high = white - last; // a crude high-pass: hats, not hiss
    last = white;
    out[begin + i] += (float)(high * exp(-t * 70) * volume);
  }
}

// A tune: chords of four bars (root notes as MIDI numbers, minor or major), a
// melody derived from the chord tones by a fixed pattern, bass, pads and drums.
struct Tune {
  const char *name;
  double bpm;
  int bars;
  const int *roots;   // one per bar
  const bool *minor;  // one per bar
  bool drums;
  uint32_t seed;
};

std::vector<float> render_tune(const Tune &tune) {
  double beat = 60.0 / tune.bpm, bar = 4 * beat;
  std::vector<float> out((size_t)(tune.bars * bar * RATE), 0.0f);
  Random r = {tune.seed};
  static const int step_pattern[8] = {0, 2, 1, 2, 0, 1, 2, 1};
  for (int b = 0; b < tune.bars; b++) {
    int root = tune.roots[b];
    int chord[3] = {root, root + (tune.minor[b] ? 3 : 4), root + 7};
    double t0 = b * bar;
    // Pad: the chord held over the bar, soft.
    for (int k = 0; k < 3; k++) add_note(out, t0, bar, chord[k] + 12, 0.05, TRIANGLE);
    // Bass: root on the eighths, the fifth on the last one.
    for (int e = 0; e < 8; e++) add_note(out, t0 + e * beat / 2, beat / 2, (e == 7 ? chord[2] : root) - 12, 0.16, TRIANGLE);
    // Melody: chord tones in a walking pattern, an octave up, with rests.
    for (int e = 0; e < 8; e++) {
      if ((next_random(r) % 5) == 0) continue;
      int tone = chord[(step_pattern[e] + b) % 3] + 24;
      if (e % 4 == 3 && next_random(r) % 2) tone += 2; // a passing note
      add_note(out, t0 + e * beat / 2, beat / 2 * 0.9, tone, 0.07, tune.drums ? SQUARE : SINE_BELL);
    }
    if (tune.drums) {
      for (int q = 0; q < 4; q++) add_kick(out, t0 + q * beat, q % 2 ? 0.25 : 0.35);
      for (int e = 0; e < 8; e++) add_hat(out, t0 + e * beat / 2 + beat / 4, 0.12, r);
    }
  }
  // Keep the mix inside the sample range without hard clipping.
  float peak = 0;
  for (float s : out) peak = fmaxf(peak, fabsf(s));
  if (peak > 0.95f)
    for (float &s : out) s *= 0.95f / peak;
  return out;
}

bool write_pages(FILE *f, ogg_stream_state *os, bool flush) {
  ogg_page page;
  while (flush ? ogg_stream_flush(os, &page) : ogg_stream_pageout(os, &page)) {
    fwrite(page.header, 1, page.header_len, f);
    fwrite(page.body, 1, page.body_len, f);
  }
  return true;
}

// Encodes mono samples as Ogg Vorbis (variable bit rate, low quality: game music).
bool write_ogg(const std::string &path, const std::vector<float> &samples, const char *title) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) {
    fprintf(stderr, "demo_assets: cannot write %s\n", path.c_str());
    return false;
  }
  vorbis_info vi;
  vorbis_info_init(&vi);
  if (vorbis_encode_init_vbr(&vi, 1, RATE, 0.0f) != 0) {
    fprintf(stderr, "demo_assets: the Vorbis encoder refused the settings\n");
    fclose(f);
    return false;
  }
  vorbis_comment vc;
  vorbis_comment_init(&vc);
  vorbis_comment_add_tag(&vc, "TITLE", title);
  vorbis_comment_add_tag(&vc, "ALBUM", "Ember Drift (Quillfane demo)");
  vorbis_dsp_state vd;
  vorbis_analysis_init(&vd, &vi);
  vorbis_block vb;
  vorbis_block_init(&vd, &vb);
  ogg_stream_state os;
  ogg_stream_init(&os, 0x45444654);

  ogg_packet header, comments, codebooks;
  vorbis_analysis_headerout(&vd, &vc, &header, &comments, &codebooks);
  ogg_stream_packetin(&os, &header);
  ogg_stream_packetin(&os, &comments);
  ogg_stream_packetin(&os, &codebooks);
  write_pages(f, &os, true);

  const size_t CHUNK = 1024;
  size_t done = 0;
  for (;;) {
    size_t n = samples.size() - done < CHUNK ? samples.size() - done : CHUNK;
    if (n > 0) {
      float **buffer = vorbis_analysis_buffer(&vd, (int)n);
      memcpy(buffer[0], samples.data() + done, n * sizeof(float));
      done += n;
    }
    vorbis_analysis_wrote(&vd, (int)n); // 0 marks the end of the stream
    while (vorbis_analysis_blockout(&vd, &vb) == 1) {
      vorbis_analysis(&vb, nullptr);
      vorbis_bitrate_addblock(&vb);
      ogg_packet packet;
      while (vorbis_bitrate_flushpacket(&vd, &packet)) {
        ogg_stream_packetin(&os, &packet);
        write_pages(f, &os, false);
      }
    }
    if (n == 0) break;
  }
  write_pages(f, &os, true);

  ogg_stream_clear(&os);
  vorbis_block_clear(&vb);
  vorbis_dsp_clear(&vd);
  vorbis_comment_clear(&vc);
  vorbis_info_clear(&vi);
  fclose(f);
  return true;
}

// ---- sound effects ----------------------------------------------------------------

// Mono 16-bit PCM at RATE.
bool write_wav(const std::string &path, const std::vector<float> &samples) {
  std::string w = "RIFF";
  put32(w, 36 + (unsigned)samples.size() * 2);
  w += "WAVEfmt ";
  put32(w, 16);
  put16(w, 1); // PCM
  put16(w, 1); // mono
  put32(w, RATE);
  put32(w, RATE * 2);
  put16(w, 2);
  put16(w, 16);
  w += "data";
  put32(w, (unsigned)samples.size() * 2);
  for (float s : samples) put16(w, (unsigned)(uint16_t)(int16_t)lrintf(fmaxf(-1.0f, fminf(1.0f, s)) * 32000.0f));
  return write_file(path, w);
}

// A blast: noise that darkens as it fades (a running average that grows), over a
// falling thump.
std::vector<float> make_blast(void) {
  std::vector<float> out((size_t)(0.45 * RATE));
  Random r = {77};
  double smooth = 0, phase = 0;
  for (size_t i = 0; i < out.size(); i++) {
    double t = i / (double)RATE, fade = exp(-t * 9.0);
    double noise = random_unit(r) * 2 - 1;
    double k = 0.15 + 0.8 * (t / 0.45);
    smooth = smooth * k + noise * (1 - k);
    phase += (90.0 * exp(-t * 6.0) + 35.0) / RATE;
    out[i] = (float)((0.7 * smooth + 0.5 * sin(2 * M_PI * phase)) * fade);
  }
  return out;
}

// A chime: two bell tones a fifth apart, the second a little later.
std::vector<float> make_chime(void) {
  std::vector<float> out((size_t)(0.35 * RATE), 0.0f);
  const double freqs[2] = {1318.5, 1975.5}, starts[2] = {0.0, 0.06};
  for (int n = 0; n < 2; n++)
    for (size_t i = (size_t)(starts[n] * RATE); i < out.size(); i++) {
      double t = i / (double)RATE - starts[n];
      out[i] += (float)(0.35 * sin(2 * M_PI * freqs[n] * t) * exp(-t * 14.0) * fmin(1.0, t * 400));
    }
  return out;
}

// A hit: a square buzz sliding down.
std::vector<float> make_hit(void) {
  std::vector<float> out((size_t)(0.4 * RATE));
  double phase = 0;
  for (size_t i = 0; i < out.size(); i++) {
    double t = i / (double)RATE;
    phase += (420.0 * exp(-t * 4.0) + 60.0) / RATE;
    phase -= floor(phase);
    out[i] = (float)((phase < 0.5 ? 0.3 : -0.3) * exp(-t * 5.0) * fmin(1.0, (0.4 - t) * 100));
  }
  return out;
}

// The start: a rising arpeggio of four short notes.
std::vector<float> make_start(void) {
  std::vector<float> out((size_t)(0.5 * RATE), 0.0f);
  for (int n = 0; n < 4; n++) add_note(out, n * 0.08, 0.16, 69 + n * 4 + (n == 3 ? 1 : 0), 0.25, SQUARE);
  return out;
}

const int title_roots[8] = {57, 53, 48, 55, 57, 53, 50, 52};
const bool title_minor[8] = {true, false, false, false, true, false, true, false};
const int drift_roots[16] = {57, 57, 53, 55, 57, 57, 50, 52, 53, 55, 57, 52, 50, 53, 52, 52};
const bool drift_minor[16] = {true, true, false, false, true, true, true, false,
                              false, false, true, false, true, false, false, false};

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: demo_assets OUTDIR\n");
    return 2;
  }
  std::string dir = argv[1];
  struct Named {
    const char *name;
    Picture picture;
  };
  const Named pictures[] = {
      {"Loading", make_loading()}, {"Sky", make_sky()},     {"Hills", make_hills()},
      {"Cave", make_cave()},       {"Ship", make_ship()},   {"Wisp", make_wisp()}, {"Ember", make_ember()},
      {"Shot", make_shot()},       {"Bomb", make_bomb()},   {"Boom", make_boom()}, {"Title", make_title()},
  };
  bool ok = true;
  for (const Named &n : pictures) ok = write_bmp(dir + "/" + n.name + ".bmp", n.picture) && ok;

  const Tune title = {"Title", 84, 8, title_roots, title_minor, false, 11};
  const Tune drift = {"Drift", 128, 16, drift_roots, drift_minor, true, 23};
  ok = write_ogg(dir + "/Music/Title.ogg", render_tune(title), "Lanterns at Rest") && ok;
  ok = write_ogg(dir + "/Music/Drift.ogg", render_tune(drift), "Drift") && ok;

  ok = write_wav(dir + "/Sounds/Blast.wav", make_blast()) && ok;
  ok = write_wav(dir + "/Sounds/Chime.wav", make_chime()) && ok;
  ok = write_wav(dir + "/Sounds/Hit.wav", make_hit()) && ok;
  ok = write_wav(dir + "/Sounds/Start.wav", make_start()) && ok;
  return ok ? 0 : 1;
}
