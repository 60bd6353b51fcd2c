/*
 * Puts together what a service test runs on: a runtime whose clock shortens waits, the fake
 * server, an app file with one secret, a run log, and an HTTP client that reaches the fake server.
 * The constructor starts the runtime and the server; open_app then opens the rest and returns
 * words for the first step that failed, or an empty string. The log can be read only between
 * open_app and close.
 */
#include "testing/fake_service.hpp"

#include <algorithm>
#include <utility>

#include "velmo_core/broken.hpp"
#include "velmo_core/store/memory_vault.hpp"

namespace velmo_testing {

using velmo_core::runtime::Duration;

// Records the span as asked, not as shortened. With a limit of 10 s, a wait of 5 s takes 50 ms,
// while one of 20 s keeps its full length.
Duration RecordingClock::span(Duration asked) const {
  std::lock_guard<std::mutex> lock(mutex_);
  asked_.push_back(asked);
  return asked <= short_up_to_ ? asked / 100 : asked;
}

std::vector<Duration> RecordingClock::asked() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return asked_;
}

std::vector<Duration> RecordingClock::short_ones() const {
  std::vector<Duration> out;
  // Works on the copy that asked returns; that call locks the mutex itself, so holding it here
  // would deadlock.
  for (Duration d : asked()) {
    if (d <= short_up_to_) out.push_back(d);
  }
  return out;
}

// Until hurried, waits last ten times as long, 1 s becoming 10 s. Afterwards they are divided, but
// a positive wait never falls below a microsecond, so rounding can't turn it into none.
Duration SteeredClock::span(Duration asked) const {
  if (!hurried_) return asked * 10;
  if (asked <= Duration::zero()) return asked;
  return std::max<Duration>(asked / faster_, std::chrono::microseconds(1));
}

FakeService::FakeService(std::vector<std::string> names, Duration short_up_to)
    : names_(std::move(names)),
      clock_(std::make_shared<RecordingClock>(short_up_to)),
      rt_([this] {
        velmo_core::runtime::Runtime::Options o;
        o.workers = 2;
        o.clock = clock_;
        return o;
      }()),
      server_(names_) {}

std::string FakeService::open_app(const std::filesystem::path& dir, const std::string& secret_name,
                                  const std::string& secret) {
  namespace store = velmo_core::store;
  auto opened = store::Store::open_file(dir / "app.velmodb");
  if (!opened.ok()) return "the app file: " + opened.error().message;
  store_ = std::move(opened).value();
  if (!store_->set_vault(std::make_shared<store::assignments::MemoryVault>()).ok())
    return "the vault";
  if (!store_->set_secret(secret_name, secret).ok()) return "the secret " + secret_name;
  auto log = velmo_core::logs::Logs::open(dir / "log", 1ull << 30, 30);
  if (!log.ok()) return "the run log: " + log.error();
  logs_ = std::move(log).value();
  velmo_core::http::Options o;
  // The client needs both: the CA to accept the server's certificate, and the resolver to find the
  // test names.
  o.extra_ca = server_.ca_pem();
  o.resolver = std::make_shared<Loopback>(names_);
  auto client = velmo_core::http::Client::make(rt_, o);
  if (!client.ok()) return "the client: " + client.error();
  endpoints_ = std::make_shared<velmo_core::builtins::Endpoints>(
      velmo_core::builtins::Endpoints::with(std::move(client).value()));
  return "";
}

void FakeService::close() {
  endpoints_.reset();
  logs_.reset();
  store_.reset();
}

std::string FakeService::base(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(server_.https_port());
}

void FakeService::answer_with(std::vector<Reply> replies) {
  // The handler must be copyable and an atomic is not, so the counter is shared by pointer and
  // copies keep one count. With three replies, the fourth request and later ones get the third
  // again. At least one reply is needed.
  auto turn = std::make_shared<std::atomic<std::size_t>>(0);
  server_.on([replies = std::move(replies), turn](const Recorded&) {
    const std::size_t n = (*turn)++;
    return replies[std::min(n, replies.size() - 1)];
  });
}

std::vector<velmo_core::logs::Entry> FakeService::entries() const {
  auto got = logs_->run("run1");
  // A log that can't be read fails the test rather than look empty.
  if (!got.ok()) velmo_core::broken("the run log reads: " + got.error());
  return std::move(got).value();
}

}  // namespace velmo_testing
