// The multi handle on Asio: libcurl says which sockets it waits on and when
// its next time-out falls; the runtime's loop waits for them and hands each
// event back to curl_multi_socket_action on the strand.

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <mutex>

#include "velmo_core/http/transfer.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace velmo_core::http::detail {

namespace {

int on_socket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* m = static_cast<Multi*>(userp);
  if (what == CURL_POLL_REMOVE) {
    // A connection of ours goes idle between calls: it stays registered
    // (saving a deregistration and a registration per call) until it is
    // closed through on_close. A socket libcurl made itself (a resolver's
    // wake-up pair) may be closed behind our back, so it goes now.
    auto it = m->watches.find(s);
    if (it != m->watches.end() && m->ours.count(s)) {
      it->second->want = 0;
    } else {
      m->forget(s);
    }
    return 0;
  }
  auto& w = m->watches[s];
  if (!w) {
    w = std::make_shared<Watch>(m->strand);
    boost::system::error_code ec;
    w->d.assign(s, ec);
    if (ec) {
      m->watches.erase(s);
      return -1;
    }
    w->fresh = true;
  }
  w->want = what;
  // Armed once libcurl's call returns (every call of ours ends in settle()):
  // a transfer on a kept connection asks to write, writes its request at
  // once and then asks to read, and a write wait armed meanwhile would cost
  // a system call and a wake-up for nothing.
  m->arming.push_back(s);
  return 0;
}

// libcurl moves its time-out many times per transfer; re-arming the timer
// each time costs a system call. Calling libcurl early is harmless (it sets
// its time-out again), so an armed timer that falls earlier is kept, and a
// cleared one is left to fire for nothing. A time-out of 0 comes from inside
// a call of ours to libcurl, and every such call ends in settle(), which
// answers it there.
int on_timer(CURLM*, long ms, void* userp) {
  auto* m = static_cast<Multi*>(userp);
  if (ms < 0) return 0;
  if (ms == 0) {
    m->kicked = true;
    return 0;
  }
  auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (m->due && *m->due <= at + std::chrono::milliseconds(1)) return 0;
  m->due = at;
  m->timer.expires_at(at);
  m->timer.async_wait(asio::bind_executor(
      m->strand, [weak = m->weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        auto m = weak.lock();
        if (!m) return;
        m->due.reset();
        m->drive(CURL_SOCKET_TIMEOUT, 0);
      }));
  return 0;
}

// What poll() found on a socket, as libcurl's events.
int curl_events(short revents) {
  int events = 0;
  if (revents & (POLLIN | POLLHUP | POLLERR)) events |= CURL_CSELECT_IN;
  if (revents & POLLOUT) events |= CURL_CSELECT_OUT;
  if (revents & POLLERR) events |= CURL_CSELECT_ERR;
  return events;
}

std::once_flag curl_started;
CURLcode curl_start = CURLE_OK;

}  // namespace

Multi::Multi(runtime::Runtime& r, Options o)
    : rt(r),
      options(std::move(o)),
      strand(asio::make_strand(r.executor())),
      timer(strand),
      idle_timer(strand) {}

Multi::~Multi() {
  timer.cancel();
  idle_timer.cancel();
  // Closing the cached connections calls back into `watches`, still alive.
  if (handle) curl_multi_cleanup(handle);
  for (CURL* e : spare) curl_easy_cleanup(e);
  curl_slist_free_all(bare_headers);
  for (auto& [s, w] : watches) w->d.release();
  watches.clear();
  for (X509* c : ca) X509_free(c);
}

std::optional<std::string> Multi::init() {
  std::call_once(curl_started, [] { curl_start = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_start != CURLE_OK)
    return std::string("libcurl can't start: ") + curl_easy_strerror(curl_start);
  if (!options.extra_ca.empty()) {
    BIO* bio = BIO_new_mem_buf(options.extra_ca.data(), static_cast<int>(options.extra_ca.size()));
    if (!bio) return std::string("the added certificates can't be read");
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) ca.push_back(c);
    BIO_free(bio);
    if (ca.empty()) return std::string("the added certificates are not PEM certificates");
  }
  bare_headers = curl_slist_append(nullptr, "Content-Type:");
  curl_slist* more = bare_headers ? curl_slist_append(bare_headers, "Expect:") : nullptr;
  if (!more) return std::string("libcurl can't make a list of headers");
  handle = curl_multi_init();
  if (!handle) return std::string("libcurl can't make a multi handle");
  curl_multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(handle, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(handle, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(handle, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(handle, CURLMOPT_MAX_TOTAL_CONNECTIONS, std::max(1L, options.connections));
  // Kept open for the next calls, however few run now.
  curl_multi_setopt(handle, CURLMOPT_MAXCONNECTS, std::max(1L, options.connections));
  return std::nullopt;
}

void Multi::drive(curl_socket_t s, int events) {
  auto keep = shared_from_this();
  int running = 0;
  curl_multi_socket_action(handle, s, events, &running);
  settle();
}

void Multi::settle() {
  catch_up();
  arm_changed();
}

void Multi::catch_up() {
  auto keep = shared_from_this();
  // Delivering may resume a paused transfer, which may touch it again or
  // ask for a time-out of 0.
  do {
    while (kicked) {
      kicked = false;
      int running = 0;
      curl_multi_socket_action(handle, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(handle, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = active.find(easy);
      if (it != active.end()) {
        auto t = it->second;
        t->done(code);
      }
    }
    auto now = std::move(touched);
    touched.clear();
    for (auto& t : now) {
      t->touched = false;
      t->deliver();
    }
  } while (kicked || !touched.empty());
}

void Multi::arm_changed() {
  auto sockets = std::move(arming);
  arming.clear();
  for (curl_socket_t s : sockets) {
    auto it = watches.find(s);
    if (it != watches.end()) arm(s, it->second);
  }
}

// A socket registered with the loop wakes a worker of the loop for every
// answer, even one that no wait of the loop's is armed for: the sockets
// looked at here leave the loop until a wait is armed for them again (at
// the end of the look-out, for what libcurl then still wants). A connection
// whose answers keep coming within the window then costs the loop nothing;
// one whose answers outlast it, three system calls a wait instead of one.
void Multi::leave_loop() {
  for (auto& [s, w] : watches) {
    if (w->want && !w->reading && !w->writing && w->d.is_open()) {
      w->d.release();
      w->out = false;
      arming.push_back(s);
    }
  }
}

bool Multi::look_once(std::chrono::steady_clock::time_point until) {
  auto keep = shared_from_this();
  looked.clear();
  for (const auto& [s, w] : watches) {
    short events = 0;
    if (w->want & CURL_POLL_IN) events |= POLLIN;
    if (w->want & CURL_POLL_OUT) events |= POLLOUT;
    if (events) looked.push_back(pollfd{s, events, 0});
  }
  if (looked.empty()) return false;  // libcurl waits on its timer alone
  auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return false;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec span{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  if (::ppoll(looked.data(), looked.size(), &span, nullptr) <= 0) return false;
  bool moved = false;
  for (const pollfd& p : looked) {
    // A socket closed behind our back: the loop's waits report it.
    if (!p.revents || (p.revents & POLLNVAL)) continue;
    int running = 0;
    curl_multi_socket_action(handle, p.fd, curl_events(p.revents), &running);
    moved = true;
  }
  if (moved) catch_up();
  return moved;
}

// The timer stays armed past the end of the transfer that armed it, and
// fires for nothing when no transfer is then due: cheaper than cancelling it
// at each transfer's end.
void Multi::watch_idle(std::chrono::steady_clock::time_point at) {
  if (idle_due && *idle_due <= at) return;
  idle_due = at;
  idle_timer.expires_at(at);
  idle_timer.async_wait(
      asio::bind_executor(strand, [weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        auto m = weak.lock();
        if (!m) return;
        m->idle_due.reset();
        auto now = std::chrono::steady_clock::now();
        std::vector<std::shared_ptr<Transfer>> running;
        running.reserve(m->active.size());
        for (auto& [easy, t] : m->active) running.push_back(t);
        std::optional<std::chrono::steady_clock::time_point> next;
        bool ended = false;
        for (auto& t : running) {
          auto due = t->look_idle(now);
          ended = ended || t->finished;
          if (due && (!next || *due < *next)) next = due;
        }
        if (next) m->watch_idle(*next);
        if (ended) m->settle();
      }));
}

void Multi::arm(curl_socket_t s, const std::shared_ptr<Watch>& w) {
  auto wake = [weak = weak_from_this(), ww = std::weak_ptr<Watch>(w), s](bool in) {
    return [weak, ww, s, in](const boost::system::error_code& ec) {
      auto m = weak.lock();
      auto w = ww.lock();
      if (!m || !w) return;
      (in ? w->reading : w->writing) = false;
      if (ec) return;
      int flag = in ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(w->want & flag)) return;
      m->drive(s, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      // The socket may be gone, or replaced under the same number.
      auto it = m->watches.find(s);
      if (it != m->watches.end() && it->second == w) m->arm(s, w);
    };
  };
  if (w->out && !(w->want & CURL_POLL_OUT) && !w->reading && !w->writing) {
    // Registered again, for reading only: two system calls once a
    // connection is open, instead of a wasted wake-up for each call on it.
    w->d.release();
    w->out = false;
  }
  if (!w->d.is_open() && (w->want & (CURL_POLL_IN | CURL_POLL_OUT))) {
    boost::system::error_code ec;
    w->d.assign(s, ec);
    if (ec) return;  // not watched: the transfer ends by its time-out
    w->fresh = true;
  }
  if ((w->want & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->d.async_wait(asio::posix::stream_descriptor::wait_read,
                    asio::bind_executor(strand, wake(true)));
  }
  if ((w->want & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->out = true;
    w->d.async_wait(asio::posix::stream_descriptor::wait_write,
                    asio::bind_executor(strand, wake(false)));
  }
  if (w->fresh && (w->reading || w->writing)) {
    // Looked at once the waits are armed: what comes after this look wakes
    // them, and what came before it is handed to libcurl now.
    w->fresh = false;
    pollfd p{s, static_cast<short>((w->reading ? POLLIN : 0) | (w->writing ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 0) > 0 && !(p.revents & POLLNVAL)) {
      int events = curl_events(p.revents);
      asio::post(strand, [weak = weak_from_this(), ww = std::weak_ptr<Watch>(w), s, events] {
        auto m = weak.lock();
        auto w = ww.lock();
        if (!m || !w || !w->want) return;
        auto it = m->watches.find(s);
        if (it == m->watches.end() || it->second != w) return;
        m->drive(s, events);
      });
    }
  }
}

CURL* Multi::take_easy() {
  if (!spare.empty()) {
    CURL* e = spare.back();
    spare.pop_back();
    return e;
  }
  CURL* e = curl_easy_init();
  if (e && !share_options(e, *this)) {
    curl_easy_cleanup(e);
    return nullptr;
  }
  return e;
}

void Multi::give_back(CURL* easy, bool clean) {
  if (spare.size() >= static_cast<std::size_t>(std::max(1L, options.connections))) {
    curl_easy_cleanup(easy);
    return;
  }
  if (!clean) {
    curl_easy_reset(easy);
    if (!share_options(easy, *this)) {
      curl_easy_cleanup(easy);
      return;
    }
  }
  spare.push_back(easy);
}

namespace {

std::string pin_key(const std::string& host, long port) {
  std::string key = host;
  key += ':';
  key += std::to_string(port);
  return key;
}

// Pins remembered at most; past it they are forgotten, and the next
// transfers pin again.
constexpr std::size_t remembered_pins = 256;

}  // namespace

bool Multi::pins(const std::string& host, long port,
                 const std::vector<asio::ip::address>& addresses) const {
  auto it = pins_.find(pin_key(host, port));
  return it != pins_.end() && it->second == addresses;
}

void Multi::pinned(const std::string& host, long port,
                   const std::vector<asio::ip::address>& addresses) {
  if (pins_.size() >= remembered_pins) pins_.clear();
  pins_[pin_key(host, port)] = addresses;
}

void Multi::unpinned(const std::string& host, long port) {
  pins_.erase(pin_key(host, port));
}

std::optional<Target> Multi::known_target(const std::string& url) {
  std::lock_guard<std::mutex> lock(targets_mutex);
  for (const auto& [text, target] : targets) {
    if (target.url && text == url) return target;
  }
  return std::nullopt;
}

void Multi::keep_target(const std::string& url, const Target& target) {
  std::lock_guard<std::mutex> lock(targets_mutex);
  targets[next_target] = {url, target};
  next_target = (next_target + 1) % targets.size();
}

void Multi::forget(curl_socket_t s) {
  ours.erase(s);
  auto it = watches.find(s);
  if (it == watches.end()) return;
  // Releasing cancels the waits and leaves the socket to libcurl.
  it->second->d.release();
  watches.erase(it);
}

}  // namespace velmo_core::http::detail
