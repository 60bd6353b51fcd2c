/*
 * Finds the desktop app that serves a data folder, starts it when none answers, and sends it tool
 * calls over HTTP on the loopback address. Connecting reads control.json, probes the port and
 * checks which user listens there; if that finds nothing, it spawns the program and repeats the
 * same lookup until it succeeds, the program fails or the time is up. The resulting port and token
 * are all that a call needs. Each call opens its own connection, checks the other end's user
 * before it sends the token, reads until the connection closes and then takes the HTTP response
 * apart.
 */
#include "velmocli/desktop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "velmo_core/descriptor.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/peers.hpp"
#include "velmo_core/text.hpp"

extern char** environ;

namespace velmocli::desktop {

namespace fs = std::filesystem;
namespace vc = velmo_core;

namespace {

constexpr std::string_view identifier = "io.tarvesk.velmo";
constexpr auto probe_time = std::chrono::milliseconds(500);
constexpr auto poll_every = std::chrono::milliseconds(250);
constexpr int start_seconds = 60;
constexpr int answer_seconds = 600;
// control.json is six short lines; anything near this is not the desktop's.
constexpr std::size_t control_cap = std::size_t{1} << 20;

std::string shown(const fs::path& path) {
  return vc::text::valid_or_replaced(path.native());
}

std::string system_text(int error) {
  return std::strerror(error);
}

const char* env(const char* name) {
  return std::getenv(name);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Whether a connection to the port is taken within the probe's time.
bool answers(std::uint16_t port) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and the poll below sets the
  // time limit; a blocking connect would wait as long as the kernel likes.
  vc::Descriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.get() < 0) return false;
  const sockaddr_in address = loopback(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return true;
  }
  if (errno != EINPROGRESS) return false;
  const auto until = std::chrono::steady_clock::now() + probe_time;
  for (;;) {
    // Rounded up: with 0.3 ms left the poll gets 1 ms, where rounding down would give 0 and end
    // the wait early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{s.get(), POLLOUT, 0};
    const int n = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Being writable says only that the attempt is over. SO_ERROR tells how it went: 0 for a
    // connection, ECONNREFUSED when nothing listens.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return false;
    return error == 0;
  }
}

// Takes the text only if all of it is hexadecimal digits. from_chars stops at the first other
// character, so "1g" or "0x10" leaves `end` short of the text's end and fails, as does a value too
// large for N.
template <class N>
bool hex_number(std::string_view text, N& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The errors carry no text because running() takes each of them to mean that no desktop is there.
Result<std::uint16_t> port_of(const Json& control) {
  if (!control.is_object()) return vc::err(std::string());
  auto it = control.find("port");
  if (it == control.end() || !it->is_number_unsigned()) return vc::err(std::string());
  const auto port = it->get<std::uint64_t>();
  if (port == 0 || port > 65535) return vc::err(std::string());
  return static_cast<std::uint16_t>(port);
}

// A status: decimal digits after an optional plus sign, at most 65535.
std::optional<std::uint64_t> status_number(std::string_view text) {
  // One plus sign is dropped here because from_chars accepts none, so "+200" gives 200 and "++200"
  // fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  // The 16-bit type sets the upper limit: from_chars reports "70000" as out of range.
  std::uint16_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// The desktop program to start: VELMO_DESKTOP, else `velmo-desktop` beside
// this command's own executable.
Result<fs::path> desktop_program() {
  if (const char* given = env("VELMO_DESKTOP")) return fs::path(given);
  std::error_code error;
  // The kernel's link to the running executable, so the search depends neither on argv[0] nor on
  // PATH.
  fs::path self = fs::canonical("/proc/self/exe", error);
  if (error) return vc::err(error.message());
  return self.parent_path() / "velmo-desktop";
}

// The tail of what the started desktop writes on standard error: enough
// for its last line, whatever it wrote before.
constexpr std::size_t words_kept = std::size_t{16} << 10;

// A desktop program this command started and waits for: its process and
// the read end of its standard error, which nothing else holds.
class Started {
 public:
  Started(pid_t pid, int words) : pid_(pid), words_(words) {}
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  ~Started() {
    if (words_ >= 0) ::close(words_);
  }

  // Reads what the program writes for `wait`, so that it never blocks on a
  // full pipe.
  void listen(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      // Once the pipe has ended there is nothing to poll, but the time must still pass: connect()
      // relies on this wait to pace its loop.
      if (words_ < 0) {
        std::this_thread::sleep_for(left);
        return;
      }
      pollfd watched{words_, POLLIN, 0};
      const int n = ::poll(&watched, 1, static_cast<int>(left.count()));
      if (n < 0 && errno != EINTR) return;
      // A hang-up counts as ready too; drain() then reads the end and closes the pipe, and the
      // next round sleeps instead.
      if (n > 0) drain();
    }
  }

  // How the program ended when it has: its wait status.
  std::optional<int> ended() {
    // waitpid hands out a child's status once and fails afterwards, so the first result is kept
    // for later calls.
    if (status_) return status_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG the result is 0 while the program still runs; `status_` then stays empty.
    if (r == pid_) {
      status_ = status;
      // What it wrote before it ended is in the pipe already; a program it
      // started may hold the pipe on, so nothing waits for its end.
      drain();
    }
    return status_;
  }

  // The last thing it said, or how it ended when it said nothing.
  std::string last_words() const {
    // Call it after ended() has given a status: with neither output nor status, the 0 used below
    // would read as a normal exit with code 0.
    std::string line = last_line(words_heard_);
    if (!line.empty()) return line;
    const int status = status_.value_or(0);
    if (WIFSIGNALED(status)) {
      const char* name = ::strsignal(WTERMSIG(status));
      return "the desktop app stopped before it answered: " +
             std::string(name ? name : "signal " + std::to_string(WTERMSIG(status)));
    }
    return "the desktop app stopped before it answered (exit code " +
           std::to_string(WEXITSTATUS(status)) + ")";
  }

 private:
  void drain() {
    char buffer[4096];
    // Reads until the pipe is empty, which relies on the O_NONBLOCK that start() sets; otherwise
    // the last read would block while the program stays quiet.
    while (words_ >= 0) {
      const ssize_t n = ::read(words_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The end of the pipe (everything that held it has gone), or
        // nothing more for now.
        if (n == 0) {
          ::close(words_);
          words_ = -1;
        }
        return;
      }
      words_heard_.append(buffer, static_cast<std::size_t>(n));
      // Cut back to the last 16 KiB only once more than 32 KiB has gathered, so that the text
      // isn't moved on every read.
      if (words_heard_.size() > 2 * words_kept) {
        words_heard_.erase(0, words_heard_.size() - words_kept);
      }
    }
  }

  pid_t pid_;
  // -1 once the pipe's end has been read, so that the destructor doesn't close the number a second
  // time.
  int words_;
  std::string words_heard_;
  std::optional<int> status_;
};

// Starts the program: no arguments, the null device for its standard input
// and output, its standard error to a pipe that this command reads while
// it waits, a process group of its own. It is never stopped, and outlives
// this command.
Result<std::unique_ptr<Started>> start(const fs::path& program) {
  // Close-on-exec covers both ends. The program gets the write end as descriptor 2 alone, because
  // a duplicate made by dup2 doesn't carry the flag.
  int words[2];
  if (::pipe2(words, O_CLOEXEC) != 0) return vc::err(system_text(errno));
  // Once this command has ended, what the program writes on standard error
  // goes nowhere: with the broken pipe's signal ignored (which the program
  // inherits), it is a failed write, not the program's end.
  struct sigaction ignore = {};
  // Holds the former action, put back right after the spawn. An ignored signal stays ignored
  // across exec, so the program has its setting by then.
  struct sigaction was = {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &was);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int rc = posix_spawn_file_actions_init(&actions);
  // If only the second init fails, the actions are destroyed here, as the block below that would
  // destroy them is skipped.
  if (rc == 0 && (rc = posix_spawnattr_init(&attributes)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
  }
  pid_t pid = 0;
  if (rc == 0) {
    // `rc ?: x` is the GNU short form: x is evaluated only while rc is 0, so the first failure
    // skips the remaining steps and keeps its code. These functions return the error number and
    // don't report it through errno.
    rc = rc ?: posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    rc = rc ?: posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    rc = rc ?: posix_spawn_file_actions_adddup2(&actions, words[1], 2);
    // File actions run in the order they were added, so the write end must be duplicated to 2
    // before everything from 3 up is closed.
    rc = rc ?: posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Group 0 makes the program the leader of a new group, so a Ctrl-C typed at this command's
    // terminal doesn't reach it. The setting takes effect only with the flag on the next line.
    rc = rc ?: posix_spawnattr_setpgroup(&attributes, 0);
    rc = rc ?: posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    std::string path = program.native();
    char* argv[] = {path.data(), nullptr};
    rc = rc ?: posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ::sigaction(SIGPIPE, &was, nullptr);
  ::close(words[1]);
  // This command's copy of the write end is closed by now. While it stayed open, the read end
  // would never report the end of the pipe.
  if (rc) {
    ::close(words[0]);
    return vc::err(system_text(rc));
  }
  ::fcntl(words[0], F_SETFL, ::fcntl(words[0], F_GETFL) | O_NONBLOCK);
  // The read end belongs to Started from here on, and its destructor closes it.
  return std::make_unique<Started>(pid, words[0]);
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would end this command with SIGPIPE; with it
    // the send fails and the error is returned.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return vc::err(system_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_to_end(int fd) {
  std::string got;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // This is how the receive timeout that call() sets shows up. It limits each wait for bytes,
      // not the whole answer, so one that keeps arriving may take longer than 600 seconds.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return vc::err("no answer in " + std::to_string(answer_seconds) + " seconds");
      }
      return vc::err(system_text(errno));
    }
    if (n == 0) return got;
    // Checked before the append, so `got` never grows past `answer_cap`.
    if (got.size() + static_cast<std::size_t>(n) > answer_cap) {
      return vc::err("the answer is over " + vc::text::thousands(std::uint64_t{answer_cap >> 20}) +
                     " MiB");
    }
    got.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

bool listening_here(std::uint16_t port) {
  return vc::peers::listening_as(port, ::getuid());
}

bool accepted_here(std::uint16_t port, std::uint16_t from) {
  return vc::peers::connected_as({vc::peers::loopback, port}, {vc::peers::loopback, from},
                                 ::getuid());
}

}  // namespace

// Walks back from the end past blank lines: in "one\ntwo\n\n" the first two rounds find nothing
// and the third gives "two". Text with no visible line gives an empty string.
std::string last_line(std::string_view written) {
  std::string_view line;
  while (line.empty() && !written.empty()) {
    const auto end = written.rfind('\n');
    const bool first = end == std::string_view::npos;
    line = trimmed(first ? written : written.substr(end + 1));
    written = first ? std::string_view() : written.substr(0, end);
  }
  std::string out;
  for (char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes other than tab become question marks, so that an escape sequence in the
    // program's output isn't replayed on the terminal: ESC followed by "[31m" prints as "?[31m".
    out += (byte < 0x20 && c != '\t') || byte == 0x7f ? '?' : c;
  }
  return vc::text::valid_or_replaced(out);
}

Result<fs::path> data_folder() {
  if (const char* data = env("VELMO_DATA_DIR")) return fs::path(data);
  if (const char* xdg = env("XDG_DATA_HOME")) return fs::path(xdg) / identifier;
  if (const char* home = env("HOME")) return fs::path(home) / ".local/share" / identifier;
  return vc::err(std::string("HOME is not set"));
}

// Has three outcomes that connect() tells apart. A Desktop is ready for calls; an empty optional
// means none is running, so one may be started or waited for; an error ends the attempt. A missing
// file, an unusable port or a silent one gives the empty optional, while a file that can't be read
// or parsed is an error.
Result<std::optional<Desktop>> Desktop::running(const fs::path& data) {
  const fs::path path = data / "control.json";
  auto read = vc::files::read_bounded(path, {control_cap, true});
  if (!read) {
    const auto& failure = read.error();
    if (failure.error == ENOENT) return std::optional<Desktop>();
    if (failure.too_large) {
      return vc::err(shown(path) + ": over " + vc::text::thousands(std::uint64_t{control_cap}) +
                     " bytes, not the desktop app's");
    }
    if (failure.not_regular) return vc::err(shown(path) + ": not a regular file");
    return vc::err(shown(path) + ": " + system_text(failure.error));
  }
  auto control = vc::json::parse(*read);
  if (!control) return vc::err(shown(path) + ": " + control.error().text());
  auto port = port_of(*control);
  if (!port) return std::optional<Desktop>();
  if (!answers(*port)) return std::optional<Desktop>();
  // The token goes only to this user's listener on 127.0.0.1: a port that
  // another user took once the desktop had gone gets nothing.
  if (!listening_here(*port)) return std::optional<Desktop>();
  auto v = control->find("version");
  // Compared only after a live listener of this user was found, so a control.json left behind by
  // another version counts as no desktop and not as a mismatch. The versions must be equal to the
  // letter.
  if (v == control->end() || !v->is_string() || v->get<std::string>() != version) {
    const std::string found =
        v != control->end() && v->is_string() ? v->get<std::string>() : std::string("unknown");
    return vc::err("the desktop app is version " + vc::text::valid_or_replaced(found) +
                   ", and this command " + std::string(version) +
                   ": install the command again from the desktop app");
  }
  // A token that is missing or not a string is no error at this point; it becomes empty text.
  auto t = control->find("token");
  std::string token = t != control->end() && t->is_string() ? t->get<std::string>() : "";
  return std::optional<Desktop>(Desktop(std::move(token), *port));
}

// The flag in Unreached separates the two sources of a message: false for this command's own
// words, true for what the started program said or how it ended.
vc::Result<Desktop, Unreached> Desktop::connect() {
  auto own = [](std::string message) { return vc::err(Unreached{std::move(message), false}); };
  auto data = data_folder();
  if (!data) return own(std::move(data).error());
  auto found = running(*data);
  if (!found) return own(std::move(found).error());
  if (*found) return std::move(**found);
  auto program = desktop_program();
  if (!program) return own(std::move(program).error());
  // Looked at before the spawn to give a clear message. stat follows links, so a link to a program
  // passes while a folder doesn't.
  struct stat status;
  if (::stat(program->c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return own("the desktop app isn't installed: " + shown(*program) + " not found");
  }
  auto started = start(*program);
  if (!started) return own(shown(*program) + ": " + started.error());
  Started& child = **started;
  // The steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(start_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Waiting and emptying the pipe are one step, at 250 ms a round, so 60 seconds allow about 240
    // lookups at most.
    child.listen(poll_every);
    // Looked up before the child's end is examined, so a desktop that already answers is used even
    // if the started process has ended with an error.
    auto now = running(*data);
    if (!now) return own(std::move(now).error());
    if (*now) return std::move(**now);
    // A desktop that ended well handed its work to the one that holds the
    // data folder, which answers in its stead.
    if (auto ended = child.ended(); ended && !(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0)) {
      return vc::err(Unreached{child.last_words(), true});
    }
  }
  return own("the desktop app didn't start in " + std::to_string(start_seconds) + " seconds");
}

// An error means that no usable answer came: the connection failed, the reply couldn't be read or
// its status wasn't 200. A tool that ran and failed comes back as an Answer with `failed` set, so
// callers check both.
Result<Answer> Desktop::call(const Desktop& desktop, std::string_view tool, const Json& arguments) {
  Json request = Json::object();
  request["tool"] = std::string(tool);
  request["arguments"] = arguments;
  const std::string body = vc::json::dump(request);
  const std::string port = std::to_string(desktop.port_);
  // "Connection: close" is needed because read_to_end() takes the closing of the connection as the
  // end of the answer. Content-Length counts the bytes of the dumped JSON.
  std::string message =
      "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
      desktop.token_ +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  message += body;

  auto exchange = [&]() -> Result<std::string> {
    vc::Descriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return vc::err(system_text(errno));
    const sockaddr_in address = loopback(desktop.port_);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return vc::err(system_text(errno));
    }
    // The port may have changed hands since the desktop was found: the
    // token goes only to this user's program.
    sockaddr_in own{};
    socklen_t size = sizeof own;
    // The kernel chose this side's port when it connected. Together with the desktop's port it
    // names this one connection, so the check covers the program that took it and not just whoever
    // listens.
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&own), &size) != 0) {
      return vc::err(system_text(errno));
    }
    if (!accepted_here(desktop.port_, ntohs(own.sin_port))) {
      return vc::err("port " + port + " is not this user's desktop app");
    }
    timeval wait{answer_seconds, 0};
    if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
      return vc::err(system_text(errno));
    }
    VELMO_CHECK(send_all(s.get(), message));
    return read_to_end(s.get());
  };
  auto raw = exchange();
  if (!raw) return vc::err("the desktop app didn't answer: " + raw.error());
  auto reply = parse_response(*raw);
  if (!reply) return vc::err("the desktop app didn't answer: " + reply.error());
  const std::string status = std::to_string(reply->status);
  auto parsed = vc::json::parse(reply->body);
  // Tested before the status, so an HTML error page from some other server is reported as a
  // foreign program and not as a refusal by the desktop.
  if (!parsed) {
    return vc::err("the program on port " + port + " is not the desktop app (HTTP " + status + ")");
  }
  const Json& answer = *parsed;
  if (reply->status != 200) {
    std::string error = "no message";
    if (answer.is_object()) {
      auto e = answer.find("error");
      if (e != answer.end() && e->is_string()) error = e->get<std::string>();
    }
    return vc::err("the desktop app refused: " + error + " (HTTP " + status + ")");
  }
  // Fields that the answer lacks, or a `failed` that isn't a boolean, leave the defaults of Answer
  // in place.
  Answer out;
  if (answer.is_object()) {
    if (auto r = answer.find("result"); r != answer.end()) out.result = *r;
    if (auto f = answer.find("failed"); f != answer.end() && f->is_boolean()) {
      out.failed = f->get<bool>();
    }
  }
  return out;
}

// Expects all the bytes up to the connection's close. Content-Length isn't consulted: the body is
// whatever follows the first blank line.
Result<Response> parse_response(std::string_view bytes) {
  auto fail = [] { return vc::err(std::string("not an HTTP response")); };
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail();
  const std::string_view head = bytes.substr(0, end);
  if (!vc::text::valid_utf8(head)) return fail();
  Response out;
  out.body = std::string(bytes.substr(end + 4));
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return fail();
  // In "HTTP/1.1 200 OK" the spaces are at 8 and 12, so 12 - 8 - 1 = 3 characters give "200".
  // Without a second space the rest of the line is taken. Two spaces in a row leave an empty
  // status, which fails.
  const auto next = status_line.find(' ', space + 1);
  auto status = status_number(status_line.substr(
      space + 1, next == std::string_view::npos ? std::string_view::npos : next - space - 1));
  if (!status) return fail();
  out.status = static_cast<std::uint16_t>(*status);
  bool chunked = false;
  // `line_end` is the end of the line before, so the first round skips the status line; npos means
  // that the last header has been handled.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name matches in any case, but the value has to be "chunked" alone: a list such as "gzip,
    // chunked" leaves the body as it came.
    if (vc::text::ascii_iequal(line.substr(0, colon), "transfer-encoding") &&
        vc::text::ascii_iequal(trimmed(line.substr(colon + 1)), "chunked")) {
      chunked = true;
    }
  }
  if (chunked) {
    auto decoded = dechunk(out.body);
    if (!decoded) return fail();
    out.body = std::move(*decoded);
  }
  return out;
}

// Joins the chunks of a body: "4\r\nWiki\r\n0\r\n\r\n" gives "Wiki". A body that stops before its
// zero-size chunk yields nothing rather than the part that came.
std::optional<std::string> dechunk(std::string_view bytes) {
  std::string out;
  for (;;) {
    if (bytes.size() < 2) return std::nullopt;
    const auto line_end = bytes.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view line = bytes.substr(0, line_end);
    if (!vc::text::valid_utf8(line)) return std::nullopt;
    // Drops a chunk extension, so "1A;x=1" leaves "1A", which is 26 bytes.
    line = trimmed(line.substr(0, line.find(';')));
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    std::uint64_t size = 0;
    // One plus sign was removed above; a second sign is refused.
    if (line.empty() || line.front() == '+' || line.front() == '-' || !hex_number(line, size)) {
      return std::nullopt;
    }
    // The zero-size chunk ends the body, and trailer lines after it are ignored.
    if (size == 0) return out;
    bytes.remove_prefix(line_end + 2);
    // Compared in 64 bits before the size is used, so a huge size is refused here and never
    // reaches the append.
    if (bytes.size() < size) return std::nullopt;
    out.append(bytes.substr(0, size));
    bytes.remove_prefix(size);
    // Each chunk's data must be followed by at least two more bytes, its line end, before the next
    // size line is read.
    if (bytes.size() < 2) return std::nullopt;
    bytes.remove_prefix(2);
  }
}

}  // namespace velmocli::desktop
