/*
 * Keeps two small JSON files in an app's data folder, compares a definition with a stored bundle
 * and passes progress text to a window. Reads are capped in size, and a file that is missing, too
 * long or malformed gives a default answer instead of an error. Only the writer of the panel's
 * state reports a failure; the others stay quiet.
 */
#include "desktop/panel/files.hpp"

#include <system_error>

#include "desktop/windows.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/private_folders.hpp"
#include "velmo_core/versions/diff.hpp"

namespace desktop::panel {

namespace fs = std::filesystem;
namespace vc = velmo_core;

namespace {

constexpr const char* panel_file = "panel.json";
constexpr const char* seen_file = "seen.json";
// Both files hold one short object; anything longer is not one of them.
constexpr std::size_t panel_file_cap = 4096;
// A record of published definition files far past this is not one.
constexpr std::size_t cloud_record_cap = std::size_t{256} << 20;

}  // namespace

vc::Result<void, std::string> keep_panel(const fs::path& folder, bool open) {
  std::error_code ec;
  ec = vc::files::make_private_folders(folder);
  if (ec) return vc::err(folder.string() + ": " + ec.message());
  // Replaced whole: a torn write would read as "shown".
  auto written = vc::files::write_atomic(folder / panel_file,
                                         open ? R"({"open":true})" : R"({"open":false})");
  if (!written) return vc::err(std::move(written).error());
  return {};
}

// Parsing is told not to throw, so broken text gives a discarded value, which is not an object and
// also ends as true.
bool panel_open(const fs::path& folder) {
  auto text = vc::files::read_bounded(folder / panel_file, {.cap = panel_file_cap});
  if (!text) return true;
  auto v = vc::json::Value::parse(*text, nullptr, false);
  if (!v.is_object()) return true;
  auto open = v.find("open");
  if (open == v.end() || !open->is_boolean()) return true;
  return open->get<bool>();
}

// The stored text is compared byte for byte with what would be written, so version 7 is left alone
// only when the file is exactly {"version":7}. A missing file or other spacing leads to a write.
void see_version(const fs::path& folder, std::optional<std::uint32_t> version) {
  const std::string text =
      version ? R"({"version":)" + std::to_string(*version) + "}" : R"({"version":null})";
  if (auto now = vc::files::read_bounded(folder / seen_file, {.cap = panel_file_cap});
      now && *now == text) {
    return;
  }
  std::error_code ec;
  ec = vc::files::make_private_folders(folder);
  if (ec) return;
  (void)vc::files::write_atomic(folder / seen_file, text);
}

// False also covers every failure on the way, so it does not prove that the two sides are equal;
// true means that both were read and their diff has entries.
bool unpublished(const fs::path& path, const vc::fleet::Bundle& files) {
  auto text = vc::files::read_bounded(path, {.cap = cloud_record_cap});
  if (!text) return false;
  auto stored = vc::json::from_text<vc::fleet::Bundle>(*text);
  if (!stored) return false;
  auto old_side = vc::versions::snapshot_of(*stored);
  if (!old_side) return false;
  auto new_side = vc::versions::snapshot_of(files);
  if (!new_side) return false;
  return !vc::versions::diff(*old_side, *new_side).empty();
}

void tell_progress(const App& app, const std::optional<std::string>& label, std::string text) {
  if (!label) return;
  // The closure owns copies of the handle, label and text because it runs after this call has
  // returned. The window is looked up inside it, since it may close between the post and the run.
  auto send = [app, label = *label, text = std::move(text)] {
    if (!app->exists(label)) return;
    vc::json::Value detail = vc::json::Value::object();
    detail["progress"] = text;
    desktop::dispatch(*app, label, detail);
  };
  (void)app->post(std::move(send));
}

}  // namespace desktop::panel
