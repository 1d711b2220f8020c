// PNG pictures: found after bitmaps along the search path, a palettized PNG loads
// exactly as the same picture as an 8-bit bitmap (pixels, palette, black colour key,
// enlargement), grey PNGs load with a grey palette, and truecolour, oversized,
// damaged or false PNG files end the program with a message naming the file.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "surface_fixture.h"

namespace {

void put_be32(std::string &s, uint32_t v) {
  for (int i = 3; i >= 0; i--) s += (char)(v >> (8 * i));
}

uint32_t crc32(const std::string &bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; k++) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

void put_chunk(std::string &png, const char *type, const std::string &data) {
  put_be32(png, (uint32_t)data.size());
  std::string body = std::string(type) + data;
  png += body;
  put_be32(png, crc32(body));
}

// A PNG of rows (each row's bytes as the colour type and depth pack them), with an
// uncompressed zlib stream; palette and transparency chunks when given.
std::string make_png(uint32_t width, uint32_t height, int depth, int colour_type, const std::vector<std::string> &rows,
                     const std::vector<BmpColor> &palette = {}, const std::string &trns = "") {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += (char)depth;
  ihdr += (char)colour_type;
  ihdr += std::string(3, '\0');
  put_chunk(png, "IHDR", ihdr);
  if (!palette.empty()) {
    std::string plte;
    for (const BmpColor &c : palette) plte += std::string{(char)c.r, (char)c.g, (char)c.b};
    put_chunk(png, "PLTE", plte);
  }
  if (!trns.empty()) put_chunk(png, "tRNS", trns);
  std::string raw;
  for (const std::string &row : rows) raw += '\0' + row; // filter type 0
  std::string z = "\x78\x01";
  size_t at = 0;
  do {
    size_t n = std::min<size_t>(raw.size() - at, 65535);
    bool last = at + n == raw.size();
    z += (char)(last ? 1 : 0);
    z += (char)(n & 0xFF);
    z += (char)(n >> 8);
    z += (char)(~n & 0xFF);
    z += (char)((~n >> 8) & 0xFF);
    z += raw.substr(at, n);
    at += n;
  } while (at < raw.size());
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, b << 16 | a);
  put_chunk(png, "IDAT", z);
  put_chunk(png, "IEND", "");
  return png;
}

std::string flipped(std::string bytes, size_t at) {
  bytes[at] ^= 0x10;
  return bytes;
}

const std::vector<BmpColor> PALETTE = {{0, 0, 0}, {200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {40, 40, 40}};
#define BMP_PALETTE {{0, 0, 0}, {200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {40, 40, 40}}
const std::string INDICES = std::string("\0\1\2\3\4\3\2\1\1\1\0\0", 12); // 4 by 3

class Pictures : public SurfaceTest {
protected:
  void expect_same_picture(const char *a, const char *b) {
    SDL_Surface *x = surface(a), *y = surface(b);
    ASSERT_EQ(x->format->BitsPerPixel, 8);
    ASSERT_EQ(y->format->BitsPerPixel, 8);
    ASSERT_EQ(x->w, y->w);
    ASSERT_EQ(x->h, y->h);
    EXPECT_EQ(x->flags & SDL_SRCCOLORKEY, y->flags & SDL_SRCCOLORKEY);
    EXPECT_EQ(x->format->colorkey, y->format->colorkey);
    for (int i = 0; i < (int)PALETTE.size(); i++) {
      SDL_Color c = x->format->palette->colors[i], d = y->format->palette->colors[i];
      EXPECT_TRUE(c.r == d.r && c.g == d.g && c.b == d.b) << "palette entry " << i;
    }
    SDL_LockSurface(x);
    SDL_LockSurface(y);
    for (int row = 0; row < x->h; row++)
      for (int col = 0; col < x->w; col++) ASSERT_EQ(index_at(x, col, row), index_at(y, col, row)) << col << "," << row;
    SDL_UnlockSurface(y);
    SDL_UnlockSurface(x);
  }
};

TEST_F(Pictures, PalettizedPngLoadsAsTheSameBitmap) {
  tree.write("data/pic.bmp", make_bmp8(4, 3, INDICES, BMP_PALETTE));
  std::vector<std::string> rows = {INDICES.substr(0, 4), INDICES.substr(4, 4), INDICES.substr(8, 4)};
  tree.write("data/eight.png", make_png(4, 3, 8, 3, rows, PALETTE));
  // The same picture packed at 4 bits a pixel.
  std::vector<std::string> packed;
  for (const std::string &r : rows) packed.push_back({(char)(r[0] << 4 | r[1]), (char)(r[2] << 4 | r[3])});
  tree.write("data/four.png", make_png(4, 3, 4, 3, packed, PALETTE));
  // A PNG's own transparent entry does not count: black is transparent, as always.
  tree.write("data/keyed.png", make_png(4, 3, 8, 3, rows, PALETTE, std::string("\xff\x00", 2)));
  ASSERT_EQ(eval("bmp = pbm.load('pic') png8 = pbm.load('eight') png4 = pbm.load('four') keyed = pbm.load('keyed')"
                 " return png8:w(), png8:h()"),
            "4,3");
  expect_same_picture("bmp", "png8");
  expect_same_picture("bmp", "png4");
  expect_same_picture("bmp", "keyed");
  EXPECT_EQ(surface("bmp")->w, 8); // enlarged twice, as every picture
}

TEST_F(Pictures, BitmapsComeFirstInAFolderButFoldersComeFirst) {
  tree.write("data/both.bmp", make_bmp8(2, 1, std::string("\1\1", 2), BMP_PALETTE));
  tree.write("data/both.png", make_png(4, 1, 8, 3, {std::string("\1\1\1\1", 4)}, PALETTE));
  tree.write("base/over.png", make_png(4, 1, 8, 3, {std::string("\1\1\1\1", 4)}, PALETTE));
  tree.write("data/over.bmp", make_bmp8(2, 1, std::string("\1\1", 2), BMP_PALETTE));
  EXPECT_EQ(eval("return pbm.load('both'):w(), pbm.load('over'):w()"), "2,4");
}

TEST_F(Pictures, GreyPngLoadsWithAGreyPalette) {
  tree.write("data/grey.png", make_png(3, 1, 8, 0, {std::string("\x00\x80\xff", 3)}));
  ASSERT_EQ(eval("g = pbm.load('grey')"), "");
  SDL_Surface *g = surface("g");
  ASSERT_NE(g->format->palette, nullptr);
  SDL_LockSurface(g);
  SDL_Color mid = g->format->palette->colors[index_at(g, 2, 0)];
  SDL_UnlockSurface(g);
  EXPECT_EQ(mid.r, 0x80);
  EXPECT_EQ(mid.g, 0x80);
  EXPECT_EQ(mid.b, 0x80);
}

// A picture the decoder's library only warns about loads without a word on standard
// error: the player sees nothing of it.
TEST_F(Pictures, APngWithAWarningLoadsSilently) {
  std::string png = make_png(4, 3, 8, 3, {INDICES.substr(0, 4), INDICES.substr(4, 4), INDICES.substr(8, 4)}, PALETTE);
  std::string gama;
  put_chunk(gama, "gAMA", std::string(2, '\0')); // four bytes long in a sound file
  tree.write("data/pic.png", png.substr(0, 33) + gama + png.substr(33));
  ChildResult r = run_in_child(tree.root, [] {
    SDL_Surface *s = load_image("pic", nullptr, false);
    printf("loaded %dx%d\n", s->w, s->h);
    SDL_FreeSurface(s);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "loaded 4x3\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Pictures, RefusedPngFilesEndTheProgramNamingTheFile) {
  std::string rgb = make_png(2, 1, 8, 2, {std::string(6, '\x40')});
  std::string good = make_png(4, 3, 8, 3, {INDICES.substr(0, 4), INDICES.substr(4, 4), INDICES.substr(8, 4)}, PALETTE);
  const struct {
    std::string bytes;
    const char *reason; // null: any reason from the decoder
  } cases[] = {
      {rgb, "pictures must be 8-bit palettized (this PNG is truecolour)"},
      {make_png(1, 1, 8, 6, {std::string(4, '\x40')}), "pictures must be 8-bit palettized (this PNG is truecolour)"},
      {make_png(1, 1, 8, 4, {std::string(2, '\x40')}), "pictures must be 8-bit palettized (this PNG is grey with alpha)"},
      {make_png(20000, 1, 8, 3, {}, PALETTE), "PNG picture too large (at most 16383 pixels a side and 16 megapixels)"},
      {make_png(5000, 5000, 8, 3, {}, PALETTE), "PNG picture too large (at most 16383 pixels a side and 16 megapixels)"},
      {make_png(0, 3, 8, 3, {}, PALETTE), "PNG file with bad dimensions"},
      // Two translucent palette entries: the decoder gives an alpha channel.
      {make_png(4, 3, 8, 3, {INDICES.substr(0, 4), INDICES.substr(4, 4), INDICES.substr(8, 4)}, PALETTE,
                std::string("\x80\x40", 2)),
       "pictures must be 8-bit palettized"},
      // A chunk claiming two gigabytes: the decoder would read on past the end for long.
      {good.substr(0, 33) + std::string("\x7f\xff\xff\xf0tEXt", 8) + good.substr(33),
       "damaged PNG file (a chunk runs past the end of the file)"},
      {"BM not a png at all, long enough for a header", "not a PNG file"},
      {good.substr(0, 20), "not a PNG file"},
      {good.substr(0, good.size() - 30), nullptr}, // cut inside the image data
      {flipped(good, good.size() - 13), "damaged PNG file (IDAT: CRC error)"}, // the checksum
      {flipped(good, 75), "damaged PNG file (bad adaptive filter value)"},    // a row's filter byte
  };
  for (const auto &c : cases) {
    tree.clear();
    tree.write("data/pic.png", c.bytes);
    ChildResult r = run_in_child(tree.root, [] {
      SDL_Surface *s = load_image("pic", nullptr, false);
      printf("loaded %d\n", s != nullptr);
    });
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out, "");
    if (c.reason) {
      EXPECT_EQ(r.err, std::string("Could not load image 'data/pic.png': ") + c.reason + "\n");
    } else {
      // Our message alone: the decoder's library writes no line of its own first.
      EXPECT_EQ(r.err.rfind("Could not load image 'data/pic.png': ", 0), 0u) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      EXPECT_GT(r.err.size(), strlen("Could not load image 'data/pic.png': \n")) << r.err;
    }
  }
}

} // namespace
