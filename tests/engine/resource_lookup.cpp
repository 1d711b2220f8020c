// Search-path order of data files and images.
#include "resource_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fixture.h"
#include "main_loop.h"

namespace {

struct LookupCase {
  const char *what;
  std::vector<const char *> files; // created (empty) in the tree
  const char *mod_path;            // or null
  bool wii;                        // wii_data for data files, the Wii preference for images
  const char *name;
  const char *want;                // expected path, null for "no image"
};

class ResourceLookup : public ::testing::Test {
protected:
  DataTree tree;
  std::string previous_dir;

  void SetUp() override {
    previous_dir = std::filesystem::current_path();
    std::filesystem::current_path(tree.root);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_dir);
    free(host.mod_path);
    host.mod_path = nullptr;
    host.wii_data = false;
  }
  void prepare(const LookupCase &c) {
    for (const char *file : c.files) tree.write(file, "x");
    host.mod_path = c.mod_path ? strdup(c.mod_path) : nullptr;
  }
};

TEST_F(ResourceLookup, DataFilesFollowTheFolderOrder) {
  const LookupCase cases[] = {
      {"mod folder first", {"mymod/init.lua", "base/init.lua", "data/init.lua"}, "mymod", false, "init.lua", "mymod/init.lua"},
      {"base before data", {"base/init.lua", "data/init.lua"}, nullptr, false, "init.lua", "base/init.lua"},
      {"no mod folder set", {"mymod/init.lua", "data/init.lua"}, nullptr, false, "init.lua", "data/init.lua"},
      {"wiidata after data, still searched", {"wiidata/a.lua"}, nullptr, false, "a.lua", "wiidata/a.lua"},
      {"data beats wiidata by default", {"wiidata/a.lua", "data/a.lua"}, nullptr, false, "a.lua", "data/a.lua"},
      {"wii_data puts wiidata first", {"wiidata/a.lua", "data/a.lua"}, nullptr, true, "a.lua", "wiidata/a.lua"},
      {"base beats wiidata with wii_data", {"base/a.lua", "wiidata/a.lua", "data/a.lua"}, nullptr, true, "a.lua", "base/a.lua"},
      {"sub-folders kept", {"data/Music/theme.ogg"}, nullptr, false, "Music/theme.ogg", "data/Music/theme.ogg"},
      {"nowhere: the bare name", {"init.lua"}, "mymod", false, "init.lua", "init.lua"},
      {"no normalisation", {"data/a.lua"}, nullptr, false, "./a.lua", "data/./a.lua"},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(c.what);
    tree.clear();
    prepare(c);
    host.wii_data = c.wii;
    EXPECT_STREQ(find_data_file(c.name), c.want);
    free(host.mod_path);
    host.mod_path = nullptr;
  }
}

TEST_F(ResourceLookup, ImagesTryFoldersBeforeExtensions) {
  const LookupCase cases[] = {
      {"bmp before pbm in one folder", {"data/X.pbm", "data/X.bmp"}, nullptr, false, "X", "data/X.bmp"},
      {"pbm in base beats bmp in data", {"base/X.pbm", "data/X.bmp"}, nullptr, false, "X", "base/X.pbm"},
      {"bmp in base over pbm in data", {"base/X.bmp", "data/X.pbm"}, nullptr, false, "X", "base/X.bmp"},
      {"only pbm in data", {"data/X.pbm"}, nullptr, false, "X", "data/X.pbm"},
      {"mod folder first", {"m/X.pbm", "base/X.bmp"}, "m", false, "X", "m/X.pbm"},
      {"wiidata not searched without preference", {"wiidata/X.bmp"}, nullptr, false, "X", nullptr},
      {"wiidata with preference, before data", {"wiidata/X.bmp", "data/X.bmp"}, nullptr, true, "X", "wiidata/X.bmp"},
      {"never the bare name", {"X.bmp", "X"}, nullptr, false, "X", nullptr},
  };
  for (const LookupCase &c : cases) {
    SCOPED_TRACE(c.what);
    tree.clear();
    prepare(c);
    char *found = find_image_file(c.name, c.wii);
    if (c.want) {
      EXPECT_STREQ(found, c.want);
    } else {
      EXPECT_EQ(found, nullptr) << found;
    }
    free(found);
    free(host.mod_path);
    host.mod_path = nullptr;
  }
}

TEST_F(ResourceLookup, FileExistsOpensForReading) {
  tree.write("present.txt", "");
  EXPECT_TRUE(file_exists("present.txt"));
  EXPECT_FALSE(file_exists("absent.txt"));
}

} // namespace
