/*
 * Turns folder grants into JSON and back, and decides what a script's request for a folder gets.
 * Grants are tried first, then the run's refusals, and only then does can_ask choose between
 * asking and unavailable. The keys written by to_json must stay those the Read specialisations
 * require, or saved grants no longer load.
 */
#include "velmo_core/folders/grants.hpp"

#include <filesystem>
#include <system_error>

namespace velmo_core::folders {

json::Value to_json(const FolderRequest& request) {
  json::Value out = json::Value::object();
  out["message"] = request.message;
  out["write"] = request.write;
  return out;
}

json::Value to_json(const GrantedFolder& grant) {
  json::Value out = json::Value::object();
  out["request"] = to_json(grant.request);
  out["path"] = grant.path;
  out["name"] = grant.name;
  return out;
}

json::Value to_json(const Grants& grants) {
  json::Value out = json::Value::object();
  for (const auto& [app, list] : grants) {
    // An app with no grants still gets its key, with an empty array.
    json::Value array = json::Value::array();
    for (const GrantedFolder& g : list) array.push_back(to_json(g));
    out[app] = std::move(array);
  }
  return out;
}

Result<Grants, json::Error> read_grants(std::string_view text) {
  return json::from_text<Grants>(text);
}

Answer Folders::answer(std::string_view message, bool write) const {
  for (const GrantedFolder& g : granted) {
    // A write grant also serves a read, but a read grant is passed over when write is true.
    if (g.request.message != message || (write && !g.request.write)) continue;
    // A grant whose folder has gone is passed over as if it were not there.
    std::error_code ec;
    // With ec the check doesn't throw: a path that can't be examined counts as no directory.
    if (!std::filesystem::is_directory(g.path, ec)) continue;
    return {Answer::Outcome::path, "/granted/" + g.name};
  }
  // Only the message is compared, so a refused write request also refuses a later read with the
  // same words.
  for (const FolderRequest& r : refused) {
    if (r.message == message)
      return {Answer::Outcome::refused, "the user refused to give a folder"};
  }
  if (can_ask) return {Answer::Outcome::ask, ""};
  return {Answer::Outcome::unavailable,
          "not available on this server: only the desktop app can ask the user"};
}

std::vector<Area> Folders::areas() const {
  std::vector<Area> out;
  out.reserve(granted.size());
  // Folders aren't checked for existence here, unlike in answer.
  for (const GrantedFolder& g : granted) out.push_back({g.name, g.path, g.request.write});
  return out;
}

}  // namespace velmo_core::folders

namespace velmo_core::json {

void Read<folders::FolderRequest>::read(Reader& r, folders::FolderRequest& out) {
  r.record("FolderRequest", Unknown::skip, required("message", out.message),
           required("write", out.write));
}

void Read<folders::GrantedFolder>::read(Reader& r, folders::GrantedFolder& out) {
  r.record("GrantedFolder", Unknown::skip, required("request", out.request),
           required("path", out.path), required("name", out.name));
}

}  // namespace velmo_core::json
