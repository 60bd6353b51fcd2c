// The tools that find an app without serving it, on real app files: its
// versions, the two roads of a diff (the draft's migrations that drop data
// marked only on the road without numbers), and a table proposed from a
// spreadsheet: names, paths, the size limit, files that are no sheet, the
// row limit, and no file touched for an app that isn't registered.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "api/tools/history.hpp"
#include "tools_fixture.hpp"
#include "velmo_core/store/sqlite/descriptors.hpp"

namespace api::tools {
namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using testing::ToolsFixture;
using vc::json::Value;

class History : public ToolsFixture {
 protected:
  void version(const local::LocalApp& app) {
    auto v = run(apps_->create_version(app.id, std::nullopt, std::nullopt));
    ASSERT_TRUE(v) << v.error();
  }
  Value diff(const local::LocalApp& app, Value arguments = Value::object()) {
    arguments["app"] = app.id;
    auto got = answered("diff_app", arguments);
    EXPECT_FALSE(got.failed);
    return got.value;
  }
  // A draft change made in the app file itself, the app not served.
  void change(const local::LocalApp& app, const std::string& path, const std::string& text) {
    auto store = open(app.path);
    put(*store, path, text);
  }
  mcp::Outcome propose(const local::LocalApp& app, const std::string& path,
                       const Value& table = "clients") {
    return outcome("propose_table", args({{"app", app.id}, {"file", path}, {"table", table}}));
  }
};

TEST_F(History, VersionsAndTheirChangesWithoutServing) {
  auto app = deals();
  EXPECT_EQ(answered("list_versions", args({{"app", app.id}})).value,
            *vc::json::parse(R"({"versions": []})"));
  // With no version, everything in the draft is added.
  auto all = diff(app);
  EXPECT_EQ(all["from"], "the latest version");
  EXPECT_EQ(all["to"], "the draft");
  ASSERT_FALSE(all["changes"].empty());
  for (const auto& c : all["changes"]) EXPECT_EQ(c["kind"], "added") << c;

  version(app);
  auto listed = answered("list_versions", args({{"app", app.id}})).value;
  ASSERT_EQ(listed["versions"].size(), 1u);
  EXPECT_EQ(listed["versions"][0]["number"], 1);
  EXPECT_EQ(diff(app)["changes"], Value::array());

  // A migration that drops a table: marked on the road without numbers only.
  change(app, "migrations/0003_drop.sql", "DROP TABLE people;\n");
  auto marked = diff(app)["changes"];
  ASSERT_EQ(marked.size(), 1u) << marked;
  EXPECT_EQ(marked[0]["what"], "migration");
  EXPECT_EQ(marked[0]["destructive"], true);
  const std::string summary = marked[0]["summary"].get<std::string>();
  EXPECT_TRUE(summary.ends_with(": it drops or deletes data")) << summary;
  auto plain = diff(app, args({{"from", 1}}));
  EXPECT_EQ(plain["from"], 1);
  EXPECT_EQ(plain["to"], "the draft");
  ASSERT_EQ(plain["changes"].size(), 1u);
  EXPECT_EQ(plain["changes"][0]["destructive"], false);
  EXPECT_EQ(plain["changes"][0]["summary"].get<std::string>() + ": it drops or deletes data",
            summary);

  // Numbers that name no version; values that are no number.
  for (const Value& from : {Value(0), Value(7)}) {
    EXPECT_EQ(refusal("diff_app", args({{"app", app.id}, {"from", from}})),
              "no version " + from.dump());
  }
  EXPECT_EQ(refusal("diff_app", args({{"app", app.id}, {"to", 4294967295u}})),
            "no version 4294967295");
  for (const Value& from : {Value("1"), Value(-1), Value(1.5), Value(4294967296u)}) {
    auto got = diff(app, args({{"from", from}}));
    EXPECT_EQ(got["from"], "the latest version") << from;
    EXPECT_EQ(got["changes"], marked) << from;
  }
  EXPECT_EQ(diff(app, args({{"from", 1}, {"to", 1}}))["changes"], Value::array());
  auto to_only = diff(app, args({{"to", 1}}));
  EXPECT_EQ(to_only["from"], "the latest version");
  EXPECT_EQ(to_only["to"], 1);
  EXPECT_EQ(to_only["changes"], Value::array());

  EXPECT_TRUE(apps_->served_ids().empty());
  EXPECT_EQ(refusal("list_versions", args({{"app", 5}})), "app is required, as a string");
  EXPECT_TRUE(refusal("diff_app", args({{"app", "nope"}})).starts_with("no app \"nope\""));
}

TEST_F(History, ATableProposedFromASheet) {
  auto app = deals();
  const fs::path csv = given_file("clients.csv", "Name,Amount\nAnn,3\nBob,4.5\n");
  auto got = propose(app, csv.string());
  EXPECT_FALSE(got.failed) << got.value;
  EXPECT_EQ(keys(got.value),
            (std::vector<std::string>{"table", "migration", "columns", "rows", "truncated"}));
  EXPECT_EQ(
      got.value["migration"],
      "CREATE TABLE clients (\n  id TEXT PRIMARY KEY,\n  name TEXT,\n  amount REAL\n) STRICT;\n");
  EXPECT_EQ(got.value["columns"], *vc::json::parse(R"([{"column": "Name", "field": "name"},
                                                       {"column": "Amount", "field": "amount"}])"));
  EXPECT_EQ(got.value["rows"], 2);
  EXPECT_EQ(got.value["truncated"], false);
  EXPECT_EQ(got.value["table"]["label"], "Clients");
  EXPECT_EQ(got.value["table"]["display"], "name");

  // The label: given, or made from the table's name; a number is none.
  auto labelled = outcome(
      "propose_table",
      args({{"app", app.id}, {"file", csv.string()}, {"table", "order_lines"}, {"label", 5}}));
  EXPECT_EQ(labelled.value["table"]["label"], "Order lines");
  labelled = outcome(
      "propose_table",
      args({{"app", app.id}, {"file", csv.string()}, {"table", "clients"}, {"label", "Client"}}));
  EXPECT_EQ(labelled.value["table"]["label"], "Client");
  // No text column, no display.
  auto numbers = propose(app, given_file("n.csv", "Amount\n1\n2\n").string());
  EXPECT_FALSE(numbers.value["table"].contains("display")) << numbers.value;

  // A sheet wider than a table may be is no proposal at all.
  std::string wide;
  for (int i = 0; i < 201; ++i) wide += (i ? "," : "") + std::to_string(i);
  auto too_wide = propose(app, given_file("wide.csv", wide + "\n").string());
  EXPECT_TRUE(too_wide.failed);
  EXPECT_EQ(too_wide.value,
            args({{"error", "the sheet has 201 columns, and a table holds at most 200 fields"}}));

  for (const char* table :
       {"Clients", "2clients", "client-list", "clients ", "", "sqlite_data", "_x", "ñ"}) {
    auto bad = propose(app, csv.string(), table);
    EXPECT_TRUE(bad.failed) << table;
    EXPECT_EQ(bad.value, args({{"error", "`" + std::string(table) +
                                             "` is not a table's name: lower-case letters, "
                                             "digits and _, from a letter"}}))
        << table;
  }
  EXPECT_FALSE(propose(app, csv.string(), "sqlitedata").failed);
  EXPECT_TRUE(apps_->served_ids().empty());
}

TEST_F(History, TheSheetsFileIsCheckedAndReadBounded) {
  auto app = deals();
  const fs::path fifo = dir_.path() / "given" / "pipe.csv";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path missing = dir_.path() / "given" / "missing.csv";
  const fs::path exact = given_file("exact.pdf", std::string(sheet_file_cap, 'x'));
  const fs::path over = given_file("over.csv", std::string(sheet_file_cap + 1, 'x'));

  auto relative = propose(app, "clients.csv");
  EXPECT_TRUE(relative.failed);
  EXPECT_EQ(relative.value["error"],
            "`file` is the absolute path of a file on this computer, such as "
            "`/Users/me/clients.csv`");
  EXPECT_EQ(refusal("propose_table",
                    args({{"app", app.id}, {"file", missing.string()}, {"table", "clients"}})),
            missing.string() + ": No such file or directory");
  EXPECT_EQ(refusal("propose_table",
                    args({{"app", app.id}, {"file", fifo.string()}, {"table", "clients"}})),
            fifo.string() + ": not a file");
  EXPECT_EQ(refusal("propose_table",
                    args({{"app", app.id}, {"file", dir_.path().string()}, {"table", "clients"}})),
            dir_.path().string() + ": not a file");
  const std::string cut = exact.string() + std::string(1, '\0') + ".csv";
  EXPECT_EQ(refusal("propose_table", args({{"app", app.id}, {"file", cut}, {"table", "clients"}})),
            cut + ": Invalid argument");
  // Exactly the limit is read (and is no sheet); one byte more is not.
  auto read = propose(app, exact.string());
  EXPECT_TRUE(read.failed);
  EXPECT_NE(read.value["error"].get<std::string>().find(".pdf"), std::string::npos) << read.value;
  auto large = propose(app, over.string());
  EXPECT_TRUE(large.failed);
  EXPECT_EQ(large.value["error"], over.string() + " is larger than 20 MB");

  // The arguments, in order; an app that isn't registered is refused before
  // its file is looked at (the FIFO would otherwise be opened).
  EXPECT_EQ(refusal("propose_table",
                    args({{"app", "nope"}, {"file", fifo.string()}, {"table", "clients"}}))
                .substr(0, 11),
            "no app \"nop");
  EXPECT_EQ(refusal("propose_table", args({{"app", app.id}, {"table", "clients"}})),
            "file is required, as a string");
  EXPECT_EQ(refusal("propose_table", args({{"app", app.id}, {"file", "x"}})),
            "table is required, as a string");
}

// The open app's own file, under any of its names, is refused before it is
// opened: reading it would take the app's data past its rules, and closing
// it would drop the store's locks where the process keeps POSIX ones.
TEST_F(History, AnOpenAppsFileIsRefusedUnopened) {
  auto app = deals();
  store_of(app);  // served: its store has the file open
  const fs::path file = app.path;
  const fs::path second = dir_.path() / "given" / "second.csv";
  fs::create_directories(second.parent_path());
  fs::create_hard_link(file, second);
  const std::string open_app =
      " is the file of an open app: scripts and tools can't read or change it";
  struct Case {
    std::string tool;
    std::string path;
    std::string refusal;
  } cases[] = {
      {"propose_table", file.string(), file.string() + open_app},
      {"propose_table", second.string(), second.string() + open_app},
      {"propose_table", file.string() + "-wal",
       file.string() +
           "-wal is a journal of an open app's file: scripts and tools can't read or change it"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(refusal(k.tool, args({{"app", app.id}, {"file", k.path}, {"table", "clients"}})),
              k.refusal);
  }
  EXPECT_TRUE(vc::store::sqlite::open_database(file));
  exec(app, "CREATE TABLE kept (x); INSERT INTO kept VALUES (1)");
}

TEST_F(History, TheSheetsRowsStopAtTheLimit) {
  auto app = deals();
  const auto rows = [](int n) {
    std::string text = "Name\n";
    for (int i = 0; i < n; ++i) text += "n" + std::to_string(i) + "\n";
    return text;
  };
  auto full = propose(app, given_file("full.csv", rows(20000)).string());
  EXPECT_EQ(full.value["rows"], 20000);
  EXPECT_EQ(full.value["truncated"], false);
  auto cut = propose(app, given_file("cut.csv", rows(20001)).string());
  EXPECT_EQ(cut.value["rows"], 20000);
  EXPECT_EQ(cut.value["truncated"], true);
}

}  // namespace
}  // namespace api::tools
