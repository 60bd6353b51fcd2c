/*
 * Creates app files, which are SQLite databases that hold an app's definition beside its tables,
 * and reads them back through the store, through `appfile` and as raw bytes. A new file is built
 * under its `.partial` name and moved to the target last, so the tests look at the target, the
 * staging file and SQLite's `-wal` and `-shm` files after success and after failure. The
 * conversion tests start from a folder app with its own database and check that these sources stay
 * as they were. The remaining tests read the name, model and migrations from good, damaged and
 * unusual files.
 */
#include "velmo_core/fleet/appfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../store/temp.hpp"
#include "velmo_core/store/schema.hpp"
#include "velmo_core/store/store.hpp"

namespace fs = std::filesystem;
using namespace velmo_core;
using store::Store;
using store::sqlite::Connection;

namespace {

// Makes the parent folders first and replaces what the file held, so a test can write to any path
// below its temporary folder, and to the same one twice.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string bytes(const fs::path& path) {
  return velmo_test::bytes_of(path.string());
}

// Appends to the name itself, since `/` on a path would start a new component: "shop.velmodb" with
// "-wal" gives "shop.velmodb-wal", which is where SQLite looks.
fs::path side(const fs::path& file, const char* suffix) {
  return fs::path(file.native() + suffix);
}

// One query's first column of every row, on the store's writer.
std::vector<std::string> column(Store& store, const std::string& sql) {
  auto rows = store.sqlite().write([&](Connection& c) -> store::Outcome<std::vector<std::string>> {
    auto s = c.prepare(sql);
    if (!s.ok()) return err(store::Error::from(s.error()));
    std::vector<std::string> out;
    while (*s->step()) out.push_back(std::string(s->view(0)));
    return out;
  });
  EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().message;
  // ASSERT can't be used in a function that returns a value. A failed query is therefore recorded
  // and then reads as no rows.
  return rows.ok() ? *rows : std::vector<std::string>{};
}

void run(Store& store, const std::string& sql) {
  auto done = store.sqlite().write([&](Connection& c) -> store::Outcome<void> {
    if (auto r = c.exec(sql); !r.ok()) return err(store::Error::from(r.error()));
    return {};
  });
  // A failure here ends only this helper. The calling test goes on, with the failure recorded.
  ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message;
}

// The model knows `items` with the single field `title`. The second migration below adds a column
// that the model does not mention.
const char* const app_json = R"({
  "format": 1,
  "app": {"name": "Shop", "defaultScreen": "items"},
  "data": {"tables": {"items": {"label": "Item", "fields": {"title": {"type": "text", "label": "Title"}}}}},
  "screens": {"items": {"title": "Items", "body": [{"id": "all", "type": "list", "source": {"table": "items"}, "primary": {"field": "title"}}]}}
})";
// The line break is CRLF on purpose: a bundle keeps it as given, while a conversion from a folder
// stores it as a plain newline.
const char* const first_migration =
    "CREATE TABLE items (id TEXT PRIMARY KEY, title TEXT) STRICT;\r\n";
const char* const second_migration = "ALTER TABLE items ADD COLUMN price REAL;\n";

TEST(AppFileName, TellsAppFilesByTheirExtension) {
  // Letter case and a trailing slash don't matter. A name that is nothing but ".velmodb" has no
  // extension by the rules of std::filesystem, while "..velmodb" has one, because its last dot is
  // not the first character.
  struct Case {
    const char* path;
    bool app_file;
  } cases[] = {
      {"shop.velmodb", true},
      {"Shop.VELMODB", true},
      {"a/b.velmodb", true},
      {"/x/y.VelmoDB", true},
      {"a/b.velmodb/", true},
      {"..velmodb", true},
      {"b.velmodb.partial", false},
      {"velmodb", false},
      {".velmodb", false},
      {"a/.velmodb", false},
      {"shop.velmod", false},
      {"shop.velmodbx", false},
      {"shop.", false},
      {"", false},
      {"/", false},
      {"shop.velmodb/..", false},
      {"shop.v\xc3\xa9lmodb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(appfile::is_app_file(c.path), c.app_file) << c.path;
}

TEST(AppFileName, StagesBesideTheTargetUnderItsWholeName) {
  // The suffix goes after the whole name and not in place of the extension. A trailing slash is
  // dropped first, so "a/b.c/" gives "a/b.c.partial", beside the target and not inside it.
  struct Case {
    const char* target;
    const char* staging;
  } cases[] = {
      {"shop.velmodb", "shop.velmodb.partial"},
      {"/data/apps/shop.velmodb", "/data/apps/shop.velmodb.partial"},
      {"a/b.c/", "a/b.c.partial"},
      {"", ".partial"},
      {"/", "/.partial"},
  };
  for (const auto& c : cases) EXPECT_EQ(appfile::partial(c.target).native(), c.staging) << c.target;
}

// Gives each test its own temporary folder. `at` only builds a path in it and creates nothing.
class AppFileTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return temp.path() / name; }
  velmo_test::TempDir temp;
};

TEST_F(AppFileTest, ANewAppFileOpensWithItsDefinitionItsTablesAndNothingBeside) {
  // The store lives in the block below, so that it is closed before the side files are looked for
  // and the file is opened again.
  const fs::path path = at("Gifts.velmodb");
  {
    auto made = appfile::create(path, "  Gifts  ");
    ASSERT_TRUE(made.ok()) << made.error();
    // The first star takes the value out of the result, the second follows the pointer to the
    // store.
    Store& store = **made;
    EXPECT_EQ(store.path(), path);

    auto model = appfile::model(store);
    ASSERT_TRUE(model.ok()) << model.error().front().text();
    // The spaces around the given name were cut off.
    EXPECT_EQ(model->app.name, "Gifts");
    auto list = appfile::migrations(store);
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().name, "0001_init.sql");
    // The first migration ran: the model and the database agree.
    EXPECT_TRUE(store::schema::check_model(model->data.tables, *store.schema()).empty());
    auto applied = store.applied_migrations();
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(applied->size(), 1u);

    // The table `tasks` comes from the first migration of a new app. The row is read again after
    // reopening.
    run(store, "INSERT INTO tasks (id, title) VALUES ('t1', 'wrap the gifts')");
  }
  EXPECT_FALSE(fs::exists(appfile::partial(path)));
  EXPECT_FALSE(fs::exists(side(appfile::partial(path), "-wal")));
  EXPECT_EQ(appfile::name(path), "Gifts");

  // Reopened, it holds what was written.
  auto again = Store::open_file(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(column(**again, "SELECT title FROM tasks"), std::vector<std::string>{"wrap the gifts"});
}

TEST_F(AppFileTest, ABundleIsStoredAsGivenAndItsMigrationsApplied) {
  const fs::path path = at("shop.velmodb");
  // Two migrations, a script in a subfolder and a template: one file for each kind of path that
  // this test expects a definition to keep.
  fleet::Bundle bundle{{{"app.json", app_json},
                        {"migrations/0001_init.sql", first_migration},
                        {"migrations/0002_price.sql", second_migration},
                        {"scripts/a/b.json", "{}"},
                        {"templates/t.typ", "= Hello"}}};
  auto made = appfile::create_with(path, bundle);
  ASSERT_TRUE(made.ok()) << made.error();
  auto stored = (*made)->definition();
  ASSERT_TRUE(stored.ok());
  // Compared as a whole, so the CRLF of the first migration has to survive too.
  EXPECT_EQ(*stored, bundle);
  EXPECT_EQ(column(**made, "SELECT name FROM _velmo_migrations ORDER BY number"),
            (std::vector<std::string>{"0001_init.sql", "0002_price.sql"}));
  // SQLite lists the columns in the order they were added, so `price` in the last place shows that
  // the second migration ran after the first.
  EXPECT_EQ(column(**made, "SELECT name FROM pragma_table_info('items') ORDER BY cid"),
            (std::vector<std::string>{"id", "title", "price"}));
}

TEST_F(AppFileTest, CreationRefusesWhatItWouldOverwriteOrCannotStore) {
  // Something at the target: a file, a folder, even a dangling link, which
  // is said plainly since it looks like nothing at all to most tools.
  write(at("file.velmodb"), "mine");
  fs::create_directory(at("folder.velmodb"));
  fs::create_symlink(at("nowhere"), at("link.velmodb"));
  // A link is refused even though its target exists. Writing through it would replace
  // `file.velmodb`.
  fs::create_symlink(at("file.velmodb"), at("other.velmodb"));
  const std::pair<const char*, std::string> taken[] = {
      {"file.velmodb", ""},
      {"folder.velmodb", ""},
      {"link.velmodb", ": a link to " + at("nowhere").string() + ", which isn't there"},
      {"other.velmodb", ": a link to " + at("file.velmodb").string()},
  };
  for (const auto& [name, why] : taken) {
    auto made = appfile::create(at(name), "Shop");
    ASSERT_FALSE(made.ok()) << name;
    EXPECT_EQ(made.error(), at(name).string() + " exists already" + why);
    // The refusal comes before any staging file is made.
    EXPECT_FALSE(fs::exists(appfile::partial(at(name)))) << name;
  }
  EXPECT_EQ(bytes(at("file.velmodb")), "mine");
  EXPECT_FALSE(fs::exists(at("nowhere")));

  // A -wal left by an earlier file of that name would be replayed into the
  // new one.
  write(at("old.velmodb-wal"), "frames of another database");
  auto stale = appfile::create(at("old.velmodb"), "Shop");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().rfind(at("old.velmodb-wal").string() + " exists already", 0), 0u)
      << stale.error();
  EXPECT_FALSE(fs::exists(at("old.velmodb")));

  // The name is blank once its spaces and tabs are cut off.
  EXPECT_EQ(appfile::create(at("blank.velmodb"), " \t").error(), "the app needs a name");
  EXPECT_FALSE(fs::exists(appfile::partial(at("blank.velmodb"))));

  // A bundle that fails its check leaves its staging file, never a target.
  const fs::path bad = at("bad.velmodb");
  auto refused =
      appfile::create_with(bad, fleet::Bundle{{{"app.json", app_json}, {"CLAUDE.md", "# x"}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "CLAUDE.md: not a file of an app");
  EXPECT_FALSE(fs::exists(bad));
  // The staging file stays after a failed creation, unlike after a failed conversion. The next
  // attempts on the same target still get as far as their own errors, so a leftover does not block
  // them.
  EXPECT_TRUE(fs::exists(appfile::partial(bad)));

  auto no_model = appfile::create_with(bad, fleet::Bundle{{{"scripts/a.json", "{}"}}});
  EXPECT_EQ(no_model.error(), "a version without its app.json");

  // The statement is not valid SQL, so this fails while the migration runs, and the message starts
  // with the path of that migration.
  auto failing = appfile::create_with(
      bad,
      fleet::Bundle{{{"app.json", app_json}, {"migrations/0001_init.sql", "CREATE nonsense"}}});
  ASSERT_FALSE(failing.ok());
  EXPECT_EQ(failing.error().rfind("migrations/0001_init.sql", 0), 0u) << failing.error();
  EXPECT_FALSE(fs::exists(bad));
}

TEST_F(AppFileTest, ALeftoverStagingFileAndItsSideFilesAreReplaced) {
  const fs::path path = at("shop.velmodb");
  const fs::path staging = appfile::partial(path);
  write(staging, "half a database");
  // SQLite finds these files by name alone. If they stayed, the new database would be opened
  // together with a log that belongs to another one.
  write(side(staging, "-wal"), "stale frames");
  write(side(staging, "-shm"), "stale index");
  auto made = appfile::create(path, "Shop");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(side(staging, "-wal")));
  EXPECT_FALSE(fs::exists(side(staging, "-shm")));
  EXPECT_TRUE(appfile::model(**made).ok());
}

TEST_F(AppFileTest, TheFinalMoveNeverReplacesAFileThatAppearedMeanwhile) {
  const fs::path staging = at("a.velmodb.partial");
  const fs::path target = at("a.velmodb");
  write(staging, "new");
  write(side(staging, "-wal"), "w");
  write(side(staging, "-shm"), "s");
  // Stands for a file that another program made after the check for a free target and before the
  // move.
  write(target, "someone else's");
  auto moved = appfile::finish(staging, target);
  ASSERT_FALSE(moved.ok());
  // A plain rename would replace the file without a word, so the move has to be of a kind that
  // fails when the name is taken.
  EXPECT_EQ(moved.error(), target.string() + ": File exists");
  EXPECT_EQ(bytes(target), "someone else's");
  // The new file is kept on failure, which lets the second attempt below succeed with the same
  // staging file.
  EXPECT_EQ(bytes(staging), "new");

  fs::remove(target);
  ASSERT_TRUE(appfile::finish(staging, target).ok());
  EXPECT_EQ(bytes(target), "new");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(side(staging, "-wal")));
  EXPECT_FALSE(fs::exists(side(staging, "-shm")));

  // The staging file is the one that is absent, but the message names the target.
  auto missing = appfile::finish(at("none.partial"), at("none.velmodb"));
  EXPECT_EQ(missing.error(), at("none.velmodb").string() + ": No such file or directory");
}

// Adds a folder app to the fixture: a model, two migrations, a script and a template. The data
// folder is only named in SetUp, so a test that needs one makes it, with or without a database.
class ConvertTest : public AppFileTest {
 protected:
  void SetUp() override {
    folder = at("shop");
    data = at("data/apps/x1");
    write(folder / "app.json", app_json);
    write(folder / "migrations/0001_init.sql", first_migration);
    write(folder / "migrations/0002_price.sql", second_migration);
    write(folder / "scripts/tidy.json", "{\"steps\": []}");
    write(folder / "templates/bill.typ", "= Bill");
  }
  // The folder app's own database, with the first migration and one row.
  void make_database() {
    fs::create_directories(data);
    auto db = Store::open_file(data / "app.db");
    ASSERT_TRUE(db.ok()) << db.error().message;
    auto list = migrations::read(folder);
    ASSERT_TRUE(list.ok());
    // Only the first migration is applied, so the second is still pending when the database is
    // converted.
    ASSERT_TRUE((*db)->migrate({list->front()}).ok());
    // The store closes when this function returns, so `app.db` is not held open during the
    // conversion.
    run(**db, "INSERT INTO items (id, title) VALUES ('i1', 'a lamp')");
  }
  fs::path folder, data;
};

TEST_F(ConvertTest, AFolderAppBecomesOneFileWithItsDataFilesAndDefinition) {
  make_database();
  // A stored file lies under its id, with its description beside it as the id plus ".json". The
  // size 9 in that description is the length of "PNG bytes".
  const std::string id = "abcdefghij0123456789";
  write(data / "files" / id, "PNG bytes");
  write(data / "files" / (id + ".json"),
        R"({"id":")" + id + R"(","name":"lamp.png","type":"image/png","size":9})");
  // Taken before the conversion and compared at the end, to show that the source database was not
  // changed by a single byte.
  const std::string database_before = bytes(data / "app.db");

  const fs::path target = at("Shop.velmodb");
  auto converted = appfile::convert(folder, data, target);
  ASSERT_TRUE(converted.ok()) << converted.error();
  EXPECT_FALSE(fs::exists(appfile::partial(target)));
  EXPECT_EQ(appfile::name(target), "Shop");

  auto opened = Store::open_file(target);
  ASSERT_TRUE(opened.ok());
  Store& store = **opened;
  // The row was written to `app.db`, so it can only be here if the database itself was copied.
  EXPECT_EQ(column(store, "SELECT title FROM items"), std::vector<std::string>{"a lamp"});
  auto file = store.file(id);
  ASSERT_TRUE(file.ok()) << file.error().message;
  EXPECT_EQ(file->ref.name, "lamp.png");

  // The folder's definition without its templates, migrations as read.
  auto definition = store.definition();
  ASSERT_TRUE(definition.ok());
  // An exact comparison of the whole map, so a template that slipped in would fail it as well. The
  // first migration ends in a plain newline here, although the folder has CRLF.
  EXPECT_EQ(definition->files, (std::map<std::string, std::string>{
                                   {"app.json", app_json},
                                   {"migrations/0001_init.sql",
                                    "CREATE TABLE items (id TEXT PRIMARY KEY, title TEXT) "
                                    "STRICT;\n"},
                                   {"migrations/0002_price.sql", second_migration},
                                   {"scripts/tidy.json", "{\"steps\": []}"}}));
  // Nothing ran: the second migration is still to apply.
  EXPECT_EQ(column(store, "SELECT name FROM _velmo_migrations"),
            std::vector<std::string>{"0001_init.sql"});
  auto list = appfile::migrations(store);
  ASSERT_TRUE(list.ok());
  // The whole list is passed, but the first migration is recorded as applied and is skipped, so a
  // single one runs.
  auto ran = store.migrate(*list);
  ASSERT_TRUE(ran.ok()) << ran.error().text();
  ASSERT_EQ(ran->size(), 1u);
  EXPECT_EQ(ran->front().name, "0002_price.sql");

  // The sources are only read.
  EXPECT_EQ(bytes(data / "app.db"), database_before);
  EXPECT_TRUE(fs::exists(data / "files" / id));
  EXPECT_TRUE(fs::exists(folder / "templates/bill.typ"));
}

TEST_F(ConvertTest, WithoutADatabaseTheFileHasTheDefinitionAndEveryMigrationPending) {
  // The first round names a data folder that was never created, the second names none. Both must
  // give the same result.
  for (const std::optional<fs::path>& given :
       {std::optional<fs::path>(data), std::optional<fs::path>()}) {
    const fs::path target = at(given ? "with.velmodb" : "without.velmodb");
    ASSERT_TRUE(appfile::convert(folder, given, target).ok());
    auto opened = Store::open_file(target);
    ASSERT_TRUE(opened.ok());
    // The definition has the migrations, but none of them ran, so the table does not exist yet.
    EXPECT_FALSE((*opened)->schema()->tables.contains("items"));
    auto applied = (*opened)->applied_migrations();
    ASSERT_TRUE(applied.ok());
    EXPECT_TRUE(applied->empty());
    EXPECT_TRUE(appfile::model(**opened).ok());
  }
}

TEST_F(ConvertTest, ADatabaseThatIsNoPlainFileIsSaidNotPassedOver) {
  const fs::path target = at("shop.velmodb");
  const fs::path database = data / "app.db";
  fs::create_directories(data);
  // An empty one holds nothing: the file gets the definition alone.
  write(database, "");
  ASSERT_TRUE(appfile::convert(folder, data, target).ok());
  EXPECT_EQ(bytes(database), "");
  // Without this the next attempts would be refused because the target exists, and their own
  // messages would not be reached.
  fs::remove(target);
  fs::remove(database);

  // Opening a pipe to read it would wait for a writer, so its kind must be found out before the
  // open.
  ASSERT_EQ(::mkfifo(database.c_str(), 0600), 0);
  EXPECT_EQ(appfile::convert(folder, data, target).error(),
            database.string() + " is a named pipe, not a database");
  fs::remove(database);
  fs::create_directory(database);
  EXPECT_EQ(appfile::convert(folder, data, target).error(),
            database.string() + " is a folder, not a database");
  fs::remove(database);
  make_database();
  // The database itself is good, only reached through a link, so the refusal is about the link and
  // not about the contents.
  fs::rename(database, data / "real.db");
  fs::create_symlink(data / "real.db", database);
  EXPECT_EQ(appfile::convert(folder, data, target).error(),
            database.string() + " is a link to " + (data / "real.db").string() +
                ", not a database: open the file it leads to");
  // Looked at once, after the refusals of the pipe, the folder and the link.
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(appfile::partial(target)));
}

TEST_F(ConvertTest, AFailedConversionLeavesNeitherStagingNorTarget) {
  const fs::path target = at("shop.velmodb");
  // Shows that a taken target stops a conversion too, with the same words as a creation.
  write(target, "taken");
  EXPECT_EQ(appfile::convert(folder, data, target).error(), target.string() + " exists already");
  fs::remove(target);

  // No such folder exists, so reading the model is what fails.
  auto no_model = appfile::convert(at("empty"), data, target);
  EXPECT_EQ(no_model.error(), "app.json: No such file or directory");

  // Fails after the copy: a script name the definition can't hold.
  make_database();
  // On Linux and other POSIX systems a backslash is an ordinary character in a file name, so this
  // is a single file in `scripts`.
  write(folder / "scripts/a\\b.json", "{}");
  auto refused = appfile::convert(folder, data, target);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "scripts/a\\b.json: not a file of an app");
  EXPECT_FALSE(fs::exists(target));
  // By now the staging file had been started, so its absence shows that the failed conversion
  // cleaned up after itself.
  EXPECT_FALSE(fs::exists(appfile::partial(target)));
  EXPECT_FALSE(fs::exists(side(appfile::partial(target), "-wal")));

  // A data folder whose app.db is not a database.
  fs::remove(folder / "scripts/a\\b.json");
  // Replaces the good database with 4096 bytes that lack the header of an SQLite file.
  write(data / "app.db", std::string(4096, 'x'));
  auto broken = appfile::convert(folder, data, target);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind((data / "app.db").string() + ": ", 0), 0u) << broken.error();
  EXPECT_FALSE(fs::exists(appfile::partial(target)));
}

TEST_F(AppFileTest, TheNameIsReadThroughAnyPathAndNeverWrites) {
  // The names hold characters that mean something in a URI (`#`, `%`, `?` and a leading `file:`),
  // a backslash, and a byte that is not valid UTF-8. If one were read as a URI or rewritten,
  // another file would be opened.
  const char* names[] = {"plain.velmodb",       "with space.velmodb", "hash#1.velmodb",
                         "100%.velmodb",        "what?.velmodb",      "back\\slash.velmodb",
                         "caf\xc3\xa9.velmodb", "bad\xff.velmodb",    "file:x.velmodb"};
  int n = 0;
  for (const char* name : names) {
    const fs::path path = at(name);
    // Each file gets its own number, so a read of the wrong file shows: `plain.velmodb` is "Shop
    // 1" and `back\slash.velmodb` is "Shop 6".
    const std::string app = "Shop " + std::to_string(++n);
    ASSERT_TRUE(appfile::create(path, app).ok()) << name;
    const std::string before = bytes(path);
    EXPECT_EQ(appfile::name(path), app) << name;
    EXPECT_EQ(bytes(path), before) << name;
    // Reading a database in WAL mode can create these files, so their absence shows that the read
    // left nothing beside it.
    EXPECT_FALSE(fs::exists(side(path, "-wal"))) << name;
    EXPECT_FALSE(fs::exists(side(path, "-shm"))) << name;
  }
  // A backslash is part of a name here: it never reads another file.
  write(at("back/slash.velmodb"), "not this one");
  EXPECT_EQ(appfile::name(at("back\\slash.velmodb")), "Shop 6");

  // From relative paths too, one of them looking like a URI.
  {
    // Puts the working directory back even when an assertion leaves the test early. It runs before
    // the fixture removes the temporary folder, which is the working directory in this block.
    struct Back {
      fs::path to = fs::current_path();
      ~Back() { fs::current_path(to); }
    } back;
    fs::current_path(temp.path());
    EXPECT_EQ(appfile::name("with space.velmodb"), "Shop 2");
    // Read as a URI, this would mean a file `new.velmodb` opened read-only. The checks after the
    // block show that the whole text was used as the name.
    EXPECT_TRUE(appfile::create("file:new.velmodb?mode=ro", "Relative").ok());
    EXPECT_EQ(appfile::name("file:new.velmodb?mode=ro"), "Relative");
  }
  EXPECT_TRUE(fs::exists(at("file:new.velmodb?mode=ro")));
  EXPECT_FALSE(fs::exists(at("new.velmodb")));
}

TEST_F(AppFileTest, TheNameOfAServedFileIsItsNewestCommittedOne) {
  const fs::path path = at("served.velmodb");
  // This store stays open to the end of the test. Closing the last connection would move the log
  // into the database and delete it, and there would be nothing special left to read.
  auto made = appfile::create(path, "Before");
  ASSERT_TRUE(made.ok());
  auto definition = (*made)->definition();
  ASSERT_TRUE(definition.ok());
  auto doc = json::Value::parse(definition->files.at("app.json"));
  doc["app"]["name"] = "After";
  definition->files["app.json"] = doc.dump(2);
  ASSERT_TRUE((*made)->set_definition(*definition).ok());
  // The change lives in the -wal only.
  ASSERT_TRUE(fs::exists(side(path, "-wal")));
  // A precondition of the test: with an empty log the next check would pass even for a reader that
  // ignores it.
  ASSERT_GT(fs::file_size(side(path, "-wal")), 0u);
  EXPECT_EQ(appfile::name(path), "After");

  auto c = appfile::reader(path);
  ASSERT_TRUE(c.ok()) << c.error().message;
  // The table exists and the statement is valid, so the refusal can only come from the connection
  // being read-only.
  auto write_attempt = c->exec("DELETE FROM _velmo_definition");
  EXPECT_FALSE(write_attempt.ok());
  EXPECT_EQ(write_attempt.error().code, SQLITE_READONLY);
}

TEST_F(AppFileTest, TheNameIsNoneForAnythingButATextName) {
  // Makes a good app file and then overwrites its model with SQL, past the checks of a creation.
  // The store is closed when the lambda returns, so the name is read from a file that nobody has
  // open.
  auto with_model = [&](const std::string& file, const std::string& text) {
    auto made = appfile::create(at(file), "x");
    ASSERT_TRUE(made.ok());
    auto set = (*made)->sqlite().write([&](Connection& c) {
      return c.execute("UPDATE _velmo_definition SET content = ?1 WHERE path = 'app.json'", text);
    });
    // The update has to hit exactly one row. With none changed, the file would keep its good model
    // and the checks below would test the wrong thing.
    ASSERT_TRUE(set.ok() && *set == 1);
  };
  with_model("number.velmodb", R"({"app": {"name": 5}})");
  with_model("notjson.velmodb", "{");
  with_model("noapp.velmodb", R"({"name": "x"})");
  with_model("spaced.velmodb", R"({"app": {"name": " kept as is "}})");
  EXPECT_EQ(appfile::name(at("number.velmodb")), std::nullopt);
  EXPECT_EQ(appfile::name(at("notjson.velmodb")), std::nullopt);
  EXPECT_EQ(appfile::name(at("noapp.velmodb")), std::nullopt);
  // Reading does not trim the name. Only `create` does, before it stores it.
  EXPECT_EQ(appfile::name(at("spaced.velmodb")), " kept as is ");

  write(at("text.velmodb"), "not a database at all, but long enough to look like one");
  EXPECT_EQ(appfile::name(at("text.velmodb")), std::nullopt);
  fs::create_directory(at("dir.velmodb"));
  EXPECT_EQ(appfile::name(at("dir.velmodb")), std::nullopt);
  // A missing file stays missing.
  EXPECT_EQ(appfile::name(at("missing.velmodb")), std::nullopt);
  // SQLite creates an absent database when it is opened in the usual way, so the reader must not
  // do that.
  EXPECT_FALSE(fs::exists(at("missing.velmodb")));
}

TEST_F(AppFileTest, TheReaderRefusesWhatIsNoPlainFileAtOnce) {
  ASSERT_TRUE(appfile::create(at("real.velmodb"), "Real").ok());
  ASSERT_EQ(::mkfifo(at("pipe.velmodb").c_str(), 0600), 0);
  fs::create_directory(at("dir.velmodb"));
  fs::create_symlink(at("real.velmodb"), at("link.velmodb"));
  // Neither end is created: the target is absent, and the last check makes sure that it stays so.
  fs::create_symlink(at("nowhere.velmodb"), at("dangling.velmodb"));
  const std::pair<const char*, std::string> refused[] = {
      // SQLite would wait for a writer for ever.
      {"pipe.velmodb", " is a named pipe, not an app file"},
      {"dir.velmodb", " is a folder, not an app file"},
      // Its journal lies beside the target, where the -wal test doesn't look.
      {"link.velmodb", " is a link to " + at("real.velmodb").string() +
                           ", not an app file: open the file it leads to"},
      {"dangling.velmodb",
       " is a link to " + at("nowhere.velmodb").string() + ", which isn't there"},
  };
  for (const auto& [name, message] : refused) {
    auto c = appfile::reader(at(name));
    ASSERT_FALSE(c.ok()) << name;
    // A refusal uses the same code as a failed open of SQLite, so a caller can handle both in one
    // place.
    EXPECT_EQ(c.error().code, SQLITE_CANTOPEN);
    EXPECT_EQ(c.error().message, at(name).string() + message);
    // The same refusal seen through `name`, which has no way to give a reason and answers none.
    EXPECT_EQ(appfile::name(at(name)), std::nullopt) << name;
  }
  // The file behind the link can still be read under its own name.
  EXPECT_EQ(appfile::name(at("real.velmodb")), "Real");
  EXPECT_FALSE(fs::exists(at("nowhere.velmodb")));
}

TEST_F(AppFileTest, TheModelAndMigrationsSayWhatIsWrongWithTheDefinition) {
  auto made = appfile::create(at("shop.velmodb"), "Shop");
  ASSERT_TRUE(made.ok());
  Store& store = **made;
  run(store, "UPDATE _velmo_definition SET content = '{' WHERE path = 'app.json'");
  auto broken = appfile::model(store);
  ASSERT_FALSE(broken.ok());
  ASSERT_EQ(broken.error().size(), 1u);
  // Only the start is compared, since what follows is the JSON parser's own wording.
  EXPECT_EQ(broken.error()[0].message.rfind("not valid JSON, line 1: ", 0), 0u)
      << broken.error()[0].message;

  run(store, "DELETE FROM _velmo_definition WHERE path = 'app.json'");
  auto missing = appfile::model(store);
  ASSERT_FALSE(missing.ok());
  // The first text of the problem is empty, as there is no place inside a model to point at.
  EXPECT_EQ(missing.error(), (std::vector<model::Problem>{{"", "missing: an app has a model"}}));

  // The definition already holds `0001_init.sql`, so number 3 leaves number 2 out. The migrations
  // are refused as a list, and the message has to name the file that does not follow.
  run(store, "INSERT INTO _velmo_definition (path, content) VALUES ('migrations/0003_x.sql', '')");
  auto gap = appfile::migrations(store);
  ASSERT_FALSE(gap.ok());
  EXPECT_NE(gap.error().find("0003_x.sql"), std::string::npos) << gap.error();
}

}  // namespace
