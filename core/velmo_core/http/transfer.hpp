#pragma once
// Inside the client: one libcurl multi handle on a strand of the runtime, and
// the transfers it drives. Not for use outside http/.
//
// Everything that touches libcurl runs on the Multi's strand: the socket and
// timer callbacks (libcurl tells which sockets to watch and when to call it
// back; Asio waits for them on the runtime's loop), the start of a transfer,
// its pause and resume, its end. Awaiters live on their own executors: a
// wait is armed on the strand and fired on the awaiter's executor, deferred
// to the same thread once the strand's handler returns. Resumed inside the
// strand instead, a caller's next call would find the strand busy and queue
// behind it, and the strand would then hand itself to another worker, waking
// it, for every call.
//
// A transfer's states: planned (made, not yet started) → running (its easy
// handle in the multi; in `Multi::active`) → finished (easy handle removed
// and freed, `error` set or not). Holds: only running transfers are in
// `active`; a running transfer holds its Multi; `finish` runs once, never
// inside a libcurl callback.

#include <curl/curl.h>
#include <poll.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velmo_core/http/client.hpp"
#include "velmo_core/runtime/runtime.hpp"

typedef struct x509_st X509;

namespace velmo_core::http::detail {

namespace asio = boost::asio;

// One pending awaiter of a value of type T: fired at most once, on the
// awaiter's own executor, after the strand's handler that fires it.
template <class T>
class Waiter {
 public:
  template <class H>
  void arm(H handler) {
    auto home = asio::get_associated_executor(handler);
    // std::function wants a copyable target; the handler is move-only.
    auto held = std::make_shared<H>(std::move(handler));
    fire_ = [held, home](T value) {
      asio::defer(home, [held, value = std::move(value)]() mutable {
        std::move (*held)(std::move(value));
      });
    };
  }
  explicit operator bool() const { return fire_ != nullptr; }
  void fire(T value) {
    auto f = std::move(fire_);
    fire_ = nullptr;
    f(std::move(value));
  }

 private:
  std::function<void(T)> fire_;
};

// A worker lent by the runtime to a wait of its own, given back at the end
// of the scope; false when the runtime can't spare the calling thread.
class Lent {
 public:
  explicit Lent(runtime::Runtime& rt) : rt_(rt), lent_(rt.lend()) {}
  ~Lent() {
    if (lent_) rt_.give_back();
  }
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  explicit operator bool() const { return lent_; }

 private:
  runtime::Runtime& rt_;
  const bool lent_;
};

struct Head {
  int status = 0;
  std::vector<Header> headers;
};

class Multi;

// A URL as libcurl read it, and where it points: the client's checks and
// the transfer read the same one, so libcurl does not read the text again.
// libcurl copies `url` for each transfer and never changes it, so transfers
// share it.
struct Target {
  std::shared_ptr<CURLU> url;
  std::string host;  // without brackets
  long port = 0;
  bool literal = false;
};

// The options every transfer of the multi shares, set once on an easy
// handle that is new or reset; false when libcurl refuses one.
bool share_options(CURL* easy, Multi& multi);

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  enum class Mode { whole, stream };

  Transfer(std::shared_ptr<Multi> multi, Request request, Mode mode);
  ~Transfer();

  // All below on the strand.
  void start();
  void finish(std::optional<Error> error);
  void done(CURLcode code);
  void deliver();
  // Resumes reading once a paused stream's pieces have been taken.
  void resume();
  // Ends the transfer when nothing moved for `idle` by `now`; else when it
  // is next due to be looked at (none: it is not watched).
  std::optional<std::chrono::steady_clock::time_point> look_idle(
      std::chrono::steady_clock::time_point now);

  const std::shared_ptr<Multi> multi;
  Request request;
  const Mode mode;

  std::shared_ptr<CURLU> url;
  // Where the resolver said the host is; empty: libcurl resolves.
  std::string host;
  long port = 0;
  bool literal = false;
  std::optional<std::vector<asio::ip::address>> allowed;
  // A socket towards an address outside `allowed` was refused.
  bool strayed = false;
  // The request's peer check refused the connection.
  bool foreign = false;
  // The real lengths of the waits, on the runtime's clock.
  // None: the whole exchange is not bounded.
  std::optional<std::chrono::steady_clock::duration> timeout;
  std::chrono::steady_clock::duration idle{};
  std::optional<std::chrono::steady_clock::duration> connect;

  CURL* easy = nullptr;
  // The request's own header lines; none: the multi's lines for a request
  // without headers.
  curl_slist* list = nullptr;
  curl_slist* resolve = nullptr;
  std::size_t body_offset = 0;

  Head head;
  std::size_t header_bytes = 0;
  bool head_done = false;
  std::string body;  // whole: all of it; stream: what waits to be read
  std::size_t body_bytes = 0;
  bool paused = false;
  enum class Over { none, body, headers } over = Over::none;
  bool touched = false;
  bool finished = false;
  // libcurl ran the transfer to its end: its easy handle holds nothing a
  // next transfer does not set again.
  bool ran_out = false;
  std::optional<Error> error;

  std::chrono::steady_clock::time_point moved;
  curl_off_t up = 0, down = 0;

  Waiter<Result<Head, Error>> on_head;
  Waiter<Result<std::optional<std::string>, Error>> on_piece;
  Waiter<Result<Response, Error>> on_whole;

 private:
  std::optional<Error> setup();
  void watch_idle();
  bool whole_request_left();
  // Whether the connection was open (TLS included) and the request begun.
  bool connected();
};

// One socket that libcurl asked to watch.
struct Watch {
  explicit Watch(const asio::strand<asio::any_io_executor>& s) : d(s) {}
  asio::posix::stream_descriptor d;
  int want = 0;
  bool reading = false;
  bool writing = false;
  // The loop watches the socket for writing too: once a write wait was
  // armed, Asio keeps that interest, and every later wait for reading then
  // wakes the loop at once for a socket that is merely writable.
  bool out = false;
  // Registered with the loop since its last wait was armed. The loop's epoll
  // reports a socket's readiness once, by edge, and Asio keeps no note of it
  // for a wait that comes later: what the registration reported may have
  // gone to another worker before this socket's wait was armed.
  bool fresh = false;
};

class Multi : public std::enable_shared_from_this<Multi> {
 public:
  Multi(runtime::Runtime& rt, Options options);
  ~Multi();
  std::optional<std::string> init();

  // On the strand.
  void drive(curl_socket_t s, int events);
  // Runs what libcurl asked to run at once and hands the transfers what
  // came, then arms the waits libcurl changed.
  void settle();
  // settle() without the arming.
  void catch_up();
  void arm_changed();
  // Waits on this worker, when the runtime can spare it, for the sockets
  // libcurl wants, as bare libcurl would, until `w` has fired or a short
  // window has passed; the waits still wanted are armed after it. An answer
  // from a near host is then taken without the loop's hand-overs between
  // workers; a slow host costs the worker one window per wait. Only for a
  // transfer running alone: the strand is held meanwhile, and calls running
  // together would each hold it a window in turn, on whichever worker runs
  // the strand's queue.
  template <class T>
  void look_out(const Waiter<T>& w) {
    if (!w || active.size() > 1) return;
    Lent lent(rt);
    if (!lent) return;
    leave_loop();
    const auto until = std::chrono::steady_clock::now() + look_out_for;
    while (w && look_once(until)) {
    }
  }
  // Looks at the running transfers' silence by `at` at the latest.
  void watch_idle(std::chrono::steady_clock::time_point at);
  void arm(curl_socket_t s, const std::shared_ptr<Watch>& w);
  void forget(curl_socket_t s);
  // One poll() of the wanted sockets until `until`, what it found handed to
  // libcurl; false when nothing came or nothing is to be waited on.
  bool look_once(std::chrono::steady_clock::time_point until);
  void leave_loop();
  static constexpr std::chrono::microseconds look_out_for{100};
  // Easy handles are kept for the next calls with the shared options set:
  // making one per call, or resetting it and setting them all again, is
  // dear. Each transfer sets every option of its own, so a handle given
  // back `clean` (its transfer run to the end by libcurl) keeps nothing of
  // its call for the next; any other is reset first.
  CURL* take_easy();
  void give_back(CURL* easy, bool clean);
  // Whether libcurl's name cache already holds exactly these addresses for
  // the host and port: a pin never expires there, so the next transfers to
  // them need not pin it again (libcurl would parse and replace it each
  // time). A pin handed to libcurl makes what was kept unsure until libcurl
  // has run the transfer that carries it: forgotten, then kept again.
  bool pins(const std::string& host, long port,
            const std::vector<asio::ip::address>& addresses) const;
  void pinned(const std::string& host, long port, const std::vector<asio::ip::address>& addresses);
  void unpinned(const std::string& host, long port);

  runtime::Runtime& rt;
  const Options options;
  asio::strand<asio::any_io_executor> strand;
  CURLM* handle = nullptr;
  asio::steady_timer timer;
  std::optional<std::chrono::steady_clock::time_point> due;  // when `timer` fires
  // One watch of silence for all the running transfers, due at the earliest
  // of their deadlines: a timer armed and cancelled per transfer costs system
  // calls and, for the cancellation, a wake-up of another worker.
  asio::steady_timer idle_timer;
  std::optional<std::chrono::steady_clock::time_point> idle_due;
  bool kicked = false;  // libcurl asked to be called at once
  std::vector<X509*> ca;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  // Sockets opened (and closed) through our callbacks.
  std::unordered_set<curl_socket_t> ours;
  std::vector<std::shared_ptr<Transfer>> touched;
  // Sockets whose waits libcurl changed, armed at the end of settle().
  std::vector<curl_socket_t> arming;
  std::vector<pollfd> looked;  // look_once's sockets, kept between calls
  std::vector<CURL*> spare;
  // The header lines of a request without headers of its own (libcurl's
  // additions it did not ask for, taken away), shared by its transfers.
  curl_slist* bare_headers = nullptr;
  // What was last pinned for each "host:port".
  std::unordered_map<std::string, std::vector<asio::ip::address>> pins_;

  // The targets of the URLs read last, by their text: a call to an address
  // called a moment ago needs no reading of it. Taken by the callers'
  // threads, under `targets_mutex` ("targets lock", held only to look or
  // keep).
  std::optional<Target> known_target(const std::string& url);
  void keep_target(const std::string& url, const Target& target);
  std::mutex targets_mutex;
  std::array<std::pair<std::string, Target>, 8> targets;
  std::size_t next_target = 0;
};

}  // namespace velmo_core::http::detail
