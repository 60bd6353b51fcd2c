#include "api/agent/conversations.hpp"

#include <algorithm>
#include <string>
#include <system_error>

#include "velmo_core/files.hpp"
#include "velmo_core/json/reader.hpp"

namespace api::agent {

namespace vc = velmo_core;
namespace fs = std::filesystem;

namespace {

// The summary of one file's conversation, none when it isn't one.
std::optional<vc::json::Value> summary(const fs::path& file) {
  auto bytes = vc::files::read_bounded(file, {.cap = conversation_cap});
  if (!bytes) return std::nullopt;
  auto parsed = vc::json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  vc::json::Value& value = *parsed;
  vc::json::Value out = vc::json::Value::object();
  for (const char* key : {"id", "title", "updatedAt"}) {
    auto at = value.find(key);
    if (at == value.end() || !at->is_string()) return std::nullopt;
    out[key] = std::move(*at);
  }
  return out;
}

}  // namespace

std::vector<vc::json::Value> Conversations::list() const {
  std::vector<vc::json::Value> out;
  std::error_code ec;
  fs::directory_iterator entries(folder_, ec);
  if (ec) return out;
  std::size_t seen = 0;
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (++seen > listed_cap) break;
    const fs::path& file = it->path();
    // The extension after the last dot: `x.json.saving` and `.json` are no
    // conversation.
    const std::string name = file.filename().string();
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    if (auto one = summary(file)) out.push_back(std::move(*one));
  }
  std::stable_sort(out.begin(), out.end(), [](const vc::json::Value& a, const vc::json::Value& b) {
    return a["updatedAt"].get_ref<const std::string&>() >
           b["updatedAt"].get_ref<const std::string&>();
  });
  return out;
}

}  // namespace api::agent
