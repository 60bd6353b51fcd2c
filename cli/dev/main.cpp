// velmo-dev: the developer build's command. It runs what the core can do on
// real inputs, as a new user would try it, until the studio exists.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/id.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/store/schema.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/time.hpp"
#include "velmo_core/versions/diff.hpp"
#include "velmo_core/versions/versions.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmo_core;

// Standard output gets the converted time only on success; a text that normalize_datetime rejects
// is reported on standard error with exit code 1. The +02:00 in 2024-05-06t09:08:09+02:00 makes it
// 07:08:09 in UTC.
int show_datetime(const std::string& text) {
  if (auto utc = time::normalize_datetime(text)) {
    std::cout << text << " -> " << *utc << "\n";
    return 0;
  }
  std::cerr << "velmo-dev: " << text
            << " is not a date-time with a zone: write it as 2024-05-06T07:08:09Z or with an "
               "offset such as +02:00\n";
  return 1;
}

// The text is parsed into a value and written out again from that value, so the spacing of the
// input is not carried over. A parse error goes to standard error with exit code 1.
int show_json(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    std::cerr << "velmo-dev: the JSON: " << parsed.error().text() << "\n";
    return 1;
  }
  std::cout << json::dump(*parsed) << "\n";
  return 0;
}

// Gives back 1 so that a caller can report and leave in a single statement, return fail(...).
int fail(const std::string& what, const std::string& why) {
  std::cerr << "velmo-dev: " << what << ": " << why << "\n";
  return 1;
}

// A fresh folder under the system's temporary folder, kept afterwards so
// that the new app file can be looked at.
std::optional<fs::path> temporary_folder() {
  // mkdtemp replaces the six X's in place, so the pattern has to be a writable string, and the
  // path is built from it only after the call.
  std::string pattern = (fs::temp_directory_path() / "velmo-demo-XXXXXX").string();
  // The caller words this failure from errno, so nothing that could change errno should be put
  // between here and there.
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  return fs::path(pattern);
}

// Everything printed is read back from the app file.
int demo(const std::optional<std::string>& given, const std::string& name) {
  // The name is also the file's name: it stays inside the folder.
  if (name.find('/') != std::string::npos || name.starts_with('.')) {
    return fail("the name " + name,
                "it names the app file too: leave out \"/\" and a leading \".\"");
  }
  fs::path folder;
  if (given) {
    folder = *given;
    std::error_code ec;
    // Missing parents are made too, and a folder that is already there is no error, which lets the
    // demo be run again on the same folder.
    fs::create_directories(folder, ec);
    if (ec) return fail(folder.string(), ec.message());
  } else {
    auto made = temporary_folder();
    if (!made) return fail("a temporary folder", std::strerror(errno));
    folder = *made;
  }
  // Absolute, so that no relative name starting "file:" is read as a URI.
  const fs::path path = fs::absolute(folder) / (name + ".velmodb");

  // Made from the starter template, then closed, as the studio does; an
  // app file made by an earlier run is opened and gets the next version.
  std::error_code ec;
  // Asked before create, which would make the answer true for every run. A failing check counts as
  // not there, so create is then tried and reports its own error.
  const bool existed = fs::exists(path, ec);
  if (!existed) {
    if (auto made = appfile::create(path, name); !made.ok()) {
      return fail("creating the app", made.error());
    }
  }
  std::cout << "app file: " << path.string() << (existed ? " (made before)" : " (new)") << "\n";
  // Taken from the file and not from the argument, so an app made earlier shows the name stored in
  // it.
  std::cout << "name: " << appfile::name(path).value_or("(none)") << "\n";

  auto opened = store::Store::open_file(path);
  if (!opened.ok()) return fail(path.string(), opened.error().message);
  std::shared_ptr<store::Store> store = *opened;

  auto list = appfile::migrations(*store);
  if (!list.ok()) return fail("the migrations", list.error());
  // migrate's result counts as the migrations run just now, while applied_migrations below gives
  // the whole record. With three recorded and none new, the line reads "3 applied, 0 of them just
  // now".
  auto ran = store->migrate(*list);
  if (!ran.ok()) return fail("the migrations", ran.error().text());
  auto applied = store->applied_migrations();
  if (!applied.ok()) return fail("the migrations", applied.error().message);
  std::cout << "migrations: " << applied->size() << " applied, " << ran->size()
            << " of them just now\n";
  for (const auto& m : *applied) std::cout << "  " << m.name << "\n";

  // A model that can't be read comes back as a list of problems, so each is printed here instead
  // of through fail. The return also means that no version is stored for such an app.
  auto model = appfile::model(*store);
  if (!model.ok()) {
    std::cout << "problems:\n";
    for (const auto& p : model.error()) std::cout << "  " << p.text() << "\n";
    return 1;
  }
  // Read after migrate, so that the columns counted below are those the migrations left in the
  // database.
  const auto schema = store->schema();
  std::cout << "tables:\n";
  for (const auto& [table, t] : model->data.tables) {
    // Two layers are unwrapped below: the call may fail, or succeed without a number. Either way
    // "?" is printed, and ok() has to be tested before the value is touched.
    auto rows = store->count_rows(table);
    std::cout << "  " << table << " (" << t.label << ", "
              << (rows.ok() && *rows ? std::to_string(**rows) : std::string("?")) << " rows):";
    for (const auto& [field, f] : t.fields)
      std::cout << " " << field << " " << f.type.name() << ";";
    // A table the model declares may be absent from the database: the pointer is then null and the
    // line says "no columns".
    const auto* db = schema->table(table);
    std::cout << " " << (db ? std::to_string(db->columns.size()) : std::string("no"))
              << " columns\n";
  }
  // Compares what the model declares with the tables the database really has. Differences don't
  // stop the version from being stored, but they turn the exit code at the end into 1.
  auto problems = store::schema::check_model(model->data.tables, *schema);
  std::cout << "problems: " << (problems.empty() ? "none" : std::to_string(problems.size()))
            << "\n";
  for (const auto& p : problems) std::cout << "  " << p.text() << "\n";

  // A version, numbered after the newest, with the changes since it.
  auto versions = versions::Versions::create(folder / "versions", store);
  if (!versions.ok()) return fail("the versions", versions.error());
  auto latest = versions->latest();
  if (!latest.ok()) return fail("the versions", latest.error());
  auto definition = store->definition();
  if (!definition.ok()) return fail("the definition", definition.error().message);
  auto now = versions::snapshot_of(*definition);
  if (!now.ok()) return fail("the definition", now.error());
  // Left empty when there is no earlier version, so the first version is compared with nothing. If
  // the newest is 3, its snapshot goes in here and the new number is 4.
  versions::Snapshot before;
  std::uint32_t number = 1;
  if (*latest) {
    number = (*latest)->number + 1;
    auto kept = versions->snapshot((*latest)->number);
    if (!kept.ok()) return fail("the versions", kept.error());
    before = std::move(kept).value();
  }
  auto changes = versions::diff(before, *now);
  versions::mark_dropping_in(changes, *definition);
  versions::Version version;
  version.number = number;
  version.created_at = time::utc_now();
  version.note = "made by velmo-dev demo";
  // The migrations here and the scripts passed to insert come from the same snapshot that was
  // compared, so the stored version matches its count of changes.
  version.migrations = now->migrations;
  version.changes = changes.size();
  if (auto stored = versions->insert(version, definition->files.at("app.json"), now->scripts);
      !stored.ok()) {
    return fail("the version", stored.error());
  }

  auto all = versions->list();
  if (!all.ok()) return fail("the versions", all.error());
  std::cout << "versions:\n";
  for (const auto& v : *all) {
    std::cout << "  " << v.number << ", " << v.created_at << ", " << v.changes << " changes"
              << (v.note ? ": " + *v.note : std::string()) << "\n";
  }
  // The version just stored is read again and compared with the same earlier snapshot, so the
  // changes printed are those of what was kept, not of what was in memory.
  auto kept = versions->snapshot(number);
  if (!kept.ok()) return fail("the version", kept.error());
  std::cout << "changes in version " << number << ":\n";
  const auto stored_changes = versions::diff(before, *kept);
  if (stored_changes.empty()) std::cout << "  none\n";
  for (const auto& c : stored_changes) {
    std::cout << "  " << (c.destructive ? "! " : "") << c.summary << "\n";
  }
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"velmo-dev: try the core of Velmo from a terminal"};
  // Exactly one subcommand is needed, which is why the last return can take demo for granted once
  // the other three are ruled out.
  app.require_subcommand(1);

  auto* id = app.add_subcommand("id", "print a fresh id");
  auto* datetime = app.add_subcommand("datetime", "normalise a date-time to UTC");
  std::string datetime_text;
  datetime->add_option("text", datetime_text, "a date-time such as 2024-05-06t09:08:09+02:00")
      ->required();
  auto* json = app.add_subcommand("json", "read a JSON text strictly and print it compact");
  std::string json_text;
  json->add_option("text", json_text, "a JSON text")->required();
  // Not called demo like the others: a local of that name would hide the function called at the
  // end.
  auto* demo_command = app.add_subcommand(
      "demo", "make a new app file from the starter, migrate it, version it, and show it");
  // Stays empty when no folder is given, and that is what makes demo create a temporary one.
  std::optional<std::string> demo_folder;
  demo_command->add_option("folder", demo_folder,
                           "where the app file goes (default: a new temporary folder)");
  std::string demo_name = "Tasks";
  demo_command->add_option("--name", demo_name, "the new app's name")->capture_default_str();

  // On a parse error, and for --help, this macro returns from main with the library's exit code.
  // The options write into the locals above, which therefore have to outlive it.
  CLI11_PARSE(app, argc, argv);

  if (*id) {
    // The local pointer id doesn't get in the way: a name before "::" is looked up only among
    // namespaces, types and templates.
    std::cout << id::new_id() << "\n";
    return 0;
  }
  if (*datetime) return show_datetime(datetime_text);
  if (*json) return show_json(json_text);
  return demo(demo_folder, demo_name);
}
