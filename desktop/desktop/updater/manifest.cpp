/*
 * Reads an update manifest from the outside in: the document, its version, the entry for one
 * platform, then that entry's two strings. The first check that fails ends the reading with a
 * sentence for the user, and a Release is built when all of them hold.
 */
#include "desktop/updater/manifest.hpp"

#include "velmo_core/json/reader.hpp"

namespace desktop::updater {

namespace vc = velmo_core;

namespace {

const std::string& manifest_invalid() {
  static const std::string text = "Could not fetch a valid release JSON from the remote";
  return text;
}

// A missing member and one of another type both give null. The pointer leads into `object`, so it
// must not outlive the parsed document.
const vc::json::Value* string_member(const vc::json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

vc::Result<Release, std::string> read_manifest(std::string_view text, std::string_view platform) {
  auto parsed = vc::json::parse(text, vc::json::Input::body);
  if (!parsed || !parsed->is_object()) return vc::err(manifest_invalid());
  const auto& doc = *parsed;
  const auto* version = string_member(doc, "version");
  if (!version) return vc::err(manifest_invalid());
  auto v = parse_version(version->get_ref<const std::string&>());
  if (!v) return vc::err(manifest_invalid());
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return vc::err(manifest_invalid());
  auto entry = platforms->find(std::string(platform));
  // A missing platform has its own sentence, unlike a malformed manifest.
  if (entry == platforms->end()) {
    return vc::err("the platform `" + std::string(platform) +
                   "` was not found in the response `platforms` object");
  }
  if (!entry->is_object()) return vc::err(manifest_invalid());
  const auto* url = string_member(*entry, "url");
  const auto* signature = string_member(*entry, "signature");
  if (!url || !signature) return vc::err(manifest_invalid());
  // The strings are copied, since `parsed` ends with this function.
  return Release{std::move(*v), url->get<std::string>(), signature->get<std::string>()};
}

}  // namespace desktop::updater
