/*
 * Tests how a store keeps the files that define an app: replaced as a whole bundle, written or
 * deleted one by one, and read back by path or all together. Each test opens a store on a new
 * file, and rows() reads the full set for comparison. Alongside the files runs a generation number
 * that starts at 1 when a store is opened and goes up by one with each write that succeeds, even
 * one that changes nothing. Refused writes leave both the files and the number as they were.
 */
#include <gtest/gtest.h>

#include "store/temp.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {
namespace {

class Definition : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open_file(dir.file("app.velmodb"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store = std::move(opened).value();
  }
  // A gtest ASSERT can't be used in a function that returns a value, so a failed read is noted
  // with EXPECT and an empty map returned, without touching the missing result.
  std::map<std::string, std::string> rows() {
    auto read = store->definition();
    EXPECT_TRUE(read.ok());
    return read.ok() ? read->files : std::map<std::string, std::string>{};
  }
  // Declared before the store because members are destroyed in reverse: the store's pointer is
  // released before the directory that holds its file.
  velmo_test::TempDir dir;
  std::shared_ptr<Store> store;
};

TEST_F(Definition, ANewFileHasNoneAndGenerationOne) {
  EXPECT_TRUE(rows().empty());
  auto model = store->definition_file("app.json");
  ASSERT_TRUE(model.ok());
  // A file that isn't there is a successful read of nothing, not an error.
  EXPECT_EQ(*model, std::nullopt);
  EXPECT_EQ(store->definition_generation(), 1u);
}

TEST_F(Definition, ReplacingKeepsExactlyTheNewFiles) {
  ASSERT_TRUE(store->set_definition_file("templates/old.typ", "old").ok());
  fleet::Bundle bundle{{{"app.json", "{\"a\":1}"}, {"scripts/a.json", "[]"}}};
  ASSERT_TRUE(store->set_definition(bundle).ok());
  EXPECT_EQ(rows(), bundle.files);
  // From 1, the single file made it 2 and the bundle 3, however many files the bundle holds.
  // templates/old.typ is gone, since a bundle replaces the set instead of adding to it.
  EXPECT_EQ(store->definition_generation(), 3u);
  // The same bundle again leaves the same rows and still counts.
  ASSERT_TRUE(store->set_definition(bundle).ok());
  EXPECT_EQ(rows(), bundle.files);
  EXPECT_EQ(store->definition_generation(), 4u);
}

TEST_F(Definition, ReadsBackInByteOrderOfPaths) {
  fleet::Bundle bundle{{{"templates/z.typ", "t"},
                        {"scripts/b.json", "b"},
                        {"scripts/B.json", "B"},
                        {"migrations/0001_init.sql", "m"},
                        {"app.json", "{}"}}};
  ASSERT_TRUE(store->set_definition(bundle).ok());
  std::vector<std::string> paths;
  // rows() gives a std::map, whose string keys compare byte by byte, so "B" (0x42) comes before
  // "b" (0x62).
  for (const auto& [path, text] : rows()) paths.push_back(path);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"app.json", "migrations/0001_init.sql", "scripts/B.json",
                                      "scripts/b.json", "templates/z.typ"}));
}

TEST_F(Definition, ARefusedBundleWritesNothing) {
  fleet::Bundle before{{{"app.json", "{}"}, {"scripts/keep.json", "1"}}};
  ASSERT_TRUE(store->set_definition(before).ok());
  // Apart from the first, each bundle has a valid app.json, so the other path alone causes the
  // refusal. A path that starts in a permitted folder is still refused when it climbs out with
  // "..", and a backslash does not count as a separator.
  struct Case {
    fleet::Bundle bundle;
    std::string message;
  } cases[] = {
      {{{{"scripts/a.json", ""}}}, "a version without its app.json"},
      {{{{"app.json", "{}"}, {"notes.txt", ""}}}, "notes.txt: not a file of an app"},
      {{{{"app.json", "{}"}, {"migrations/../app.json", ""}}},
       "migrations/../app.json: not a file of an app"},
      {{{{"app.json", "{}"}, {"/app.json", ""}}}, "/app.json: not a file of an app"},
      {{{{"app.json", "{}"}, {"scripts\\a.json", ""}}}, "scripts\\a.json: not a file of an app"},
  };
  for (const auto& c : cases) {
    auto refused = store->set_definition(c.bundle);
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().code, Code::invalid_argument);
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_EQ(rows(), before.files);
  // Only the first bundle counted, taking 1 to 2; the five refusals added nothing.
  EXPECT_EQ(store->definition_generation(), 2u);
}

TEST_F(Definition, OneFileIsWrittenOrDeletedButTheModelStays) {
  EXPECT_EQ(store->definition_generation(), 1u);
  ASSERT_TRUE(store->set_definition_file("app.json", "{\"v\":1}").ok());
  ASSERT_TRUE(store->set_definition_file("app.json", "{\"v\":2}").ok());
  EXPECT_EQ(store->definition_generation(), 3u);
  EXPECT_EQ(*store->definition_file("app.json"), "{\"v\":2}");

  // nullopt asks for deletion, which is refused for app.json alone: a bundle can't lack it either.
  auto kept = store->set_definition_file("app.json", std::nullopt);
  ASSERT_FALSE(kept.ok());
  EXPECT_EQ(kept.error().code, Code::invalid_argument);
  EXPECT_EQ(kept.error().message, "an app keeps its model");
  auto outside = store->set_definition_file("../app.json", "x");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message, "../app.json: not a file of an app");
  EXPECT_EQ(store->definition_generation(), 3u);

  // Deleting what is not there succeeds, and still counts.
  ASSERT_TRUE(store->set_definition_file("scripts/gone.json", std::nullopt).ok());
  EXPECT_EQ(store->definition_generation(), 4u);
  ASSERT_TRUE(store->set_definition_file("scripts/a.json", "a").ok());
  ASSERT_TRUE(store->set_definition_file("scripts/a.json", std::nullopt).ok());
  // The script was written and then deleted, leaving just the model with its second text.
  EXPECT_EQ(rows(), (std::map<std::string, std::string>{{"app.json", "{\"v\":2}"}}));

  // Reading a path that could never be written is answered like a missing file, while writing to
  // it above is an error.
  auto invalid = store->definition_file("../app.json");
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ(*invalid, std::nullopt);
}

TEST_F(Definition, AnotherStoreOnTheFileCountsOnItsOwn) {
  ASSERT_TRUE(store->set_definition_file("app.json", "{}").ok());
  auto other = Store::open_file(dir.file("app.velmodb"));
  ASSERT_TRUE(other.ok());
  // The first store stands at 2 after its write, yet the second starts at 1 while reading the same
  // text. The number belongs to the open store and not to the file, so numbers from two stores
  // can't be compared.
  EXPECT_EQ((*other)->definition_generation(), 1u);
  EXPECT_EQ(*(*other)->definition_file("app.json"), "{}");
}

}  // namespace
}  // namespace velmo_core::store
