// Pixel maps: positions from an origin in whole screen units, f × f blocks clipped to
// the surface, palette colours, finished maps, the surface kept alive while a map
// exists, and surfaces whose format a map cannot work on.
#include "lib_pixelmap.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include "surface_fixture.h"

namespace {

class PixelMaps : public SurfaceTest {
protected:
  // Pixels of surface name that are not index 0, as "x,y=i" in row order.
  std::string painted(const char *name) {
    SDL_Surface *s = surface(name);
    std::string out;
    for (int y = 0; y < s->h; y++)
      for (int x = 0; x < s->w; x++)
        if (index_at(s, x, y)) out += (out.empty() ? "" : " ") + std::to_string(x) + "," + std::to_string(y) + "=" +
                                      std::to_string(index_at(s, x, y));
    return out;
  }
};

TEST_F(PixelMaps, OriginAndTwoByTwoBlocksOnCreatedSurfaces) {
  ASSERT_EQ(eval("s = pbm.create(10, 10); p = s:getPixels(2, 3); p:setColorIndex(0, 0, 5)"), "");
  EXPECT_EQ(painted("s"), "4,6=5 5,6=5 4,7=5 5,7=5");
  index_at(surface("s"), 6, 6) = 9;
  index_at(surface("s"), 18, 18) = 3;
  EXPECT_EQ(eval("return p:getColorIndex(1, 0), p:getColorIndex(), p:getColorIndex(7, 6), p:getColorIndex(0, 1)"),
            "9,5,3,0");

  // Outside the surface reads give nothing and writes change nothing.
  std::string before = painted("s");
  EXPECT_EQ(eval(R"(
    local n = 0
    for _, xy in ipairs{ {8, 0}, {0, 7}, {-3, 0}, {0, -4}, {2147483647, 0}, {-2147483648, -2147483648} } do
      n = n + select('#', p:getColorIndex(xy[1], xy[2]))
      p:setColorIndex(xy[1], xy[2], 1)
    end
    return n)"),
            "0");
  EXPECT_EQ(painted("s"), before);
}

TEST_F(PixelMaps, FinishIsTheFinaliser) {
  EXPECT_EQ(eval("local mt = getmetatable(pbm.create(2, 2):getPixels(0, 0)) "
                 "return rawequal(mt.finish, mt.__gc), type(mt.finish)"),
            "true,function");
}

TEST_F(PixelMaps, OriginIsInWholeUnitsAndIndicesKeepTheirLowByte) {
  ASSERT_EQ(eval("s = pbm.create(4, 2); s:getPixels(2.7, 0.9):setColorIndex(0, 0, 0x1FF)"), "");
  EXPECT_EQ(painted("s"), "4,0=255 5,0=255 4,1=255 5,1=255");
  ASSERT_EQ(eval("t = pbm.create(4, 2); t:getPixels(-1, 0):setColorIndex(1, 0, 7)"), "");
  EXPECT_EQ(painted("t"), "0,0=7 1,0=7 0,1=7 1,1=7");
}

TEST_F(PixelMaps, BlocksAreClippedAtTheSurfaceEdges) {
  // 5 by 5 pixels: position (2, 2) is pixel (4, 4), whose block would reach row 5.
  ASSERT_EQ(eval("s = pbm.create(2.5, 2.5); s:getPixels():setColorIndex(2, 2, 8)"), "");
  EXPECT_EQ(painted("s"), "4,4=8");
  SDL_Surface *s = surface("s");
  for (int x = s->w; x < s->pitch; x++) EXPECT_EQ(index_at(s, x, 4), 0) << "row padding byte " << x;
}

TEST_F(PixelMaps, WiidataPicturesStepOnePixel) {
  host.flags |= HOST_WII_GRAPHICS;
  tree.write("wiidata/w.bmp", make_bmp8(6, 4, std::string(24, '\0'), {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}));
  ASSERT_EQ(eval("s = pbm.load('w'); p = s:getPixels(1, 1); p:setColorIndex(1, 0, 2)"), "");
  EXPECT_EQ(painted("s"), "3,2=2");
  EXPECT_EQ(eval("return p:getColorIndex(1, 0), p:getColorIndex(2, 0), p:getColorIndex(4, 0)"), "2,0");
}

TEST_F(PixelMaps, PaletteColours) {
  EXPECT_EQ(eval(R"(
    local s = pbm.create(2, 2)
    s:setColorIndex(7, 0xA1B2C3)
    local p = s:getPixels()
    return p:getRGB(7), select('#', p:getRGB(256)), select('#', p:getRGB(-1)))"),
            "10597059,0,0");
  EXPECT_NE(eval("pbm.create():getPixels():getRGB()").find("number expected, got no value"), std::string::npos);
}

TEST_F(PixelMaps, FinishedMapsDoNothing) {
  ASSERT_EQ(eval("s = pbm.create(2, 2); p = s:getPixels(); p:setColorIndex(0, 0, 4); p:finish(); p:finish()"), "");
  EXPECT_EQ(surface("s")->locked, 0u);
  EXPECT_EQ(eval(R"(
    p:setColorIndex(1, 1, 9)
    return select('#', p:getColorIndex()), select('#', p:getRGB(0)), select('#', p:setColorIndex()),
           select('#', p:getColorIndex('x')), select('#', p.__gc(p)))"),
            "0,0,0,0,0");
  EXPECT_EQ(painted("s"), "0,0=4 1,0=4 0,1=4 1,1=4");
  EXPECT_NE(eval("p.getColorIndex(s)").find("PixelMap expected, got userdata"), std::string::npos);
}

TEST_F(PixelMaps, MapKeepsItsSurfaceAlive) {
  // Only the map refers to the surface; collections must leave its pixels valid.
  ASSERT_EQ(eval("p = pbm.create(2, 2):getPixels(); collectgarbage(); collectgarbage()"), "");
  EXPECT_EQ(eval("p:setColorIndex(1, 1, 6); return p:getColorIndex(1, 1)"), "6");
  // Releasing the surface object while a map is open leaves the map's pixels valid.
  EXPECT_EQ(eval("s = pbm.create(2, 2); q = s:getPixels(); s:__gc(); q:setColorIndex(0, 0, 3); return q:getColorIndex()"),
            "3");
  EXPECT_EQ(eval("q:finish(); return select('#', q:getColorIndex())"), "0");
  // Maps and surfaces collected together, in whatever order the collector picks.
  EXPECT_EQ(eval("for i = 1, 50 do local s = pbm.create(3, 3); s:getPixels(); s:getPixels(1, 1) end; "
                 "p = nil; collectgarbage(); collectgarbage()"),
            "");
}

TEST_F(PixelMaps, SurfacesOtherThanEightBitPalettizedAreRefused) {
  std::filesystem::create_directories(tree.root / "data");
  SDL_Surface *rgb = SDL_CreateRGBSurface(0, 2, 2, 24, 0xFF0000, 0xFF00, 0xFF, 0);
  ASSERT_EQ(SDL_SaveBMP(rgb, tree.path("data/rgb.bmp").c_str()), 0);
  SDL_FreeSurface(rgb);
  ASSERT_EQ(eval("p = pbm.load('rgb'):getPixels()"), "");
  for (const char *call : {"p:getColorIndex()", "p:setColorIndex(0, 0, 1)"}) {
    std::string got = eval(call);
    EXPECT_NE(got.find("surface is not one byte per pixel"), std::string::npos) << call;
    EXPECT_NE(got.find("lib_pixelmap check failed: p->surf->surf->format->BytesPerPixel == 1"), std::string::npos)
        << got;
  }
  std::string got = eval("p:getRGB(0)");
  EXPECT_NE(got.find("surface has no palette"), std::string::npos);
  EXPECT_NE(got.find("lib_pixelmap check failed: p->surf->surf->format->palette != NULL"), std::string::npos) << got;
  EXPECT_EQ(eval("p:finish()"), "");
}

} // namespace

namespace {

// Every method of surfaces, pixel maps and the screen with odd arguments: each call
// ends in a result or an argument error, never outside a surface (the sanitizer
// build checks the memory side).
TEST_F(PixelMaps, OddArgumentsEndInResultsOrErrors) {
  EXPECT_EQ(eval(R"(
    local odd = {0, -1, 0.5, -0.5, 1e300, -1e300, 0/0, 2^31, -2^31, 2^53, 'x', {}, true}
    local s = pbm.create(3.5, 2.5)
    local gone = pbm.create(1, 1); gone:__gc()
    local p = s:getPixels(1, 1)
    local q = s:getPixels(-1e300, 1e300)
    local done = s:getPixels(); done:finish()
    local calls = {
      function(a, b) return s:getPixels(a, b) end,
      function(a, b) return s:getColorIndex(a) end, function(a, b) return s:setColorIndex(a, b) end,
      function(a, b) return p:getColorIndex(a, b) end, function(a, b) return p:setColorIndex(a, b, a) end,
      function(a, b) return q:getColorIndex(a, b) end, function(a, b) return q:setColorIndex(a, b, b) end,
      function(a, b) return p:getRGB(a) end, function(a, b) return done:setColorIndex(a, b) end,
      function(a, b) return screen.draw(s, {a, b, a, b}, {b, a}) end,
      function(a, b) return screen.draw(gone, {a, b}) end, function(a, b) return screen.clear(a) end,
      function(a, b) return pbm.create(a, b) end, function(a, b) return s.w(a) end,
    }
    local results, errors = 0, 0
    for _, call in ipairs(calls) do
      for _, a in ipairs(odd) do
        for _, b in ipairs(odd) do
          if pcall(call, a, b) then results = results + 1 else errors = errors + 1 end
        end
      end
    end
    p:finish(); q:finish()
    return results + errors == #calls * #odd * #odd, results > 0, errors > 0)"),
            "true,true,true");
}

} // namespace
