// Folder grants over real folders and `grants.json` in a temporary folder:
// the naming rule, one grant per message, revoking, the file byte for byte,
// and the asker with a dialog that answers as the test says.

#include "api/local/grants.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../served.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace api::local::grants {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;

// Read as bytes, because the tests compare `grants.json` down to its spaces and its missing final
// newline.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The stream is a temporary and closes at the end of the statement, so the content is on disk
// before the next load.
void put(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Names come from the last part of the path. Leading dots go, and a character outside the plain
// set becomes one `_` however many bytes it has: the two-byte letter in the first case gives one,
// the two three-byte characters give `__`. When nothing is left, as for `/` or `...`, the name is
// `folder`. A taken name gets the first free number from 2 on.
TEST(UniqueName, FolderNamesBecomeSafeNamesFreeAmongTheAppsGrants) {
  // Only the names matter for the clash, so the message and path are the same in each grant.
  auto taken = [](std::vector<std::string> names) {
    std::vector<GrantedFolder> out;
    for (auto& n : names) out.push_back({{"m", false}, "/x", n});
    return out;
  };
  struct Case {
    std::string folder;
    std::vector<std::string> taken;
    std::string name;
  };
  const Case cases[] = {
      {"/home/me/Re\xc3\xa7us 2024", {}, "Re_us_2024"},
      {"/home/me/.config", {}, "config"},
      {"/home/me/.hidden", {}, "hidden"},
      {"/home/me/...", {}, "folder"},
      {"/", {}, "folder"},
      {"/home/me/\xe6\x97\xa5\xe6\x9c\xac", {}, "__"},
      {"/home/me/bad\xff", {}, "bad_"},
      {"/home/me/a-b.c_d", {}, "a-b.c_d"},
      {"/home/me/Invoices", {"Invoices"}, "Invoices-2"},
      {"/home/me/Invoices", {"Invoices", "Invoices-2"}, "Invoices-3"},
      {"/home/me/Invoices", {"Invoices-2"}, "Invoices"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unique_name(c.folder, taken(c.taken)), c.name) << c.folder;
  }
}

// The fixture makes two folders that share their last name, so granting both forces a numbered
// name. It does not make `data`, so the first grant has to create the folder of `grants.json` as
// well.
class GrantsTest : public ::testing::Test {
 protected:
  GrantsTest() {
    fs::create_directories(dir_.path() / "Invoices");
    fs::create_directories(dir_.path() / "other" / "Invoices");
  }
  // Each call reads the file anew, which lets a test compare what is on disk with what an earlier
  // object holds. It uses EXPECT because ASSERT can't be used in a function that returns a value.
  std::shared_ptr<Grants> load() {
    auto g = Grants::load(file());
    EXPECT_TRUE(g) << g.error();
    return *g;
  }
  fs::path file() const { return dir_.path() / "data" / "grants.json"; }
  testing::TempDir dir_;
};

TEST_F(GrantsTest, OneGrantPerMessageAndTheFileAsWritten) {
  auto grants = load();
  EXPECT_TRUE(grants->list("app").empty());
  // Loading with no file gives an empty list and writes nothing; the file appears with the first
  // grant.
  EXPECT_FALSE(fs::exists(file()));
  const FolderRequest receipts{"Where are your receipts?", false};
  auto first = grants->add("app", dir_.path() / "Invoices", receipts);
  ASSERT_TRUE(first) << first.error();
  // Grants store the resolved path, and the temporary folder may itself be reached through a link,
  // so the expected text is resolved too.
  const std::string invoices = fs::canonical(dir_.path() / "Invoices").string();
  EXPECT_EQ(read(file()),
            "{\n  \"app\": [\n    {\n      \"request\": {\n        \"message\": "
            "\"Where are your receipts?\",\n        \"write\": false\n      },\n"
            "      \"path\": \"" +
                invoices + "\",\n      \"name\": \"Invoices\"\n    }\n  ]\n}");

  // Another message, a folder of the same name: the name takes "-2".
  auto second =
      grants->add("app", dir_.path() / "other" / "." / "Invoices", {"Where do I write?", true});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "Invoices-2");
  // The path was passed with a `.` in the middle and is stored without it.
  EXPECT_EQ(second->path, fs::canonical(dir_.path() / "other" / "Invoices").string());

  // The first message again: its grant is replaced and goes to the end.
  auto again = grants->add("app", dir_.path() / "Invoices", {receipts.message, true});
  // The message alone identifies a grant: `write` went from false to true and the old grant was
  // still replaced. The list goes from first, second to second, again.
  ASSERT_TRUE(again);
  auto list = grants->list("app");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], *second);
  EXPECT_EQ(list[1], *again);
  EXPECT_TRUE(list[1].request.write);
  EXPECT_EQ(load()->list("app"), list);

  // A folder that can't be resolved is refused before the list changes.
  auto missing = grants->add("app", dir_.path() / "nowhere", {"m", false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir_.path() / "nowhere").string() + ": No such file or directory");
  EXPECT_EQ(grants->list("app"), list);
}

TEST_F(GrantsTest, RevokingPastTheEndFailsAndTheLastLeavesAnEmptyMember) {
  auto grants = load();
  ASSERT_TRUE(grants->add("app", dir_.path() / "Invoices", {"m", false}));
  // Indexes count from 0, so with one grant 1 is already past the end. An app with no grants gives
  // the same error.
  EXPECT_EQ(grants->revoke("app", 1).error(), "no such grant");
  EXPECT_EQ(grants->revoke("nobody", 0).error(), "no such grant");
  ASSERT_TRUE(grants->revoke("app", 0));
  EXPECT_EQ(read(file()), "{\n  \"app\": []\n}");
  ASSERT_TRUE(grants->revoke("app", 0).error() == "no such grant");
}

TEST_F(GrantsTest, AGrantWithoutANameFailsToLoad) {
  fs::create_directories(file().parent_path());
  put(file(), R"({"app": [{"request": {"message": "m", "write": false}, "path": "/x"}]})");
  auto g = Grants::load(file());
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().starts_with(file().string() + ": missing field `name`")) << g.error();
  // Here the name is present and `write` is gone from the request: a missing permission is an
  // error and is not taken as false.
  put(file(), R"({"app": [{"request": {"message": "m"}, "path": "/x", "name": "x"}]})");
  EXPECT_NE(Grants::load(file()).error().find("missing field `write`"), std::string::npos);
}

// A dialog that answers what the test put in.
class Dialog : public FolderDialog {
 public:
  explicit Dialog(std::optional<fs::path> answer) : answer_(std::move(answer)) {}
  // Notes what it was asked, so that a test can check that the app and request arrive unchanged.
  // An empty answer stands for a person who declines.
  http::Task<std::optional<fs::path>> choose(registry::LocalApp app,
                                             FolderRequest request) override {
    asked_app = app.id;
    asked = request;
    co_return answer_;
  }
  std::string asked_app;
  FolderRequest asked;

 private:
  std::optional<fs::path> answer_;
};

TEST_F(GrantsTest, TheAskerGrantsWhatThePersonChoseAndNothingWhenTheyDecline) {
  vc::runtime::Runtime runtime;
  auto grants = load();
  registry::LocalApp app{"shop", "Shop", dir_.path() / "shop.velmodb", std::nullopt};
  const FolderRequest request{"Pick the invoices", true};

  auto declined = std::make_shared<Dialog>(std::nullopt);
  AppAsker no(app, grants, declined);
  auto nothing = vc::runtime::block_on(runtime, no.ask(request));
  // There are three layers: whether the runtime finished the task, whether asking succeeded, and
  // whether there is a grant. Declining is a success with no grant, and it writes no file.
  ASSERT_TRUE(nothing && *nothing);
  EXPECT_FALSE(**nothing);
  EXPECT_EQ(declined->asked_app, "shop");
  EXPECT_EQ(declined->asked, request);
  EXPECT_FALSE(fs::exists(file()));

  AppAsker yes(app, grants, std::make_shared<Dialog>(dir_.path() / "Invoices"));
  auto granted = vc::runtime::block_on(runtime, yes.ask(request));
  ASSERT_TRUE(granted && *granted && **granted);
  EXPECT_EQ((***granted).name, "Invoices");
  // The asker shows the grants of its own app from the shared `grants`, so a new one is visible in
  // both at once.
  EXPECT_EQ(yes.granted(), grants->list("shop"));
  EXPECT_EQ(yes.granted().size(), 1u);

  AppAsker gone(app, grants, std::make_shared<Dialog>(dir_.path() / "gone"));
  auto failed = vc::runtime::block_on(runtime, gone.ask(request));
  // The task itself finished, and the error is the one from adding the folder: a choice that can't
  // be granted is told apart from a declined one.
  ASSERT_TRUE(failed && !*failed);
  EXPECT_NE(failed->error().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace api::local::grants
