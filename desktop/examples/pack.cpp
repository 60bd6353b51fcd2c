// velmo-pack-example FOLDER OUTPUT: packs an example app kept as a folder
// (app.json, migrations/, scripts/ and its records in records.json) into one
// app file at OUTPUT, as the build ships it beside the desktop program.
//
// records.json is {"table": [record, ...], ...}: the tables in the order
// their records go in (a record's links point at records already there).
// The file is built beside OUTPUT and moved there only once it is whole.

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "velmo_core/files.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/caller.hpp"
#include "velmo_core/store/policy.hpp"
#include "velmo_core/store/store.hpp"

namespace {

namespace fs = std::filesystem;
namespace vc = velmo_core;

int fail(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "velmo-pack-example: %s: %s\n", what.c_str(), why.c_str());
  return 1;
}

void remove_with_log(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm", ".partial"}) {
    std::error_code ec;
    fs::remove(file.native() + suffix, ec);
  }
}

int pack(const fs::path& folder, const fs::path& output, const fs::path& building) {
  auto bundle = vc::fleet::bundle(folder);
  if (!bundle) return fail(folder.string(), bundle.error());
  auto text = vc::files::read_all(folder / "records.json");
  if (!text) return fail("records.json", text.error());
  auto records = vc::json::Value::parse(*text, nullptr, false);
  if (!records.is_object()) return fail("records.json", "not a JSON object of tables");

  auto made = vc::appfile::create_with(building, *bundle);
  if (!made) return fail(building.string(), made.error());
  std::shared_ptr<vc::store::Store> store = std::move(*made);
  auto model = vc::appfile::model(*store);
  if (!model) {
    return fail("app.json", model.error().empty() ? "no model" : model.error().front().message);
  }
  vc::store::Unrestricted policy;
  vc::store::Caller nobody;
  const vc::store::Actor actor{*model, policy, nobody, nullptr, vc::store::Via::file};
  for (const auto& [table, rows] : records.items()) {
    if (!rows.is_array()) return fail("records.json", table + " is not a list of records");
    for (const auto& row : rows) {
      auto created = store->create(actor, table, row);
      if (!created) return fail("records.json", table + ": " + created.error().message);
    }
  }
  if (auto done = store->checkpoint(); !done) return fail(building.string(), done.error().message);
  store.reset();
  std::error_code ec;
  fs::rename(building, output, ec);
  if (ec) return fail(output.string(), ec.message());
  // Checkpointed and closed, the file holds everything: what is left beside
  // the old name belongs to nothing.
  remove_with_log(building);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: velmo-pack-example FOLDER OUTPUT\n");
    return 2;
  }
  const fs::path folder = argv[1];
  const fs::path output = fs::absolute(argv[2]);
  const fs::path building = output.parent_path() / (output.stem().string() + ".packing.velmodb");
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  if (ec) return fail(output.parent_path().string(), ec.message());
  remove_with_log(building);
  remove_with_log(output);
  const int status = pack(folder, output, building);
  if (status != 0) remove_with_log(building);
  return status;
}
