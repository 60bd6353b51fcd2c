// Real workers (this test program started with "--typeset-worker") and fake
// ones (a shell script in the worker's place).
#include "velmo_core/pdf/worker.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <thread>

#include "velmo_core/base64.hpp"

namespace pdf = velmo_core::builtins::pdf;
namespace process = pdf::process;
using namespace std::chrono_literals;

namespace {

// A template that loops for minutes in little memory: one range of a billion
// would stop at the engine's memory limit instead, as soon as a fast machine
// fills it, and the deadline would never be seen.
constexpr const char* kLoop = "#for i in range(100000) { for j in range(100000) { } }";

// Needs CHILDREN() to give a worker: a reference can't stand for none, so a null ends the whole
// test program here instead of failing one test.
const pdf::Worker& real() {
  const pdf::Worker* w = pdf::CHILDREN();
  if (!w) std::abort();
  return *w;
}

// Runs `/bin/sh -c script` where the worker's program would be, so a test picks the output, the
// exit status and the signal itself. The scripts never read the template handed over, so its text
// "x" doesn't matter. The deadline is a parameter because a script that writes a lot needs longer
// than 5s.
pdf::Bounded fake(const std::string& script, std::chrono::seconds deadline = 5s) {
  pdf::Worker w{"/bin/sh", {"-c", script}};
  return pdf::typeset_bounded_with(&w, {{"templates/a.typ", "x"}}, "templates/a.typ", nullptr,
                                   deadline);
}

// Turns each result into a string, so that one comparison checks it and a failure prints what came
// instead. The two texts in parentheses stand for an outcome and for a stop by time or memory; no
// test expects them as a crash.
std::string crash(const pdf::Bounded& b) {
  auto* s = std::get_if<pdf::Stopped>(&b);
  if (!s) return "(an outcome)";
  auto* c = std::get_if<pdf::Stopped::Crash>(&s->why);
  return c ? c->text : "(not a crash)";
}

// Engine hosts whose worker is gone: processes of host.js whose process
// group has no leader any more.
int orphan_hosts() {
  int found = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = readdir(proc)) {
    std::string pid = e->d_name;
    // Only the all-digit names under /proc are processes.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmd("/proc/" + pid + "/cmdline");
    // The arguments in cmdline are parted by NUL bytes. Reading by iterator into a std::string
    // keeps them, so the search reaches the arguments after the first.
    std::string line{std::istreambuf_iterator<char>(cmd), {}};
    if (line.find("typeset/host.js") == std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string all{std::istreambuf_iterator<char>(stat), {}};
    // The command's name stands in parentheses and may hold spaces or a ')' itself, so the fields
    // are counted from the last one: "12 (a) b) S 1 7" gives state S, parent 1, group 7. A process
    // that ended since the listing leaves no text, finds no ')' and is skipped.
    auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid, pgrp;
    // A zombie has ended already and only waits to be reaped, so it doesn't count as left over.
    if (sscanf(all.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3 || state == 'Z')
      continue;
    // A group's id is the pid of its leader, so no /proc entry under that number means that the
    // leader is gone while this host still runs.
    if (access(("/proc/" + std::to_string(pgrp)).c_str(), F_OK) != 0) ++found;
  }
  closedir(proc);
  return found;
}

}  // namespace

TEST(PdfWorker, EmptyInputAndTheFlagSecond) {
  // As the first argument the flag makes this program a worker, and empty input is an error it
  // reports on stderr with status 1.
  process::Spawn s{real().program, {"--typeset-worker"}, std::nullopt, true, false};
  auto ran = process::run(s, "", 20s);
  ASSERT_EQ(ran.end, process::Ran::End::exited);
  EXPECT_EQ(ran.exit.text(), "exit status: 1");
  EXPECT_EQ(ran.err.rfind("the template to typeset: ", 0), 0u) << ran.err;

  // Behind another argument the flag is not obeyed: the program runs as an ordinary test run,
  // whose filter matches nothing, so it prints "0 tests" and exits with 0.
  process::Spawn second{
      real().program, {"--gtest_filter=NoSuchTest", "--typeset-worker"}, std::nullopt, true, false};
  auto normal = process::run(second, "", 20s);
  ASSERT_EQ(normal.end, process::Ran::End::exited);
  EXPECT_EQ(normal.exit.code, 0);
  EXPECT_NE(normal.out.find("0 tests"), std::string::npos) << normal.out;
}

TEST(PdfWorker, TypesetsAndFailsThroughTheAnswer) {
  auto good = pdf::typeset_bounded({{"templates/a.typ", "= Hi"}}, "templates/a.typ", nullptr, 30s);
  auto* t = std::get_if<pdf::Typeset>(&good);
  ASSERT_TRUE(t) << crash(good);
  ASSERT_TRUE(std::holds_alternative<pdf::Rendered>(t->outcome));
  EXPECT_EQ(std::get<pdf::Rendered>(t->outcome).pages, 1u);

  // A template that fails is still a Typeset: the worker did its job and its answer carries the
  // problems. Stopped is kept for a worker that gave no usable answer.
  auto bad = pdf::typeset_bounded({{"templates/a.typ", "#panic(\"no\")"}}, "templates/a.typ",
                                  nullptr, 30s);
  auto* b = std::get_if<pdf::Typeset>(&bad);
  ASSERT_TRUE(b) << crash(bad);
  auto& problems = std::get<pdf::Problems>(b->outcome);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].line, 1u);
}

TEST(PdfWorker, StoppedByTimeWithNoHostLeft) {
  auto looped = pdf::typeset_bounded({{"templates/a.typ", kLoop}}, "templates/a.typ", nullptr, 2s);
  auto* s = std::get_if<pdf::Stopped>(&looped);
  ASSERT_TRUE(s);
  ASSERT_TRUE(std::holds_alternative<pdf::Stopped::Time>(s->why));
  auto e = s->error("quote");
  EXPECT_EQ(e.message, "quote took longer than 2s to typeset: it was stopped");
  EXPECT_EQ(e.code, velmo_core::store::Code::resource_exhausted);
  // A killed process may stay in /proc for a moment, so this polls up to 100 times 20ms, about 2s,
  // before the count must be 0.
  for (int i = 0; i < 100 && orphan_hosts() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(orphan_hosts(), 0);
}

TEST(PdfWorker, StoppedByMemory) {
  // One string of 600,000,000 bytes is well past the 256 MB of the message, and the 30s leave time
  // for memory to be the reason.
  auto big = pdf::typeset_bounded({{"templates/a.typ", "#let s = \"x\" * 600000000\n#s.len()"}},
                                  "templates/a.typ", nullptr, 30s);
  auto* s = std::get_if<pdf::Stopped>(&big);
  ASSERT_TRUE(s) << "typeset";
  ASSERT_TRUE(std::holds_alternative<pdf::Stopped::Memory>(s->why)) << crash(big);
  EXPECT_EQ(s->error("quote").message,
            "quote took more than 256 MB of memory to typeset: it was stopped");
}

TEST(PdfWorker, WhatFakeWorkersLeave) {
  std::string answer = "{\"pdf\":\"" + velmo_core::base64::encode("%PDF-1") +
                       "\",\"pages\":3,\"problems\":[],\"warnings\":[]}";
  // The answer is found between a line that isn't JSON and one that breaks off, so neither the
  // first nor the last line is simply taken for it. The 3 pages show that it was this one.
  auto later = fake("echo noise; echo '" + answer + "'; echo '{\"half\":'");
  ASSERT_TRUE(std::holds_alternative<pdf::Typeset>(later));
  EXPECT_EQ(std::get<pdf::Rendered>(std::get<pdf::Typeset>(later).outcome).pages, 3u);

  // A null PDF makes the outcome Problems even when the list is empty; it is neither Rendered nor
  // a crash.
  auto none = fake("echo '{\"pdf\":null,\"pages\":0,\"problems\":[],\"warnings\":[]}'");
  ASSERT_TRUE(std::holds_alternative<pdf::Typeset>(none));
  EXPECT_TRUE(std::get<pdf::Problems>(std::get<pdf::Typeset>(none).outcome).empty());

  EXPECT_EQ(crash(fake("exit 0")), "exit status: 0");
  // `$$` is the shell's own pid, so the signal ends the worker itself and no child of it.
  EXPECT_EQ(crash(fake("kill -9 $$")), "signal: 9 (SIGKILL)");
  // What the worker wrote to stderr follows the status, without its line break.
  EXPECT_EQ(crash(fake("echo oops >&2; exit 3")), "exit status: 3: oops");
  // "%%" is not base64: an answer that parses but whose PDF can't be decoded is a crash too,
  // though the script exits with 0.
  EXPECT_EQ(crash(fake("echo '{\"pdf\":\"%%\",\"pages\":1,\"problems\":[],\"warnings\":[]}'"))
                .rfind("its PDF: ", 0),
            0u);
  // An abort with this message on stderr is reported as Memory, not as a crash by signal 6.
  auto memory = fake("echo 'memory allocation of 5 bytes failed' >&2; kill -6 $$");
  ASSERT_TRUE(std::holds_alternative<pdf::Stopped>(memory));
  EXPECT_TRUE(std::holds_alternative<pdf::Stopped::Memory>(std::get<pdf::Stopped>(memory).why));

  // A program that can't be started comes back as a Crash as well, and its error has the code
  // internal, where a stop by time has resource_exhausted.
  pdf::Worker missing{"/nonexistent/velmo", {"--typeset-worker"}};
  auto gone = pdf::typeset_bounded_with(&missing, {}, "templates/a.typ", nullptr, 5s);
  EXPECT_EQ(crash(gone), "its process can't start, /nonexistent/velmo: No such file or directory");
  auto e = std::get<pdf::Stopped>(gone).error("quote");
  EXPECT_EQ(e.code, velmo_core::store::Code::internal);
  EXPECT_EQ(e.message.rfind("quote: the typesetting stopped (its process", 0), 0u);
}

TEST(PdfWorker, WithoutAWorkerInThisProcess) {
  // A null worker is allowed: the typesetting then goes on without a worker process and gives the
  // same kinds of result.
  auto done = pdf::typeset_bounded_with(nullptr, {{"templates/a.typ", "= Hi"}}, "templates/a.typ",
                                        nullptr, 30s);
  auto* t = std::get_if<pdf::Typeset>(&done);
  ASSERT_TRUE(t) << crash(done);
  EXPECT_TRUE(std::holds_alternative<pdf::Rendered>(t->outcome));

  // The deadline holds there too: the engine's host is killed at it.
  auto looped = pdf::typeset_bounded_with(nullptr, {{"templates/a.typ", kLoop}}, "templates/a.typ",
                                          nullptr, 2s);
  auto* s = std::get_if<pdf::Stopped>(&looped);
  ASSERT_TRUE(s) << "typeset";
  ASSERT_TRUE(std::holds_alternative<pdf::Stopped::Time>(s->why)) << crash(looped);
  EXPECT_EQ(s->error("quote").message, "quote took longer than 2s to typeset: it was stopped");
}

TEST(PdfWorker, AnAnswerPastItsBoundIsRefused) {
  // One byte past the limit is the smallest answer that must be refused. The scripts get 60s so
  // that size, not time, is what stops them.
  const std::string over = std::to_string(pdf::kMaxAnswer + 1);
  EXPECT_EQ(crash(fake("head -c " + over + " /dev/zero", 60s)), "its answer is larger than 64 MB");
  // One that never ends, whatever the pipe says, is killed.
  EXPECT_EQ(crash(fake("trap '' PIPE; while :; do cat /dev/zero; done 2>/dev/null", 60s)),
            "its answer is larger than 64 MB");
}
