// One request on the multi handle: the easy handle's options, the callbacks
// that read the answer under its caps, the idle watch and the end.

#include "velmo_core/http/transfer.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::http::detail {

namespace {

// A paused stream holds at most this much unread before libcurl waits.
constexpr std::size_t high_water = 256 << 10;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl's short text of a code, in the system's lower-case voice.
std::string curl_text(CURLcode code) {
  std::string s = curl_easy_strerror(code);
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) &&
      std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  return s;
}

Fault fault_of(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return Fault::refused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Fault::unresolved;
    case CURLE_COULDNT_CONNECT:
      return Fault::unreachable;
    case CURLE_OPERATION_TIMEDOUT:
      return Fault::timeout;
    case CURLE_FILESIZE_EXCEEDED:
      return Fault::too_large;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return Fault::tls;
    default:
      return Fault::failed;
  }
}

// How long a call without any time-out of its own may take to connect.
constexpr std::chrono::milliseconds unbounded_connect{300'000};

// "30 s", "1.5 s", "250 ms": a wait as people read it.
std::string span_text(std::chrono::milliseconds ms) {
  auto n = ms.count();
  if (n % 1000 == 0) return std::to_string(n / 1000) + " s";
  if (n > 1000 && n % 100 == 0)
    return std::to_string(n / 1000) + "." + std::to_string(n % 1000 / 100) + " s";
  return std::to_string(n) + " ms";
}

std::string too_large_text(const Transfer& t) {
  if (t.over == Transfer::Over::headers) {
    return "the answer's headers are larger than " +
           text::thousands(std::uint64_t{t.request.header_limit}) + " bytes";
  }
  return "the answer is larger than " +
         text::thousands(std::uint64_t{t.request.limit.value_or(0)}) + " bytes";
}

size_t on_header(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  t->header_bytes += len;
  if (t->header_bytes > t->request.header_limit) {
    t->over = Transfer::Over::headers;
    return 0;
  }
  t->moved = std::chrono::steady_clock::now();
  if (t->head_done) return len;  // trailers: counted, not kept
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer: an interim one (1xx) is followed by the final one.
    t->head = Head{};
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      std::size_t i = sp + 1;
      for (; i < line.size() && i < sp + 4 && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i)
        status = status * 10 + (line[i] - '0');
      t->head.status = status;
    }
    return len;
  }
  std::string_view rest = trim_blanks(line);
  if (rest.empty()) {
    if (t->head.status >= 200) {
      t->head_done = true;
      if (!t->touched) {
        t->touched = true;
        t->multi->touched.push_back(t->shared_from_this());
      }
    }
    return len;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->head.headers.empty()) {
    // An obsolete folded line continues the last value.
    auto& v = t->head.headers.back().value;
    v += ' ';
    v += rest;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(trim_blanks(line.substr(0, colon)));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  t->head.headers.push_back({std::move(name), std::string(trim_blanks(line.substr(colon + 1)))});
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->request.limit && t->body_bytes + len > *t->request.limit) {
    t->over = Transfer::Over::body;
    return 0;
  }
  if (t->mode == Transfer::Mode::stream && t->body.size() >= high_water) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->body.append(data, len);
  t->body_bytes += len;
  t->moved = std::chrono::steady_clock::now();
  if (t->mode == Transfer::Mode::stream && !t->touched) {
    t->touched = true;
    t->multi->touched.push_back(t->shared_from_this());
  }
  return len;
}

size_t on_read(char* buffer, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (!t->request.body) return 0;
  const std::string& body = *t->request.body;
  size_t len = std::min(size * n, body.size() - t->body_offset);
  std::memcpy(buffer, body.data() + t->body_offset, len);
  t->body_offset += len;
  return len;
}

int on_progress(void* ud, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(ud);
  if (down != t->down || up != t->up) {
    t->down = down;
    t->up = up;
    t->moved = std::chrono::steady_clock::now();
  }
  return 0;
}

bool same_address(const sockaddr* a, const asio::ip::address& b) {
  if (a->sa_family == AF_INET && b.is_v4()) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return std::memcmp(&in->sin_addr, b.to_v4().to_bytes().data(), 4) == 0;
  }
  if (a->sa_family == AF_INET6 && b.is_v6()) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(a);
    return std::memcmp(&in->sin6_addr, b.to_v6().to_bytes().data(), 16) == 0;
  }
  return false;
}

// Every socket is opened here: never inherited by child processes, and
// with a resolver, only towards the addresses it gave.
curl_socket_t on_open(void* ud, curlsocktype purpose, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN && t->allowed) {
    const auto& ok = *t->allowed;
    bool fits = std::any_of(ok.begin(), ok.end(),
                            [&](const asio::ip::address& x) { return same_address(&a->addr, x); });
    if (!fits) {
      t->strayed = true;
      return CURL_SOCKET_BAD;
    }
  }
  curl_socket_t s = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (s != CURL_SOCKET_BAD) t->multi->ours.insert(s);
  return s;
}

int on_prereq(void* ud, char*, char*, int server_port, int local_port) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->request.peer(static_cast<std::uint16_t>(local_port),
                      static_cast<std::uint16_t>(server_port))) {
    return CURL_PREREQFUNC_OK;
  }
  t->foreign = true;
  return CURL_PREREQFUNC_ABORT;
}

int on_close(void* ud, curl_socket_t s) {
  static_cast<Multi*>(ud)->forget(s);
  return ::close(s);
}

CURLcode on_ssl_context(CURL*, void* ctx, void* ud) {
  auto* m = static_cast<Multi*>(ud);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx));
  // A certificate already in the store is no failure (OpenSSL 3).
  for (X509* c : m->ca) X509_STORE_add_cert(store, c);
  return CURLE_OK;
}

}  // namespace

bool share_options(CURL* easy, Multi& m) {
  auto set = [&](CURLoption o, auto v) { return curl_easy_setopt(easy, o, v) == CURLE_OK; };
  const char* schemes = m.options.https_only ? "https" : "http,https";
  bool ok = set(CURLOPT_PROTOCOLS_STR, schemes) && set(CURLOPT_REDIR_PROTOCOLS_STR, schemes) &&
            set(CURLOPT_FOLLOWLOCATION, 0L) && set(CURLOPT_VERBOSE, 0L) &&
            set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_PROXY, "") &&
            // No proxy at all, so no list of hosts that go without one: libcurl
            // would read it from the environment for each call.
            set(CURLOPT_NOPROXY, "") && set(CURLOPT_SSL_VERIFYPEER, 1L) &&
            set(CURLOPT_SSL_VERIFYHOST, 2L) &&
            // The bundle file is the system's whole store; without the hashed
            // folder beside it libcurl keeps the loaded store for the
            // multi's next connections instead of reading it for each.
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr)) &&
            set(CURLOPT_USERAGENT, "velmo/0.1.0") && set(CURLOPT_HEADERFUNCTION, on_header) &&
            set(CURLOPT_WRITEFUNCTION, on_write) && set(CURLOPT_READFUNCTION, on_read) &&
            set(CURLOPT_NOPROGRESS, 0L) && set(CURLOPT_XFERINFOFUNCTION, on_progress) &&
            set(CURLOPT_OPENSOCKETFUNCTION, on_open) &&
            set(CURLOPT_CLOSESOCKETFUNCTION, on_close) && set(CURLOPT_CLOSESOCKETDATA, &m);
  if (!m.ca.empty()) {
    ok = ok && set(CURLOPT_SSL_CTX_FUNCTION, on_ssl_context) && set(CURLOPT_SSL_CTX_DATA, &m);
  }
  return ok;
}

Transfer::Transfer(std::shared_ptr<Multi> m, Request r, Mode md)
    : multi(std::move(m)), request(std::move(r)), mode(md) {}

Transfer::~Transfer() {
  if (easy) curl_easy_cleanup(easy);
  curl_slist_free_all(list);
  curl_slist_free_all(resolve);
}

std::optional<Error> Transfer::setup() {
  easy = multi->take_easy();
  if (!easy) return Error{Fault::failed, "libcurl can't make a transfer"};
  auto set = [&](CURLoption o, auto v) { return curl_easy_setopt(easy, o, v) == CURLE_OK; };
  // Every option a call may set is set here, to this call's value or to
  // libcurl's default: the handle may come from a call of another shape.
  // The parsed URL overrides the text, which stands as the call's address
  // and spares libcurl writing the parsed one out again.
  bool ok = set(CURLOPT_URL, request.url.c_str()) && set(CURLOPT_CURLU, url.get()) &&
            set(CURLOPT_PRIVATE, this) && set(CURLOPT_CUSTOMREQUEST, request.method.c_str()) &&
            set(CURLOPT_HEADERDATA, this) && set(CURLOPT_WRITEDATA, this) &&
            set(CURLOPT_READDATA, this) && set(CURLOPT_XFERINFODATA, this) &&
            set(CURLOPT_OPENSOCKETDATA, this) &&
            set(CURLOPT_PREREQFUNCTION,
                request.peer ? on_prereq : static_cast<curl_prereq_callback>(nullptr)) &&
            set(CURLOPT_PREREQDATA, this) &&
            set(CURLOPT_MAXFILESIZE_LARGE,
                static_cast<curl_off_t>(std::min<std::size_t>(
                    request.limit.value_or(0), std::numeric_limits<curl_off_t>::max())));
  // 0 is libcurl's "none" for the whole exchange. A call bounded by
  // nothing else still gives up opening its connection after a while.
  auto as_ms = [](std::chrono::steady_clock::duration d) {
    return std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  long ms = timeout ? as_ms(*timeout) : 0;
  long connect_ms = connect   ? (timeout ? std::min(ms, as_ms(*connect)) : as_ms(*connect))
                    : timeout ? ms
                              : as_ms(multi->rt.clock().span(unbounded_connect));
  ok = ok && set(CURLOPT_TIMEOUT_MS, ms) && set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (request.method == "HEAD") {
    ok = ok && set(CURLOPT_NOBODY, 1L) &&
         set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  } else if (request.body) {
    ok = ok && set(CURLOPT_NOBODY, 0L) && set(CURLOPT_POST, 1L) &&
         set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else {
    ok = ok && set(CURLOPT_NOBODY, 0L) && set(CURLOPT_HTTPGET, 1L) &&
         set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  }
  if (request.headers.empty()) {
    ok = ok && set(CURLOPT_HTTPHEADER, multi->bare_headers);
  } else {
    // libcurl's own additions that the caller did not ask for: a form
    // content-type for a body, and the wait for "100 Continue".
    bool content_type = false, expect = false;
    for (const auto& h : request.headers) {
      content_type = content_type || same_name(h.name, "content-type");
      expect = expect || same_name(h.name, "expect");
    }
    if (!content_type) list = curl_slist_append(list, "Content-Type:");
    if (!expect) list = curl_slist_append(list, "Expect:");
    for (const auto& h : request.headers) {
      // "Name;" is libcurl's way to send a header with an empty value.
      std::string line = h.name;
      if (h.value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += h.value;
      }
      curl_slist* more = curl_slist_append(list, line.c_str());
      if (!more) return Error{Fault::failed, "out of memory for the headers"};
      list = more;
    }
    ok = ok && set(CURLOPT_HTTPHEADER, list);
  }
  if (allowed && !literal && !multi->pins(host, port, *allowed)) {
    std::string entry = host + ":" + std::to_string(port) + ":";
    bool first = true;
    for (const auto& a : *allowed) {
      if (!first) entry += ',';
      first = false;
      if (a.is_v6()) {
        entry += '[';
        entry += a.to_string();
        entry += ']';
      } else {
        entry += a.to_string();
      }
    }
    resolve = curl_slist_append(resolve, entry.c_str());
    multi->unpinned(host, port);
  }
  // None as well: the pins of the call before are not handed over again.
  ok = ok && set(CURLOPT_RESOLVE, resolve);
  if (!ok) return Error{Fault::refused, "libcurl refused an option of the request"};
  return std::nullopt;
}

void Transfer::start() {
  auto self = shared_from_this();
  if (finished) return;  // cancelled before it started
  if (auto e = setup()) {
    finish(std::move(e));
    return;
  }
  moved = std::chrono::steady_clock::now();
  multi->active.emplace(easy, self);
  CURLMcode rc = curl_multi_add_handle(multi->handle, easy);
  if (rc != CURLM_OK) {
    multi->active.erase(easy);
    finish(Error{Fault::failed, curl_multi_strerror(rc)});
    return;
  }
  watch_idle();
}

void Transfer::watch_idle() {
  if (idle <= std::chrono::steady_clock::duration::zero()) return;
  multi->watch_idle(moved + idle);
}

std::optional<std::chrono::steady_clock::time_point> Transfer::look_idle(
    std::chrono::steady_clock::time_point now) {
  if (finished || idle <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  // A paused stream waits on its reader, not on the server; a connection
  // still opening is bounded by its own time-out when it has one.
  if (paused || (connect && !connected())) moved = now;
  if (now - moved >= idle) {
    finish(Error{Fault::idle, "nothing was sent or received for " + span_text(request.idle)});
    return std::nullopt;
  }
  return moved + idle;
}

bool Transfer::connected() {
  if (header_bytes > 0) return true;
  if (!easy) return false;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  return pretransfer > 0;
}

bool Transfer::whole_request_left() {
  if (header_bytes > 0) return true;  // an answer began
  if (!easy) return false;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer <= 0) return false;  // still connecting
  return !request.body || request.method == "HEAD" || body_offset == request.body->size();
}

void Transfer::done(CURLcode code) {
  // libcurl loads a pin into the multi's name cache, where it stays, as it
  // starts running the transfer, not when the transfer is added: one it
  // reports done has carried its pin there. One ended before leaves the
  // next transfer to pin again.
  if (resolve) multi->pinned(host, port, *allowed);
  ran_out = code == CURLE_OK && !paused;
  if (code == CURLE_OK) {
    if (!head_done) {
      finish(Error{Fault::failed, "the answer had no status line", true});
    } else {
      finish(std::nullopt);
    }
    return;
  }
  Error e;
  if (foreign) {
    e.fault = Fault::refused;
    e.message = request.refused_peer;
  } else if (strayed && code == CURLE_COULDNT_CONNECT && multi->options.resolver) {
    e.fault = Fault::unresolved;
    e.message = multi->options.resolver->refused(host);
  } else if (over != Over::none) {
    e.fault = Fault::too_large;
    e.message = too_large_text(*this);
    e.body = over == Over::body;
  } else {
    e.fault = fault_of(code);
    if (e.fault == Fault::timeout && request.connect && !connected()) {
      e.message = "no connection within " + span_text(*request.connect);
    } else if (e.fault == Fault::timeout) {
      e.message = request.timeout ? "no complete answer within " + span_text(*request.timeout)
                                  : "no connection within " + span_text(unbounded_connect);
    } else if (e.fault == Fault::too_large) {
      // libcurl's own check of a Content-Length over the cap.
      over = Over::body;
      e.body = true;
      e.message = too_large_text(*this);
    } else {
      e.message = curl_text(code);
    }
  }
  finish(std::move(e));
}

void Transfer::finish(std::optional<Error> e) {
  if (finished) return;
  auto self = shared_from_this();
  finished = true;
  if (e) {
    // Nothing goes out after a refused peer, whatever libcurl's clock says.
    e->sent = e->sent || (!foreign && whole_request_left());
    // A cap may stop the answer in its headers, its status line already read.
    if (head.status >= 200) e->status = head.status;
  }
  if (easy) {
    if (multi->active.erase(easy) > 0) curl_multi_remove_handle(multi->handle, easy);
    multi->give_back(easy, ran_out);
    easy = nullptr;
  }
  curl_slist_free_all(list);
  list = nullptr;
  curl_slist_free_all(resolve);
  resolve = nullptr;
  error = std::move(e);
  deliver();
}

void Transfer::resume() {
  if (!paused || finished || !easy) return;
  paused = false;
  moved = std::chrono::steady_clock::now();
  // May call on_write at once with what libcurl held back, which may pass
  // the cap.
  CURLcode rc = curl_easy_pause(easy, CURLPAUSE_CONT);
  if (rc != CURLE_OK) done(rc);
}

void Transfer::deliver() {
  if (on_head && (head_done || finished)) {
    if (head_done) {
      on_head.fire(head);
    } else {
      on_head.fire(err(*error));
    }
  }
  if (on_piece) {
    if (finished && error) {
      on_piece.fire(err(*error));
    } else if (!body.empty()) {
      std::string piece = std::move(body);
      body.clear();
      on_piece.fire(std::optional<std::string>(std::move(piece)));
      resume();
    } else if (finished) {
      on_piece.fire(std::optional<std::string>());
    }
  }
  if (on_whole && finished) {
    if (error) {
      on_whole.fire(err(*error));
    } else {
      on_whole.fire(Response{head.status, std::move(head.headers), std::move(body)});
    }
  }
}

}  // namespace velmo_core::http::detail
