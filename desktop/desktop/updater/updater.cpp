/*
 * Carries an update from settings to a swapped program in a fixed order. Updater::make turns
 * checked settings into an Updater, check gives a Found or none, download turns that Found into a
 * Download, and install passes its descriptor to install_release with the same key. Each step
 * needs the result of the one before, and failures come back as text. The settings override is
 * shared by the whole process behind one mutex; an Updater keeps its own copy, so a later
 * configure doesn't change it. exec_program stands apart and replaces the running process.
 */
#include "desktop/updater/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "desktop/updater/unpack.hpp"
#include "velmo_core/text.hpp"

#ifndef VELMO_UPDATE_ENDPOINT
#define VELMO_UPDATE_ENDPOINT ""
#endif
#ifndef VELMO_UPDATE_PUBLIC_KEY
#define VELMO_UPDATE_PUBLIC_KEY ""
#endif

namespace desktop::updater {

namespace fs = std::filesystem;
namespace vc = velmo_core;
namespace http = velmo_core::http;

namespace {

// 64 KiB, or 65536 bytes, set by check as the limit on the manifest's answer.
constexpr std::size_t manifest_cap = 64 << 10;
// Pieces are gathered to this size before they go to the file.
constexpr std::size_t download_flush = 1 << 20;

// Both configured and configure take this before they touch settings_override. A static inside a
// function is built at the first call, so neither depends on the order in which globals are
// initialised.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
std::optional<Settings>& settings_override() {
  static std::optional<Settings> s;
  return s;
}

bool https_address(std::string_view url) {
  return url.size() > 8 && vc::text::lower(url.substr(0, 8)) == "https://";
}

// The first content-length header decides, and digits must fill its value: "1024" gives 1024,
// while "1024x", an empty value or a number past 64 bits gives none. The download goes on without
// a total then.
std::optional<std::uint64_t> announced_length(const std::vector<http::Header>& headers) {
  for (const auto& h : headers) {
    if (h.name != "content-length") continue;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
    if (ec != std::errc() || end != h.value.data() + h.value.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// An unnamed file in `folder`, gone once closed; where the file system has
// no unnamed files, a named one removed at once.
vc::Result<int, std::string> unnamed_file(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Any failure above leads here, so the error reported is that of this second way. mkostemp
  // writes the chosen name over the X's, so the string must be writable, and unlink then uses it.
  std::string pattern = (folder / ".velmo-release-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return vc::err(folder.string() + ": " + std::strerror(errno));
  ::unlink(pattern.c_str());
  return fd;
}

// A write may take fewer bytes than it was given: with 4096 of 1048576 taken, the other 1044480 go
// round again. An interrupted call is repeated with nothing removed, and empty input succeeds
// without a write.
vc::Result<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vc::err(std::string("the release can't be kept: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Settings built_in() {
  Settings s;
  s.endpoint = VELMO_UPDATE_ENDPOINT;
  s.public_key = VELMO_UPDATE_PUBLIC_KEY;
  return s;
}

// The copy is made under the lock, so the caller can go on using it while another thread calls
// configure.
Settings configured() {
  std::lock_guard lock(settings_mutex());
  if (settings_override()) return *settings_override();
  return built_in();
}

void configure(Settings settings) {
  std::lock_guard lock(settings_mutex());
  settings_override() = std::move(settings);
}

vc::Result<Updater, std::string> Updater::make(Settings settings, std::string_view current) {
  if (settings.endpoint.empty()) {
    return vc::err(std::string("Updater does not have any endpoints set."));
  }
  if (!https_address(settings.endpoint)) {
    return vc::err(
        std::string("The configured updater endpoint must use a secure protocol like `https`."));
  }
  if (settings.public_key.empty()) {
    return vc::err(
        std::string("The updater has no public key set, and nothing is downloaded without one."));
  }
  VELMO_TRY(auto key, minisign::read_public_key(settings.public_key));
  auto version = parse_version(current);
  if (!version) {
    return vc::err("this program's version " + std::string(current) + " is not a semantic version");
  }
  fs::path program;
  if (settings.program) {
    program = *settings.program;
  } else {
    // Read once: after a swap /proc/self/exe names the former release.
    static const vc::Result<fs::path, std::string> launched = [] {
      std::error_code ec;
      fs::path exe = fs::read_symlink("/proc/self/exe", ec);
      if (ec) {
        return vc::Result<fs::path, std::string>(vc::err("this program's file: " + ec.message()));
      }
      return vc::Result<fs::path, std::string>(std::move(exe));
    }();
    // The first reading is kept whole, an error included, and each later call without
    // settings.program gets the same one.
    if (!launched) return vc::err(launched.error());
    program = *launched;
  }
  http::Options options;
  options.extra_ca = settings.extra_ca;
  options.https_only = true;
  VELMO_TRY(auto client, http::Client::make(vc::runtime::shared(), std::move(options)));
  return Updater(std::move(settings), std::move(*version), key, std::move(program),
                 std::move(client));
}

vc::runtime::Task<vc::Result<std::optional<Found>, std::string>> Updater::check() const {
  http::Request request;
  request.url = settings_.endpoint;
  request.headers = {{"accept", "application/json"}};
  request.limit = manifest_cap;
  auto answer = co_await client_.send(std::move(request));
  if (!answer) co_return vc::err("Could not fetch the update manifest: " + answer.error().message);
  if (answer->status < 200 || answer->status > 299) {
    co_return vc::err(std::string("Could not fetch a valid release JSON from the remote"));
  }
  auto release = read_manifest(answer->body, this_platform);
  if (!release) co_return vc::err(std::move(release).error());
  // Strictly newer: with 1.4.0 running, a manifest at 1.4.0 or 1.3.9 is a success that holds none,
  // which a caller can tell from an error.
  if (!newer(release->version, current_)) co_return std::optional<Found>();
  co_return std::optional<Found>(
      Found{release->version.text(), std::move(release->url), std::move(release->signature)});
}

vc::runtime::Task<vc::Result<Download, std::string>> Updater::download(const Found& found,
                                                                       OnChunk on_chunk) const {
  // The signature's text and the address are checked before a file is made or a request sent.
  auto signature = minisign::read_signature(found.signature);
  if (!signature) co_return vc::err(std::move(signature).error());
  if (!https_address(found.url)) {
    co_return vc::err(
        std::string("The release's address must use a secure protocol like `https`."));
  }
  // Two steps up from the program file: /opt/velmo/program gives /opt, the folder that holds the
  // program folder.
  auto made = unnamed_file(program_.parent_path().parent_path());
  if (!made) co_return vc::err(std::move(made).error());
  // From here kept owns the descriptor, so each early co_return below closes it and the unnamed
  // file goes with it.
  Download kept(*made, std::move(*signature));

  http::Request request;
  request.url = found.url;
  request.timeout = std::nullopt;
  request.connect = std::chrono::milliseconds{30'000};
  request.limit = static_cast<std::size_t>(settings_.release_cap);
  auto opened = co_await client_.open(std::move(request));
  if (!opened) co_return vc::err("Could not download the release: " + opened.error().message);
  http::Stream stream = std::move(*opened);
  if (stream.status() < 200 || stream.status() > 299) {
    co_return vc::err("Download request failed with status: " + std::to_string(stream.status()));
  }
  const auto total = announced_length(stream.headers());
  minisign::Prehash hash;
  std::string pending;
  pending.reserve(download_flush);
  const int fd = kept.fd();
  // Refers to pending itself, without a copy. The coroutine is suspended while this runs on a
  // blocking thread, so pending doesn't change during the write.
  auto flush = [&pending, fd] { return write_all(fd, pending); };
  while (true) {
    auto piece = co_await stream.next();
    if (!piece) co_return vc::err("Could not download the release: " + piece.error().message);
    if (!*piece) break;
    const std::string& bytes = **piece;
    // Hashed in the order received, so the digest doesn't depend on where the flushes fall.
    hash.update(bytes);
    pending += bytes;
    if (on_chunk) on_chunk(bytes.size(), total);
    // The mark can be passed by part of a piece: 1048000 bytes held and a piece of 16384 make
    // 1064384, written in one go.
    if (pending.size() >= download_flush) {
      auto written = co_await vc::runtime::blocking(flush);
      // Two layers can fail: the outer error is the blocking job's own, the inner one comes from
      // write_all.
      if (!written) co_return vc::err(written.error().text);
      if (!*written) co_return vc::err(std::move(*written).error());
      pending.clear();
    }
  }
  // Writes what stayed below the flush size; with nothing pending, write_all does nothing.
  auto written = co_await vc::runtime::blocking(flush);
  if (!written) co_return vc::err(written.error().text);
  if (!*written) co_return vc::err(std::move(*written).error());
  // Comes after the last write and before kept is given out, so a release that fails the check
  // never reaches the caller.
  if (auto checked = minisign::verify(key_, kept.signature(), hash.finish()); !checked) {
    co_return vc::err(std::move(checked).error());
  }
  co_return std::move(kept);
}

vc::Result<void, std::string> Updater::install(const Download& download) const {
  return install_release(download.fd(), key_, download.signature(), program_);
}

std::string exec_program(const fs::path& program, const std::vector<std::string>& args) {
  // Sockets and files opened without close-on-exec (a listening socket
  // among them) would stay held, unseen, by the program that follows.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      int fd = -1;
      auto [end, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
      // "." and ".." fail the number parse and are passed over. The listing's own descriptor is
      // left to closedir.
      if (ec != std::errc() || fd <= 2 || fd == own) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      // Marked, not closed: if execv fails, this process goes on with its files still open.
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(dir);
  }
  // execv wants writable character pointers ended by a null. copy owns the characters, so it must
  // live as long as argv.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace desktop::updater
