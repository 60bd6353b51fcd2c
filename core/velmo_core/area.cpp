/*
 * Turns a path below an area into a held folder descriptor plus one final name, then reads,
 * removes or replaces the file through that pair. Target::locate does the walk with a stack of
 * open folders and a queue of names still to visit, into which link texts are spliced. The judge
 * is asked there first and again at read, remove, Replacement::open and commit, since the name may
 * hold another file by then. A Replacement goes through open, write and commit in that order, and
 * its destructor deletes the new file unless the rename went through.
 */
#include "velmo_core/area.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "velmo_core/id.hpp"

namespace velmo_core::files {
namespace {

constexpr int max_hops = 40;

std::optional<FileId> of_statx(int dir, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dir, name, flags, STATX_INO | STATX_BTIME, &sx) != 0) return std::nullopt;
  FileId id{makedev(sx.stx_dev_major, sx.stx_dev_minor), static_cast<ino_t>(sx.stx_ino), 0, 0,
            false};
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    id.born_s = sx.stx_btime.tv_sec;
    id.born_ns = sx.stx_btime.tv_nsec;
    id.born = true;
  }
  return id;
}

Failed system_failure(int error) {
  return Failed{Failed::Why::system, error, std::strerror(error)};
}

// A name still to walk, and whether a link's text gave it.
struct Part {
  std::string name;
  // Matters for the last name alone: with "d" a link to a folder, "d/new" can still be a new file,
  // since "new" came from the caller.
  bool from_link = false;
};

// The path's components that name something: empty ones and "." drop out.
std::vector<Part> components(std::string_view path, bool from_link) {
  std::vector<Part> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(Part{std::string(part), from_link});
    start = end + 1;
  }
  return parts;
}

// The canonical path of the area's folder, for absolute links that name
// places inside it.
std::optional<std::string> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// What of an absolute link's target lies below `area`, none when it lies
// outside; "" for the area itself.
std::optional<std::string_view> below(std::string_view target, std::string_view area) {
  while (area.size() > 1 && area.back() == '/') area.remove_suffix(1);
  if (!target.starts_with(area)) return std::nullopt;
  std::string_view rest = target.substr(area.size());
  if (rest.empty()) return rest;
  // A shared prefix must end at a separator: with area "/srv/a", the target "/srv/ab" leaves "b"
  // and is turned down, while "/srv/a/b" leaves "/b". For the area "/" the slash is already used
  // up, so any rest will do.
  if (area != "/" && rest.front() != '/') return std::nullopt;
  return rest;
}

// A link's own text, read from the folder that holds it.
Result<std::string, int> link_text(int folder, const std::string& name) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), buffer.data(), buffer.size());
  if (n < 0) return err(errno);
  // readlinkat cuts a long text without an error, so a full buffer may hold a cut one: 4095 bytes
  // pass, 4096 are turned down.
  if (static_cast<std::size_t>(n) >= buffer.size()) return err(ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(n));
  if (buffer.find('\0') != std::string::npos) return err(EINVAL);
  return buffer;
}

}  // namespace

std::optional<FileId> file_id(const std::filesystem::path& path, bool follow) {
  return of_statx(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

std::optional<FileId> file_id_at(int folder, const char* name, bool follow) {
  return of_statx(folder, name, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

std::optional<FileId> file_id_of(int fd) {
  return of_statx(fd, "", AT_EMPTY_PATH);
}

Result<Target, Failed> Target::locate(const std::filesystem::path& area, std::string_view rest,
                                      Judge judge) {
  const Failed outside{Failed::Why::outside, 0, {}};
  const Failed missing{Failed::Why::missing, 0, {}};
  if (area.empty() || area.native().find('\0') != std::string::npos) return err(outside);
  // The area itself is trusted as the person gave it, links and all.
  const auto home = real_path(area);
  if (!home) return err(outside);
  Descriptor root(::open(home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return err(outside);
  const std::string given = area.native();

  // The folders walked into, the area's first; ".." of a link steps back.
  std::vector<std::shared_ptr<Descriptor>> walked;
  walked.push_back(std::make_shared<Descriptor>(std::move(root)));
  const std::vector<Part> asked = components(rest, false);
  if (asked.empty()) return err(outside);
  std::filesystem::path joined = area;
  for (const Part& p : asked) joined /= p.name;
  std::deque<Part> pending(asked.begin(), asked.end());
  int hops = 0;

  // Follows the link `name` in the current folder: its target's components
  // go before what is left.
  auto follow = [&](const std::string& name) -> std::optional<Failed> {
    // One count serves the whole walk, so links that point at each other end here on the 41st hop,
    // as missing.
    if (++hops > max_hops) return missing;
    auto text = link_text(walked.back()->get(), name);
    if (!text) return text.error() == ENOENT ? missing : outside;
    std::string_view target = *text;
    if (target.starts_with('/')) {
      auto inner = below(target, *home);
      // Links may spell the area either way: for an area given as "/data" that resolves to
      // "/mnt/d", both "/mnt/d/x" and "/data/x" come down to "/x".
      if (!inner) inner = below(target, given);
      if (!inner) {
        // Outside: a target that isn't there is a dangling link all the same.
        struct stat st {};
        return ::stat(std::string(target).c_str(), &st) == 0 ? outside : missing;
      }
      // An absolute target starts over from the area's folder; a relative one goes on from the
      // folder that holds the link, which is still on top of the stack.
      walked.resize(1);
      target = *inner;
    }
    const std::vector<Part> more = components(target, true);
    pending.insert(pending.begin(), more.begin(), more.end());
    return std::nullopt;
  };

  while (!pending.empty()) {
    Part next_part = std::move(pending.front());
    pending.pop_front();
    std::string& part = next_part.name;
    if (part == "..") {
      // Stepping back pops the stack instead of opening "..", so it returns to the folder the walk
      // came through; at the area's own folder there is nothing left to pop.
      if (walked.size() == 1) return err(outside);
      walked.pop_back();
      continue;
    }
    const int here = walked.back()->get();
    if (!pending.empty()) {
      Descriptor next(
          ::openat(here, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next) {
        walked.push_back(std::make_shared<Descriptor>(std::move(next)));
        continue;
      }
      const int e = errno;
      struct stat st {};
      // With O_NOFOLLOW and O_DIRECTORY a link fails to open with one of these two codes, but a
      // plain file gives ENOTDIR as well, so the mode is looked up to tell them apart.
      if ((e == ELOOP || e == ENOTDIR) &&
          ::fstatat(here, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (auto failed = follow(part)) return err(std::move(*failed));
        continue;
      }
      return err(missing);
    }
    // The last name: a link there is followed too; nothing there is a new
    // file, unless a link led here.
    struct stat st {};
    if (::fstatat(here, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A link's target that isn't there is a dangling link, never a
      // new file made through it.
      if (errno != ENOENT || next_part.from_link) return err(missing);
    } else if (S_ISLNK(st.st_mode)) {
      if (auto failed = follow(part)) return err(std::move(*failed));
      continue;
    }
    Target out;
    out.folder_ = walked.back();
    out.name_ = std::move(part);
    out.path_ = std::move(joined);
    out.judge_ = std::move(judge);
    if (auto no = out.judged_name()) return err(Failed{Failed::Why::refused, 0, std::move(*no)});
    return out;
  }
  // Reached when the names run out on a folder, as with "a/.." or a link to the area itself: no
  // file was named.
  return err(outside);
}

std::optional<std::string> Target::judged(int fd) const {
  if (!judge_) return std::nullopt;
  return judge_(folder(), name_, file_id_of(fd));
}

std::optional<std::string> Target::judged_name() const {
  if (!judge_) return std::nullopt;
  return judge_(folder(), name_, file_id_at(folder(), name_.c_str()));
}

Result<std::string, ReadFailure> Target::read(std::size_t cap) const {
  auto failed = [](const char* step, int error) {
    return err(ReadFailure{.step = step, .error = error});
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the fstat check then
  // turns down; O_NOFOLLOW makes it fail if a link has taken the name since locate.
  const Descriptor fd(
      ::openat(folder(), name_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return failed("could not open", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("could not open", errno);
  if (S_ISDIR(st.st_mode)) return failed("could not read", EISDIR);
  if (!S_ISREG(st.st_mode)) return err(ReadFailure{.step = "could not read", .not_regular = true});
  if (auto no = judged(fd.get())) {
    return err(ReadFailure{.step = "could not open", .refused = std::move(*no)});
  }
  return read_descriptor(fd.get(), st, cap);
}

Result<void, Failed> Target::remove() const {
  if (auto no = judged_name()) return err(Failed{Failed::Why::refused, 0, std::move(*no)});
  if (::unlinkat(folder(), name_.c_str(), 0) != 0) return err(system_failure(errno));
  return {};
}

Result<Replacement, Failed> Replacement::open(const Target& target) {
  mode_t mode = 0666;
  struct stat st {};
  if (::fstatat(target.folder(), target.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return err(system_failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return err(system_failure(errno));
  }
  if (auto no = target.judged_name()) return err(Failed{Failed::Why::refused, 0, std::move(*no)});
  Replacement r(target);
  for (int tries = 0; tries < 8; ++tries) {
    r.temp_ = "." + target.name() + "." + id::new_id() + ".partial";
    // Made with 0600 so that other users can't open it before fchmod sets the final rights. Only a
    // name clash is worth another try.
    r.fd_ = ::openat(target.folder(), r.temp_.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (r.fd_ >= 0 || errno != EEXIST) break;
  }
  if (r.fd_ < 0) {
    const int e = errno;
    // The name is cleared because a file under it, if there is one, was not made here, and the
    // destructor would unlink it.
    r.temp_.clear();
    return err(system_failure(e));
  }
  // The new file takes the old one's rights, or the usual ones for a new file.
  if (mode == 0666) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    // fchmod takes no notice of the umask, so it is applied by hand: 0666 under 022 becomes 0644.
    mode &= ~mask;
  }
  if (::fchmod(r.fd_, mode) != 0) return err(system_failure(errno));
  return r;
}

// The source is left with no descriptor, no name and done_ true, so its destructor neither closes
// nor unlinks what now belongs to the new object.
Replacement::Replacement(Replacement&& other) noexcept
    : target_(other.target_),
      temp_(std::exchange(other.temp_, {})),
      fd_(std::exchange(other.fd_, -1)),
      done_(std::exchange(other.done_, true)) {}

Replacement::~Replacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_ && !temp_.empty()) ::unlinkat(target_.folder(), temp_.c_str(), 0);
}

Result<void, std::string> Replacement::write(std::string_view bytes) {
  if (fd_ < 0 || done_) return err(std::string(std::strerror(EBADF)));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, Failed> Replacement::commit() {
  if (fd_ < 0 || done_) return err(system_failure(EBADF));
  // The bytes must reach the disk before the rename, or a crash could leave the final name on a
  // file that lacks its contents.
  if (::fsync(fd_) != 0) return err(system_failure(errno));
  int closed = ::close(fd_);
  // Cleared even when close fails, so the destructor never closes a number that may be in use
  // again; a second commit then gets EBADF.
  fd_ = -1;
  if (closed != 0) return err(system_failure(errno));
  // What the name holds may have changed since the open: judged again right
  // before it is replaced.
  if (auto no = target_.judged_name()) return err(Failed{Failed::Why::refused, 0, std::move(*no)});
  if (::renameat(target_.folder(), temp_.c_str(), target_.folder(), target_.name().c_str()) != 0)
    return err(system_failure(errno));
  // Set before the folder is flushed: the temporary name is gone, so nothing is left to remove. An
  // error from that flush means the file was replaced, but the rename may not survive a crash.
  done_ = true;
  if (::fsync(target_.folder()) != 0) return err(system_failure(errno));
  return {};
}

}  // namespace velmo_core::files
