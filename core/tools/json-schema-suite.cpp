// json-schema-suite [--remotes DIR] DIR...
//
// Runs the cases of the public JSON Schema test suite's files (every *.json
// in the folders given) through the validator and prints each failing case
// with its file, group, test and expected verdict, then "N passed, N failed".
// The suite's remote documents, served at http://localhost:1234/ in the
// suite's own runs, are read from --remotes (by default `remotes/` beside
// the first folder given); nothing is fetched. Exits 1 when a case fails that
// is not a known gap.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velmo_core/files.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/schema/validator.hpp"

namespace fs = std::filesystem;
using velmo_core::json::Value;

namespace {

// Cases the validator does not meet, by "file / group / test", with the
// reason. Empty: every case of the suite passes.
const std::map<std::string, std::string> known_gaps = {};

bool read_json(const fs::path& path, Value& out) {
  auto bytes = velmo_core::files::read_all(path);
  if (!bytes.ok()) {
    std::fprintf(stderr, "json-schema-suite: %s: can't be read\n", path.c_str());
    return false;
  }
  auto v = velmo_core::json::parse(*bytes);
  if (!v.ok()) {
    std::fprintf(stderr, "json-schema-suite: %s: %s\n", path.c_str(), v.error().text().c_str());
    return false;
  }
  out = std::move(*v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> folders;
  std::optional<fs::path> remotes;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--remotes" && i + 1 < argc) {
      remotes = argv[++i];
    } else if (a.starts_with("--")) {
      std::fprintf(stderr, "usage: json-schema-suite [--remotes DIR] DIR...\n");
      return 2;
    } else {
      folders.emplace_back(a);
    }
  }
  if (folders.empty()) {
    std::fprintf(stderr, "usage: json-schema-suite [--remotes DIR] DIR...\n");
    return 2;
  }
  if (!remotes) remotes = folders.front().parent_path() / "remotes";

  auto documents = std::make_shared<std::map<std::string, Value>>();
  std::error_code ec;
  if (fs::is_directory(*remotes, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(*remotes)) {
      if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
      Value doc;
      if (!read_json(entry.path(), doc)) return 2;
      const std::string rel = fs::relative(entry.path(), *remotes).generic_string();
      (*documents)["http://localhost:1234/" + rel] = std::move(doc);
    }
  }
  velmo_core::schema::Options options;
  options.documents = documents;

  std::size_t passed = 0, failed = 0, gaps = 0;
  std::set<std::string> gaps_seen;
  for (const auto& folder : folders) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().extension() == ".json")
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      Value groups;
      if (!read_json(file, groups)) return 2;
      const std::string name = file.filename().string();
      for (const auto& group : groups) {
        const std::string gname = group.value("description", "");
        auto validator = velmo_core::schema::Validator::compile(group.at("schema"), options);
        for (const auto& test : group.at("tests")) {
          const std::string tname = test.value("description", "");
          const bool expected = test.at("valid").get<bool>();
          const std::string id = name + " / " + gname + " / " + tname;
          bool got;
          std::string detail;
          if (!validator.ok()) {
            got = !expected;
            detail = "the schema did not compile: " + validator.error().text();
          } else {
            got = validator->valid(test.at("data"));
            // Both entry points must agree.
            bool listed = validator->validate(test.at("data")).empty();
            if (listed != got) {
              got = !expected;
              detail = "valid() and validate() disagree";
            }
          }
          if (got == expected) {
            ++passed;
            continue;
          }
          if (auto gap = known_gaps.find(id); gap != known_gaps.end()) {
            ++gaps;
            gaps_seen.insert(id);
            continue;
          }
          ++failed;
          std::printf("FAIL %s (expected %s)%s%s\n", id.c_str(), expected ? "valid" : "invalid",
                      detail.empty() ? "" : ": ", detail.c_str());
        }
      }
    }
  }
  for (const auto& [id, reason] : known_gaps) {
    if (gaps_seen.count(id)) std::printf("known gap: %s: %s\n", id.c_str(), reason.c_str());
  }
  std::printf("%zu passed, %zu failed\n", passed, failed + gaps);
  return failed == 0 ? 0 : 1;
}
