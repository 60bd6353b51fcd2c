// The registry over real app files in a temporary folder: `apps.json` byte
// for byte, adding under any form of a path, the failures' texts, removing
// and restoring in place, relocating, and folder apps of before.

#include "api/local/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "../served.hpp"
#include "velmo_core/fleet/appfile.hpp"

namespace api::local::registry {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;

// Reads every byte untranslated, so tests can compare `apps.json` exactly. A file that can't be
// opened reads as an empty string, not as a failure.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
// bytes are there for the load that follows. It makes no folders: the parent must exist, or
// nothing is written and nothing is told.
void put(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
// The path comes back canonical, so it can be compared with what the registry stores even when the
// temporary folder is itself reached through a link.
fs::path new_file(const fs::path& path, const std::string& name) {
  auto made = vc::appfile::create(path, name);
  EXPECT_TRUE(made) << made.error();
  return fs::canonical(path);
}

// Each test gets a fresh folder with one app file in it and no `apps.json` yet.
class RegistryTest : public ::testing::Test {
 protected:
  fs::path apps() const { return dir_.path() / "data" / "apps.json"; }
  // Reads the list from disk into a new registry. Tests call it again after a change to see what
  // was saved rather than what the first registry holds in memory. A missing file is an empty
  // list, not a failure.
  Registry load() {
    auto r = Registry::load(apps());
    EXPECT_TRUE(r) << r.error();
    return std::move(*r);
  }
  testing::TempDir dir_;
  // Must stay below `dir_`: members are initialized in order of declaration, and this one creates
  // its file in that folder.
  fs::path shop_ = new_file(dir_.path() / "shop.velmodb", "Corner Shop");
};

TEST_F(RegistryTest, TheFirstAddMakesTheFolderAndOneEntryWithoutAnOpenTime) {
  auto registry = load();
  // Loading alone writes nothing; the folder appears with the first save.
  EXPECT_FALSE(fs::exists(apps().parent_path()));
  auto app = registry.add(shop_);
  ASSERT_TRUE(app) << app.error();
  EXPECT_TRUE(std::regex_match(app->id, std::regex("[a-z0-9]{20}")));
  EXPECT_EQ(app->name, "Corner Shop");
  // The id is random, so it is spliced into the expected text. The rest is fixed: two spaces a
  // level, no newline at the end, and no "opened" key before the first opening.
  EXPECT_EQ(read(apps()), "[\n  {\n    \"id\": \"" + app->id +
                              "\",\n    \"name\": \"Corner Shop\",\n    \"path\": \"" +
                              shop_.string() + "\"\n  }\n]");
  EXPECT_FALSE(fs::exists(apps().string() + ".partial"));

  // Under another form of the same path: the same entry, the file untouched.
  fs::create_directory(dir_.path() / "x");
  // Set back an hour so that a rewrite would show as a different time even on a coarse clock. The
  // time is then read back, as the file system may round what it was given.
  fs::last_write_time(apps(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto written = fs::last_write_time(apps());
  auto again = registry.add(dir_.path() / "x" / ".." / "shop.velmodb");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *app);
  EXPECT_EQ(fs::last_write_time(apps()), written);

  ASSERT_TRUE(registry.opened(app->id));
  // Read through a new load, so the stamp is known to be on disk as well as in memory.
  auto stamped = load().apps().at(0).opened;
  ASSERT_TRUE(stamped);
  EXPECT_TRUE(std::regex_match(*stamped, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << *stamped;
  EXPECT_EQ(registry.opened("nobody").error(), "no such app");
}

TEST_F(RegistryTest, WhatIsNotAnAppFileIsRefusedInItsOwnWords) {
  new_file(dir_.path() / "LOUD.VELMODB", "Loud");
  // The file exists, so its refusal can only come from its extension.
  put(dir_.path() / "data.db", "");
  fs::create_directory(dir_.path() / "folder.velmodb");
  // A link whose target is missing: the failure is the target's, but the message names the link
  // that was asked for.
  fs::create_symlink(dir_.path() / "missing.velmodb", dir_.path() / "dangling.velmodb");
  const std::string d = dir_.path().string();
  struct Case {
    std::string path;
    std::string failure;  // "" when it is added
  };
  // The upper-case extension is the one case that passes: letter case doesn't matter there.
  const Case cases[] = {
      {d + "/LOUD.VELMODB", ""},
      {d + "/data.db", d + "/data.db: an app is a .velmodb file"},
      {d + "/folder.velmodb", d + "/folder.velmodb: not a file"},
      {d + "/missing.velmodb", d + "/missing.velmodb: No such file or directory"},
      {d + "/dangling.velmodb", d + "/dangling.velmodb: No such file or directory"},
  };
  auto registry = load();
  for (const Case& c : cases) {
    auto got = registry.add(c.path);
    if (c.failure.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error(), c.failure);
    }
  }
  // One registry takes all the cases, so a refused path that still left an entry would show here.
  EXPECT_EQ(registry.apps().size(), 1u);
}

TEST_F(RegistryTest, ANonUtf8PathIsRefusedAndTheListStays) {
  auto registry = load();
  ASSERT_TRUE(registry.add(shop_));
  const std::string before = read(apps());
  // In UTF-8 the byte E9 opens a three-byte character, and the dot after it can't continue one, so
  // the name is a valid Linux file name but not valid text for the JSON list.
  auto odd = dir_.path() / "caf\xe9.velmodb";
  new_file(odd, "Odd");
  auto got = registry.add(odd);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find(": the path isn't UTF-8 text"), std::string::npos) << got.error();
  EXPECT_EQ(read(apps()), before);
  // Relocating would store the same path, so it has to refuse it too, again without touching the
  // file.
  EXPECT_FALSE(registry.relocate(registry.apps()[0].id, odd));
  EXPECT_EQ(read(apps()), before);
}

TEST_F(RegistryTest, AnIdOrAPathTakenIsRefused) {
  auto registry = load();
  auto first = *registry.add(shop_);
  auto other = new_file(dir_.path() / "other.velmodb", "Other");
  // Here the file is new and only the id clashes; the next check is the reverse. Both get the same
  // message, which names the path.
  auto taken = registry.add_as(other, first.id);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), other.string() + " is already in the list");
  EXPECT_EQ(registry.add_as(shop_, "fresh").error(), shop_.string() + " is already in the list");
}

TEST_F(RegistryTest, RemovingAndRestoringKeepTheOrder) {
  auto registry = load();
  std::vector<LocalApp> three;
  for (const char* name : {"a", "b", "c"}) {
    auto app = registry.add(new_file(dir_.path() / (std::string(name) + ".velmodb"), name));
    ASSERT_TRUE(app);
    three.push_back(*app);
  }
  const std::string full = read(apps());
  auto none = registry.remove("nobody");
  // An unknown id is a success holding nothing, which callers can tell from a failed save.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto removed = registry.remove(three[1].id);
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->index, 1u);
  EXPECT_EQ(load().apps(), (std::vector<LocalApp>{three[0], three[2]}));
  ASSERT_TRUE(registry.restore(**removed));
  EXPECT_EQ(registry.apps(), three);
  // The same bytes as before the removal: the entry came back to its old place with all its
  // fields.
  EXPECT_EQ(read(apps()), full);

  // The list shrank below the old place: the entry goes to the end.
  auto last = *registry.remove(three[2].id);
  ASSERT_TRUE(registry.remove(three[1].id));
  // With only "a" left the list has one entry, so place 2 is past its end and "c" lands right
  // after "a".
  last->index = 2;
  ASSERT_TRUE(registry.restore(*last));
  EXPECT_EQ(registry.apps(), (std::vector<LocalApp>{three[0], three[2]}));

  // The same file added again meanwhile, under a new id.
  auto gone = *registry.remove(three[0].id);
  ASSERT_TRUE(registry.add(three[0].path));
  // Restoring would list one file under two ids.
  EXPECT_EQ(registry.restore(*gone).error(), three[0].path.string() + " is already in the list");
}

TEST_F(RegistryTest, RelocatingKeepsTheIdAndTheOpenTimeAndTakesTheNewName) {
  auto registry = load();
  auto app = *registry.add(shop_);
  ASSERT_TRUE(registry.opened(app.id));
  // Taken before the move, to compare with the time that is loaded after it.
  const auto opened = registry.apps()[0].opened;
  auto moved = new_file(dir_.path() / "moved.velmodb", "Moved Shop");
  auto other = *registry.add(new_file(dir_.path() / "other.velmodb", "Other"));

  EXPECT_EQ(registry.relocate(app.id, other.path).error(),
            other.path.string() + " is already another app");
  EXPECT_EQ(registry.relocate("nobody", moved).error(), "no such app");
  ASSERT_TRUE(registry.relocate(app.id, moved));
  ASSERT_TRUE(registry.relocate(app.id, moved));  // to where it is: allowed
  // Still the first entry: relocating changes it in place and doesn't send it behind "Other".
  auto now = load().apps()[0];
  EXPECT_EQ(now.id, app.id);
  EXPECT_EQ(now.name, "Moved Shop");
  EXPECT_EQ(now.path, moved);
  EXPECT_EQ(now.opened, opened);
}

TEST_F(RegistryTest, HandWrittenFilesLoadOrFailWithTheReadersMessage) {
  fs::create_directories(apps().parent_path());
  fs::create_directory(dir_.path() / "old app");
  const std::string folder = (dir_.path() / "old app").string();
  struct Case {
    const char* what;
    std::string file;
    std::string failure;
  };
  // "folder" is an older name of the "path" field, so giving both counts as giving `path` twice.
  // Paths needn't exist for the list to load: /x.velmodb is only text here.
  const Case cases[] = {
      {"a folder app", R"([{"id": "f", "name": "Old", "folder": ")" + folder + R"("}])", ""},
      {"an open time of null and extra keys",
       R"([{"id": "n", "name": "N", "path": "/x.velmodb", "opened": null, "more": {}}])", ""},
      {"both folder and path", R"([{"id": "f", "name": "O", "folder": "/a", "path": "/b"}])",
       "duplicate field `path`"},
      {"no name", "[\n  {\"id\": \"x\", \"path\": \"/x.velmodb\"}\n]",
       "missing field `name` at line 2 column"},
      {"no path", R"([{"id": "x", "name": "X"}])", "missing field `path`"},
      {"a key twice", R"([{"id": "x", "id": "y", "name": "X", "path": "/x.velmodb"}])",
       "duplicate field `id`"},
      {"an object", R"({"apps": []})", "invalid type: map"},
      {"something after", "[] []", "trailing characters"},
  };
  for (const Case& c : cases) {
    put(apps(), c.file);
    auto r = Registry::load(apps());
    if (c.failure.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    // The message starts with the list's own path; the reader's words are searched for after it,
    // since a line and column may follow them.
    EXPECT_TRUE(r.error().starts_with(apps().string() + ": ")) << r.error();
    EXPECT_NE(r.error().find(c.failure), std::string::npos) << c.what << ": " << r.error();
  }

  // The loop left its last broken text in the file, so a good list is written again before
  // loading.
  put(apps(), R"([{"id": "f", "name": "Old", "folder": ")" + folder + R"("}])");
  auto registry = load();
  auto views = registry.views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].folder);
  EXPECT_TRUE(views[0].found);
  // The next write stores it under "path".
  ASSERT_TRUE(registry.add(shop_));
  EXPECT_NE(read(apps()).find("\"path\": \"" + folder + "\""), std::string::npos);
  EXPECT_EQ(read(apps()).find("\"folder\""), std::string::npos);
}

TEST_F(RegistryTest, AViewOfADeletedFileSaysNotFoundAndKeepsTheEntry) {
  auto registry = load();
  auto app = *registry.add(shop_);
  fs::remove(shop_);
  auto views = registry.views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_FALSE(views[0].found);
  EXPECT_FALSE(views[0].folder);
  // Here an app never opened has "opened" as null, while `apps.json` leaves the key out.
  EXPECT_EQ(
      vc::json::dump(views[0].to_json()),
      R"({"id":")" + app.id + R"(","name":"Corner Shop","path":")" + shop_.string() +
          R"(","found":false,"folder":false,"grantedFolders":0,"opened":null,"trying":false})");
}

// Two entries of one file would open it as two stores, each with a
// write-ahead log of its own over the same pages.
TEST_F(RegistryTest, AnotherNameOfAListedFileIsThatApp) {
  auto registry = load();
  auto app = *registry.add(shop_);
  const fs::path hard = dir_.path() / "hard.velmodb";
  fs::create_hard_link(shop_, hard);
  fs::last_write_time(apps(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto written = fs::last_write_time(apps());

  // A hard link has no target to resolve, so comparing canonical paths can't match it; only the
  // file's identity can. The entry keeps the path it was added under.
  auto linked = registry.add(hard);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, app);
  EXPECT_EQ(fs::last_write_time(apps()), written);
  EXPECT_EQ(registry.find_path(hard), app);
  EXPECT_EQ(registry.add_as(hard, "fresh").error(), hard.string() + " is already in the list");
  auto other = *registry.add(new_file(dir_.path() / "other.velmodb", "Other"));
  EXPECT_EQ(registry.relocate(other.id, hard).error(), hard.string() + " is already another app");
  // Its own file under another name is still its own.
  ASSERT_TRUE(registry.relocate(app.id, hard));
  // Back to the first name, so that the rename below leaves the entry pointing at a path that is
  // gone.
  ASSERT_TRUE(registry.relocate(app.id, shop_));

  // Moved, and added again under its new name: the entry follows it.
  fs::remove(hard);
  const fs::path moved = dir_.path() / "moved.velmodb";
  // A rename keeps the inode, which is how the next add finds the old entry. It updates that
  // entry's path and keeps its id.
  fs::rename(shop_, moved);
  auto again = registry.add(moved);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->id, app.id);
  EXPECT_EQ(again->path, moved);
  EXPECT_EQ(load().apps(), registry.apps());
  EXPECT_EQ(registry.apps().size(), 2u);

  // Taken off the list, it can't come back beside another name of it.
  auto removed = *registry.remove(app.id);
  fs::create_hard_link(moved, hard);
  auto relisted = *registry.add(hard);
  EXPECT_NE(relisted.id, app.id);
  // The paths differ, moved.velmodb and hard.velmodb, but both name one inode, so the restore is
  // refused.
  EXPECT_EQ(registry.restore(*removed).error(), moved.string() + " is already in the list");
}

// What a listed file is outlives the program: loaded again after the file
// was moved, the registry still knows it under its new name. A memory that
// was spoiled is only forgotten.
TEST_F(RegistryTest, AFileMovedBetweenTwoRunsIsStillItsApp) {
  const fs::path seen = apps().parent_path() / "seen-files.json";
  std::string app_id;
  {
    // The registry ends with this block, so the next one knows only what was saved.
    auto registry = load();
    app_id = registry.add(shop_)->id;
  }
  const fs::path moved = dir_.path() / "moved.velmodb";
  fs::rename(shop_, moved);
  {
    auto registry = load();
    EXPECT_EQ(registry.moved_here(moved), app_id);
  }
  // The moved file's own device and inode, with a birth time missing or
  // out of range, are no memory of it.
  const FileId file = *file_id(moved);
  // Device and inode alone aren't enough: a file system may give a deleted file's inode to a new
  // file, and the birth time tells the two apart.
  const std::string own = "\"path\": \"" + shop_.string() + "\", \"device\": " +
                          std::to_string(file.device) + ", \"inode\": " +
                          std::to_string(file.inode);
  // The last one has the right second, but 4000000000 nanoseconds is more than a second holds (at
  // most 999999999), so the whole record is dropped.
  const std::vector<std::string> spoiled_ones = {
      "", "not json", "{}", "[1, {\"path\": 2}]", "[{" + own + "}]",
      "[{" + own + ", \"bornS\": " + std::to_string(file.born_s) + ", \"bornNs\": 4000000000}]"};
  for (const std::string& spoiled : spoiled_ones) {
    SCOPED_TRACE(spoiled);
    put(seen, spoiled);
    auto registry = load();
    // Spoiling the memory costs no entry: the list itself is in `apps.json`.
    EXPECT_EQ(registry.apps().size(), 1u);
    EXPECT_EQ(registry.moved_here(moved), std::nullopt);
    // A new file is still listed as itself.
    auto other = registry.add(new_file(dir_.path() / ("other" + std::to_string(spoiled.size()) +
                                                      ".velmodb"), "Other"));
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->id, app_id);
    // Taken off again so that the next round also starts with one entry. The file stays, which is
    // why its name carries the text's length, different in every round.
    ASSERT_TRUE(registry.remove(other->id));
  }
  // Once the entry follows its file, only the new name is remembered.
  {
    // Emptied first, so what is read below was written by the relocation.
    put(seen, "");
    auto registry = load();
    ASSERT_TRUE(registry.relocate(app_id, moved));
    EXPECT_EQ(read(seen).find(shop_.string()), std::string::npos);
    EXPECT_NE(read(seen).find(moved.string()), std::string::npos);
  }
}

TEST_F(RegistryTest, AFileWithoutADefinitionIsNamedAfterItself) {
  auto plain = dir_.path() / "Plain Name.velmodb";
  {
    // The block closes the store before the name is read from the file.
    auto store = velmo_core::store::Store::open_file(plain);
    ASSERT_TRUE(store);
  }
  EXPECT_EQ(app_name(plain), "Plain Name");
  EXPECT_EQ(app_name(shop_), "Corner Shop");
  // A path ending in a slash has no file name to fall back on, so the fixed name is used.
  EXPECT_EQ(app_name(dir_.path() / ""), "App");
}

}  // namespace
}  // namespace api::local::registry
