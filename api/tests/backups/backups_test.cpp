// The console's backup and log routes over loopback on a real app file: the
// hook's work handed over and logged, the checks before it, the app file
// for owners only, and pages of a real run log.

#include "api/backups/backups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "admin/admin_fixture.hpp"
#include "velmo_core/fleet/appfile.hpp"

namespace api::backups {
namespace {

namespace vc = velmo_core;
using testing::AdminFixture;
using vc::json::Value;

// A hook that records what it is asked and fails while told to.
class FakeBackups final : public Backups {
 public:
  // Leaves no trace in `asked_`, unlike the other two, so asked() holds restores and undos only.
  // The answer is one fixed point in time, or an error while `failing` is set.
  http::Task<vc::Result<Value, std::string>> points() override {
    if (failing) co_return vc::err(std::string("the replica can't be reached"));
    co_return Value::parse(R"([{"at": "2026-11-16T09:30:00Z"}])");
  }
  // Records the call before it looks at `failing`, so a restore that fails is still in asked(). A
  // missing time is written as `(none)`, which keeps it apart from an empty one: that would give
  // `restore ` with nothing behind it.
  http::Task<vc::Result<void, std::string>> restore(std::optional<std::string> t) override {
    record("restore " + t.value_or("(none)"));
    if (failing) co_return vc::err(std::string("the replica is gone"));
    co_return vc::Result<void, std::string>();
  }
  http::Task<vc::Result<void, std::string>> undo() override {
    record("undo");
    if (failing) co_return vc::err(std::string("nothing to undo"));
    co_return vc::Result<void, std::string>();
  }
  // Returns a copy made under the lock. A restore or undo goes on after its answer was sent, so
  // record() may still be adding to the list while the test reads it.
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  // Atomic because the test sets it while the server's work reads it without `mutex_`. It is
  // looked at when a call runs, so set it before sending the request it should affect.
  std::atomic<bool> failing{false};

 private:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(what));
  }
  // Guards `asked_` alone; record() and asked() are the two places that take it.
  std::mutex mutex_;
  std::vector<std::string> asked_;
};

class BackupRoutes : public AdminFixture {
 protected:
  // The admin entries once `count` of them are there (the hook's work ends
  // after the answer).
  std::vector<std::string> settled(std::size_t count) {
    // Polls for about 5 seconds at most: 500 tries, 10 ms apart. It returns with `count` entries
    // or more, so an entry too many reaches the caller, whose exact comparison then fails on it.
    for (int i = 0; i < 500; ++i) {
      auto got = logged();
      if (got.size() >= count) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Out of time, the log is returned as it stands. The caller's comparison then fails and shows
    // which entries were there, where waiting on would hang the test.
    return logged();
  }
  // Shared, so that the test can turn `failing` on and read asked() while the server uses the same
  // hook. Each test has a fixture of its own and so starts with an empty list.
  std::shared_ptr<FakeBackups> hook_ = std::make_shared<FakeBackups>();
};

TEST(Rfc3339, ReadsEveryFormAndNothingElse) {
  // The accepted forms take in lower case `t` and `z`, a fraction, an offset up to 23:59 and the
  // leap second `:60`. 29 February passes for 2024 and fails for 2025, so the day is checked
  // against the year. The last text has a NUL inside and is given its length, 19 + 1 + 1 = 21;
  // without it the view would end at the NUL and only repeat the case with no zone.
  const struct {
    std::string_view text;
    bool is;
  } cases[] = {
      {"2026-11-16T09:30:00Z", true},
      {"2026-11-16t09:30:00z", true},
      {"2026-11-16T09:30:00.123456Z", true},
      {"2026-11-16T10:30:00+01:00", true},
      {"2026-11-16T10:30:00.5-23:59", true},
      {"2024-02-29T00:00:00Z", true},
      {"2026-12-31T23:59:60Z", true},
      {"", false},
      {"2026-11-16", false},
      {"2026-11-16T09:30Z", false},
      {"2026-11-16 09:30:00Z", false},
      {"2026-11-16T09:30:00", false},
      {"2026-11-16T09:30:00.Z", false},
      {"2026-13-16T09:30:00Z", false},
      {"2025-02-29T00:00:00Z", false},
      {"2026-11-16T24:00:00Z", false},
      {"2026-11-16T09:30:00+1:00", false},
      {"2026-11-16T09:30:00+01:60", false},
      {"2026-11-16T09:30:00Zjunk", false},
      {std::string_view("2026-11-16T09:30:00\0Z", 21), false},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339(c.text), c.is) << c.text;
}

TEST(LogTime, WholeSecondsGainMilliseconds) {
  // Compared as text, `09:30:00Z` comes after `09:30:00.123Z`, because `.` (0x2E) is below `Z`
  // (0x5A). With `.000` put in, a whole second stands before all the milliseconds in it.
  EXPECT_EQ(log_time("2026-11-16T09:30:00Z"), "2026-11-16T09:30:00.000Z");
  // Only the exact whole-second form with capital `T` and `Z` is changed. A time that has a
  // fraction, an offset or a small letter comes back as it was, and so does text that is no full
  // time, the empty one included.
  for (std::string kept : {"2026-11-16T09:30:00.1Z", "2026-11-16T09:30:00+01:00", "2026-11-16", "",
                           "2026-11-16t09:30:00Z", "2026-11-16T09:30:00z"}) {
    EXPECT_EQ(log_time(kept), kept);
  }
}

TEST_F(BackupRoutes, WithoutAHook) {
  auto& dev = serve();
  // The first three requests are sound and get 412 for want of a hook. The last two get 400 on the
  // same server, which shows that the name and the time are checked before the hook is looked for.
  const struct {
    std::string method, target, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"GET", "/api/admin/backups", "", 412,
       "this server keeps no backups of the app: on Velmo Cloud its engine does"},
      {"POST", "/api/admin/backups/restore", R"({"confirm": "Shop"})", 412,
       "this server keeps no backups of the app: on Velmo Cloud its engine does"},
      {"POST", "/api/admin/backups/undo", R"({"confirm": "Shop"})", 412,
       "this server keeps no backups of the app: on Velmo Cloud its engine does"},
      {"POST", "/api/admin/backups/restore", R"({"confirm": "Shoe"})", 400,
       "type the app's name, \"Shop\", to confirm"},
      {"POST", "/api/admin/backups/restore", R"({"confirm": "Shop", "timestamp": "now"})", 400,
       "now: a time in RFC 3339, `2026-11-16T09:30:00Z`"},
  };
  for (const auto& c : cases) {
    auto a = dev.ask(sending(c.method, c.target, c.body));
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << ": " << a.body;
    EXPECT_EQ(error_of(a), c.error);
  }
  // None of the five got as far as handing work over, so not even an `asked` entry may be there.
  EXPECT_TRUE(logged().empty());
}

TEST_F(BackupRoutes, RestoresAndUndosRunAfterTheAnswer) {
  hold("ann", "boss");
  auto& dev = serve({.backups = hook_});
  auto a = dev.ask(testing::request("GET", "/api/admin/backups"));
  EXPECT_EQ(a.status, 200u);
  // The hook's value is passed on as it is but written without spaces, so this text differs from
  // the literal in points().
  EXPECT_EQ(a.body, R"([{"at":"2026-11-16T09:30:00Z"}])");
  // The name may have white space around it but must match in case: `  Shop \n` passes, `shop`
  // doesn't. A null time counts as none, while an empty one is a bad time, so its error starts
  // with nothing before the colon. Unknown keys are refused, and for undo `timestamp` is one even
  // when null. An empty `error` means that only the status is checked.
  const struct {
    std::string target, body;
    unsigned status;
    std::string error;
  } cases[] = {
      {"/api/admin/backups/restore", R"({"confirm": "  Shop \n"})", 202, ""},
      {"/api/admin/backups/restore", R"({"confirm": "shop"})", 400,
       "type the app's name, \"Shop\", to confirm"},
      {"/api/admin/backups/restore",
       R"({"confirm": "Shop", "timestamp": "2026-11-16T10:30:00+01:00"})", 202, ""},
      {"/api/admin/backups/restore", R"({"confirm": "Shop", "timestamp": null})", 202, ""},
      {"/api/admin/backups/restore", R"({"confirm": "Shop", "timestamp": ""})", 400,
       ": a time in RFC 3339, `2026-11-16T09:30:00Z`"},
      {"/api/admin/backups/restore", R"({"timestamp": "2026-11-16T09:30:00Z"})", 400, ""},
      {"/api/admin/backups/restore", R"({"confirm": "Shop", "when": 1})", 400, ""},
      {"/api/admin/backups/undo", R"({"confirm": "Shop", "timestamp": null})", 400, ""},
      {"/api/admin/backups/undo", R"({"confirm": "Shop"})", 202, ""},
  };
  for (const auto& c : cases) {
    auto answer = dev.ask(sending("POST", c.target, c.body, as("ann")));
    EXPECT_EQ(answer.status, c.status) << c.body << ": " << answer.body;
    if (c.status == 202) {
      EXPECT_EQ(answer.body, R"({"restoring":true})");
    }
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(answer), c.error) << c.body;
    }
  }
  // Four of the nine requests are accepted, and each leaves an `asked` and a `done` entry: 4 × 2 =
  // 8. The refused ones leave none, which the exact size below confirms.
  auto entries = settled(8);
  // Entries are counted and not compared in order: the work runs after the answers, so the `done`
  // of one request may land behind the `asked` of the next.
  auto count = [&](const std::string& e) { return std::count(entries.begin(), entries.end(), e); };
  EXPECT_EQ(entries.size(), 8u);
  // Two requests share this text, the one with spaces around the name and the one with a null
  // time, hence 2.
  EXPECT_EQ(count("info restored the app to its replica's last state: asked ann"), 2);
  EXPECT_EQ(count("info restored the app to its replica's last state: done ann"), 2);
  // The time is logged as it was sent: `10:30:00+01:00` is not turned into `09:30:00Z`. The hook
  // gets the same text, as the list of calls below shows.
  EXPECT_EQ(count("info restored the app to 2026-11-16T10:30:00+01:00: asked ann"), 1);
  EXPECT_EQ(count("info restored the app to 2026-11-16T10:30:00+01:00: done ann"), 1);
  EXPECT_EQ(count("info undid the app's last restore: asked ann"), 1);
  EXPECT_EQ(count("info undid the app's last restore: done ann"), 1);
  auto asked = hook_->asked();
  // The calls may reach the hook in any order, so both sides are compared sorted. `(` comes before
  // `2`, which puts `restore (none)` ahead of the restore with a time.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"restore (none)", "restore (none)",
                                             "restore 2026-11-16T10:30:00+01:00", "undo"}));
}

// Reading the points waits for the hook, so its error can become a 503. A restore is answered
// before the hook has finished, so the answer is 202 and the failure shows in the log only.
TEST_F(BackupRoutes, AFailingHookIsAnsweredAllTheSame) {
  hook_->failing = true;
  auto& dev = serve({.backups = hook_});
  auto a = dev.ask(testing::request("GET", "/api/admin/backups"));
  EXPECT_EQ(a.status, 503u);
  EXPECT_EQ(error_of(a), "the replica can't be reached");
  a = dev.ask(sending("POST", "/api/admin/backups/restore",
                      R"({"confirm": "Shop", "timestamp": "2026-11-16T09:30:00Z"})"));
  EXPECT_EQ(a.status, 202u) << a.body;
  // With a single request the order is fixed, `asked` first and then the outcome, so the list is
  // compared whole. The failure is logged at level `error` with the hook's own text after
  // `failed,`. The request names nobody, which gives the `-` at the end.
  EXPECT_EQ(settled(2), (std::vector<std::string>{
                            "info restored the app to 2026-11-16T09:30:00Z: asked -",
                            "error restored the app to 2026-11-16T09:30:00Z: failed, the replica "
                            "is gone -"}));
}

TEST_F(BackupRoutes, TheAppFileIsTheOwnersOnly) {
  hold("ann", "boss");
  // As an older file kept a value in the clear.
  sql(R"(INSERT INTO "_velmo_settings" ("key", "value") VALUES ('secret.OLD', 'plain-value'))");
  auto& server = serve({.developer = false, .identities = true});
  // Refused are a request with no credentials, the cookie of ann, and admin tokens where `owner`
  // is missing, false or the text "true". Only a boolean true opens the file, and what ann was
  // given above doesn't count here.
  const struct {
    std::string headers;
    unsigned status;
  } cases[] = {
      {"", 403},
      {sign_in_.cookie("ann"), 403},
      {bearer(sign_in_.admin()), 403},
      {bearer(sign_in_.admin(Value{{"owner", false}})), 403},
      {bearer(sign_in_.admin(Value{{"owner", "true"}})), 403},
  };
  for (const auto& c : cases) {
    auto a = server.ask(testing::request("GET", "/api/admin/backups/file", c.headers));
    EXPECT_EQ(a.status, c.status) << c.headers << a.body;
    EXPECT_EQ(error_of(a), "the app's file, with every record, is its organization's owners' only");
  }
  auto a = server.ask(testing::request("GET", "/api/admin/backups/file",
                                       bearer(sign_in_.admin(Value{{"owner", true}}, "maker"))));
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.headers.first("content-type"), "application/vnd.sqlite3");
  EXPECT_EQ(a.headers.first("content-disposition"), "attachment; filename=\"app1.velmodb\"");
  // Looks through the raw bytes of the file and not through a query: SQLite can leave old content
  // in freed space, where no SELECT would show it.
  EXPECT_EQ(a.body.find("plain-value"), std::string::npos);
  // The body is written out and opened as a store, which proves that the download is a whole app
  // file and not just bytes of the right type.
  const auto copy = dir_.path() / "copy.velmodb";
  {
    // The inner block closes the stream, and so flushes it, before the store opens the file.
    // Binary mode keeps the bytes as they came.
    std::ofstream out(copy, std::ios::binary);
    out << a.body;
  }
  auto opened = vc::store::Store::open_file(copy);
  ASSERT_TRUE(opened) << opened.error();
  auto old = (*opened)->setting("secret.OLD");
  ASSERT_TRUE(old);
  // The setting is still there with an empty value. A row that had been removed would give no
  // value at all, which is not equal to an optional holding "".
  EXPECT_EQ(*old, std::optional<std::string>(""));
  // One entry for the download that succeeded and none for the five refusals. `maker` is the name
  // given to the admin token above.
  EXPECT_EQ(logged(), std::vector<std::string>{"info downloaded the app's file maker"});
}

class LogsRoute : public AdminFixture {
 protected:
  void note(std::string_view message, vc::logs::Level level = vc::logs::Level::info,
            vc::logs::Kind kind = vc::logs::Kind::script, Value details = nullptr) {
    // Null stands for no details, so this helper can't log a JSON null as details.
    // details_as_given() is called on the moved entry, and its result is put back in `e`.
    vc::logs::Entry e(level, kind, message);
    if (!details.is_null()) e = std::move(e).details_as_given(details);
    logs_->log(std::move(e));
  }
  // The query goes into the URL as it stands, so the caller writes the `?` and the
  // percent-encoding: `?text=50%25` looks for `50%`.
  Value page(testing::Served& server, std::string_view query, unsigned status = 200) {
    auto a = server.ask(testing::request("GET", "/api/admin/logs" + std::string(query)));
    EXPECT_EQ(a.status, status) << query << ": " << a.body;
    return parsed(a);
  }
  // Keeps the order of the page, newest first, so the expected lists run against the order of the
  // note() calls.
  static std::vector<std::string> messages(const Value& page) {
    std::vector<std::string> out;
    for (const auto& e : page["entries"]) out.push_back(e["message"].get<std::string>());
    return out;
  }
};

TEST_F(LogsRoute, Filters) {
  auto& dev = serve();
  EXPECT_EQ(page(dev, ""), Value::parse(R"({"entries": [], "next": null})"));
  // Seven entries, chosen so that each filter takes some and leaves others. `an error 50 times`
  // and `50% done` are there for the text filter: in an SQL LIKE pattern a bare `%` matches
  // anything, and a search for `50%` would then find both.
  note("debugging", vc::logs::Level::debug);
  note("a warning", vc::logs::Level::warning);
  note("an error 50 times", vc::logs::Level::error);
  note("50% done", vc::logs::Level::info, vc::logs::Kind::request);
  note("traced", vc::logs::Level::info, vc::logs::Kind::script,
       Value{{"trace", {1, 2}}, {"step", "x"}});
  note("listed", vc::logs::Level::info, vc::logs::Kind::script, Value{{"trace", 1}, {"b", 2}});
  note("an array", vc::logs::Level::info, vc::logs::Kind::script, Value{1, 2});

  EXPECT_EQ(messages(page(dev, "")),
            (std::vector<std::string>{"an array", "listed", "traced", "50% done",
                                      "an error 50 times", "a warning", "debugging"}));
  // The level is a lower bound and not an exact match: `warning` brings the error as well, but
  // neither info nor debug.
  EXPECT_EQ(messages(page(dev, "?level=warning")),
            (std::vector<std::string>{"an error 50 times", "a warning"}));
  EXPECT_EQ(messages(page(dev, "?kind=request")), std::vector<std::string>{"50% done"});
  // An empty kind, level or text is the same as none given: all seven entries come back.
  EXPECT_EQ(messages(page(dev, "?kind=&level=")).size(), 7u);
  EXPECT_EQ(messages(page(dev, "?text=50%25")), std::vector<std::string>{"50% done"});
  EXPECT_EQ(messages(page(dev, "?text=")).size(), 7u);
  // An empty bound is not the same as no bound. Each time stored is greater than the empty text,
  // so nothing lies before it and this page is empty, while `since=` below takes in all seven.
  EXPECT_EQ(page(dev, "?until="), Value::parse(R"({"entries": [], "next": null})"));
  EXPECT_EQ(messages(page(dev, "?since=")).size(), 7u);

  auto traced = page(dev, "?text=traced")["entries"][0];
  // `trace` was logged among the details but isn't shown with them; the other key stays. Details
  // that are an array come back whole, as the next check shows.
  EXPECT_EQ(traced["details"], Value::parse(R"({"step": "x"})")) << traced.dump();
  auto arrays = page(dev, "?text=an%20array")["entries"][0];
  EXPECT_EQ(arrays["details"], Value({1, 2}));
  auto bare = page(dev, "?text=debugging")["entries"][0];
  // An entry logged without details has no such key at all, not a null one.
  EXPECT_FALSE(bare.contains("details"));
  EXPECT_EQ(bare["kind"], "script");
  EXPECT_EQ(bare["level"], "debug");

  // Names must match exactly, case included. With both names wrong the kind is reported, so it is
  // checked first. 4294967296 is 2^32, one more than 32 unsigned bits hold. A parameter given
  // twice and an unknown one are errors too, not ignored.
  const struct {
    std::string query;
    unsigned status;
    std::string error;
  } refused[] = {
      {"?kind=Request", 400, "no kind of logs `Request`"},
      {"?kind=bogus&level=bogus", 400, "no kind of logs `bogus`"},
      {"?level=loud", 400, "no level `loud`"},
      {"?limit=abc", 400, ""},
      {"?limit=-1", 400, ""},
      {"?limit=4294967296", 400, ""},
      {"?limit=1&limit=2", 400, ""},
      {"?page=2", 400, ""},
  };
  for (const auto& r : refused) {
    auto a = dev.ask(testing::request("GET", "/api/admin/logs" + r.query));
    EXPECT_EQ(a.status, r.status) << r.query << ": " << a.body;
    if (!r.error.empty()) {
      EXPECT_EQ(error_of(a), r.error);
    }
  }
  // Nothing of the reading went to the log.
  EXPECT_EQ(messages(page(dev, "?limit=500")).size(), 7u);

  // The missing log is noticed before the query is checked: the bad kind, a 400 above, gets 412
  // here.
  auto& without = serve({.logs = false});
  auto a = without.ask(testing::request("GET", "/api/admin/logs?kind=bogus"));
  EXPECT_EQ(a.status, 412u);
  EXPECT_EQ(error_of(a), "this server keeps no logs of the app");
}

TEST_F(LogsRoute, PagesAndBounds) {
  auto& dev = serve();
  // Ten more than the largest page holds, so a page of 500 ends at `entry 10` and leaves entries 0
  // to 9 for the page after it.
  for (int i = 0; i < 510; ++i) note("entry " + std::to_string(i));
  // 50 is the size when no limit is given. Otherwise the limit is brought into the range 1 to 500:
  // 0 becomes 1 and 1000 becomes 500.
  EXPECT_EQ(page(dev, "")["entries"].size(), 50u);
  EXPECT_EQ(page(dev, "?limit=0")["entries"].size(), 1u);
  auto full = page(dev, "?limit=1000");
  ASSERT_EQ(full["entries"].size(), 500u);
  // `next` is the time of the oldest entry on the page, meant to be sent back as `until`.
  EXPECT_EQ(full["next"], full["entries"][499]["ts"]);
  auto two = page(dev, "?limit=2");
  EXPECT_EQ(messages(two), (std::vector<std::string>{"entry 509", "entry 508"}));
  EXPECT_EQ(two["next"], two["entries"][1]["ts"]);
  // A full last page carries a "next" all the same; asked for, it is empty.
  auto rest = page(dev, "?limit=500&until=" + full["next"].get<std::string>());
  // At most 10 and not exactly 10: `until` leaves out its own millisecond, so any of the entries 0
  // to 9 logged in the same millisecond as `entry 10` are missing from this page.
  EXPECT_LE(rest["entries"].size(), 10u);

  // Whole-second bounds take in that second: the log stores milliseconds.
  const std::string ts = page(dev, "?limit=1")["entries"][0]["ts"].get<std::string>();
  // 24 characters are `2026-11-16T09:30:00.123Z`. The first 19 end with the seconds, so cutting
  // there and adding `Z` gives the whole second in which the newest entry was logged.
  ASSERT_EQ(ts.size(), 24u) << ts;
  const std::string second = ts.substr(0, 19) + "Z";
  auto since = messages(page(dev, "?limit=1&since=" + second));
  EXPECT_EQ(since, std::vector<std::string>{"entry 509"}) << second;
  auto until = page(dev, "?limit=500&until=" + second);
  for (const auto& e : until["entries"]) {
    // Both sides have the same 24-character layout, so comparing them as text compares the times.
    // The second itself belongs to `since` and not to `until`.
    EXPECT_LT(e["ts"].get<std::string>(), ts.substr(0, 19) + ".000Z");
  }
}

}  // namespace
}  // namespace api::backups
