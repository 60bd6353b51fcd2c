#pragma once
// The folders of this computer granted to each app, kept in `grants.json`
// of the data directory. A grant answers one request message: asking again
// with the same message replaces it. Runs reach a grant under
// "/granted/{name}", its name unique among the app's grants.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/app.hpp"
#include "api/local/registry.hpp"
#include "velmo_core/folders/grants.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/sync.hpp"

namespace api::local::grants {

using velmo_core::folders::FolderRequest;
using velmo_core::folders::GrantedFolder;

class Grants {
 public:
  // No grants when the file is not there (nothing is created).
  static velmo_core::Result<std::shared_ptr<Grants>, std::string> load(std::filesystem::path path);
  Grants(std::filesystem::path path, velmo_core::folders::Grants map)
      : path_(std::move(path)), map_("grants lock", std::move(map)) {}

  // Writes the map as it is when the file work starts; saves never overlap.
  velmo_core::Result<void, std::string> save();
  // The folder made canonical, earlier grants of the same message dropped,
  // a free name chosen, then saved. After a failed save the grant stays in
  // memory.
  velmo_core::Result<GrantedFolder, std::string> add(std::string_view app,
                                                     const std::filesystem::path& folder,
                                                     const FolderRequest& request);
  std::vector<GrantedFolder> list(std::string_view app);
  // "no such grant" past the end.
  velmo_core::Result<void, std::string> revoke(std::string_view app, std::size_t index);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  velmo_core::sync::Mutex<velmo_core::folders::Grants> map_;
  std::mutex saving_;
};

// The name of a grant of `folder` beside the names `taken`: its last
// component with every character but ASCII letters, digits, "-", "." and
// "_" made one "_", leading dots dropped ("folder" when nothing is left),
// then "-2", "-3", ... until it is free.
std::string unique_name(const std::filesystem::path& folder,
                        const std::vector<GrantedFolder>& taken);

// How the person chooses a folder for an app: its path, or none when they
// decline. The desktop implements it.
class FolderDialog {
 public:
  virtual ~FolderDialog() = default;
  virtual http::Task<std::optional<std::filesystem::path>> choose(registry::LocalApp app,
                                                                  FolderRequest request) = 0;
};

// The folder asker of one served app.
class AppAsker : public FolderAsker {
 public:
  AppAsker(registry::LocalApp app, std::shared_ptr<Grants> grants,
           std::shared_ptr<FolderDialog> dialog)
      : app_(std::move(app)), grants_(std::move(grants)), dialog_(std::move(dialog)) {}

  std::vector<GrantedFolder> granted() override;
  http::Task<velmo_core::Result<std::optional<GrantedFolder>, std::string>> ask(
      FolderRequest request) override;

 private:
  registry::LocalApp app_;
  std::shared_ptr<Grants> grants_;
  std::shared_ptr<FolderDialog> dialog_;
};

}  // namespace api::local::grants
