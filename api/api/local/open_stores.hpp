#pragma once
// What the local apps have open on disk: each store they opened (and each
// app's run log) from the moment it is handed out until it has closed, that
// is until its last holder let it go and every connection of it is shut.
// SQLite checkpoints a file and deletes its -wal and -shm when its last
// connection in the process closes (unless another program reads it), so a
// file's companions may only be deleted, or the file opened under another of
// its names, once its entry is gone. Shared with the handles it gave out,
// which take their entries away when they close.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/local/registry.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/sync.hpp"

namespace velmo_core::store {
class Store;
}

namespace api::local {

// Who may be reading a store's file as it closes: another program, or the
// studio itself (a run that went on past the wait, another store of the
// studio on the same file).
enum class Reader { other, studio };

// Copies into the store's file what its write-ahead log holds that no
// reader still needs, without waiting for one: SQLite's own copy when the
// last connection closes is left out for a file moved meanwhile, whose log
// stays under the old name. None when all of it is in the file now, else a
// sentence naming the file, who kept it from being copied (`reader`) and
// where its last changes are.
std::optional<std::string> copy_in(velmo_core::store::Store& store, Reader reader = Reader::other);

class OpenStores : public std::enable_shared_from_this<OpenStores> {
 public:
  // `held` as it is handed out, listed as the app's, open on `file`, until
  // whatever it holds has been let go (its destructor has run). `held` must
  // be its only holder.
  template <class T>
  std::shared_ptr<T> keep(std::shared_ptr<T> held, std::string app, std::filesystem::path file) {
    T* raw = held.get();
    const std::uint64_t serial = enter(std::move(app), std::move(file));
    std::shared_ptr<T> out(
        raw, [inner = std::move(held), table = shared_from_this(), serial](T*) mutable {
          std::optional<std::string> left;
          if constexpr (std::is_same_v<T, velmo_core::store::Store>) {
            // A broken writer lock stops the copy; the close goes on.
            try {
              left = copy_in(*inner, table->shared(serial) ? Reader::studio : Reader::other);
            } catch (...) {
            }
          }
          inner.reset();
          table->leave(serial, std::move(left));
        });
    if constexpr (std::is_same_v<T, velmo_core::store::Store>) attach(serial, out);
    return out;
  }

  // From now on, what a closing store could not copy into its file is kept
  // for `unwritten`.
  void closing();
  // The closing called off: nothing more is kept for `unwritten`.
  void reopened();
  // A sentence for each store closed since `closing` whose file lacks some
  // of its last changes.
  std::vector<std::string> unwritten() const;
  // Whether something else is open on the file of the entry `serial`.
  bool shared(std::uint64_t serial) const;
  // Whether anything of the app is open.
  bool of_app(std::string_view app) const;
  // Whether anything is open on `file` under that path.
  bool on(const std::filesystem::path& file) const;
  // The path under which something is open on the file `id` names, other
  // than `file` itself; none when there is none.
  std::optional<std::filesystem::path> twin(const std::filesystem::path& file,
                                            const registry::FileId& id) const;
  // The stores still open, not those closing at this moment.
  std::vector<std::shared_ptr<velmo_core::store::Store>> stores() const;
  bool empty() const;

 private:
  struct Entry {
    std::uint64_t serial = 0;
    std::string app;
    std::filesystem::path file;
    std::optional<registry::FileId> id;
    std::weak_ptr<velmo_core::store::Store> store;
  };
  std::uint64_t enter(std::string app, std::filesystem::path file);
  void attach(std::uint64_t serial, const std::shared_ptr<velmo_core::store::Store>& store);
  void leave(std::uint64_t serial, std::optional<std::string> left);

  struct Table {
    std::uint64_t next = 0;
    std::vector<Entry> entries;
    bool closing = false;
    std::vector<std::string> unwritten;
  };
  mutable velmo_core::sync::Mutex<Table> table_{"open stores lock"};
};

// How long a close is waited for: what still holds a store (a request being
// answered, a run) has this long to let it go.
inline constexpr std::chrono::seconds close_wait{10};

// Looks again and again, on the runtime's clock, until `done` holds or
// `close_wait` has passed: whether it held.
velmo_core::runtime::Task<bool> waited(std::function<bool()> done);

}  // namespace api::local
