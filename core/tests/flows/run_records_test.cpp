// The record steps on a real app file, through the run's write session and
// the roles' rules: what each step sends and gives, list paging, aggregate
// groups, the store's refusals, and the session surviving a failed call.

#include <functional>
#include <thread>

#include "run_fixture.hpp"
#include "velmo_core/store/policy.hpp"

namespace velmo_test {
namespace {

// Gives the record tests five notes, four owned by `u1` and one, `n2`, by `u2`. The expected ids
// below rest on that split: the run acts as `u1`, so `n2` is missing from lists and a `get` of it
// ends as not found. Changing a seeded row or its owner changes the results of the list, paging
// and refusal tests together.
class RecordSteps : public Flows {
 protected:
  void SetUp() override {
    Flows::SetUp();
    exec(R"(INSERT INTO "notes" ("id", "title", "owner") VALUES ('n1', 'one', 'u1'),
            ('n2', 'two', 'u2'), ('n3', 'three', 'u1'), ('n4', 'four', 'u1'),
            ('n5', 'five', 'u1'))");
  }

  // The flow made in place on a thread of its own, which no runtime knows.
  Outcome here(const Value& flow, std::function<bool()> halted = {}) {
    // Problems found while parsing fail the test but don't end it, so a wrong flow shows its
    // problems beside whatever the run then gives.
    auto parsed = flows::parse(steps_at, flow);
    for (const auto& p : parsed.problems) ADD_FAILURE() << p.path << ": " << p.message;
    std::optional<Outcome> out;
    std::string thrown;
    // An exception leaving the thread's function would end the whole process, so its text is
    // carried out in `thrown` instead. The lambda writes to locals by reference; the `join` before
    // they are read keeps them alive while the thread runs and makes its writes visible here
    // without a lock.
    std::thread([&] {
      try {
        out.emplace(flows::run::run_here(parsed.steps, steps_at, Value::object(), *services, {}, {},
                                         std::move(halted)));
      } catch (const std::exception& e) {
        thrown = e.what();
      }
    }).join();
    // `out` stays empty when the run threw. The failure is recorded and an outcome with a null
    // result is handed back, so the caller has something to compare instead of reading an empty
    // optional.
    if (!out) {
      ADD_FAILURE() << "the run made in place threw: " << thrown;
      return Outcome{Value(nullptr), {}, std::nullopt};
    }
    return std::move(*out);
  }

  // Commits the run's writes.
  void commit() {
    // A failed `ASSERT` returns from this helper alone, not from the test that called it, whose
    // later row checks still run.
    ASSERT_TRUE(services->session);
    // `finish` is called on an rvalue, so the session is given up here. The optional still holds
    // the moved-from object afterwards, which is why it is cleared once the commit has gone
    // through.
    auto done = std::move(*services->session).finish(true);
    ASSERT_TRUE(done.ok()) << done.error().message;
    services->session.reset();
  }
};

TEST_F(RecordSteps, WritesAndReadsGoThroughTheSessionAndAreTraced) {
  const Value flow = parse(R"([
    {"id": "made", "create": {"table": "notes", "values": {"id": "n9", "title": "nine", "owner": "u1"}}},
    {"id": "got", "get": {"table": "notes", "id": "=made.id"}},
    {"id": "changed", "update": {"table": "notes", "id": "n9", "values": {"title": "=got.title + '!'"}}},
    {"id": "gone", "delete": {"table": "notes", "id": "n1"}},
    {"return": {"made": "=made.title", "changed": "=changed.title", "gone": "=gone"}}])");
  // The hand clock isn't moved during the run, so elapsed times come out as 0 and the whole
  // `delete` entry below can be compared as text.
  Outcome o = go(flow, Value::object(), {}, HandClock().clock());
  EXPECT_EQ(json::dump(result(o)), R"({"made":"nine","changed":"nine!","gone":null})");
  // Five steps give five entries, as `return` is traced too. The arguments are the evaluated ones:
  // `=made.id` appears as `n9` and `=got.title + '!'` as `nine!`, which also shows that the `get`
  // saw the record created one step earlier in the same session.
  ASSERT_EQ(o.trace.size(), 5u);
  EXPECT_EQ(json::dump(o.trace[0]["args"]),
            R"({"table":"notes","values":{"id":"n9","title":"nine","owner":"u1"}})");
  EXPECT_EQ(json::dump(o.trace[1]["args"]), R"({"table":"notes","id":"n9"})");
  EXPECT_EQ(json::dump(o.trace[2]["args"]),
            R"({"table":"notes","id":"n9","values":{"title":"nine!"}})");
  EXPECT_EQ(json::dump(o.trace[3]), R"({"step":"/scripts/s/steps/3","kind":"delete","ms":0,)"
                                    R"("args":{"table":"notes","id":"n1"}})");
  // Nothing is committed before the run's owner commits.
  EXPECT_EQ(row("notes", "\"title\"", "n9"), "none");
  commit();
  EXPECT_EQ(row("notes", "\"title\"", "n9"), "nine!");
  EXPECT_EQ(row("notes", "\"title\"", "n1"), "none");
}

// `u1` can see n1, n3, n4 and n5 in id order, so limit 2 with offset 1 gives n3 and n4. A null
// offset starts at the first record, while a limit computed as null is refused. Limit 0 still
// gives one record. `10.0` is refused although it has no fraction, because it is a floating-point
// number, not an integer.
TEST_F(RecordSteps, ListTakesWholeNumbersForLimitAndOffset) {
  struct Case {
    const char* limit;
    const char* offset;
    const char* ends;  // the ids listed, or the failure's text
  } cases[] = {
      {"2", "null", R"(["n1","n3"])"},
      {"2", "1", R"(["n3","n4"])"},
      {"0", "0", R"(["n1"])"},
      {"5000", "0", R"(["n1","n3","n4","n5"])"},
      {"-1", "0", "/scripts/s/steps/0/list/limit: `limit` is a whole number, not a number"},
      {"2.5", "0", "/scripts/s/steps/0/list/limit: `limit` is a whole number, not a number"},
      {"10.0", "0", "/scripts/s/steps/0/list/limit: `limit` is a whole number, not a number"},
      {"\"ten\"", "0", "/scripts/s/steps/0/list/limit: `limit` is a whole number, not a text"},
      {"\"=null\"", "0", "/scripts/s/steps/0/list/limit: `limit` is a whole number, not null"},
      {"2", "\"=-1\"", "/scripts/s/steps/0/list/offset: `offset` is a whole number, not a number"},
      {"2", "[]", "/scripts/s/steps/0/list/offset: `offset` is a whole number, not a list"},
  };
  for (const auto& c : cases) {
    // The raw text needs the delimiter `j`, because `r.id)"` inside it would end a plain one.
    Value flow = parse(R"j([{"id": "page", "list": {"table": "notes", "sort": [{"field": "id"}]}},
                           {"return": "=page.records.map(r, r.id)"}])j");
    // Parsing the cases as JSON keeps their kinds apart: `2.5` becomes a number, `"ten"` a plain
    // text, and `"=null"` an expression that is evaluated during the run.
    flow[0]["list"]["limit"] = parse(c.limit);
    flow[0]["list"]["offset"] = parse(c.offset);
    Outcome o = go(flow);
    // Both outcomes are compared with the same field, so a case that succeeds where it should fail
    // is caught too: its list of ids can't equal the failure's text.
    if (o.result.ok()) {
      EXPECT_EQ(json::dump(o.result.value()), c.ends) << c.limit << " " << c.offset;
    } else {
      EXPECT_EQ(o.result.error().text(), c.ends);
    }
  }
}

// Sorted downwards, `u1` sees n5, n4, n3 and n1. The first page takes three and gives 3 as `next`;
// the second starts there, finds n1 alone and gives null, since nothing follows it.
TEST_F(RecordSteps, APagesNextIsTheOffsetOfTheFollowingPage) {
  const Value flow = parse(R"j([
    {"id": "first", "list": {"table": "notes", "sort": [{"field": "id", "direction": "desc"}], "limit": 3}},
    {"id": "second", "list": {"table": "notes", "sort": [{"field": "id", "direction": "desc"}], "limit": 3,
                              "offset": "=first.next"}},
    {"return": ["=first.records.map(r, r.id)", "=second.records.map(r, r.id)", "=second.next"]}])j");
  Outcome o = go(flow, Value::object(), {}, HandClock().clock());
  EXPECT_EQ(json::dump(result(o)), R"([["n5","n4","n3"],["n1"],null])");
  // The trace holds the request as sent: `=first.next` has become the number 3, and a `where` that
  // the step left out is an empty list.
  EXPECT_EQ(json::dump(o.trace[1]["args"]),
            R"({"where":[],"sort":[{"field":"id","direction":"desc"}],"limit":3,"offset":3,)"
            R"("table":"notes"})");
}

TEST_F(RecordSteps, AggregateMergesItsMeasuresIntoOneObjectPerGroup) {
  policy = std::make_shared<store::Unrestricted>();
  use(true, person("u9", {}));
  // The expected groups cover all three orders: c1 has 10 and 2.5, so its sum is 12.5 and its
  // largest 10.0, and c2 has the single 5. The totals come back as floating-point numbers even
  // where a whole one was inserted.
  exec(R"(INSERT INTO "clients" ("id", "name") VALUES ('c1', 'Ann'), ('c2', 'Bob');
          INSERT INTO "orders" ("id", "client", "total") VALUES ('o1', 'c1', 10), ('o2', 'c2', 5),
            ('o3', 'c1', 2.5))");
  struct Case {
    const char* step;
    const char* ends;
  } cases[] = {
      {R"({"aggregate": {"table": "orders", "groupBy": ["client"], "measures": {
           "n": {"function": "count"}, "sum": {"function": "sum", "field": "total"},
           "top": {"function": "max", "field": "total"}}}})",
       R"([{"client":"c1","n":2,"sum":12.5,"top":10.0},{"client":"c2","n":1,"sum":5.0,"top":5.0}])"},
      {R"({"aggregate": {"table": "orders", "measures": {"n": {"function": "count"}}}})",
       R"([{"n":3}])"},
      // Over no records a count and a sum are 0, the others null.
      {R"({"aggregate": {"table": "orders", "where": [{"field": "total", "op": "gt", "value": "=100"}],
           "measures": {"n": {"function": "count"}, "s": {"function": "sum", "field": "total"},
                        "a": {"function": "avg", "field": "total"}, "m": {"function": "min", "field": "total"}}}})",
       R"([{"n":0,"s":0.0,"a":null,"m":null}])"},
      {R"({"aggregate": {"table": "orders", "groupBy": ["client"],
           "where": [{"field": "total", "op": "gt", "value": 100}], "measures": {"n": {"function": "count"}}}})",
       "[]"},
  };
  // The last two cases differ in `groupBy` alone. With no record matching, an aggregate without
  // groups still gives one object, while one with groups gives an empty list, since there is no
  // group to describe.
  for (const auto& c : cases) {
    Value step = parse(c.step);
    step["id"] = "groups";
    Outcome o = go(Value::array({step, Value{{"return", "=groups"}}}));
    EXPECT_EQ(json::dump(result(o)), c.ends) << c.step;
  }

  // More than 1,000 groups: not a limit, so `onError` sees it.
  exec(R"(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001)
          INSERT INTO "orders" ("id", "total") SELECT 'x' || i, i FROM n)");
  // The insert above adds the totals 1 to 1001. The earlier orders' 10 and 5 fall into groups that
  // exist already, and 2.5 makes one more, so grouping by `total` gives 1,002 groups.
  const Value flow = parse(R"([{"aggregate": {"table": "orders", "groupBy": ["total"],
      "measures": {"n": {"function": "count"}}},
      "onError": [{"return": ["=error.code", "=error.message", "=error.step"]}]}])");
  EXPECT_EQ(json::dump(result(go(flow))),
            R"(["resource-exhausted","more than 1,000 groups: group by fewer values",)"
            R"("/scripts/s/steps/0/aggregate"])");
}

TEST_F(RecordSteps, TheStoresRefusalsFailTheStepAndDeniedReadsAreLogged) {
  struct Case {
    const char* step;
    store::Code code;
    // Left empty where the text is not checked and the code is enough.
    const char* message;
  } cases[] = {
      {R"({"get": {"table": "items", "id": 1}})", store::Code::permission_denied, ""},
      {R"({"get": {"table": "notes", "id": "n2"}})", store::Code::not_found, ""},
      {R"({"update": {"table": "notes", "values": "=nope"}})", store::Code::invalid_argument,
       "an update needs the record's `id`"},
  };
  for (const auto& c : cases) {
    // Each step has a single member, so its first key is the kind that ends the failure's pointer,
    // as in `/scripts/s/steps/0/get`. The `update` also names an unknown variable, `nope`, yet the
    // missing `id` is what gets reported: it is checked before the values are evaluated.
    Value step = parse(c.step);
    Outcome o = go(Value::array({step}));
    ASSERT_FALSE(o.result.ok()) << c.step;
    const auto& f = o.result.error();
    // The store's failure is the step's, at the step's pointer.
    EXPECT_EQ(f.at, "/scripts/s/steps/0/" + step.begin().key());
    EXPECT_EQ(f.code, c.code) << f.message;
    if (*c.message) {
      EXPECT_EQ(f.message, c.message);
    }
    EXPECT_FALSE(f.limited);
  }
  // Three steps failed but one entry is expected, for the table `u1` may not read. Asking for n2,
  // another owner's record, ends as not found and leaves no entry.
  auto logged = entries();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].kind(), logs::Kind::permission_denied);
  EXPECT_EQ(logged[0].level(), logs::Level::warning);
  EXPECT_EQ(logged[0].user_id(), "u1");
  EXPECT_EQ(logged[0].run_id(), "run1");
}

TEST_F(RecordSteps, ABeforeTriggersRunReadsAndItsWritesAreCaught) {
  use(false);
  const Value flow = parse(R"([
    {"create": {"table": "notes", "values": {"title": "new", "owner": "u1"}},
     "onError": [{"set": {"caught": "=[error.code, error.message]"}}]},
    {"id": "one", "get": {"table": "notes", "id": "n1"}},
    {"return": ["=caught", "=one.title"]}])");
  // `caught` is set to null ahead of the other steps, so the name exists outside the handler that
  // writes it. If the `create` went through, the result would show null there instead of failing
  // on an unknown name.
  Value flowed = flow;
  flowed.insert(flowed.begin(), parse(R"({"set": {"caught": null}})"));
  EXPECT_EQ(json::dump(result(go(flowed))),
            R"([["failed-precondition","a `before*` script only reads: write in an `after*` one"],)"
            R"("one"])");
}

// The broken call sits between two good ones: n7 shows that earlier writes are kept, n9 that the
// session can still be written to after the failure, and n8 that nothing of the broken call is
// stored.
TEST_F(RecordSteps, ACallThatBreaksStillHandsTheSessionBack) {
  // The hook runs before the record is written and breaks on the title `boom` alone, which reaches
  // the flow as an `internal` error that `onError` can catch.
  triggers->on_before = [](model::RecordEvent, Value& record) -> store::Outcome<void> {
    if (record["title"] == "boom") velmo_core::broken("a trigger's invariant");
    return {};
  };
  const Value flow = parse(R"([
    {"set": {"caught": null}},
    {"create": {"table": "notes", "values": {"id": "n7", "title": "seven", "owner": "u1"}}},
    {"create": {"table": "notes", "values": {"id": "n8", "title": "boom", "owner": "u1"}},
     "onError": [{"set": {"caught": "=[error.code, error.message]"}}]},
    {"create": {"table": "notes", "values": {"id": "n9", "title": "nine", "owner": "u1"}}},
    {"return": "=caught"}])");
  EXPECT_EQ(json::dump(result(go(flow))), R"(["internal","a trigger's invariant"])");
  commit();
  EXPECT_EQ(row("notes", "\"title\"", "n7"), "seven");
  EXPECT_EQ(row("notes", "\"title\"", "n8"), "none");
  EXPECT_EQ(row("notes", "\"title\"", "n9"), "nine");
}

// The flow's result and trace with each entry's time left out.
std::string seen(const Outcome& o) {
  Value trace = Value::array();
  // Each entry is a copy, so erasing `ms` leaves the outcome's own trace as it was. The times have
  // to go because two runs of one flow may take different times.
  for (Value entry : o.trace) {
    entry.erase("ms");
    trace.push_back(std::move(entry));
  }
  std::string result = o.result.ok() ? json::dump(o.result.value()) : o.result.error().text();
  return result + " | " + json::dump(trace);
}

TEST_F(RecordSteps, AFlowMadeInPlaceGivesWhatItsTaskGivesAndKeepsItsSession) {
  triggers->on_before = [](model::RecordEvent, Value& record) -> store::Outcome<void> {
    if (record["title"] == "boom") velmo_core::broken("a trigger's invariant");
    return {};
  };
  const char* flows[] = {
      // Every record step, each reading what the one before wrote.
      R"([{"id": "made", "create": {"table": "notes", "values": {"id": "n9", "title": "nine", "owner": "u1"}}},
          {"id": "got", "get": {"table": "notes", "id": "=made.id"}},
          {"id": "changed", "update": {"table": "notes", "id": "n9", "values": {"title": "=got.title + '!'"}}},
          {"id": "gone", "delete": {"table": "notes", "id": "n1"}},
          {"id": "all", "list": {"table": "notes", "limit": 10}},
          {"id": "count", "aggregate": {"table": "notes", "measures": {"n": {"function": "count"}}}},
          {"return": {"changed": "=changed.title", "all": "=all", "count": "=count"}}])",
      // Loops, branches and refusals caught by `onError`.
      R"([{"set": {"caught": []}},
          {"forEach": {"in": "=['n2', 'n3', 'n8']", "as": "id", "do": [
            {"if": {"condition": "=id == 'n8'",
                    "then": [{"create": {"table": "notes", "values": {"id": "n8", "title": "boom", "owner": "u1"}},
                              "onError": [{"set": {"caught": "=caught + [error.code]"}}]}],
                    "else": [{"get": {"table": "notes", "id": "=id"},
                              "onError": [{"set": {"caught": "=caught + [error.code]"}}]}]}}]}},
          {"log": {"message": "done"}},
          {"return": "=caught"}])",
      // A failure that ends the run.
      R"([{"create": {"table": "notes", "values": {"id": "n7", "title": "seven", "owner": "u1"}}},
          {"update": {"table": "items", "id": 1, "values": {"name": "x"}}}])",
  };
  // Each flow runs twice from the same five notes. Without the `use(true)` between the runs, the
  // second would meet the first one's writes: n9 would exist already and n1 would be gone.
  for (const char* text : flows) {
    SCOPED_TRACE(text);
    const Value flow = parse(text);
    const std::string by_task = seen(go(flow));
    use(true);  // the task's writes rolled back
    const std::string in_place = seen(here(flow));
    EXPECT_EQ(in_place, by_task);
    // The session came back from the last call, with the writes in it.
    ASSERT_TRUE(services->session);
    use(true);
  }
}

TEST_F(RecordSteps, AHaltedFlowMadeInPlaceStopsBeforeItsNextStep) {
  const Value flow = parse(R"([
    {"create": {"table": "notes", "values": {"id": "n9", "title": "nine", "owner": "u1"}}},
    {"create": {"table": "notes", "values": {"id": "n8", "title": "eight", "owner": "u1"}},
     "onError": [{"return": "caught"}]}])");
  int asked = 0;
  // The question comes before each step. The first time `asked` becomes 1 and the run goes on; the
  // second time it is 2 and the run stops before creating n8.
  Outcome o = here(flow, [&] { return ++asked > 1; });
  ASSERT_FALSE(o.result.ok());
  // A halt counts as a limit, so the second step's `onError` doesn't get to turn it into `caught`.
  // The pointer names the step without its kind, and the trace has the first step alone, as the
  // second never began.
  EXPECT_TRUE(o.result.error().limited);
  EXPECT_EQ(o.result.error().at, "/scripts/s/steps/1");
  EXPECT_EQ(o.trace.size(), 1u);
  // What ran before the halt is in the session, for its owner to drop.
  commit();
  EXPECT_EQ(row("notes", "\"title\"", "n9"), "nine");
  EXPECT_EQ(row("notes", "\"title\"", "n8"), "none");
}

}  // namespace
}  // namespace velmo_test
