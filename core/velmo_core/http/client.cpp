// The client's calls: the checks made before anything is sent, the host's
// addresses from the resolver, then one transfer on the multi handle, awaited
// from the caller's own executor.

#include "velmo_core/http/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <cctype>

#include "velmo_core/http/transfer.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/url/url.hpp"

namespace velmo_core::http {

namespace asio = boost::asio;
using detail::Transfer;

// VELMO_TRY for coroutines.
#define VELMO_CO_TRY(decl, expr) \
  VELMO_CO_TRY_IMPL(decl, expr, VELMO_CONCAT(velmo_co_try_, __LINE__))
#define VELMO_CO_TRY_IMPL(decl, expr, tmp)                            \
  auto tmp = (expr);                                                  \
  if (!tmp.ok()) co_return ::velmo_core::err(std::move(tmp).error()); \
  decl = std::move(tmp).value()

namespace {

Error refused(std::string message) {
  return Error{Fault::refused, std::move(message)};
}

std::string lower_first(std::string s) {
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

std::string span_words(std::chrono::milliseconds ms) {
  auto n = ms.count();
  return n % 1000 == 0 ? std::to_string(n / 1000) + " s" : std::to_string(n) + " ms";
}

// Where a URL points, as libcurl reads it.
Result<detail::Target, Error> read_target(const std::string& url, bool https_only) {
  std::shared_ptr<CURLU> handle(curl_url(), curl_url_cleanup);
  CURLU* u = handle.get();
  if (!u) return err(Error{Fault::failed, "libcurl can't read a URL"});
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return err(refused(lower_first(curl_url_strerror(rc))));
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(u, which, &p, flags) != CURLUE_OK || !p) return std::nullopt;
    std::string s(p);
    curl_free(p);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  if (https_only && (!scheme || *scheme != "https")) {
    return err(refused("only https:// addresses are called"));
  }
  if (!scheme || (*scheme != "http" && *scheme != "https")) {
    return err(refused("only http:// and https:// addresses are called"));
  }
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) return err(refused("the address has no host"));
  detail::Target t;
  t.url = std::move(handle);
  t.port = std::stol(*port);
  if (host->front() == '[' && host->back() == ']') {
    t.host = host->substr(1, host->size() - 2);
    t.literal = true;
  } else {
    t.host = *host;
    boost::system::error_code ec;
    asio::ip::make_address_v4(t.host, ec);
    t.literal = !ec;
  }
  return t;
}

// A URL read a moment ago is not read again.
Result<detail::Target, Error> target_of(detail::Multi& m, const std::string& url) {
  if (auto kept = m.known_target(url)) return std::move(*kept);
  auto read = read_target(url, m.options.https_only);
  if (read) m.keep_target(url, *read);
  return read;
}

// Arms one wait of the transfer on the strand; the awaiter's cancellation
// ends the transfer. `arm` gives the waiter it armed, or none when it
// answered at once; this worker looks out for it a short while before the
// loop's waits are armed. The operation itself is awaited, without a
// coroutine of its own around it.
// (g++ 12 destroys some temporaries of a co_await expression twice: the
// awaited operations here are built in named variables first.)
template <class T, class Arm>
Task<T> wait_on(std::shared_ptr<Transfer> t, Arm arm) {
  auto init = [t, arm](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
        auto t = weak.lock();
        if (!t) return;
        asio::post(t->multi->strand, [t] {
          t->finish(Error{Fault::cancelled, "the request was cancelled"});
          t->multi->settle();
        });
      });
    }
    // Dispatched: the caller has suspended, so when no other thread holds
    // the strand this thread starts the transfer now, without a round through
    // the loop's queue or a wake-up of another worker.
    asio::dispatch(t->multi->strand, [t, arm, h = std::move(handler)]() mutable {
      detail::Multi& m = *t->multi;
      const auto* waiting = arm(*t, std::move(h));
      m.catch_up();
      if (waiting) m.look_out(*waiting);
      m.arm_changed();
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(init),
                                                                       asio::use_awaitable);
}

// A wait that ends without throwing when it loses a race: it loses one for
// nearly every call, and an exception each time is dear.
Task<void> quiet_wait(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await std::move(waited);
}

using Found = std::optional<Result<std::vector<asio::ip::address>, std::string>>;

// The checks that need no connection, and where the URL points.
Result<detail::Target, Error> checked(detail::Multi& m, const Request& request) {
  if (auto why = refusal(request)) return err(refused(*why));
  auto target = target_of(m, request.url);
  if (target && m.options.resolver) {
    for (unsigned char c : target->host) {
      if (c >= 0x80) return err(refused("the host name is given in its ASCII (IDNA) form"));
    }
  }
  return target;
}

// The transfer, not yet started, towards the addresses the resolver found
// (with a resolver); its time-out counted from `began`.
Result<std::shared_ptr<Transfer>, Error> made(const std::shared_ptr<detail::Multi>& m,
                                              Request request, detail::Target target, Found found,
                                              std::chrono::steady_clock::time_point began,
                                              Transfer::Mode mode) {
  std::optional<std::vector<asio::ip::address>> allowed;
  if (m->options.resolver) {
    if (!*found) return err(Error{Fault::unresolved, std::move(*found).error()});
    if ((*found)->empty()) return err(Error{Fault::unresolved, target.host + " has no address"});
    allowed = std::move(**found);
  }
  const auto& clock = m->rt.clock();
  std::optional<std::chrono::steady_clock::duration> timeout;
  if (request.timeout) timeout = clock.span(*request.timeout);
  auto t = std::make_shared<Transfer>(m, std::move(request), mode);
  t->url = std::move(target.url);
  t->host = std::move(target.host);
  t->port = target.port;
  t->literal = target.literal;
  t->allowed = std::move(allowed);
  if (timeout) {
    auto spent = std::chrono::steady_clock::now() - began;
    t->timeout = std::max<std::chrono::steady_clock::duration>(*timeout - spent,
                                                               std::chrono::milliseconds(1));
  }
  t->idle = clock.span(t->request.idle);
  if (t->request.connect) t->connect = clock.span(*t->request.connect);
  return t;
}

// The transfer, not yet started, when nothing is to be awaited for it: no
// resolver, or one that knows the host's addresses at once (an answer at
// hand needs no race against the time-out, whose timer and hand-overs
// between threads are dear, nor a coroutine of its own). None otherwise,
// `request` left as it was.
std::optional<Result<std::shared_ptr<Transfer>, Error>> plan_at_once(
    const std::shared_ptr<detail::Multi>& m, Request& request, Transfer::Mode mode) {
  auto began = std::chrono::steady_clock::now();
  auto target = checked(*m, request);
  if (!target) return Result<std::shared_ptr<Transfer>, Error>(err(std::move(target).error()));
  Found found;
  if (m->options.resolver) {
    found = m->options.resolver->known(target->host);
    if (!found) return std::nullopt;
  }
  return made(m, std::move(request), std::move(*target), std::move(found), began, mode);
}

// Checks, resolves and makes the transfer, not yet started.
Task<Result<std::shared_ptr<Transfer>, Error>> plan(std::shared_ptr<detail::Multi> m,
                                                    Request request, Transfer::Mode mode) {
  auto began = std::chrono::steady_clock::now();
  VELMO_CO_TRY(detail::Target target, checked(*m, request));
  Found found;
  if (m->options.resolver) {
    found = m->options.resolver->known(target.host);
    if (!found && !request.timeout) {
      // Nothing bounds the whole call: the resolver's own answer is awaited.
      auto resolving = m->options.resolver->resolve(target.host);
      found.emplace(co_await std::move(resolving));
    } else if (!found) {
      auto resolving = m->options.resolver->resolve(target.host);
      auto waiting = quiet_wait(m->rt.clock().span(*request.timeout));
      auto both = runtime::first_of(std::move(resolving), std::move(waiting));
      auto raced = co_await std::move(both);
      if (raced.index() == 1) {
        co_return err(
            Error{Fault::timeout, "no complete answer within " + span_words(*request.timeout)});
      }
      found.emplace(std::get<0>(std::move(raced)));
    }
  }
  co_return made(m, std::move(request), std::move(target), std::move(found), began, mode);
}

// One call: its transfer planned, started by `arm` and awaited, then what
// `make` builds of the transfer and the answer awaited. The callers return
// its task, with no coroutine of their own around it.
template <class Out, class Got, class Arm, class Make>
Task<Result<Out, Error>> call(std::shared_ptr<detail::Multi> m, Request request,
                              Transfer::Mode mode, Arm arm, Make make) {
  auto planned = plan_at_once(m, request, mode);
  if (!planned) {
    auto planning = plan(m, std::move(request), mode);
    auto awaited = co_await std::move(planning);
    planned.emplace(std::move(awaited));
  }
  VELMO_CO_TRY(auto t, std::move(*planned));
  auto waiting = wait_on<Result<Got, Error>>(t, arm);
  VELMO_CO_TRY(Got got, co_await std::move(waiting));
  co_return make(t, std::move(got));
}

}  // namespace

std::optional<Result<std::vector<asio::ip::address>, std::string>> Resolver::known(
    const std::string&) {
  return std::nullopt;
}

std::string Resolver::refused(const std::string& host) const {
  return "a connection to " + host + " went to an address its resolver did not give";
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

std::optional<std::string> refusal(const Request& request) {
  if (!token(request.method)) {
    return "the method " + text::quoted(request.method) + " is not an HTTP token";
  }
  for (const auto& h : request.headers) {
    if (!token(h.name)) return "the header name " + text::quoted(h.name) + " is not an HTTP token";
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return "the value of the header " + text::quoted(h.name) + " holds a CR, LF or NUL byte";
    }
  }
  return std::nullopt;
}

Result<Client, std::string> Client::make(runtime::Runtime& rt, Options options) {
  auto m = std::make_shared<detail::Multi>(rt, std::move(options));
  if (auto why = m->init()) return err(std::move(*why));
  return Client(std::move(m));
}

namespace {

bool redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool loopback_host(const url::Host& host) {
  switch (host.kind) {
    case url::Host::Kind::ipv4:
      return (host.ipv4 >> 24) == 127;
    case url::Host::Kind::ipv6:
      return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case url::Host::Kind::domain:
      return host.text == "localhost";
  }
  return false;
}

std::string redirect_origin(const url::Url& u) {
  return u.scheme() + "://" + u.host().text + ":" + std::to_string(u.port_or_default());
}

// The Location of an answer against the address it answered, or none.
std::optional<url::Url> redirect_target(const url::Url& from, std::string_view location) {
  std::string absolute;
  auto colon = location.find(':');
  auto slash = location.find('/');
  if (location.substr(0, 2) == "//") {
    absolute = from.scheme() + ":" + std::string(location);
  } else if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    absolute = std::string(location);
  } else {
    std::string base = from.scheme() + "://" + from.host().text;
    if (from.port()) base += ":" + std::to_string(*from.port());
    if (!location.empty() && location.front() == '/') {
      absolute = base + std::string(location);
    } else if (!location.empty() && location.front() == '?') {
      absolute = base + from.path() + std::string(location);
    } else {
      const std::string& path = from.path();
      absolute = base + path.substr(0, path.rfind('/') + 1) + std::string(location);
    }
  }
  auto parsed = url::parse(absolute);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Task<Result<Response, Error>> Client::send(Request request) const {
  if (request.redirects <= 0) co_return co_await send_once(std::move(request));
  int left = std::min(request.redirects, 10);
  for (;;) {
    auto answer = co_await send_once(request);
    if (!answer || !redirect_status(answer->status)) co_return answer;
    const std::string* location = nullptr;
    for (const auto& h : answer->headers)
      if (h.name == "location") location = &h.value;
    if (!location) co_return answer;
    int status = answer->status;
    if (left-- == 0)
      co_return err(Error{Fault::refused, "more than " + std::to_string(std::min(request.redirects, 10)) +
                                              " redirects",
                          true, status});
    auto from = url::parse(request.url);
    if (!from) co_return err(Error{Fault::refused, "a redirect from an address that can't be read", true, status});
    auto to = redirect_target(*from, *location);
    if (!to) co_return err(Error{Fault::refused, "a redirect to an address that can't be read", true, status});
    if (!(to->scheme() == "https" || (to->scheme() == "http" && loopback_host(to->host()))))
      co_return err(Error{Fault::refused, "a redirect to an address that isn't https", true, status});
    if (redirect_origin(*from) != redirect_origin(*to)) {
      std::erase_if(request.headers, [](const Header& h) {
        return text::ascii_iequal(h.name, "authorization") || text::ascii_iequal(h.name, "cookie");
      });
    }
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.reset();
      std::erase_if(request.headers, [](const Header& h) {
        return text::ascii_iequal(h.name, "content-type") ||
               text::ascii_iequal(h.name, "content-length");
      });
    }
    std::string next = to->href();
    if (auto hash = next.find('#'); hash != std::string::npos) next.resize(hash);
    request.url = std::move(next);
  }
}

Task<Result<Response, Error>> Client::send_once(Request request) const {
  auto arm = [](Transfer& t, auto h) {
    t.on_whole.arm(std::move(h));
    t.start();
    return &t.on_whole;
  };
  auto whole = [](const std::shared_ptr<Transfer>&, Response r) { return r; };
  return call<Response, Response>(multi_, std::move(request), Transfer::Mode::whole, arm, whole);
}

Task<Result<Stream, Error>> Client::open(Request request) const {
  auto arm = [](Transfer& t, auto h) {
    t.on_head.arm(std::move(h));
    t.start();
    return &t.on_head;
  };
  auto stream = [](std::shared_ptr<Transfer> t, detail::Head head) {
    return Stream(std::move(t), head.status, std::move(head.headers));
  };
  return call<Stream, detail::Head>(multi_, std::move(request), Transfer::Mode::stream, arm,
                                    stream);
}

Stream::Stream(std::shared_ptr<Transfer> t, int status, std::vector<Header> headers)
    : transfer_(std::move(t)), status_(status), headers_(std::move(headers)) {}

Stream::Stream(Stream&& other) noexcept = default;

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    Stream gone(std::move(*this));
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

Stream::~Stream() {
  if (!transfer_) return;
  auto strand = transfer_->multi->strand;
  asio::post(strand, [t = std::move(transfer_)] {
    t->finish(Error{Fault::cancelled, "the request was cancelled"});
    t->multi->settle();
  });
}

Task<Result<std::optional<std::string>, Error>> Stream::next() {
  expect(transfer_ != nullptr, "a stream is read before it is moved away");
  using Piece = Result<std::optional<std::string>, Error>;
  auto arm = [](Transfer& t, auto h) -> const detail::Waiter<Piece>* {
    if (t.on_piece) {
      detail::Waiter<Piece> second;
      second.arm(std::move(h));
      second.fire(err(Error{Fault::failed, "a stream has one reader at a time"}));
      return nullptr;
    }
    t.on_piece.arm(std::move(h));
    t.deliver();
    return &t.on_piece;
  };
  auto waiting = wait_on<Piece>(transfer_, arm);
  auto got = co_await std::move(waiting);
  co_return got;
}

}  // namespace velmo_core::http
