// The read-audit slot: which reads are recorded, the export's lines, and
// that no SQL runs without an audit.

#include <gtest/gtest.h>

#include "temp.hpp"
#include "velmo_core/model/model.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {
namespace {

// One accepted call to record, kept by value so that a test can still compare its arguments after
// the store's call has returned.
struct Line {
  Caller caller;
  bool developer;
  Via via;
  AuditRead read;
};

// An auditor in memory. It answers the store's question about which tables are covered and keeps
// what it is told to record, or refuses at a chosen point, so the tests can see both what the
// store sends and how it takes a failure.
class FakeAudit : public Auditor {
 public:
  // A set covers just the tables it names, while nullopt covers all of them: the export test below
  // gets a line for each of its three tables that way.
  explicit FakeAudit(std::optional<std::set<std::string>> tables) : tables_(std::move(tables)) {}
  const std::optional<std::set<std::string>>& tables() const override { return tables_; }
  Outcome<void> record(const Caller& caller, bool developer, Via via,
                       const AuditRead& read) override {
    // The count of lines already kept decides: with fail_at at 1 the first call is kept and the
    // second refused. A refused read is not kept, so the count stays at 1 and later calls are
    // refused too.
    if (fail_at && lines.size() == *fail_at)
      return err(Error(Code::unavailable, "the read audit can't be written"));
    lines.push_back({caller, developer, via, read});
    return {};
  }
  std::vector<Line> lines;
  std::optional<std::size_t> fail_at;

 private:
  std::optional<std::set<std::string>> tables_;
};

// A policy that is not the developer's, to see the answer passed on.
class Visitor : public Policy {
 public:
  Outcome<Access> access(const model::Model&, const Caller&, std::string_view,
                         model::Op) const override {
    // Access is denied for any table, yet the audit call made with this policy below succeeds:
    // recording a read does not depend on this answer, only developer() shows up in the line.
    return err(Error::denied("no"));
  }
  bool developer() const override { return false; }
  Result<std::optional<SqlFilter>, expr::ExprError> read_filter(const model::Model&, const Caller&,
                                                                std::string_view, std::string_view,
                                                                unsigned) const override {
    return std::optional<SqlFilter>();
  }
};

class Audit : public ::testing::Test {
 protected:
  // The tables are created in the order b, a, c, so that an export in name order can't come from
  // creation order. They hold 0, 2 and 1 rows, which are the counts the export tests expect.
  void SetUp() override {
    auto s = Store::open_file(dir.file("app.velmodb"));
    ASSERT_TRUE(s.ok());
    store = *s;
    auto r = store->sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
      auto x = c.exec(R"(CREATE TABLE "b" (id TEXT PRIMARY KEY); CREATE TABLE "a" (id TEXT);
                         CREATE TABLE "c" (id TEXT); INSERT INTO "a" VALUES ('1'), ('2');
                         INSERT INTO "c" VALUES ('x'))");
      if (!x.ok()) return err(Error::from(x.error()));
      // The tables were made directly on the connection, so the store's cached schema has to be
      // read again, here within the same write, before the export can know of them.
      return store->refresh_schema(c);
    });
    ASSERT_TRUE(r.ok());
  }
  velmo_test::TempDir dir;
  std::shared_ptr<Store> store;
  Unrestricted developer;
  Caller caller{{"staff"}, User{"u1"}, false, false};
};

TEST_F(Audit, NothingInstalledDoesNothingAndRunsNoSql) {
  // No auditor and an auditor that doesn't cover the table give the same null answer, so a caller
  // has one check to make.
  EXPECT_EQ(store->audit_of("a"), nullptr);
  EXPECT_TRUE(store->audit(developer, caller, Via::api, {"get", "a"}).ok());
  // With the tables gone any count would fail: none is attempted.
  ASSERT_TRUE(store->sqlite()
                  .write([](sqlite::Connection& c) -> Outcome<void> {
                    (void)c.exec("DROP TABLE a; DROP TABLE c; DROP TABLE b");
                    // The schema is not refreshed after the drops, so the store still lists all
                    // three tables and an attempted count would run into a missing one.
                    return {};
                  })
                  .ok());
  EXPECT_TRUE(store->audit_app_export(developer, caller, Via::export_).ok());
}

TEST_F(Audit, RecordsReadsOfCoveredTablesWithThePolicysAnswer) {
  auto audit = std::make_shared<FakeAudit>(std::set<std::string>{"a"});
  store->install_audit(audit);
  EXPECT_EQ(store->audit_of("a"), audit);
  EXPECT_EQ(store->audit_of("b"), nullptr);
  AuditRead get{"get", "a", {json::Value("1")}, true};
  ASSERT_TRUE(store->audit(Visitor(), caller, Via::script, get).ok());
  // "b" is outside the set, so this read succeeds without being recorded and one line remains, the
  // one for "a".
  ASSERT_TRUE(store->audit(developer, caller, Via::api, {"list", "b"}).ok());
  ASSERT_EQ(audit->lines.size(), 1u);
  EXPECT_EQ(audit->lines[0].read, get);
  EXPECT_FALSE(audit->lines[0].developer);
  EXPECT_EQ(audit->lines[0].via, Via::script);
  EXPECT_EQ(audit->lines[0].caller, caller);
  // Its failure is the read's.
  audit->fail_at = 1;
  // One line is already kept, so fail_at = 1 refuses this very call, and the auditor's own error
  // code reaches the caller.
  auto r = store->audit(developer, caller, Via::api, get);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, Code::unavailable);
  // Installing null takes the auditor out again, and "a" is no longer covered.
  store->install_audit(nullptr);
  EXPECT_EQ(store->audit_of("a"), nullptr);
}

TEST_F(Audit, ExportCountsCoveredTablesInNameOrder) {
  auto some = std::make_shared<FakeAudit>(std::set<std::string>{"c", "a"});
  store->install_audit(some);
  ASSERT_TRUE(store->audit_app_export(developer, caller, Via::export_).ok());
  ASSERT_EQ(some->lines.size(), 2u);
  // The last value is the number of rows counted: 2 for "a" and 1 for "c", as inserted in SetUp.
  // "b" is not in the set and gets no line.
  AuditRead a{"export", "a", {}, std::nullopt, "the app's file, with every record", 2};
  AuditRead c{"export", "c", {}, std::nullopt, "the app's file, with every record", 1};
  EXPECT_EQ(some->lines[0].read, a);
  EXPECT_EQ(some->lines[1].read, c);
  EXPECT_TRUE(some->lines[0].developer);
  EXPECT_EQ(some->lines[0].via, Via::export_);

  auto all = std::make_shared<FakeAudit>(std::nullopt);
  store->install_audit(all);
  ASSERT_TRUE(store->audit_app_export(developer, caller, Via::export_).ok());
  ASSERT_EQ(all->lines.size(), 3u);
  // With all tables covered "b" falls between "a" and "c". It is empty, and still gets a line,
  // with a count of 0 rather than none.
  EXPECT_EQ(all->lines[1].read.table, "b");
  EXPECT_EQ(all->lines[1].read.rows, 0u);

  // The first failing recording ends the export.
  auto failing = std::make_shared<FakeAudit>(std::nullopt);
  failing->fail_at = 1;
  store->install_audit(failing);
  auto r = store->audit_app_export(developer, caller, Via::export_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(failing->lines.size(), 1u);
}

TEST_F(Audit, FailingCountEndsTheExport) {
  auto all = std::make_shared<FakeAudit>(std::nullopt);
  store->install_audit(all);
  // The cached schema still names "a", which no longer exists.
  ASSERT_TRUE(store->sqlite()
                  .write([](sqlite::Connection& c) -> Outcome<void> {
                    (void)c.exec("DROP TABLE a");
                    return {};
                  })
                  .ok());
  auto r = store->audit_app_export(developer, caller, Via::export_);
  ASSERT_FALSE(r.ok());
  // SQLite's own message comes through under the internal code. "a" is first in name order and its
  // count fails before anything is recorded, so no line is kept, not even for the intact "b" and
  // "c".
  EXPECT_EQ(r.error(), Error(Code::internal, "no such table: a"));
  EXPECT_TRUE(all->lines.empty());
}

// The policy answers without looking the table up: an empty model and an unknown name still give a
// successful, empty Access for each of the four operations.
TEST(Unrestricted, EmptyAccessForAnyTable) {
  Unrestricted u;
  model::Model none;  // no tables at all
  for (auto op : {model::Op::read, model::Op::create, model::Op::update, model::Op::delete_}) {
    auto a = u.access(none, Caller{}, "no such table", op);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(*a, Access{});
  }
  EXPECT_TRUE(u.developer());
  auto f = u.read_filter(none, Caller{}, "t", "t", 3);
  ASSERT_TRUE(f.ok());
  // Success without a filter differs from a failure: the optional inside the result is empty, so
  // there is no condition to add to the query.
  EXPECT_FALSE(f->has_value());
}

}  // namespace
}  // namespace velmo_core::store
