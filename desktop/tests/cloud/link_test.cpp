/*
 * Checks how the record that ties an app's folder to its cloud app is saved, read back and
 * removed, using real files in a temporary folder. The tests go through save and link; texts that
 * save would not produce are put at cloud.json by the fixture's own write. The test of a cut write
 * hands its closures to expect_cut_keeps, which runs them in a child process, then runs the same
 * closures here to show that they succeed when nothing stops them.
 */
#include "desktop/cloud/link.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cloud/cut_write.hpp"
#include "desktop/cloud/cloud.hpp"
#include "velmo_core/files.hpp"

namespace fs = std::filesystem;

namespace {

class CloudLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array, and dir_ may copy it
    // only after the call.
    char name[] = "/tmp/velmo-cloud-link-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(dir_ / "cloud.json") << text; }
  fs::path dir_;
};

TEST_F(CloudLinkTest, SavedLinkReadsBackInItsOwnFormat) {
  auto folder = dir_ / "apps" / "a1";
  ASSERT_TRUE(desktop::cloud::save(folder, desktop::cloud::Link{"app-7", "https://x.example"}));
  auto text = velmo_core::files::read_all(folder / "cloud.json");
  ASSERT_TRUE(text);
  // Pins the exact bytes: app before url, two spaces of indent and no newline at the end.
  EXPECT_EQ(*text, "{\n  \"app\": \"app-7\",\n  \"url\": \"https://x.example\"\n}");
  EXPECT_EQ(desktop::cloud::link(folder), (desktop::cloud::Link{"app-7", "https://x.example"}));
  EXPECT_FALSE(fs::exists(folder / "cloud.json.partial"));
  ASSERT_TRUE(desktop::cloud::save(folder, std::nullopt));
  EXPECT_FALSE(desktop::cloud::link(folder));
  // Removing what is not there is no failure.
  EXPECT_TRUE(desktop::cloud::save(folder, std::nullopt));
}

TEST_F(CloudLinkTest, AWriteCutShortLeavesTheOldRecordsWhole) {
  namespace dc = desktop::cloud;
  const auto folder = dir_ / "apps" / "a1";
  ASSERT_TRUE(dc::save(folder, dc::Link{"app-1", "https://old.example"}));
  velmo_core::fleet::Bundle old_files;
  old_files.files["app.json"] = R"({"format":1})";
  dc::keep_published(folder / "cloud-published.json", old_files);
  velmo_core::fleet::Bundle new_files;
  new_files.files["app.json"] = R"({"format":2,"app":{"name":"A longer name"}})";
  const dc::Link new_link{"app-2", "https://new.example/a/longer/address"};

  // The words name the record itself, not its .partial file. For save the final newline is the one
  // write_cut adds; for keep_published it ends the line on standard error.
  const auto too_large = [&](const std::string& name) {
    return (folder / name).string() + ": File too large\n";
  };
  const auto save_new = [&] {
    auto saved = dc::save(folder, new_link);
    return saved ? std::string("saved") : saved.error();
  };
  // keep_published returns nothing here, so the closure says "kept" even when the write fails; the
  // failure shows only on standard error, which write_cut puts after that word.
  const auto keep_new = [&] {
    dc::keep_published(folder / "cloud-published.json", new_files);
    return std::string("kept");
  };
  desktop::cloud_testing::expect_cut_keeps(folder / "cloud.json", save_new,
                                           too_large("cloud.json"));
  desktop::cloud_testing::expect_cut_keeps(folder / "cloud-published.json", keep_new,
                                           "kept\n" + too_large("cloud-published.json"));
  EXPECT_EQ(dc::link(folder), (dc::Link{"app-1", "https://old.example"}));
  // Not cut, the same writes replace both.
  (void)save_new();
  (void)keep_new();
  EXPECT_EQ(dc::link(folder), new_link);
  const auto published = velmo_core::files::read_all(folder / "cloud-published.json");
  ASSERT_TRUE(published);
  EXPECT_EQ(*published, velmo_core::json::dump(velmo_core::model::to_json(new_files)));
}

TEST_F(CloudLinkTest, WhatIsNotALinkCountsAsNone) {
  const char* cases[] = {
      "",
      "{",
      "[]",
      "{\"app\": \"a\"}",
      "{\"url\": \"u\"}",
      "{\"app\": 1, \"url\": \"u\"}",
      "{\"app\": \"a\", \"url\": null}",
  };
  for (const char* text : cases) {
    write(text);
    EXPECT_FALSE(desktop::cloud::link(dir_)) << text;
  }
  write("{\"app\": \"a\", \"url\": \"u\", \"more\": [1]}");
  EXPECT_EQ(desktop::cloud::link(dir_), (desktop::cloud::Link{"a", "u"}));
}

TEST_F(CloudLinkTest, ALinkOrAFolderAtTheNameIsNoRecord) {
  auto other = dir_ / "elsewhere.json";
  std::ofstream(other) << "{\"app\": \"a\", \"url\": \"u\"}";
  // The target holds a valid link, so only its being a symbolic link can make it count as none.
  fs::create_symlink(other, dir_ / "cloud.json");
  EXPECT_FALSE(desktop::cloud::link(dir_));
  fs::remove(dir_ / "cloud.json");
  fs::create_directory(dir_ / "cloud.json");
  EXPECT_FALSE(desktop::cloud::link(dir_));
  // A folder at the name makes removal fail, while a missing record does not. The rfind from
  // position 0 tests that the message starts with the path.
  auto failed = desktop::cloud::save(dir_, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind((dir_ / "cloud.json").string() + ": ", 0), 0u) << failed.error();
}

TEST_F(CloudLinkTest, AFolderThatCannotBeMadeGivesTheSystemsWords) {
  // A plain file stands where a parent folder is needed, which fails whatever the user's
  // permissions are.
  std::ofstream(dir_ / "file") << "x";
  auto failed = desktop::cloud::save(dir_ / "file" / "app", desktop::cloud::Link{"a", "u"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Not a directory"), std::string::npos) << failed.error();
}

}  // namespace
