/*
 * Checks how a set of folder grants answers a program's request for a folder, and how grants are
 * written to JSON and read back. The folder tests run against a real temporary tree, because
 * whether a grant answers depends on what is on disk at that moment. An answer comes from a usable
 * grant first, then from a recorded refusal, and last from whether the user can be asked. The JSON
 * test touches no disk: it pins the exact text written and the exact message and column of each
 * reading error.
 */
#include "velmo_core/folders/grants.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "velmo_core/id.hpp"

namespace velmo_core::folders {
namespace {

namespace fs = std::filesystem;

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh id in the name keeps each test's tree apart from those of other tests and runs.
    root = fs::temp_directory_path() / ("velmo-folders-" + id::new_id());
    fs::create_directories(root / "invoices");
    fs::create_directories(root / "reports");
    fs::create_directories(root / "real");
    fs::create_symlink(root / "real", root / "link");
  }
  // remove_all deletes the symlink itself and does not follow it.
  void TearDown() override { fs::remove_all(root); }
  // Only builds the path, so a test can also name a folder that was never created, such as "gone".
  std::string dir(const char* name) const { return (root / name).string(); }

  fs::path root;
};

const Answer ask{Answer::Outcome::ask, ""};
const Answer refused{Answer::Outcome::refused, "the user refused to give a folder"};
const Answer unavailable{Answer::Outcome::unavailable,
                         "not available on this server: only the desktop app can ask the user"};
// The expected path is built from the grant's name, not from its folder on disk: "reports 2" gives
// /granted/reports 2.
Answer at(std::string name) {
  return {Answer::Outcome::path, "/granted/" + name};
}

TEST_F(FoldersTest, AnswersFromGrantsThenRefusalsThenAsking) {
  const std::string msg = "This month's invoices";
  Folders f;
  f.granted = {
      {{msg, false}, dir("invoices"), "invoices"},
      {{"Where reports go", true}, dir("gone"), "reports old"},
      {{"Where reports go", true}, dir("reports"), "reports 2"},
      {{"Linked", true}, dir("link"), "linked"},
  };
  f.refused = {{"Refused for reading", false}, {"Refused for writing", true}};
  f.can_ask = true;

  struct Case {
    std::string message;
    bool write;
    Answer expected;
  };
  const std::vector<Case> cases = {
      {msg, false, at("invoices")},
      // Only a reading grant has this message: a writing request asks.
      {msg, true, ask},
      // A writing grant answers reading requests too; the first grant's
      // folder is gone, so the second one answers.
      {"Where reports go", false, at("reports 2")},
      {"Where reports go", true, at("reports 2")},
      {"Linked", true, at("linked")},
      // Case and trailing white space count.
      {"this month's invoices", false, ask},
      {msg + " ", false, ask},
      // A refusal refuses both uses, whatever it was refused for.
      {"Refused for reading", true, refused},
      {"Refused for writing", false, refused},
      {"Something new", false, ask},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.answer(c.message, c.write), c.expected) << c.message << " " << c.write;
  }
  // can_ask matters only when no grant and no refusal matches, so just the new message changes its
  // answer.
  f.can_ask = false;
  EXPECT_EQ(f.answer("Something new", false), unavailable);
  EXPECT_EQ(f.answer("Refused for reading", false), refused);
  EXPECT_EQ(f.answer(msg, false), at("invoices"));

  // The grant whose folder is missing is still listed: it holds index 1, which puts "reports 2" at
  // index 2.
  EXPECT_EQ(f.areas().size(), 4u);
  EXPECT_EQ(f.areas()[0], (Area{"invoices", dir("invoices"), false}));
  EXPECT_EQ(f.areas()[2], (Area{"reports 2", dir("reports"), true}));
}

TEST_F(FoldersTest, AGrantOfAFileOrOfARemovedFolderIsPassedOver) {
  std::filesystem::remove(root / "real");  // the link now points nowhere
  { std::ofstream(root / "plain.txt") << "x"; }
  Folders f{{{{"m", false}, dir("link"), "a"}, {{"m", false}, dir("plain.txt"), "b"}}, {}, false};
  EXPECT_EQ(f.answer("m", false), unavailable);
  EXPECT_EQ(Folders{}.answer("m", false), unavailable);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((Folders{{}, {}, true}.answer("m", true)), ask);
}

TEST(Grants, ReadAndWriteTheGrantsObject) {
  const Grants grants = {
      {"app1", {{{"Invoices", true}, "/home/ann/Invoices", "Invoices"}}},
      {"app2", {}},
  };
  // Comparing whole strings fixes the key order too, and shows that an app without folders is kept
  // as an empty array.
  EXPECT_EQ(json::dump(to_json(grants)),
            R"({"app1":[{"request":{"message":"Invoices","write":true},)"
            R"("path":"/home/ann/Invoices","name":"Invoices"}],"app2":[]})");
  auto back = read_grants(json::dump(to_json(grants)));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, grants);

  // The later array of a repeated app id wins; extra keys are ignored.
  auto later = read_grants(
      R"({"a":[],"a":[{"request":{"message":"m","write":false,"why":1},"path":"/p","name":"n","x":2}]})");
  ASSERT_TRUE(later.ok()) << later.error().text();
  EXPECT_EQ(later->at("a"), (std::vector<GrantedFolder>{{{"m", false}, "/p", "n"}}));

  // Unlike a repeated app id, a repeated field inside a grant is an error. Columns count from 1
  // and point at the character where the fault shows: a missing field at the closing brace of its
  // object (59, or 32 for the inner request), a duplicate at the closing quote of the second key
  // (65).
  const std::vector<std::pair<std::string, std::string>> faults = {
      {R"({"a":[{"request":{"message":"m","write":false},"path":"/p"}]})",
       "missing field `name` at line 1 column 59"},
      {R"({"a":[{"request":{"message":"m"},"path":"/p","name":"n"}]})",
       "missing field `write` at line 1 column 32"},
      {R"({"a":[{"request":{"message":"m","write":false},"path":"/p","path":"/q","name":"n"}]})",
       "duplicate field `path` at line 1 column 65"},
      {R"({"a":["x"]})",
       "invalid type: string \"x\", expected struct GrantedFolder at line 1 column 9"},
      {R"({"a":[{"request":5,"path":"/p","name":"n"}]})",
       "invalid type: integer `5`, expected struct FolderRequest at line 1 column 18"},
  };
  for (const auto& [text, expected] : faults) {
    auto read = read_grants(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().text(), expected) << text;
  }
}

}  // namespace
}  // namespace velmo_core::folders
