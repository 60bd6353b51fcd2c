// The engine host's launcher, seen from inside the child it starts.
#include "velmo_core/pdf/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace pdf = velmo_core::builtins::pdf;
namespace process = pdf::process;
using namespace std::chrono_literals;

namespace {

process::Spawn confined(std::string program, std::vector<std::string> args) {
  auto engine = pdf::engine();
  if (!engine) ADD_FAILURE() << engine.error();
  process::Spawn s = pdf::host_spawn(engine.ok() ? *engine : pdf::Engine{}, "/tmp/velmo-scratch");
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

}  // namespace

TEST(PdfHost, AnEnvironmentOfItsOwn) {
  setenv("NODE_OPTIONS", "--require=/tmp/evil.js", 1);
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  auto ran = process::run(confined("/usr/bin/env", {}), "", 10s);
  unsetenv("NODE_OPTIONS");
  unsetenv("https_proxy");
  ASSERT_EQ(ran.end, process::Ran::End::exited) << ran.failure;
  std::vector<std::string> names;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);)
    names.push_back(line.substr(0, line.find('=')));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"FONTCONFIG_FILE", "HOME", "NODE_PATH",
                                             "RAYON_NUM_THREADS", "TZ", "UV_THREADPOOL_SIZE",
                                             "XDG_CACHE_HOME", "XDG_CONFIG_DIRS", "XDG_CONFIG_HOME",
                                             "XDG_DATA_DIRS", "XDG_DATA_HOME"}));
  EXPECT_NE(ran.out.find("TZ=UTC\n"), std::string::npos);
  EXPECT_NE(ran.out.find("HOME=/tmp/velmo-scratch/home\n"), std::string::npos);
}

TEST(PdfHost, NoInternetSocketsAndCappedData) {
  auto limit = process::run(confined("/bin/sh", {"-c", "ulimit -d"}), "", 10s);
  EXPECT_EQ(limit.out, std::to_string(process::kSandboxData / 1024) + "\n");

  auto engine = pdf::engine();
  ASSERT_TRUE(engine.ok()) << engine.error();
  const char* probe =
      "const net = require('net');"
      "const s = net.connect(9, '127.0.0.1');"
      "s.on('error', e => { console.log(e.code); process.exit(0); });"
      "s.on('connect', () => { console.log('connected'); process.exit(0); });";
  auto net = process::run(confined(engine->node, {"-e", probe}), "", 10s);
  EXPECT_EQ(net.out, "EAFNOSUPPORT\n") << net.err;
  // Without the confinement the same probe reaches the network stack.
  process::Spawn open{engine->node, {"-e", probe}, std::nullopt, false, false};
  EXPECT_NE(process::run(open, "", 10s).out, "EAFNOSUPPORT\n");
}

TEST(PdfHost, EmptyRequestAndOutOfMemoryWords) {
  auto engine = pdf::engine();
  ASSERT_TRUE(engine.ok()) << engine.error();
  process::Spawn s = pdf::host_spawn(*engine, "/tmp/velmo-scratch");
  auto ran = process::run(s, "", 20s);
  ASSERT_EQ(ran.end, process::Ran::End::exited);
  EXPECT_EQ(ran.exit.text(), "exit status: 1");
  EXPECT_EQ(ran.err, "the request: empty input");

  EXPECT_TRUE(pdf::out_of_memory("memory allocation of 600000000 bytes failed"));
  EXPECT_TRUE(pdf::out_of_memory(
      "FATAL ERROR: Reached heap limit Allocation failed - JavaScript heap out of memory"));
  EXPECT_FALSE(pdf::out_of_memory("Segmentation fault"));
}
