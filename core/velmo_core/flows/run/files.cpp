// The `files` step and `askFolder`.
//
// A `files` step is one task on the blocking pool: the path's resolution and
// the operation together, so a step waits on the pool once. What is on disk
// is never trusted to be what its name says: a read opens without blocking
// and refuses anything fstat calls not a regular file (a FIFO would hold the
// run for good), and reads at most one byte past the limit; a write makes a
// new file beside the old one and renames it over only once it is whole, so
// a full disk leaves the old file as it was; a list stops as soon as its
// value would pass the run's byte limit, and at the run's deadline.
//
// `askFolder` asks nobody itself: it answers from the run's folders, or
// leaves the request for the run path, which asks the user after the run
// has ended and starts it again.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "velmo_core/builtins/paths.hpp"
#include "velmo_core/descriptor.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::flows::run {

namespace {

using Steady = std::chrono::steady_clock;
// The interpreter's member `folders` hides the namespace inside its functions.
namespace grants = velmo_core::folders;

enum class Op { read, write, list, remove };

constexpr std::pair<std::string_view, Op> operations[] = {
    {"read", Op::read}, {"write", Op::write}, {"list", Op::list}, {"delete", Op::remove}};

// Why a file task gave no value. `size` and `time` are the run's limits.
struct Refusal {
  enum class Stop { none, size, time };
  store::Code code = store::Code::failed_precondition;
  std::string message;
  Stop stop = Stop::none;
};

Refusal system(int error) {
  return Refusal{store::Code::failed_precondition, std::strerror(error)};
}

struct Work {
  Op op = Op::read;
  std::string path;     // as the flow gave it; for a list, without trailing "/"
  std::string resolve;  // what `Paths::resolve` is given
  std::string content;
  std::uint64_t limit = 0;
  Steady::time_point deadline;
  std::shared_ptr<const builtins::Paths> paths;
};

// Well-formed UTF-8, by the text helper's rule; runs of ASCII, the bulk of
// most text files, are passed over eight bytes at a time.
bool utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080'8080'8080'8080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // One sequence, as long as its lead byte says; a byte that leads none
    // fails the check on its own.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    const std::string_view one = s.substr(i, length);
    if (one.size() < length || !text::valid_utf8(one)) return false;
    i += length;
  }
  return true;
}

// A file that is not one to read or change: refused as the resolution
// would have refused it.
Refusal judged(std::string words) {
  return Refusal{store::Code::permission_denied, std::move(words)};
}

Refusal failed(files::Failed f) {
  if (f.why == files::Failed::Why::refused) return judged(std::move(f.words));
  return Refusal{store::Code::failed_precondition, std::move(f.words)};
}

Result<json::Value, Refusal> read_file(const Work& w, const files::Target& file) {
  auto read = file.read(static_cast<std::size_t>(w.limit));
  if (!read) {
    files::ReadFailure f = std::move(read).error();
    if (!f.refused.empty()) return err(judged(std::move(f.refused)));
    if (f.too_large) {
      return err(Refusal{
          store::Code::failed_precondition,
          fmt::format("the file is larger than {} KB, the most a flow reads", w.limit / 1024)});
    }
    if (f.not_regular) return err(Refusal{store::Code::failed_precondition, "not a regular file"});
    return err(system(f.error));
  }
  std::string bytes = std::move(read).value();
  if (!utf8(bytes)) {
    return err(Refusal{store::Code::failed_precondition, "not a text file: UTF-8 is read"});
  }
  json::Value out = json::Value::object();
  out["path"] = w.path;
  out["text"] = std::move(bytes);
  return out;
}

Result<json::Value, Refusal> write_file(const Work& w, const files::Target& target) {
  auto opened = files::Replacement::open(target);
  if (!opened) return err(failed(std::move(opened).error()));
  files::Replacement file = std::move(opened).value();
  if (auto done = file.write(w.content); !done) {
    return err(Refusal{store::Code::failed_precondition, std::move(done).error()});
  }
  if (auto done = file.commit(); !done) return err(failed(std::move(done).error()));
  json::Value out = json::Value::object();
  out["path"] = w.path;
  return out;
}

Result<json::Value, Refusal> remove_file(const files::Target& target) {
  if (auto done = target.remove(); !done) return err(failed(std::move(done).error()));
  return json::Value(nullptr);
}

Result<json::Value, Refusal> list_folder(const Work& w, const files::Target& place) {
  // A fresh description of the folder the walk reached, so the listing's
  // position is its own.
  const Descriptor fd(
      ::openat(place.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return err(system(errno));
  const int own = ::dup(fd.get());
  if (own < 0) return err(system(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own), &::closedir);
  if (!dir) {
    const int e = errno;
    ::close(own);
    return err(system(e));
  }
  std::vector<std::pair<std::string, std::uint64_t>> found;
  // The value's size as `size` counts it: 2 for the list, then each item
  // and its separator. An item is {"path": p, "size": n}: 2, "path" and its
  // text (4 + 3 + p + 2), "size" and its number (4 + 3 + 8).
  std::uint64_t total = 2;
  const std::string prefix = w.path + "/";
  for (std::size_t seen = 1;; ++seen) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return err(system(errno));
      break;
    }
    if (seen % 256 == 0 && Steady::now() > w.deadline) {
      return err(Refusal{store::Code::resource_exhausted, {}, Refusal::Stop::time});
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry's own kind: links are not followed, so a link to a file is
    // not a file of the folder.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the folder was read
      return err(system(errno));
    }
    if (!S_ISREG(st.st_mode)) continue;
    std::string path = prefix + text::valid_or_replaced(name);
    total += path.size() + 27;
    if (total > w.limit)
      return err(Refusal{store::Code::resource_exhausted, {}, Refusal::Stop::size});
    found.emplace_back(std::move(path), static_cast<std::uint64_t>(st.st_size));
  }
  std::sort(found.begin(), found.end());
  json::Value out = json::Value::array();
  auto& items = out.get_ref<json::Value::array_t&>();
  items.reserve(found.size());
  for (auto& [path, bytes] : found) {
    json::Value item = json::Value::object();
    item["path"] = std::move(path);
    item["size"] = bytes;
    items.push_back(std::move(item));
  }
  return out;
}

Result<json::Value, Refusal> carry_out(const Work& w) {
  const bool writes = w.op == Op::write || w.op == Op::remove;
  auto resolved =
      w.paths ? w.paths->resolve(w.resolve, writes) : builtins::Paths{}.resolve(w.resolve, writes);
  if (!resolved) {
    store::Error e = std::move(resolved).error();
    return err(Refusal{e.code, std::move(e.message)});
  }
  switch (w.op) {
    case Op::read:
      return read_file(w, *resolved);
    case Op::write:
      return write_file(w, *resolved);
    case Op::list:
      return list_folder(w, *resolved);
    case Op::remove:
      return remove_file(*resolved);
  }
  return err(Refusal{store::Code::internal, "an operation on files"});
}

}  // namespace

runtime::Task<Tried<json::Value>> Interpreter::files(std::string at, const json::Value& args) {
  const std::pair<std::string_view, Op>* chosen = nullptr;
  const std::string* path = nullptr;
  for (const auto& operation : operations) {
    const auto found = args.find(operation.first);
    if (found != args.end() && found->is_string()) {
      chosen = &operation;
      path = &found->get_ref<const std::string&>();
      break;
    }
  }
  if (!chosen) {
    co_return err(
        Failure::invalid(std::move(at), "`read`, `write`, `list` or `delete`, with a path"));
  }
  std::string op_at = flows::pointer(at, chosen->first);

  Work w;
  w.op = chosen->second;
  w.path = *path;
  w.limit = limits.bytes;
  w.paths = services.paths;
  if (w.op == Op::list) {
    while (!w.path.empty() && w.path.back() == '/') w.path.pop_back();
    w.resolve = w.path + "/.list";
  } else {
    w.resolve = w.path;
  }
  if (w.op == Op::write) {
    const auto text = args.find("text");
    if (text != args.end() && text->is_string()) w.content = text->get<std::string>();
  }
  const auto left = limits.timeout - elapsed();
  w.deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                   std::max(left, std::chrono::nanoseconds(0)));

  auto job = [w = std::move(w)]() { return carry_out(w); };
  auto done = co_await runtime::blocking(std::move(job));
  if (!done) {
    co_return err(
        Failure::of(std::move(op_at), store::Code::internal, std::move(done).error().text));
  }
  auto outcome = std::move(done).value();
  if (outcome) co_return std::move(outcome).value();
  Refusal refusal = std::move(outcome).error();
  switch (refusal.stop) {
    case Refusal::Stop::size:
      co_return err(oversize(std::move(at)));
    case Refusal::Stop::time:
      co_return err(overtime(std::move(op_at)));
    case Refusal::Stop::none:
      break;
  }
  co_return err(Failure::of(std::move(op_at), refusal.code, std::move(refusal.message)));
}

runtime::Task<Tried<json::Value>> Interpreter::ask_folder(std::string at, const json::Value& args) {
  std::string message;
  if (const auto m = args.find("message"); m != args.end() && m->is_string()) {
    message = m->get<std::string>();
  }
  bool write = false;
  if (const auto w = args.find("write"); w != args.end() && w->is_boolean()) write = w->get<bool>();

  // The answer looks whether a granted folder still exists: a look at the
  // disk, so it goes to the blocking pool.
  auto job = [folders = folders, message, write]() { return folders.answer(message, write); };
  auto done = co_await runtime::blocking(std::move(job));
  if (!done) {
    co_return err(Failure::of(std::move(at), store::Code::internal, std::move(done).error().text));
  }
  grants::Answer answer = std::move(done).value();
  switch (answer.outcome) {
    case grants::Answer::Outcome::path:
      co_return json::Value(std::move(answer.text));
    case grants::Answer::Outcome::refused:
      co_return err(
          Failure::of(std::move(at), store::Code::permission_denied, std::move(answer.text)));
    case grants::Answer::Outcome::ask:
      asked = grants::FolderRequest{std::move(message), write};
      co_return err(Failure{std::move(at),
                            "the user is asked for a folder: the run starts again with the answer",
                            true, store::Code::failed_precondition});
    case grants::Answer::Outcome::unavailable:
      break;
  }
  co_return err(Failure::of(std::move(at), store::Code::unavailable, std::move(answer.text)));
}

}  // namespace velmo_core::flows::run
