/*
 * Signs a user in through the system browser and a one-time listener on the loopback address.
 * sign_in opens the listener, sends the browser to the console with a random state and the port,
 * and waits for a POST to /callback that carries a custom token and the same state. It then
 * exchanges that token at the identity service and keeps the resulting tokens through Velmo::keep.
 * Connections are handled one after another, and a bad or slow one only leads to the next. account
 * and sign_out need no browser: they work from the kept tokens.
 */
#include "desktop/account/signin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <variant>

#include "velmo_core/id.hpp"
#include "velmo_core/identity/token.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/text.hpp"

namespace desktop::account {

namespace vc = velmo_core;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

const std::string_view SIGNED_IN_PAGE =
    "<!doctype html><meta charset=\"utf-8\"><title>Velmo Studio</title>"
    "<body style=\"font:16px system-ui,sans-serif;max-width:26rem;margin:4rem auto\">"
    "<h1>Signed in</h1><p>You can close this tab and go back to Velmo Studio.</p></body>";

namespace {

// The digit's value, so 'b' and 'B' both give 11, or -1 for a character that is no hex digit.
int signin_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one form value. Plus signs become spaces before the escapes are read, so an escaped plus
// survives: "a%2Bb+c" gives "a+b c". A "%" without two hex digits after it, as in "5%" or "%zz",
// stays as it is.
std::string signin_decoded(std::string_view raw) {
  std::string plus;
  plus.reserve(raw.size());
  for (char c : raw) plus += c == '+' ? ' ' : c;
  std::string out;
  out.reserve(plus.size());
  for (std::size_t i = 0; i < plus.size(); ++i) {
    int hi = -1, lo = -1;
    if (plus[i] == '%' && i + 2 < plus.size()) {
      hi = signin_hex_value(plus[i + 1]);
      lo = signin_hex_value(plus[i + 2]);
    }
    if (hi >= 0 && lo >= 0) {
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += plus[i];
    }
  }
  // Escapes can spell any bytes, so the check for well-formed UTF-8 has to come after decoding.
  return vc::text::valid_or_replaced(out);
}

// 32 random bytes as 64 lowercase hex digits, high half first: the byte 0xa7 becomes "a7". Hex
// needs no escaping in the sign-in URL.
std::string signin_state() {
  unsigned char bytes[32];
  vc::id::random_bytes(bytes, sizeof bytes);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// One whole request from the browser: its body when it is a complete
// "POST /callback " request within the cap; none when it is bad.
Task<std::optional<std::string>> read_callback(tcp::socket& socket) {
  std::string got;
  char buffer[8192];
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return std::nullopt;
    got.append(buffer, n);
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (got.size() > CALLBACK_CAP) co_return std::nullopt;
      continue;
    }
    const std::string head = vc::text::valid_or_replaced(std::string_view(got).substr(0, end));
    if (!head.starts_with("POST /callback ")) co_return std::nullopt;
    // Without a readable length the body counts as empty; it then holds no token and the request
    // is answered with 400.
    const std::uint64_t length = declared_length(head).value_or(0);
    const std::size_t body_at = end + 4;
    // The four bytes of the blank line were found, so the subtraction can't go below zero. Adding
    // `length` to `body_at` instead could overflow on a huge declared length.
    if (got.size() - body_at < length) {
      if (got.size() > CALLBACK_CAP) co_return std::nullopt;
      continue;
    }
    // Bytes past the declared length are left out.
    co_return got.substr(body_at, static_cast<std::size_t>(length));
  }
}

// Reads and answers one connection: the custom token when the request
// carried one with the sign-in's state.
Task<std::optional<std::string>> answer_callback(std::shared_ptr<tcp::socket> socket,
                                                 std::string state) {
  std::optional<std::string> token;
  if (auto body = co_await read_callback(*socket)) {
    // A missing state is compared as an empty text, which is not the 64 digits sent out, so the
    // token is not taken.
    std::string given = form_field(*body, "state").value_or("");
    auto custom = form_field(*body, "customToken");
    if (custom && !custom->empty() && vc::identity::same(given, state)) token = std::move(custom);
  }
  std::string answer =
      token ? "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(SIGNED_IN_PAGE.size()) + "\r\nConnection: close\r\n\r\n" +
                  std::string(SIGNED_IN_PAGE)
            : std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  (void)co_await asio::async_write(*socket, asio::buffer(answer),
                                   asio::as_tuple(asio::use_awaitable));
  // The write's outcome is dropped on purpose: a browser that left before reading the page has
  // still delivered its token.
  co_return token;
}

void close_callback(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The next connection, its descriptor closed on exec like the listener's:
// the browser this program starts must not keep a copy of either.
Task<Result<tcp::socket>> accept_callback(tcp::acceptor& listener) {
  for (;;) {
    auto [ec] = co_await listener.async_wait(tcp::acceptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return vc::err(ec.message());
    // accept4 sets close-on-exec in the same call, leaving no moment in which a started program
    // could inherit the descriptor. The listener is non-blocking, so a client that vanished after
    // the wait gives EAGAIN instead of holding up the thread.
    const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Nothing there after all, or the client gave up first.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        continue;
      co_return vc::err(std::string(std::strerror(errno)));
    }
    tcp::socket socket(listener.get_executor());
    boost::system::error_code assigned;
    socket.assign(tcp::v4(), fd, assigned);
    if (assigned) {
      ::close(fd);
      co_return vc::err(assigned.message());
    }
    co_return std::move(socket);
  }
}

// Connections one at a time, each within its own time, until one carries
// the custom token.
Task<Result<std::string>> wait_for_browser(std::shared_ptr<tcp::acceptor> listener,
                                           std::string state) {
  for (;;) {
    auto accepted = co_await accept_callback(*listener);
    if (!accepted) co_return vc::err(accepted.error());
    // Shared with the answering coroutine, so the socket exists as long as either side still uses
    // it.
    auto held = std::make_shared<tcp::socket>(std::move(*accepted));
    auto raced = co_await vc::runtime::first_of(answer_callback(held, state),
                                                vc::runtime::sleep(CALLBACK_TIME));
    close_callback(*held);
    // Index 0 with an empty optional is a bad request and index 1 is the time running out; both go
    // on to the next connection.
    if (auto* token = std::get_if<0>(&raced); token && *token) co_return std::move(**token);
  }
}

}  // namespace

// The first field with this name wins. Names are compared as sent, without decoding, and a piece
// without "=" is passed over. From "state=ab&customToken=x%2By", "customToken" gives "x+y";
// "customToken=" gives an empty text, not none.
std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  while (true) {
    const auto amp = body.find('&');
    std::string_view piece = body.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name)
      return signin_decoded(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    body.remove_prefix(amp + 1);
  }
}

// The first Content-Length line whose value is a plain decimal number, with one leading "+"
// allowed: "Content-Length: +12" gives 12. Lines with an empty, non-numeric or too large value are
// passed over, like the request line if it has no colon.
std::optional<std::uint64_t> declared_length(std::string_view head) {
  while (!head.empty()) {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos ||
        !vc::text::ascii_iequal(line.substr(0, colon), "content-length"))
      continue;
    std::string_view value = vc::text::trim(line.substr(colon + 1));
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) continue;
    std::uint64_t n = 0;
    bool number = true;
    for (char c : value) {
      if (c < '0' || c > '9') {
        number = false;
        break;
      }
      const std::uint64_t digit = std::uint64_t(c - '0');
      // Tests before multiplying, so `n` never wraps. With n = 1844674407370955161 the digit 5
      // still fits and gives UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and is
      // refused.
      if (n > (UINT64_MAX - digit) / 10) {
        number = false;
        break;
      }
      n = n * 10 + digit;
    }
    if (number) return n;
  }
  return std::nullopt;
}

// Holds references to `velmo` and `secrets` across every wait, so both must outlive the task.
// Nothing is kept until the exchange has succeeded; each earlier failure returns its sentence.
Task<Result<User>> sign_in(const Velmo& velmo, keychain::Secrets& secrets, Opener open) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  // Port 0 lets the system choose a free port, and the loopback address takes connections from
  // this machine only.
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  // Closed on exec from the start: the browser is started while it listens.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    co_return vc::err("no port for the browser to come back to: " +
                      std::string(std::strerror(errno)));
  }
  listener->assign(tcp::v4(), fd, ec);
  // A failed assign leaves the descriptor with this function. After a successful one the acceptor
  // owns and closes it, also on the early returns below.
  if (ec) ::close(fd);
  // Each step runs only while `ec` is clear, so the first failure is the one reported.
  if (!ec) listener->non_blocking(true, ec);
  if (!ec) listener->bind(at, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return vc::err("no port for the browser to come back to: " + ec.message());
  // The chosen port is known only after the bind.
  const auto port = listener->local_endpoint(ec).port();
  if (ec) co_return vc::err(ec.message());
  const std::string state = signin_state();
  // The listener is already open here, so a browser that comes back at once waits in its queue
  // until the first accept.
  auto opened = open(velmo.console() + "/desktop/signin?state=" + state +
                     "&port=" + std::to_string(port));
  if (!opened) co_return vc::err(opened.error());

  // BROWSER_WAIT limits the whole wait over all connections, CALLBACK_TIME each single one.
  auto raced = co_await vc::runtime::first_of(wait_for_browser(listener, state),
                                              vc::runtime::sleep(BROWSER_WAIT));
  {
    // Closed whichever side won, before the token exchange, so the port isn't held during the
    // network calls.
    boost::system::error_code ignored;
    listener->close(ignored);
  }
  if (raced.index() == 1) co_return vc::err(std::string("the browser didn't come back: sign in again"));
  auto& waited = std::get<0>(raced);
  if (!waited) co_return vc::err(waited.error());

  auto key = co_await velmo.api_key();
  if (!key) co_return vc::err(key.error());
  auto r = Velmo::request("POST", velmo.places().identity +
                                      "/v1/accounts:signInWithCustomToken?key=" + *key);
  r.headers = {{"content-type", "application/json"}};
  json::Value body = json::Value::object();
  body["token"] = *waited;
  body["returnSecureToken"] = true;
  // With the replace handler, ill-formed UTF-8 is substituted where the default would throw.
  r.body = body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  auto answer = co_await velmo.client().send(std::move(r));
  if (!answer) co_return vc::err("Firebase didn't answer: " + answer.error().message);
  auto fresh = tokens(*answer, "idToken", "refreshToken", "expiresIn");
  if (!fresh) co_return vc::err(fresh.error().message);
  // Capturing locals by reference works because this coroutine stays suspended, its frame alive,
  // until the blocking call has finished.
  auto keep = [&velmo, &secrets, &fresh] { return velmo.keep(secrets, *fresh); };
  auto kept = co_await vc::runtime::blocking(keep);
  if (!kept) co_return vc::err(kept.error().text);
  co_return std::move(*kept);
}

// Runs on the calling thread; the desktop's own sign_out therefore wraps it in a blocking task.
Result<void> sign_out(keychain::Secrets& secrets) {
  auto forgot = forget(secrets, std::nullopt);
  if (!forgot) return vc::err(forgot.error());
  return {};
}

Task<Result<std::optional<User>>> account(const Velmo& velmo, keychain::Secrets& secrets) {
  auto token = co_await id_token(velmo, secrets);
  if (!token) co_return vc::err(token.error());
  // Nobody signed in is a success without a user, distinct from the error above. Otherwise the
  // pair's second half is the user; its first, the ID token, isn't needed here.
  if (!*token) co_return std::optional<User>{};
  co_return std::optional<User>{std::move((*token)->second)};
}

}  // namespace desktop::account
