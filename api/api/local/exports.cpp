// Handing a whole app file, or all of an app's data, to something outside
// the app: exports without secrets, converting an app of before into an app
// file, and the data that publishing sends.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "api/local/apps.hpp"
#include "api/local/copies.hpp"
#include "api/local/pool.hpp"
#include "velmo_core/fleet/appfile.hpp"
#include "velmo_core/store/store.hpp"

namespace api::local {

namespace vc = velmo_core;
namespace fs = std::filesystem;
using vc::store::Store;

namespace {

// The files that make up the app's database: its own file, its trial copy
// and the store's file, each with its -wal and -shm.
std::vector<registry::FileId> own_files(const std::vector<fs::path>& files) {
  std::vector<registry::FileId> out;
  for (const auto& file : files) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
      // A file that yields no id is skipped, so an app without a trial copy or a log adds nothing
      // for them. For "a.db" the names looked up are "a.db", "a.db-wal" and "a.db-shm".
      if (auto id = registry::file_id(file.string() + suffix)) out.push_back(*id);
    }
  }
  return out;
}

// Both refusals come before anything is written, because copy_store ends by renaming its finished
// copy over the destination. Files are compared by id, not by path text, so another spelling of
// the same path is caught too.
vc::Result<void, std::string> write_export(Store& store, const std::vector<fs::path>& own,
                                           const fs::path& destination) {
  const std::vector<registry::FileId> refused = own_files(own);
  // The name itself and what a link there points at: neither may be one of
  // the app's own files, which the copy would replace.
  for (bool follow : {false, true}) {
    const auto there = registry::file_id(destination, follow);
    if (there && std::find(refused.begin(), refused.end(), *there) != refused.end()) {
      return vc::err(destination.string() + ": that is the app's own file");
    }
  }
  // lstat looks at the name itself, so a link to a folder isn't refused here. When nothing is at
  // the destination, lstat fails and the copy goes ahead.
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return vc::err(destination.string() + ": " + std::strerror(EISDIR));
  }
  // Passing true empties every secret value in the copy.
  return copy_store(store, destination, true);
}

// The common path of the data reads below: find the app, get its store, load its model, then run
// `read` on both. Callers have to name T, since it appears only in the return type; Read is
// deduced.
template <class T, class Read>
http::Task<vc::Result<T, std::string>> with_model(LocalApps& apps, std::string id, Read read) {
  using Out = vc::Result<T, std::string>;
  auto app = apps.get(id);
  if (!app) co_return vc::err(std::string("no such app"));
  auto store = co_await apps.store_of(*app);
  if (!store) co_return vc::err(std::move(store).error());
  // The closure holds the store handle, which keeps the store alive while the pool loads the model
  // and reads.
  auto work = [s = std::move(*store), read]() -> Out {
    auto model = vc::appfile::model(*s);
    if (!model) return vc::err(in_a_line(model.error()));
    auto got = read(*s, *model);
    if (!got) return vc::err(got.error().message);
    return std::move(*got);
  };
  co_return co_await on_pool(work);
}

}  // namespace

http::Task<vc::Result<void, std::string>> LocalApps::export_(std::string id, fs::path destination) {
  auto app = get(id);
  if (!app) co_return vc::err(std::string("no such app"));
  auto store = co_await store_of(*app);
  if (!store) co_return vc::err(std::move(store).error());
  // Listed before the next statement moves the store handle away, since the store's path is read
  // through it.
  std::vector<fs::path> own{app->path, trial_path(id), (*store)->path()};
  auto work = [s = std::move(*store), own = std::move(own), destination] {
    return write_export(*s, own, destination);
  };
  co_return co_await on_pool(work);
}

http::Task<vc::Result<LocalApp, std::string>> LocalApps::convert(std::string id,
                                                                 fs::path destination) {
  auto app = get(id);
  if (!app) co_return vc::err(std::string("no such app"));
  // An app that isn't a folder is handed back as it is, and `destination` goes unused.
  if (!app->is_folder()) co_return std::move(*app);
  std::shared_ptr<Server> record;
  {
    // The turn covers only taking the record out. The reset comes after it is given back, so
    // whatever letting go of the record sets off doesn't run under the turn.
    auto held = co_await turn_.take();
    record = take(id);
  }
  record.reset();
  auto work = [folder = app->path, data = data_dir(id), destination] {
    return vc::appfile::convert(folder, data, destination);
  };
  auto made = co_await on_pool(work);
  if (!made) co_return vc::err(std::move(made).error());
  // The registry entry moves only once the conversion succeeded: a failed one has returned above,
  // with the entry still naming the folder.
  if (auto moved = registry_.lock()->relocate(id, destination); !moved) {
    co_return vc::err(std::move(moved).error());
  }
  // Looked up anew because `app` was fetched before the move and still holds the folder's path.
  auto now = get(id);
  if (!now) co_return vc::err(std::string("no such app"));
  co_return std::move(*now);
}

http::Task<vc::Result<vc::store::app_data::AppData, std::string>> LocalApps::app_data(
    std::string id) {
  auto read = [](Store& s, const vc::model::Model& m) { return s.app_data(m); };
  co_return co_await with_model<vc::store::app_data::AppData>(*this, std::move(id), read);
}

http::Task<vc::Result<vc::store::app_data::Written, std::string>> LocalApps::written_data(
    std::string id, std::uint64_t limit, std::size_t room) {
  auto read = [limit, room](Store& s, const vc::model::Model& m) {
    return s.written_data(m, limit, room);
  };
  co_return co_await with_model<vc::store::app_data::Written>(*this, std::move(id), read);
}

http::Task<vc::Result<vc::store::app_data::DataSummary, std::string>> LocalApps::data_summary(
    std::string id) {
  auto read = [](Store& s, const vc::model::Model& m) { return s.data_summary(m); };
  co_return co_await with_model<vc::store::app_data::DataSummary>(*this, std::move(id), read);
}

}  // namespace api::local
