// A publication carrying 64 MiB of this computer's data to a loopback
// engine (the data written once as JSON, then the version upload), beside
// `curl --data-binary` of the same body to the same engine. The engine reads
// and drops each body and answers {"version":1}. The aims: the publication
// within 1.5x of curl's time, and its peak memory within 3x the data.
//
// The peak is measured in a child process of this program (the benchmark
// "PeakRss"), which builds the data, carries it and uploads it once, and
// reports its highest resident size against its size before the data.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/cloud/cloud.hpp"
#include "velmo_core/runtime/runtime.hpp"

extern char** environ;

namespace {

namespace vc = velmo_core;
namespace dc = desktop::cloud;
namespace ad = velmo_core::store::app_data;

constexpr int publish_files = 64;
// Each file's Base64 text: 64 of them stay just under the 64 MiB limit
// with the records and the JSON around them.
constexpr std::size_t publish_file_bytes = 1'040'000;

// An engine that takes one request per connection: it answers 100 Continue
// when asked, reads the body to its length, drops it, and answers.
class PublishSink {
 public:
  PublishSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] { serve(c); }).detach();
      }
    });
  }
  ~PublishSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  unsigned short port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static void serve(int c) {
    std::string head;
    char buffer[1 << 16];
    std::size_t end = std::string::npos;
    while (end == std::string::npos) {
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) return (void)::close(c);
      head.append(buffer, std::size_t(n));
      end = head.find("\r\n\r\n");
    }
    std::string lower = head.substr(0, end);
    for (auto& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t length = 0;
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
    if (lower.find("expect: 100-continue") != std::string::npos) {
      const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(c, cont, sizeof cont - 1, MSG_NOSIGNAL);
    }
    std::size_t got = head.size() - end - 4;
    while (got < length) {
      ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    const std::string body = R"({"version":1})";
    const std::string answer = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                               std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(c);
  }
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

PublishSink& publish_sink() {
  static PublishSink sink;
  return sink;
}

ad::AppData publish_data() {
  ad::AppData data;
  for (int i = 0; i < 200; ++i)
    data.tables["orders"].push_back(
        vc::json::Value{{"id", "o" + std::to_string(i)}, {"total", i * 3.5}, {"note", "ok"}});
  for (int i = 0; i < publish_files; ++i) {
    std::string content(publish_file_bytes, 'Q');
    content[0] = char('A' + i % 26);
    data.files.push_back({"f" + std::to_string(100 + i), "photo.jpg", "image/jpeg", std::move(content)});
  }
  return data;
}

dc::Files publish_definition() {
  return {{"app.json", R"({"format":1,"name":"Shop"})"},
          {"migrations/0001_init.sql", "create table orders (id text primary key, total real);"}};
}

// One publication: the data written and measured once, then uploaded.
bool publish_once(vc::runtime::Runtime& rt, const ad::AppData& data, const std::string& url) {
  auto carried = dc::carriable(data, "the server");
  if (!carried) return false;
  auto sent = vc::runtime::block_on(
      rt, dc::send_version(url, "bench-key", "The server",
                           dc::Sent{publish_definition(), "bench", std::move(*carried)}));
  return sent.ok() && *sent && dc::version_of(**sent) == 1u;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * std::size_t(::sysconf(_SC_PAGESIZE));
}

void BM_Publication(benchmark::State& state) {
  vc::runtime::Runtime rt;
  const auto data = publish_data();
  const std::string url = publish_sink().url();
  std::size_t bytes = dc::carry(data).json.size();
  for (auto _ : state)
    if (!publish_once(rt, data, url)) state.SkipWithError("the publication failed");
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
  state.counters["data_MiB"] = double(bytes) / (1 << 20);
}

// The upload alone, of data written beforehand (its copy made outside the
// timing).
void BM_Upload(benchmark::State& state) {
  vc::runtime::Runtime rt;
  const auto carried = dc::carry(publish_data());
  const std::string url = publish_sink().url();
  for (auto _ : state) {
    state.PauseTiming();
    dc::Carried copy = carried;
    state.ResumeTiming();
    auto sent = vc::runtime::block_on(
        rt, dc::send_version(url, "bench-key", "The server",
                             dc::Sent{publish_definition(), "bench", std::move(copy)}));
    if (!sent.ok() || !*sent) state.SkipWithError("the upload failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * carried.json.size()));
}

// The data's JSON alone, the part of a publication before the upload.
void BM_Carry(benchmark::State& state) {
  const auto data = publish_data();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto carried = dc::carry(data);
    bytes = carried.json.size();
    benchmark::DoNotOptimize(carried.json.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * bytes));
}

void BM_CurlDataBinary(benchmark::State& state) {
  const auto data = publish_data();
  // The same body as the publication sends.
  vc::json::Value head = vc::json::Value::object();
  head["files"] = vc::json::Value::object();
  for (const auto& [path, text] : publish_definition()) head["files"][path] = text;
  head["note"] = "bench";
  std::string body = vc::json::dump(head);
  body.pop_back();
  body += ",\"data\":" + dc::carry(data).json + "}";
  char name[] = "/tmp/velmo-publish-bench-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0 || ::write(fd, body.data(), body.size()) != ssize_t(body.size())) {
    state.SkipWithError("the body could not be written");
    return;
  }
  ::close(fd);
  const std::string url = publish_sink().url() + "/api/dev/versions";
  const std::string at = std::string("@") + name;
  std::vector<std::string> args = {"curl", "-s", "-o", "/dev/null", "-f",
                                   "-H", "content-type: application/json",
                                   "-H", "authorization: Bearer bench-key",
                                   "--data-binary", at, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl could not be started");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  ::unlink(name);
  state.SetBytesProcessed(std::int64_t(state.iterations() * body.size()));
}

// The child's part: its resident size before the data, the data's size,
// and its highest resident size, on one line.
int publish_rss_child(const std::string& url) {
  const std::size_t before = resident_bytes();
  vc::runtime::Runtime rt;
  std::optional<dc::Carried> carried;
  {
    const auto data = publish_data();
    carried = dc::carry(data);
  }
  const std::size_t bytes = carried->json.size();
  auto sent = vc::runtime::block_on(
      rt, dc::send_version(url, "bench-key", "The server",
                           dc::Sent{publish_definition(), "bench", std::move(carried)}));
  if (!sent.ok() || !*sent) return 1;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("%zu %zu %zu\n", before, bytes, std::size_t(usage.ru_maxrss) * 1024);
  return 0;
}

void BM_PeakRss(benchmark::State& state) {
  const std::string url = publish_sink().url();
  for (auto _ : state) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string command = self.string() + " --publish-rss-child " + url;
    FILE* child = ::popen(command.c_str(), "r");
    std::size_t before = 0, bytes = 0, peak = 0;
    if (!child || std::fscanf(child, "%zu %zu %zu", &before, &bytes, &peak) != 3) {
      if (child) ::pclose(child);
      state.SkipWithError("the child could not measure");
      break;
    }
    ::pclose(child);
    state.counters["data_MiB"] = double(bytes) / (1 << 20);
    state.counters["peak_MiB"] = double(peak - before) / (1 << 20);
    state.counters["peak_over_data"] = double(peak - before) / double(bytes);
  }
}

BENCHMARK(BM_Publication)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Upload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Carry)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_CurlDataBinary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PeakRss)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--publish-rss-child") == 0)
    return publish_rss_child(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
