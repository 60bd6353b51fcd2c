/*
 * Turns one audited read into a line of JSON and puts it on the disk before reporting success. The
 * file descriptor that open obtains belongs to the ReadAudit until its destructor closes it. For
 * each read, record has line build the whole text first, then writes and syncs it under the file
 * lock; a system error in either step ends the call with the error made by fault.
 */
#include "velmo_core/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "velmo_core/json/value.hpp"
#include "velmo_core/time.hpp"

namespace velmo_core::audit {
namespace {

// The first match wins: a developer acting as a test user is logged as "developer", and "visitor"
// remains for a caller with no flag and no user.
std::string_view as_whom(const store::Caller& caller, bool developer) {
  if (developer) return "developer";
  if (caller.test_user) return "test-user";
  if (caller.script_role) return "script-role";
  if (caller.user) return "user";
  return "visitor";
}

store::Error fault(const std::string& path, int error) {
  return store::Error(store::Code::unavailable, "the read audit can't be written (" + path + ": " +
                                                    std::strerror(error) + "): nothing is read");
}

}  // namespace

ReadAudit::ReadAudit(std::optional<std::set<std::string>> tables, std::string path, int fd)
    : tables_(std::move(tables)), path_(std::move(path)), fd_(fd) {}

ReadAudit::~ReadAudit() {
  ::close(fd_);
}

store::Outcome<std::shared_ptr<ReadAudit>> ReadAudit::open(
    std::string path, std::optional<std::set<std::string>> tables) {
  // Each line goes after the lines before it, whoever else appends.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Kept at once, because building the message below may itself change errno.
    const int error = errno;
    return err(store::Error(store::Code::unavailable, "the read audit can't be opened (" + path +
                                                          ": " + std::strerror(error) + ")"));
  }
  // The constructor is private, so std::make_shared couldn't reach it.
  return std::shared_ptr<ReadAudit>(new ReadAudit(std::move(tables), std::move(path), fd));
}

std::string ReadAudit::line(const store::Caller& caller, bool developer, store::Via via,
                            const Read& read, std::int64_t now) {
  json::Value out = json::Value::object();
  out["ts"] = time::format_utc(now);
  out["user"] = caller.user ? json::Value(caller.user->id) : json::Value(nullptr);
  out["email"] =
      caller.user && caller.user->email ? json::Value(*caller.user->email) : json::Value(nullptr);
  out["roles"] = caller.roles;
  out["as"] = as_whom(caller, developer);
  out["via"] = store::via_name(via);
  out["op"] = read.op;
  out["table"] = read.table;
  out["ids"] = json::Value::array();
  for (const json::Value& id : read.ids) out["ids"].push_back(id);
  // These three keys appear only when the read carries them, while "user" and "email" stay in the
  // line as null.
  if (read.found) out["answered"] = *read.found ? "found" : "not-found";
  if (read.query) out["query"] = *read.query;
  if (read.rows) out["rows"] = *read.rows;
  std::string text = json::dump(out);
  text += '\n';
  return text;
}

store::Outcome<void> ReadAudit::record(const store::Caller& caller, bool developer, store::Via via,
                                       const Read& read) {
  const std::string text =
      line(caller, developer, via, read, static_cast<std::int64_t>(time::now_seconds()));
  std::lock_guard<std::mutex> hold(file_lock_);
  std::size_t written = 0;
  // A write may take fewer bytes than asked, so the loop goes on from the first byte not yet
  // written.
  while (written < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n < 0) {
      // A signal came before anything was written: the same piece is tried again.
      if (errno == EINTR) continue;
      return err(fault(path_, errno));
    }
    written += static_cast<std::size_t>(n);
  }
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return err(fault(path_, errno));
  }
  return {};
}

}  // namespace velmo_core::audit
