// E-mail building and request signing at their largest.
//
// BM_Mime: the MIME text of a message with ten attachments (25 MiB in all)
// and a 1 MiB HTML body beside its text. Python's `email` package builds
// the same message from the same bytes in a child process of the same run;
// the counters give its time per message, the ratio of ours to it, and the
// peak memory of each (resident pages added while one message is built) as
// a multiple of the message's size.
//
// BM_SignV4: the signature of a 34 MiB body (about what SES gets for such
// a message) against a bare EVP_Digest SHA-256 of the same bytes, timed in
// alternation so that a busy machine weighs on both alike.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "velmo_core/aws/sign.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/builtins/mail.hpp"

namespace {

using velmo_core::builtins::mail::Attached;
using velmo_core::builtins::mail::Mail;

constexpr std::size_t kFiles = 10;
constexpr std::size_t kFileBytes = (25u << 20) / kFiles;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = gen();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::string html_body() {
  std::string out = "<html><body>\n";
  const std::string row = "<p>Rechnung für März: Position 42, Menge 7, Preis 12,50 €</p>\n";
  while (out.size() + row.size() + 16 < (1u << 20)) out += row;
  out += "</body></html>\n";
  return out;
}

struct Fixture {
  std::vector<std::string> files;
  std::string html;
  std::string text = "Guten Tag,\n\nanbei die Rechnungen des Monats.\n\nViele Grüße\n";
  Mail mail;

  Fixture() {
    html = html_body();
    mail.to = {"Ann Lee <ann@example.org>", "bob@example.org"};
    mail.subject = "Rechnungen für März";
    mail.text = text;
    mail.html = html;
    for (std::size_t i = 0; i < kFiles; ++i) {
      files.push_back(random_bytes(kFileBytes, static_cast<unsigned>(i + 1)));
      mail.attachments.push_back(Attached{"Rechnung " + std::to_string(i + 1) + ".pdf",
                                          "application/pdf",
                                          velmo_core::base64::encode(files.back())});
    }
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field)));
  }
  return 0;
}

// Resident bytes added at the peak of `work`.
template <class F>
std::size_t peak_of(F&& work) {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = status_kib("VmRSS:");
  work();
  return (status_kib("VmHWM:") - before) * 1024;
}

using Peer = velmo_bench::PythonPeer;

const char* const kPeerScript = R"(
import sys, time
from email import policy
from email.message import EmailMessage
d, rounds = sys.argv[1], int(sys.argv[2])
files = [open(f'{d}/f{i}', 'rb').read() for i in range(10)]
html = open(f'{d}/html', encoding='utf-8').read()
text = open(f'{d}/text', encoding='utf-8').read()
def build():
    m = EmailMessage(policy=policy.SMTP)
    m['From'] = 'Shop <shop@example.org>'
    m['To'] = 'Ann Lee <ann@example.org>, bob@example.org'
    m['Subject'] = 'Rechnungen für März'
    m.set_content(text)
    m.add_alternative(html, subtype='html')
    for i, data in enumerate(files):
        m.add_attachment(data, maintype='application', subtype='pdf', filename=f'Rechnung {i + 1}.pdf')
    return m.as_bytes()
def kib(field):
    for line in open('/proc/self/status'):
        if line.startswith(field):
            return int(line.split()[1])
open('/proc/self/clear_refs', 'w').write('5')
before = kib('VmRSS:')
size = len(build())
peak = (kib('VmHWM:') - before) * 1024
start = time.perf_counter()
for _ in range(rounds):
    build()
print((time.perf_counter() - start) / rounds, peak, size)
)";

// Python's email package building the same message in a child process.
Peer python_peer(const Fixture& f, int rounds) {
  return velmo_bench::python_peer(
      "velmo-mail-bench", kPeerScript, rounds, [&](const std::filesystem::path& dir) {
        for (std::size_t i = 0; i < f.files.size(); ++i) {
          std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << f.files[i];
        }
        std::ofstream(dir / "html", std::ios::binary) << f.html;
        std::ofstream(dir / "text", std::ios::binary) << f.text;
      });
}

void BM_Mime(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t size = 0;
  const std::size_t peak = peak_of([&] {
    auto built = f.mail.mime("Shop <shop@example.org>");
    size = built.ok() ? built->size() : 0;
  });
  if (size == 0) {
    state.SkipWithError("the message could not be built");
    return;
  }
  for (auto _ : state) {
    auto built = f.mail.mime("Shop <shop@example.org>");
    benchmark::DoNotOptimize(built);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["message_MiB"] = static_cast<double>(size) / (1 << 20);
  state.counters["peak_x_message"] = static_cast<double>(peak) / static_cast<double>(size);

  const Peer peer = python_peer(f, 5);
  if (!peer.ran) return;
  // Ours, measured again beside the peer, so the ratio compares like with
  // like on a machine whose load changes.
  const auto start = std::chrono::steady_clock::now();
  constexpr int rounds = 5;
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(f.mail.mime("Shop <shop@example.org>"));
  const double ours =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["python_ms"] = peer.seconds * 1e3;
  state.counters["ours_over_python"] = ours / peer.seconds;
  state.counters["python_peak_x_message"] = peer.peak / static_cast<double>(peer.size);
}
BENCHMARK(BM_Mime)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SignV4(benchmark::State& state) {
  const std::string body = random_bytes(34u << 20, 99);
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"content-type", "application/json"},
      {"host", "email.eu-west-3.amazonaws.com"},
      {"x-amz-date", "20260316T120000Z"}};
  velmo_core::aws::Signing s;
  s.method = "POST";
  s.path = "/v2/email/outbound-emails";
  s.headers = headers;
  s.body = body;
  s.region = "eu-west-3";
  s.service = "ses";
  s.key_id = "AKIDEXAMPLE";
  s.secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  s.amz_date = "20260316T120000Z";
  double signing = 0, digest = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(velmo_core::aws::sign_v4(s));
    auto t1 = std::chrono::steady_clock::now();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(body.data(), body.size(), out, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(out);
    auto t2 = std::chrono::steady_clock::now();
    signing += std::chrono::duration<double>(t1 - t0).count();
    digest += std::chrono::duration<double>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["sign_ms"] = signing / n * 1e3;
  state.counters["evp_digest_ms"] = digest / n * 1e3;
  state.counters["sign_over_digest"] = signing / digest;
}
BENCHMARK(BM_SignV4)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
