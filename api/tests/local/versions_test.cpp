// Versions of real app files: numbering, notes, linked conversations, data
// copies without secrets, folders left by a failed attempt, makings at the
// same moment, pending migrations of served and unserved apps, rollbacks
// and the access section.

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "api/agent/conversations.hpp"
#include "local_fixture.hpp"
#include "velmo_core/versions/versions.hpp"

namespace api::local::testing {
namespace {

namespace vv = velmo_core::versions;

// Creates the missing folders and replaces a file that exists. The stream is a temporary, so the
// file is closed when the statement ends and the code under test can read it whole.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The texts are joined in without escaping, so they must hold no quotes or backslashes. The
// creation time is the same for each conversation, which leaves updatedAt as the one time that can
// order or select them.
std::string conversation(const std::string& id, const std::string& title,
                         const std::string& updated) {
  return R"({"id":")" + id + R"(","title":")" + title +
         R"(","createdAt":"2020-01-01T00:00:00Z","updatedAt":")" + updated +
         R"(","system":"","messages":[]})";
}

class VersionsTest : public LocalAppsTest {
 protected:
  // Makes a version that must succeed. As it returns a value it can't use ASSERT: on failure it
  // notes the error and gives an empty version, and the test goes on.
  vv::Version make(const LocalApp& app, std::optional<std::string> by = {},
                   std::optional<std::string> note = {}) {
    auto v = run(apps_->create_version(app.id, std::move(by), std::move(note)));
    EXPECT_TRUE(v) << v.error();
    return v ? *v : vv::Version{};
  }
  // A finished version lies in a folder named by its number, with the data copy app.db in it; the
  // same name with a dot in front is an attempt under way.
  fs::path versions_folder(const LocalApp& app) { return apps_->data_dir(app.id) / "versions"; }
  fs::path agent(const LocalApp& app) { return apps_->data_dir(app.id) / "agent"; }
  // Runs `call` while an agent holds the app's model turn, with the model it
  // read before the call, and writes that model renamed "Shop Two" once the
  // call waits for the turn (or has ended without it); lets the turn go and
  // gives what the call answered.
  template <class Call>
  auto while_an_agent_changes_the_model(const std::string& id, Store& store, Call call) {
    // Holding this pointer makes the use count readable below: the registry's and this one are
    // two, and a third belongs to a call that waits.
    auto turn = apps_->model_turn(id);
    // Kept in an optional so that the turn can be given back at a chosen moment, before the end of
    // the scope.
    std::optional<Turn::Held> agent(run(turn->take()));
    // Read before the call starts and written after it, as an agent's change would be. A call that
    // didn't wait would have its own change overwritten by this older model.
    auto model = model_of(store);
    std::atomic<bool> ended{false};
    std::optional<decltype(run(call()))> answered;
    // The call needs a thread of its own, because it blocks until this one gives the turn back.
    std::thread racing([&] {
      answered.emplace(run(call()));
      ended = true;
    });
    // It ends without the turn, or waits for it: it then holds a pointer to
    // the turn beside the registry's and this one.
    for (int i = 0; i < 3000 && !ended && turn.use_count() < 3; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop gives up after 3000 rounds of 10 ms, about 30 seconds. Reaching that with neither
    // sign fails here.
    EXPECT_TRUE(ended || turn.use_count() >= 3);
    model["app"]["name"] = "Shop Two";
    put_model(store, model);
    // The turn has to go before the join: the other thread may be waiting for it, and joining
    // first would hang for good.
    agent.reset();
    racing.join();
    // Filled by the racing thread, and read here only after the join.
    return std::move(*answered);
  }
};

TEST_F(VersionsTest, TheFirstVersionCountsTheWholeDefinitionAndLinksEveryConversation) {
  auto app = add("Shop");
  // Of the two, b has the later updatedAt and is expected first, so the linked conversations run
  // from the newest to the oldest.
  write(agent(app) / "a.json", conversation("a", "First", "2021-01-01T00:00:00Z"));
  write(agent(app) / "b.json", conversation("b", "Second", "2022-01-01T00:00:00Z"));
  // A note of nothing but spaces counts as no note.
  auto v = make(app, "ann", "   ");
  EXPECT_EQ(v.number, 1u);
  // There is no earlier version to compare with, so the whole definition counts as changed.
  EXPECT_GT(v.changes, 0u);
  EXPECT_EQ(v.by, "ann");
  EXPECT_EQ(v.note, std::nullopt);
  EXPECT_EQ(v.migrations, std::vector<std::string>{"0001_init.sql"});
  EXPECT_EQ(v.conversations, (std::vector<vv::Asked>{{"b", "Second"}, {"a", "First"}}));
  EXPECT_TRUE(fs::is_regular_file(versions_folder(app) / "1" / "app.db"));
  // The working folder must be gone: it is a step of the making, not part of the result.
  EXPECT_FALSE(fs::exists(versions_folder(app) / ".1"));
  auto listed = run(apps_->versions(app.id));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed->list(), std::vector<vv::Version>{v});
}

TEST_F(VersionsTest, NotesByAndConversationsAsStored) {
  auto app = add("Shop");
  auto first = make(app);
  auto json = vv::to_json(first);
  // contains has to come first: on a value that isn't const, [] would add the missing member as
  // null, and the check would pass without it.
  EXPECT_TRUE(json.contains("by") && json["by"].is_null());
  EXPECT_TRUE(json.contains("note") && json["note"].is_null());
  // Unlike by and note, which are written as null, an empty list of conversations is left out.
  EXPECT_FALSE(json.contains("conversations"));
  // A later text than the version's time counts; the same one doesn't.
  write(agent(app) / "same.json", conversation("same", "Same", first.created_at));
  std::string later = first.created_at;
  // The times are compared as text. In ASCII "~" is 126 and "Z" is 90, so this one is later than
  // the first version by its last character alone.
  later.back() = '~';  // sorts after "Z"
  write(agent(app) / "later.json", conversation("later", "Later", later));
  // Has a later time too, but its name doesn't end in .json, so it must not be linked.
  write(agent(app) / "later.json.saving", conversation("saving", "Saving", later));
  // A file that isn't JSON and one without a title are passed over; neither stops the version from
  // being made.
  write(agent(app) / "bad.json", "{");
  write(agent(app) / "notitle.json", R"({"id":"x","updatedAt":"9999"})");
  auto second = make(app, std::nullopt, "  keep my spaces ");
  EXPECT_EQ(second.number, 2u);
  // Spaces around a real note stay, although a note made of spaces alone is dropped.
  EXPECT_EQ(second.note, "  keep my spaces ");
  // A version can be made with nothing changed since the last one.
  EXPECT_EQ(second.changes, 0u);
  EXPECT_EQ(second.conversations, (std::vector<vv::Asked>{{"later", "Later"}}));
}

TEST_F(VersionsTest, TheDataCopyHoldsNoSecretValue) {
  auto app = add("Shop");
  // A value of several pages lives on overflow pages, which emptying it
  // frees: nothing of it may stay on the copy's free pages either.
  const std::string long_value = "sk-" + std::string(9000, 'L');
  {
    auto own = open(app.path);
    plain_secret(*own, "FIRECRAWL_API_KEY", "fc-123");
    plain_secret(*own, "OPENAI_API_KEY", long_value);
  }
  make(app);
  const fs::path copy = versions_folder(app) / "1" / "app.db";
  {
    std::ifstream in(copy, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // Without this an unreadable or empty copy would pass both searches below.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find("fc-123"), std::string::npos);
    // The long value is cut up over several pages, so a search for the whole of it could miss what
    // is left. A run of 16 letters finds each larger piece.
    EXPECT_EQ(bytes.find(std::string(16, 'L')), std::string::npos);
  }
  // A rollback journal holds pages as they were before a change, which here would be the secrets
  // before they were emptied.
  EXPECT_FALSE(fs::exists(copy.string() + "-journal"));
  EXPECT_EQ(stored_secret(copy, "FIRECRAWL_API_KEY"), "");
  EXPECT_EQ(stored_secret(copy, "OPENAI_API_KEY"), "");
  // The emptying is done to the copy: the app's own file must keep its values.
  EXPECT_EQ(stored_secret(app.path, "FIRECRAWL_API_KEY"), "fc-123");
  EXPECT_EQ(stored_secret(app.path, "OPENAI_API_KEY"), long_value);
}

TEST_F(VersionsTest, FoldersLeftByAFailedAttemptAreReplaced) {
  auto app = add("Shop");
  // One folder as left in the middle of an attempt, and one under the final name that no version
  // in the list stands for. The new version still gets number 1 and takes over both places.
  write(versions_folder(app) / ".1" / "junk", "x");
  write(versions_folder(app) / "1" / "junk", "y");
  make(app);
  EXPECT_FALSE(fs::exists(versions_folder(app) / ".1"));
  EXPECT_FALSE(fs::exists(versions_folder(app) / "1" / "junk"));
  EXPECT_TRUE(fs::is_regular_file(versions_folder(app) / "1" / "app.db"));
}

TEST_F(VersionsTest, AFailedDataCopyLeavesNoHalfCopyBehind) {
  auto app = add("Shop");
  {
    auto own = open(app.path);
    plain_secret(*own, "FIRECRAWL_API_KEY", "fc-123");
    // At least 200,000 characters of titles, so that a tenth of the file's size is too little for
    // the copy.
    for (int i = 0; i < 200; ++i) add_task(*own, "t" + std::to_string(i), std::string(1000, 'x'));
  }
  // Measured after the block has let its store go: with a write-ahead log, rows can sit beside the
  // file until it is closed.
  auto size = fs::file_size(app.path);
  // Files this process writes may grow to a tenth of the app file.
  std::signal(SIGXFSZ, SIG_IGN);
  // With the signal ignored, a write beyond the limit fails with an error instead of ending the
  // process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. It can be raised again up to the hard one without special
  // rights.
  small.rlim_cur = size / 10;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // This is the one call made under the limit. The old one is back before the first assertion, so
  // a failing test can't leave it in force for the others.
  auto v = run(apps_->create_version(app.id, std::nullopt, std::nullopt));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(v);
  EXPECT_FALSE(fs::exists(versions_folder(app) / ".1"));
  EXPECT_FALSE(fs::exists(versions_folder(app) / "1"));
  // The failed attempt isn't listed either.
  EXPECT_TRUE(run(apps_->versions(app.id))->list()->empty());
}

TEST_F(VersionsTest, TwoMakingsAtOnceGiveTwoNumbers) {
  auto app = add("Shop");
  serve(app.id);
  // Each thread writes its own variable, and both are read after the joins.
  std::optional<vv::Version> a, b;
  std::thread one([&] { a = make(app); });
  std::thread two([&] { b = make(app); });
  one.join();
  two.join();
  ASSERT_TRUE(a && b);
  // Compared as sets, because either thread may come first.
  EXPECT_EQ(std::set<std::uint32_t>({a->number, b->number}), std::set<std::uint32_t>({1, 2}));
}

TEST_F(VersionsTest, PendingMigrationsOfServedAndUnservedApps) {
  auto app = add("Shop");
  put(*open(app.path), "migrations/0002_notes.sql", "ALTER TABLE tasks ADD COLUMN notes TEXT;\n");
  // Not served: every opening migrates, so nothing waits.
  EXPECT_EQ(*run(apps_->pending_migrations(app.id)), std::vector<std::string>{});
  // Refused rather than answered with an empty list: there is no running app to migrate.
  EXPECT_EQ(run(apps_->apply_migrations(app.id)).error(),
            "the app isn't open: its migrations are applied when it opens");
  // Serving opens the file and so applies 0002, which is why 0003 alone is waiting below.
  auto store = serve(app.id).app->store;
  put(*store, "migrations/0003_more.sql", "ALTER TABLE tasks ADD COLUMN more TEXT;\n");
  EXPECT_EQ(*run(apps_->pending_migrations(app.id)), std::vector<std::string>{"0003_more.sql"});
  // A version is refused while the definition holds migrations that the data hasn't been through.
  EXPECT_EQ(run(apps_->create_version(app.id, {}, {})).error(),
            "new migrations wait: apply them first");
  EXPECT_EQ(*run(apps_->apply_migrations(app.id)), std::vector<std::string>{"0003_more.sql"});
  EXPECT_TRUE(run(apps_->pending_migrations(app.id))->empty());
  // The version lists the migrations of the whole definition in the order of their numbers, not
  // just those new since the last one.
  EXPECT_EQ(make(app).migrations,
            (std::vector<std::string>{"0001_init.sql", "0002_notes.sql", "0003_more.sql"}));
}

TEST_F(VersionsTest, RefusedVersionsWriteNothing) {
  auto app = add("Shop");
  {
    auto own = open(app.path);
    auto model = model_of(*own);
    // Still JSON, but not a model: the refusal has to come from the model's check, not from
    // parsing.
    model["data"] = "not tables";
    put_model(*own, model);
  }
  auto v = run(apps_->create_version(app.id, {}, {}));
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("the model isn't valid: ")) << v.error();
  EXPECT_EQ(run(apps_->create_version("nope", {}, {})).error(), "no such app");
  // The refusal comes before the version's folder appears.
  EXPECT_FALSE(fs::exists(versions_folder(app) / "1"));
}

TEST_F(VersionsTest, DraftChangesMarkDroppingMigrations) {
  auto app = add("Shop");
  make(app);
  // Directly after a version, the draft is that version.
  EXPECT_TRUE(run(apps_->draft_changes(app.id))->empty());
  auto store = serve(app.id).app->store;
  // Put into the running store without being applied, so the mark has to come from the migration's
  // text while the table is still there.
  put(*store, "migrations/0002_drop.sql", "DROP TABLE tasks;\n");
  auto changes = run(apps_->draft_changes(app.id));
  ASSERT_TRUE(changes) << changes.error();
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_TRUE((*changes)[0].destructive);
}

TEST_F(VersionsTest, RollbackRestoresTheDefinitionAndKeepsNewMigrations) {
  auto app = add("Shop");
  make(app);
  {
    auto own = open(app.path);
    put(*own, "migrations/0002_notes.sql", "ALTER TABLE tasks ADD COLUMN notes TEXT;\n");
    auto model = model_of(*own);
    // The model gets the field that goes with the new column, and the rollback must take it out
    // again.
    model["data"]["tables"]["tasks"]["fields"]["notes"] = {{"type", "text"}, {"label", "Notes"}};
    put_model(*own, model);
    put(*own, "scripts/extra.js", "x");
  }
  auto changes = run(apps_->rollback(app.id, 1));
  ASSERT_TRUE(changes) << changes.error();
  EXPECT_FALSE(changes->empty());
  auto own = open(app.path);
  auto files = own->definition()->files;
  // The migration stays although version 1 didn't have it: rolling back the definition doesn't
  // take the column out of the data.
  EXPECT_TRUE(files.contains("migrations/0002_notes.sql"));
  EXPECT_FALSE(files.contains("scripts/extra.js"));
  EXPECT_FALSE(model_of(*own)["data"]["tables"]["tasks"]["fields"].contains("notes"));
  EXPECT_EQ(run(apps_->rollback(app.id, 9)).error(), "no version 9");
}

TEST_F(VersionsTest, RollbackToTablesTheDataNoLongerHasIsRefused) {
  auto app = add("Shop");
  make(app);
  {
    auto own = open(app.path);
    put(*own, "migrations/0002_drop.sql", "ALTER TABLE tasks DROP COLUMN owner;\n");
    auto model = model_of(*own);
    // The model drops the field along with the column, so the draft fits its own data and version
    // 1 is what doesn't.
    model["data"]["tables"]["tasks"]["fields"].erase("owner");
    put_model(*own, model);
  }
  // Opening the app to serve it runs 0002, so by the time of the rollback the column is really
  // gone.
  serve(app.id);
  const auto before = *run(apps_->definition(app.id));
  auto changes = run(apps_->rollback(app.id, 1));
  ASSERT_FALSE(changes);
  // The start and the end of the message are fixed; what changed stands between them and is left
  // open.
  EXPECT_TRUE(changes.error().starts_with("the data's structure changed since version 1: "))
      << changes.error();
  EXPECT_TRUE(
      changes.error().ends_with(". A rollback doesn't undo migrations: add one that fits it"));
  // The whole definition is compared: a refused rollback must not have written part of the older
  // one.
  EXPECT_EQ(*run(apps_->definition(app.id)), before);
}

struct Access {
  const char* name;
  // public_ has its underscore because public is a keyword.
  std::optional<std::string> signed_in, public_;
  const char* access;  // the "access" value afterwards, JSON; "" when none
};

class AccessTest : public VersionsTest, public ::testing::WithParamInterface<Access> {};

TEST_P(AccessTest, TheAccessSectionIsRewritten) {
  const Access& c = GetParam();
  auto app = add("Shop");
  std::vector<std::string> order;
  // Needs a name of its own: items() refers to the value it is called on, and a temporary could be
  // gone before the loop runs.
  const auto before = model_of(*open(app.path));
  for (const auto& item : before.items()) order.push_back(item.key());
  ASSERT_TRUE(run(apps_->set_access(app.id, c.signed_in, c.public_)));
  auto model = model_of(*open(app.path));
  std::vector<std::string> now;
  for (const auto& item : model.items()) now.push_back(item.key());
  if (*c.access) {
    // Parsed first, so the case's text is compared as JSON and not by its spelling.
    EXPECT_EQ(model["access"], *vc::json::parse(c.access));
    // Setting the section changes it in its place, and the order of the model's keys stays.
    EXPECT_EQ(now, order);
  } else {
    // Works out the order expected after a removal that fills the gap with the last key: a,
    // access, b, c becomes a, c, b. The starting model must have the section, or there is nothing
    // to find.
    EXPECT_FALSE(model.contains("access"));
    // The last key took the place of "access".
    auto at = std::find(order.begin(), order.end(), "access");
    *at = order.back();
    // Dropped after it was copied, which also works if "access" is last itself: it is written over
    // itself and then removed.
    order.pop_back();
    EXPECT_EQ(now, order);
  }
}

// A role that isn't given is left out of the section rather than written as null, and with neither
// given the section goes.
INSTANTIATE_TEST_SUITE_P(Cases, AccessTest,
                         ::testing::Values(Access{"Both", "member", "member",
                                                  R"({"signedIn":"member","public":"member"})"},
                                           Access{"SignedIn", "admin", std::nullopt,
                                                  R"({"signedIn":"admin"})"},
                                           Access{"None", std::nullopt, std::nullopt, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VersionsTest, AnAccessToAnUnknownRoleIsRefusedAndNothingWritten) {
  auto app = add("Shop");
  const auto before = open(app.path)->definition()->files;
  // The role has to be one the app's model knows, and "nobody" isn't.
  auto set = run(apps_->set_access(app.id, std::string("nobody"), std::nullopt));
  ASSERT_FALSE(set);
  EXPECT_EQ(open(app.path)->definition()->files, before);
}

// The access section is rewritten in the app's model turn: an agent's
// change that holds the turn from its read to its write is not lost to it,
// nor it to that change.
TEST_F(VersionsTest, AnAccessChangeWaitsForAModelChangeUnderWay) {
  auto app = add("Shop");
  auto store = serve(app.id).app->store;
  // The helper writes the new name from a model it read before this call. Both changes survive
  // only if set_access reads the model after it has the turn.
  auto set = while_an_agent_changes_the_model(app.id, *store, [&] {
    return apps_->set_access(app.id, std::string("admin"), std::string("member"));
  });
  ASSERT_TRUE(set) << set.error();
  auto both = model_of(*store);
  EXPECT_EQ(both["app"]["name"], "Shop Two");
  EXPECT_EQ(both["access"], (vc::json::Value{{"signedIn", "admin"}, {"public", "member"}}));
}

// A rollback is a turn of the app's model too: a change read before it and
// written while it waits comes first, and the rollback is what stays.
TEST_F(VersionsTest, ARollbackWaitsForAModelChangeUnderWay) {
  auto app = add("Shop");
  make(app);
  auto store = serve(app.id).app->store;
  // Version 1 was made from this model, so it is also what the rollback should bring back.
  const auto kept = model_of(*store);
  auto rolled =
      while_an_agent_changes_the_model(app.id, *store, [&] { return apps_->rollback(app.id, 1); });
  ASSERT_TRUE(rolled) << rolled.error();
  // Had the rollback not waited, the helper's write would have come last and the name would be
  // "Shop Two".
  EXPECT_EQ(model_of(*store), kept);
}

}  // namespace
}  // namespace api::local::testing
