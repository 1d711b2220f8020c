// Search-path order of data files and images.
#include "resource_lookup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fixture.h"
#include "main_loop.h"

namespace {

// One row is a whole situation: the files on disk, the settings and the one lookup to make in it.
// The data file table and the image table share the type, so each test applies wii in its own way.
struct LookupCase {
  const char *what;
  std::vector<const char *> files; // created (empty) in the tree
  const char *mod_path;            // or null
  bool wii;                        // wii_data for data files, the Wii preference for images
  const char *name;
  const char *want;                // expected path, null for "no image"
};

// The expected paths are relative, so the test works from inside its own tree. The working
// directory and host belong to the whole process, and TearDown puts both back so that the next
// test starts from the defaults.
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
    // The lookup loops have already freed the path and set it to null, which makes this free a
    // no-op; it matters when a test leaves a path set.
    free(host.mod_path);
    host.mod_path = nullptr;
    host.wii_data = false;
  }
  // Overwrites host.mod_path without freeing the old value, so the caller must release the
  // previous row's copy first. c.wii is left to the caller. What the files contain plays no part,
  // as the expectations compare paths only.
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
    // Files left from an earlier row would change the answer: base/init.lua from the first row
    // would win in "no mod folder set", which wants data/init.lua.
    tree.clear();
    prepare(c);
    // Set in every row, also to false, so that a row with wii_data on does not affect the rows
    // after it.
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
    // Here the preference travels as an argument, and host.wii_data stays false even in the row
    // that prefers wiidata. The returned string belongs to the caller, who frees it below.
    char *found = find_image_file(c.name, c.wii);
    if (c.want) {
      EXPECT_STREQ(found, c.want);
    } else {
      // The message is built only when the check fails, so a null found is never streamed.
      EXPECT_EQ(found, nullptr) << found;
    }
    free(found);
    free(host.mod_path);
    host.mod_path = nullptr;
  }
}

TEST_F(ResourceLookup, FileExistsOpensForReading) {
  // An empty file still counts as existing.
  tree.write("present.txt", "");
  EXPECT_TRUE(file_exists("present.txt"));
  EXPECT_FALSE(file_exists("absent.txt"));
}

// Only plain files inside the game's folder are found: a folder or a link that leads
// out does not hide the next folder's file, and a link that stays inside is a file.
TEST_F(ResourceLookup, FoldersAndLinksOutAreSkipped) {
  // The link targets really exist, so a link is passed over because of where it leads and not
  // because it dangles.
  DataTree outside;
  outside.write("x.lua", "outside");
  outside.write("X.bmp", "outside");
  // Folders that bear a file's name, placed in base because it is searched before data.
  std::filesystem::create_directories(tree.root / "base/a.lua");
  std::filesystem::create_directories(tree.root / "base/A.bmp");
  tree.write("data/a.lua", "");
  tree.write("data/A.pbm", "");
  tree.write("data/x.lua", "");
  tree.write("data/X.pbm", "");
  tree.write("data/in.lua", "");
  std::filesystem::create_symlink(outside.path("x.lua"), tree.root / "base/x.lua");
  std::filesystem::create_symlink(outside.path("X.bmp"), tree.root / "base/X.bmp");
  std::filesystem::create_symlink(tree.root / "data/in.lua", tree.root / "base/in.lua");
  // Here the link is a folder in the middle of the path, while the last part, x.lua, is a plain
  // file.
  std::filesystem::create_directory_symlink(outside.root, tree.root / "base/out");

  EXPECT_STREQ(find_data_file("a.lua"), "data/a.lua");
  EXPECT_STREQ(find_data_file("x.lua"), "data/x.lua");
  EXPECT_STREQ(find_data_file("in.lua"), "base/in.lua");
  EXPECT_STREQ(find_data_file("out/x.lua"), "out/x.lua"); // nowhere: the bare name
  // A meets a folder and X a link leading out, both named .bmp in base. Accepting either would
  // give a base path ending in .bmp instead of the .pbm in data.
  for (const char *image : {"A", "X"}) {
    char *found = find_image_file(image, false);
    EXPECT_STREQ(found, (std::string("data/") + image + ".pbm").c_str());
    free(found);
  }
  EXPECT_FALSE(file_exists("base"));
  EXPECT_FALSE(file_exists("base/out/x.lua"));
}

// The names scripts give: navigation is refused before any lookup; a bare name that
// exists but is no game file is refused; a missing one comes back for the caller's
// own open to fail.
TEST_F(ResourceLookup, ScriptNamesAreRefusedOrResolved) {
  DataTree outside;
  outside.write("x.lua", "outside");
  // The link and the folder lie in the root, outside the search folders, so the lookup falls back
  // to the bare name and that name itself must be judged.
  std::filesystem::create_symlink(outside.path("x.lua"), tree.root / "link.lua");
  std::filesystem::create_directories(tree.root / "folder.lua");
  tree.write("data/ok.lua", "");
  const struct {
    // A std::string, so that the last row can carry a zero byte: its length is 12, where a plain C
    // string would end after the 6 characters of ok.lua.
    std::string name;
    const char *want;    // the path, or null
    const char *refusal; // or null
  } cases[] = {
      {"ok.lua", "data/ok.lua", nullptr},
      {"absent.lua", "absent.lua", nullptr},
      {"link.lua", nullptr, NOT_A_GAME_FILE},
      {"folder.lua", nullptr, NOT_A_GAME_FILE},
      {"", "", nullptr},
      {"../ok.lua", nullptr, NAVIGATION_ERROR},
      {"/etc/hostname", nullptr, NAVIGATION_ERROR},
      {"C:ok.lua", nullptr, NAVIGATION_ERROR},
      {"\\ok.lua", nullptr, NAVIGATION_ERROR},
      {"a\\..\\ok.lua", nullptr, NAVIGATION_ERROR},
      {"%HOME%", nullptr, NAVIGATION_ERROR},
      {std::string("ok.lua\0/../x", 12), nullptr, NAVIGATION_ERROR},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A marker that no row expects: it shows that the call writes refusal on success too, setting
    // it to null.
    const char *refusal = "unset";
    const char *found = find_script_file(c.name.c_str(), c.name.size(), &refusal);
    if (c.want) {
      EXPECT_STREQ(found, c.want);
    } else {
      EXPECT_EQ(found, nullptr) << found;
    }
    // Compares pointers, not text, so the refusal must be the very constant named in the row.
    EXPECT_EQ(refusal, c.refusal);
  }
  // Takes a path as it stands, with its length in bytes, and returns null when there is nothing to
  // refuse. That includes a missing file, which is left for the open to report.
  EXPECT_EQ(read_refusal("link.lua", 8), NOT_A_GAME_FILE);
  EXPECT_EQ(read_refusal("data/ok.lua", 11), nullptr);
  EXPECT_EQ(read_refusal("absent.lua", 10), nullptr);
}

} // namespace
