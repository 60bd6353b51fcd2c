#pragma once
// A record file's write cut short halfway, as a full disk cuts it: the
// write runs in a child process whose files may not grow past a few bytes
// (RLIMIT_FSIZE, with SIGXFSZ ignored), so that its first bytes reach the
// disk and the rest fail. A file replaced in place is then half-written; one
// replaced whole still reads as it was.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "velmo_core/files.hpp"

namespace desktop::cloud_testing {

// What the cut write told: the text `write` gave back, then what it wrote
// to standard error. "(the child failed)" when the child did not end as
// it should.
inline std::string write_cut(const std::function<std::string()>& write) {
  int out[2];
  if (::pipe(out) != 0) return "(the child failed)";
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::dup2(out[1], 2);
    ::signal(SIGXFSZ, SIG_IGN);
    // Fewer bytes than any record holds.
    const rlimit bound{8, 8};
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) ::_exit(2);
    const std::string told = write() + "\n";
    std::fflush(stderr);
    // Told after standard error is flushed, so the two never mix.
    std::string all = "told:" + told;
    if (::write(out[1], all.data(), all.size()) != static_cast<ssize_t>(all.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "(the child failed)";
  }
  // The returned text first, then standard error.
  const auto at = got.rfind("told:");
  if (at == std::string::npos) return "(the child failed)";
  return got.substr(at + 5) + got.substr(0, at);
}

// `write` of the record at `path`, cut short: it tells `told` (its words,
// then standard error), the record reads as it did, and no temporary file
// stays beside it.
inline void expect_cut_keeps(const std::filesystem::path& path,
                             const std::function<std::string()>& write, const std::string& told) {
  const auto before = velmo_core::files::read_all(path);
  ASSERT_TRUE(before) << path;
  EXPECT_EQ(write_cut(write), told) << path;
  const auto after = velmo_core::files::read_all(path);
  ASSERT_TRUE(after) << path;
  EXPECT_EQ(*after, *before) << path;
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".partial")) << path;
}

}  // namespace desktop::cloud_testing
