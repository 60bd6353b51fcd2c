#include "velmo_core/fleet/appfile.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "velmo_core/json/value.hpp"
#include "velmo_core/loader/loader.hpp"
#include "velmo_core/store/sqlite/connect.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/templates/templates.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::appfile {

namespace fs = std::filesystem;
using store::Store;
using store::sqlite::Connection;
using store::sqlite::Failure;

namespace {

constexpr std::string_view extension = "velmodb";
constexpr std::string_view model_path = "app.json";

// Bytes as text, each ill-formed sequence replaced by U+FFFD: a path as it
// is shown to the user.
std::string shown(const fs::path& path) {
  return text::valid_or_replaced(path.native());
}

// The path without what a path splitter ignores at its end: trailing "/"
// and "/." components (a lone root stays).
std::string_view trimmed(std::string_view p) {
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() > 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
    } else {
      return p;
    }
  }
}

// The last component when it is an ordinary name; empty for a root, ".",
// ".." or an empty path.
std::string_view file_name(std::string_view p) {
  p = trimmed(p);
  auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

fs::path beside(const fs::path& file, std::string_view suffix) {
  return fs::path(file.native() + std::string(suffix));
}

bool present(const fs::path& path) {
  std::error_code ec;
  // A dangling link is something too: the final rename would not pass it.
  return fs::exists(fs::symlink_status(path, ec));
}

// The target must be free. A -wal left beside it from an earlier file of
// that name would be replayed into the new file by SQLite on its first open.
Result<void, std::string> vacant(const fs::path& target) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    // Said plainly: a dangling link looks like nothing at all to most tools.
    const fs::path to = fs::read_symlink(target, ec);
    return err(shown(target) + " exists already: a link to " + shown(to) +
               (fs::exists(target, ec) ? "" : ", which isn't there"));
  }
  if (present(target)) return err(shown(target) + " exists already");
  const fs::path wal = beside(target, "-wal");
  if (present(wal)) {
    return err(shown(wal) + " exists already: move it away before making " + shown(target));
  }
  return {};
}

// A staging file left by an earlier attempt goes, with its side files: a
// stale -wal would otherwise be replayed into the fresh database.
void clear(const fs::path& staging) {
  std::error_code ec;
  fs::remove(staging, ec);
  fs::remove(beside(staging, "-wal"), ec);
  fs::remove(beside(staging, "-shm"), ec);
}

// The rename that never replaces: 0, or the errno of the failure.
int move_new(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
  // A file system without RENAME_NOREPLACE: a hard link refuses an existing
  // name just as well, and the staging name is dropped after.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The rename reaches the disk with the folder's entry.
void sync_folder(const fs::path& file) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A complete checkpoint, or the reason: a blocked one would leave changes
// only in the -wal that `finish` removes.
Result<void, std::string> checkpoint(Store& store) {
  auto done = store.sqlite().write([](Connection& c) -> store::Outcome<bool> {
    auto s = c.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!s.ok()) return err(store::Error::from(s.error()));
    auto row = s->step();
    if (!row.ok()) return err(store::Error::from(row.error()));
    if (!*row) return true;
    auto busy = s->integer(0);
    if (!busy.ok()) return err(store::Error::from(busy.error()));
    return *busy == 0;
  });
  if (!done.ok()) return err(done.error().message);
  if (!*done) return err(std::string("the database is busy: try again"));
  return {};
}

// A new app file filled in on its staging file: the definition, its migrations
// applied, then a checkpoint.
Result<void, std::string> fill(Store& store, const fleet::Bundle& bundle) {
  if (auto set = store.set_definition(bundle); !set.ok()) return err(set.error().message);
  auto list = migrations::of(bundle);
  if (!list.ok()) return err(list.error().text());
  if (auto ran = store.migrate(*list); !ran.ok()) return err(ran.error().text());
  return checkpoint(store);
}

// The percent escapes of a SQLite URI path: the four characters the URI
// form gives a meaning, a backslash (a name's own character here, not a
// separator) and any byte that is not part of well-formed UTF-8, so that
// the very bytes of the path reach the file system.
std::string uri_of(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  const std::string& text = ec ? path.native() : absolute.native();
  std::string out = "file://";
  if (!text.starts_with('/')) out += '/';
  auto escape = [&out](unsigned char byte) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += '%';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
  };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '#' || c == '%' || c == '?' || c == '\\') {
      escape(c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      std::size_t at = i;
      text::next_code_point(text, at);
      std::string_view piece = std::string_view(text).substr(i, at - i);
      if (text::valid_utf8(piece)) {
        out += piece;
      } else {
        for (char b : piece) escape(static_cast<unsigned char>(b));
      }
      i = at;
    }
  }
  out += "?immutable=1";
  return out;
}

// An absolute name never begins with "file:", so SQLite (built to read
// URIs in plain file names) can't take a relative "file:x.velmodb" for the
// URI of another file.
fs::path plain_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

std::string plain_name(const fs::path& path) {
  return plain_path(path).native();
}

Result<Connection, Failure> open_read_only(const std::string& name, int flags) {
  auto c = Connection::open(name, flags | SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!c.ok()) return err(std::move(c).error());
  // The file may come from anywhere: its schema is not trusted.
  if (auto hardened = store::sqlite::harden(*c); !hardened.ok()) {
    return err(Failure::of_layer(hardened.error().message));
  }
  if (auto waits = c->busy_timeout(5000); !waits.ok()) return err(std::move(waits).error());
  return std::move(c).value();
}

// A conversion's data: the folder app's database, tables and rows, copied
// compact into the (absent) staging file.
Result<void, std::string> copy_data(const fs::path& database, const fs::path& staging) {
  auto fail = [&](const std::string& why) { return shown(database) + ": " + why; };
  auto source = open_read_only(plain_name(database), 0);
  if (!source.ok()) return err(fail(source.error().message));
  auto s = source->prepare("VACUUM INTO ?1");
  if (!s.ok()) return err(fail(s.error().message));
  // The staging path's own bytes, so the copy lands at exactly that name.
  if (auto b = s->bind(1, std::string_view(plain_name(staging))); !b.ok()) {
    return err(fail(b.error().message));
  }
  if (auto r = s->run(); !r.ok()) return err(fail(r.error().message));
  return {};
}

// A conversion on its staging file: the data folder's database and stored
// files, the definition, then a checkpoint.
Result<void, std::string> build(const fs::path& staging, const fleet::Bundle& bundle,
                                const std::optional<fs::path>& data_folder) {
  if (data_folder) {
    // No database, or an empty one, holds nothing to copy; anything but a
    // plain file there is said, rather than passed over with its data.
    const fs::path database = *data_folder / "app.db";
    auto found = store::sqlite::regular_file(plain_name(database), "a database");
    if (!found.ok()) return err(found.error().message);
    if (found->value_or(0) > 0) VELMO_CHECK(copy_data(database, staging));
  }
  auto opened = Store::open_file(plain_path(staging));
  if (!opened.ok()) return err(opened.error().message);
  std::shared_ptr<Store> store = std::move(opened).value();
  if (data_folder) {
    if (auto imported = store->import_files(*data_folder); !imported.ok()) {
      return err(imported.error().message);
    }
  }
  if (auto set = store->set_definition(bundle); !set.ok()) return err(set.error().message);
  return checkpoint(*store);
}

}  // namespace

bool is_app_file(const fs::path& path) {
  std::string_view name = file_name(path.native());
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != extension.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != extension[i]) return false;
  }
  return true;
}

fs::path partial(const fs::path& target) {
  std::string_view whole = trimmed(target.native());
  std::string_view name = file_name(whole);
  if (name.empty()) return target / ".partial";
  return fs::path(std::string(whole) + ".partial");
}

Result<void, std::string> finish(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  fs::remove(beside(staging, "-wal"), ec);
  fs::remove(beside(staging, "-shm"), ec);
  if (int e = move_new(staging, target); e != 0) {
    return err(shown(target) + ": " + std::strerror(e));
  }
  sync_folder(target);
  return {};
}

Result<std::shared_ptr<Store>, std::string> create(const fs::path& path, std::string_view name) {
  auto files = templates::definition(name);
  if (!files.ok()) return err(std::move(files).error());
  return create_with(path, fleet::Bundle{std::move(files).value()});
}

Result<std::shared_ptr<Store>, std::string> create_with(const fs::path& path,
                                                        const fleet::Bundle& bundle) {
  VELMO_CHECK(vacant(path));
  const fs::path staging = partial(path);
  clear(staging);
  {
    auto opened = Store::open_file(plain_path(staging));
    if (!opened.ok()) return err(opened.error().message);
    std::shared_ptr<Store> store = std::move(opened).value();
    VELMO_CHECK(fill(*store, bundle));
  }  // the store, with every connection to the staging file, is closed here
  VELMO_CHECK(finish(staging, path));
  auto done = Store::open_file(plain_path(path));
  if (!done.ok()) return err(done.error().message);
  return std::move(done).value();
}

Result<void, std::string> convert(const fs::path& folder,
                                  const std::optional<fs::path>& data_folder,
                                  const fs::path& target) {
  VELMO_CHECK(vacant(target));
  auto bundle = fleet::bundle(folder);
  if (!bundle.ok()) return err(std::move(bundle).error());
  const fs::path staging = partial(target);
  clear(staging);
  if (auto built = build(staging, *bundle, data_folder); !built.ok()) {
    clear(staging);
    return built;
  }
  return finish(staging, target);
}

Result<Connection, Failure> reader(const fs::path& path) {
  // SQLite would wait for ever on a named pipe; a link's journal lies
  // beside its target, where the -wal test below doesn't look.
  if (auto found = store::sqlite::regular_file(plain_name(path), "an app file"); !found.ok()) {
    return err(Failure{SQLITE_CANTOPEN, SQLITE_CANTOPEN, found.error().message});
  }
  if (present(beside(path, "-wal"))) return open_read_only(plain_name(path), 0);
  return open_read_only(uri_of(path), SQLITE_OPEN_URI);
}

std::optional<std::string> name(const fs::path& path) {
  auto c = reader(path);
  if (!c.ok()) return std::nullopt;
  auto s = c->prepare("SELECT content FROM _velmo_definition WHERE path = ?1");
  if (!s.ok() || !s->bind(1, model_path).ok()) return std::nullopt;
  auto row = s->step();
  if (!row.ok() || !*row) return std::nullopt;
  auto content = s->text(0);
  if (!content.ok()) return std::nullopt;
  auto parsed = json::parse(*content);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto app = parsed->find("app");
  if (app == parsed->end() || !app->is_object()) return std::nullopt;
  auto found = app->find("name");
  if (found == app->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Result<model::Model, std::vector<model::Problem>> model(Store& store) {
  auto files = store.definition();
  if (!files.ok()) return err(std::vector<model::Problem>{{"", files.error().message}});
  auto found = files->files.find(std::string(model_path));
  if (found == files->files.end()) {
    return err(std::vector<model::Problem>{{"", "missing: an app has a model"}});
  }
  return loader::parse(found->second);
}

Result<std::vector<migrations::Migration>, std::string> migrations(Store& store) {
  auto files = store.definition();
  if (!files.ok()) return err(std::move(files).error().message);
  auto list = migrations::of(*files);
  if (!list.ok()) return err(list.error().text());
  return std::move(list).value();
}

}  // namespace velmo_core::appfile
