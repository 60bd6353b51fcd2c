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

// Runs child processes through `process::run` and judges the launcher by what they print and how
// they end. `confined` takes the settings `host_spawn` makes for the engine and swaps in another
// program, so that `env`, `sh` or a Node probe lives under the same environment and limits as the
// host. The last two tests keep the engine's own program: one gives the host an empty request, the
// other loads its script and calls two of its functions. An engine must be found on the machine,
// or the tests fail.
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
  // Both variables are set in the test's own process, so a child that inherited its environment
  // would list them.
  setenv("NODE_OPTIONS", "--require=/tmp/evil.js", 1);
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  auto ran = process::run(confined("/usr/bin/env", {}), "", 10s);
  // Cleared before the first ASSERT, which could otherwise leave the test early with both still
  // set for later ones.
  unsetenv("NODE_OPTIONS");
  unsetenv("https_proxy");
  ASSERT_EQ(ran.end, process::Ran::End::exited) << ran.failure;
  std::vector<std::string> names;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);)
    names.push_back(line.substr(0, line.find('=')));
  // The order in which `env` prints isn't part of the check, so the names are sorted.
  std::sort(names.begin(), names.end());
  // The list is compared whole: a variable added to the host's environment has to be added here
  // too.
  EXPECT_EQ(names, (std::vector<std::string>{"FONTCONFIG_FILE", "HOME", "NODE_PATH",
                                             "RAYON_NUM_THREADS", "TZ", "UV_THREADPOOL_SIZE",
                                             "XDG_CACHE_HOME", "XDG_CONFIG_DIRS", "XDG_CONFIG_HOME",
                                             "XDG_DATA_DIRS", "XDG_DATA_HOME"}));
  EXPECT_NE(ran.out.find("TZ=UTC\n"), std::string::npos);
  EXPECT_NE(ran.out.find("HOME=/tmp/velmo-scratch/home\n"), std::string::npos);
}

TEST(PdfHost, NoInternetSocketsAndCappedData) {
  auto limit = process::run(confined("/bin/sh", {"-c", "ulimit -d"}), "", 10s);
  // The shell prints this limit in units of 1,024 bytes, hence the division.
  EXPECT_EQ(limit.out, std::to_string(process::kSandboxData / 1024) + "\n");

  auto engine = pdf::engine();
  ASSERT_TRUE(engine.ok()) << engine.error();
  // Prints the error code, or "connected", and exits at once either way, so the output tells how
  // far the connection got.
  const char* probe =
      "const net = require('net');"
      "const s = net.connect(9, '127.0.0.1');"
      "s.on('error', e => { console.log(e.code); process.exit(0); });"
      "s.on('connect', () => { console.log('connected'); process.exit(0); });";
  auto net = process::run(confined(engine->node, {"-e", probe}), "", 10s);
  // This code means that the socket itself was refused for its address family. A network that is
  // reachable but has no listener would answer with ECONNREFUSED.
  EXPECT_EQ(net.out, "EAFNOSUPPORT\n") << net.err;
  // Without the confinement the same probe reaches the network stack.
  process::Spawn open{engine->node, {"-e", probe}, std::nullopt, false, false};
  // Just "not equal", since the outcome depends on whether something listens on that port.
  EXPECT_NE(process::run(open, "", 10s).out, "EAFNOSUPPORT\n");
}

TEST(PdfHost, EmptyRequestAndOutOfMemoryWords) {
  auto engine = pdf::engine();
  ASSERT_TRUE(engine.ok()) << engine.error();
  process::Spawn s = pdf::host_spawn(*engine, "/tmp/velmo-scratch");
  // The host reads its request from standard input; an empty one must end in status 1 with a plain
  // message, not in a crash or a wait for the time limit.
  auto ran = process::run(s, "", 20s);
  ASSERT_EQ(ran.end, process::Ran::End::exited);
  EXPECT_EQ(ran.exit.text(), "exit status: 1");
  EXPECT_EQ(ran.err, "the request: empty input");

  // The decision rests on the error text alone. Running out of memory is worded one way by Rust's
  // allocator and another by V8, and both must be recognised; a crash of another kind must not be.
  EXPECT_TRUE(pdf::out_of_memory("memory allocation of 600000000 bytes failed"));
  EXPECT_TRUE(pdf::out_of_memory(
      "FATAL ERROR: Reached heap limit Allocation failed - JavaScript heap out of memory"));
  EXPECT_FALSE(pdf::out_of_memory("Segmentation fault"));
}

// The host's quick test of a content stream against its byte reader: a
// stream the reader finds a code 0 in is never ruled out, and the streams
// the engine writes (glyphs as octal escapes, marked-content dictionaries)
// are ruled out, so the reader does not run for them.
TEST(PdfHost, QuickZeroTestNeverMissesABox) {
  auto engine = pdf::engine();
  ASSERT_TRUE(engine.ok()) << engine.error();
  // Prints a name, the count from `zeroGlyphs` and the answer of `mayShowZero` per stream. Codes
  // are two bytes long: in `octal`, `\000\001\000\000` holds the codes 1 and 0, so the count is 1.
  // `\400` is 256 and wraps to 0, and the odd `<0041000>` gets a final 0, giving 0041 and 0000. In
  // `unaligned`, the two zero bytes of 0100 0020 belong to different codes and don't count. The
  // random part repeats the same 20,000 streams on each run, and also asks that over a tenth of
  // those without a zero are ruled out, so that answering true to everything fails.
  const char* script = R"js(
const { mayShowZero, zeroGlyphs } = require(process.argv[1]);
const out = [];
const check = (name, text) => {
  const data = Buffer.from(text, 'latin1');
  out.push(name + ' ' + zeroGlyphs(data) + ' ' + mayShowZero(data));
};
const table = {
  octal: '[(\\000\\001\\000\\000) 8 (\\000\\n)] TJ',
  short: '(\\0\\0) Tj',
  shorter: '(\\00\\0) Tj',
  wraps: '(\\400\\000) Tj',
  raw: '(\0\0) Tj',
  escapedRaw: '(\\\0\\000) Tj',
  continued: '(\\000\\\n\\000) Tj',
  continuedCrLf: '(\\000\\\r\n\\\r\\000) Tj',
  hex: '<0000> Tj',
  hexSpaced: '<0 0\n0 0> Tj',
  hexOdd: '<0041000> Tj',
  hexAfterDict: '<<<0000> Tj',
  hexAfterString: '(a<)<0000> Tj',
  hexUnclosed: '<00410000',
  engine: '/Span <<\n  /MCID 0\n  /Lang (en)\n>> BDC\nBT\n/f0 10.5 Tf\n' +
          '[(\\000\\001\\000\\002\\000\\003) 8 (\\000\\n\\000\\b\\000\\t)] TJ\nET\nEMC\n',
  engineLess: '[(\\000<\\000\\001) -20 (\\000>)] TJ',
  unaligned: '<01000020> Tj (\\001\\000) Tj',
  noShow: 'BT 10 0 Td ET',
};
for (const [name, text] of Object.entries(table)) check(name, text);
// Streams of awkward pieces, from a fixed seed.
const pieces = ['(', ')', '\\000', '\\0', '\\00', '\\400', '\\001', '\\\n', '\\\r\n', '\\\r',
                '\0', '<', '<<', '>', '>>', '0', '00', '000', '41', ' ', '\n', 'Tj', 'TJ', "'",
                '"', '[', ']', '%', 'BT', '8', '\\\\', '\\(', '\\)', '\\0008', 'A'];
let seed = 12345;
const next = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n; };
let missed = 0, ruledOut = 0, zero = 0;
for (let i = 0; i < 20000; i++) {
  let text = '';
  for (let k = 1 + next(24); k > 0; k--) text += pieces[next(pieces.length)];
  const data = Buffer.from(text, 'latin1');
  const count = zeroGlyphs(data);
  const quick = mayShowZero(data);
  if (count > 0 && !quick) { missed++; if (missed < 4) out.push('missed ' + JSON.stringify(text)); }
  if (count === 0) { zero++; if (!quick) ruledOut++; }
}
out.push('random ' + missed + ' ' + (ruledOut * 10 > zero));
console.log(out.join('\n'));
)js";
  process::Spawn s = pdf::host_spawn(*engine, "/tmp/velmo-scratch");
  // With `-e`, the first argument after the script is `process.argv[1]`, which is how the probe
  // learns the path it loads.
  s.args = {"-e", script, engine->script};
  auto ran = process::run(s, "", 60s);
  ASSERT_EQ(ran.end, process::Ran::End::exited) << ran.failure;
  // Checked before the output, so that an exception in the script shows up with its stderr.
  ASSERT_EQ(ran.exit.text(), "exit status: 0") << ran.err;
  // The quick test may say true for a stream without a zero, as for `hexUnclosed`, but a count
  // above 0 beside false would be an error.
  EXPECT_EQ(ran.out,
            "octal 1 true\n"
            "short 1 true\n"
            "shorter 1 true\n"
            "wraps 1 true\n"
            "raw 1 true\n"
            "escapedRaw 1 true\n"
            "continued 1 true\n"
            "continuedCrLf 1 true\n"
            "hex 1 true\n"
            "hexSpaced 1 true\n"
            "hexOdd 1 true\n"
            "hexAfterDict 1 true\n"
            "hexAfterString 1 true\n"
            "hexUnclosed 0 true\n"
            "engine 0 false\n"
            "engineLess 0 false\n"
            "unaligned 0 false\n"
            "noShow 0 false\n"
            "random 0 true\n");
}
