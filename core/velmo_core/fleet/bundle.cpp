/*
 * Reads a folder app into one map from relative path to contents: the model, then the migrations,
 * then the scripts, where the first failure ends the read and is returned as text.
 */
#include "velmo_core/fleet/bundle.hpp"

#include "velmo_core/files.hpp"
#include "velmo_core/migrations/migration.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/versions/versions.hpp"

namespace velmo_core::fleet {

namespace {

constexpr std::string_view model_path = "app.json";

}  // namespace

Result<Bundle, std::string> bundle(const std::filesystem::path& folder) {
  Bundle out;
  const std::string model_name(model_path);
  auto model = files::read_plain(folder / model_name);
  if (!model.ok()) return err(model_name + ": " + model.error());
  if (!text::valid_utf8(*model)) return err(model_name + ": the file is not UTF-8 text");
  out.files.emplace(model_name, std::move(model).value());
  auto list = migrations::read(folder);
  if (!list.ok()) return err(list.error().text());
  for (migrations::Migration& m : *list) {
    // The reader gives bare file names; the bundle's keys start at the app folder, hence the
    // prefix.
    out.files.emplace(std::string(migrations::folder) + "/" + m.name, std::move(m.sql));
  }
  VELMO_CHECK(versions::files(folder, folder / "scripts", out.files));
  return out;
}

}  // namespace velmo_core::fleet
