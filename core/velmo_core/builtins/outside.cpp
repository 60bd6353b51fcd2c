#include "velmo_core/builtins/outside.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "velmo_core/builtins/public_ip.hpp"
#include "velmo_core/json/direct.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/logs/redact.hpp"
#include "velmo_core/store/assignments.hpp"
#include "velmo_core/text.hpp"

void velmo_core::json::Read<velmo_core::services::OutsideRequest::Headers>::read(
    Reader& r, services::OutsideRequest::Headers& out) {
  out.items.clear();
  if (r.null()) return;
  r.map([&](Reader& r, const std::string& key) { out.items.emplace_back(key, r.value()); });
}

void velmo_core::json::Read<velmo_core::services::OutsideRequest>::read(
    Reader& r, services::OutsideRequest& out) {
  r.record("Request", Unknown::skip, required("method", out.method), required("url", out.url),
           defaulted("headers", out.headers), optional("body", out.body),
           optional("auth", out.auth));
}

namespace velmo_core::services {

namespace {

// The request in its common form: an object whose members are each of the
// type they are read as. Nothing for any other form, which the strict
// reader then reads (and words its refusal of); other members are passed
// over, as the strict reader skips them.
std::optional<OutsideRequest> plain_request(json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  OutsideRequest out;
  bool method = false, url = false;
  auto optional_text = [](json::Value& item, std::optional<std::string>& to) {
    if (item.is_string()) {
      to = std::move(item.get_ref<std::string&>());
    } else if (!item.is_null()) {
      return false;
    }
    return true;
  };
  for (auto& [key, item] : v.get_ref<json::Value::object_t&>()) {
    if (key == "method" || key == "url") {
      if (!item.is_string()) return std::nullopt;
      (key == "method" ? out.method : out.url) = std::move(item.get_ref<std::string&>());
      (key == "method" ? method : url) = true;
    } else if (key == "headers") {
      if (item.is_object()) {
        auto& members = item.get_ref<json::Value::object_t&>();
        out.headers.items.reserve(members.size());
        for (auto& [name, value] : members) out.headers.items.emplace_back(name, std::move(value));
      } else if (!item.is_null()) {
        return std::nullopt;
      }
    } else if (key == "body") {
      if (!optional_text(item, out.body)) return std::nullopt;
    } else if (key == "auth") {
      if (!optional_text(item, out.auth)) return std::nullopt;
    }
  }
  if (!method || !url) return std::nullopt;
  return out;
}

using store::Code;
using store::Error;

constexpr std::array<std::string_view, 6> methods = {"GET",  "PUT",   "POST",
                                                     "HEAD", "PATCH", "DELETE"};

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers the client writes itself from the request: a script's own would
// split or smuggle the request.
bool framing(std::string_view name) {
  return same_name(name, "host") || same_name(name, "connection") ||
         same_name(name, "content-length") || same_name(name, "transfer-encoding");
}

// The IP address a literal host stands for, none for a domain.
std::optional<boost::asio::ip::address> literal(const url::Host& host) {
  if (host.kind == url::Host::Kind::ipv4) return boost::asio::ip::address_v4(host.ipv4);
  if (host.kind == url::Host::Kind::ipv6) {
    boost::asio::ip::address_v6::bytes_type b;
    for (int i = 0; i < 8; ++i) {
      b[2 * i] = static_cast<unsigned char>(host.ipv6[i] >> 8);
      b[2 * i + 1] = static_cast<unsigned char>(host.ipv6[i] & 0xff);
    }
    return boost::asio::ip::address_v6(b);
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

// A value the script may read as it came: visible ASCII and tabs.
bool visible(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

json::Value details(const Prepared& p, json::Value status, std::int64_t ms, std::string response) {
  json::Value d = json::Value::object();
  d["method"] = p.method;
  d["host"] = p.host;
  d["path"] = p.url.path();
  d["status"] = std::move(status);
  d["durationMs"] = ms;
  d["secret"] = p.secret ? json::Value(*p.secret) : json::Value(nullptr);
  d["response"] = std::move(response);
  return d;
}

// The answer's body as the script reads it: moved on when it is already
// UTF-8, as nearly every answer is, rather than copied. The ASCII run is
// looked at eight bytes at a time.
std::string readable(std::string body) {
  const char* p = body.data();
  const std::size_t n = body.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  if (i == n || text::valid_utf8(std::string_view(body).substr(i))) return body;
  return text::valid_or_replaced(body);
}

// The client's request; the prepared call keeps what its messages and its
// entry read: the method, the host, the path and the secret's name.
http::Request request_of(Prepared& p) {
  http::Request r;
  r.method = p.method;
  // The parser's serialisation, never the script's text: libcurl then reads
  // the same host that the checks saw.
  r.url = p.url.href();
  r.headers = std::move(p.headers);
  r.body = std::move(p.body);
  r.timeout = http_timeout;
  r.idle = http_timeout;
  r.limit = http_body_limit;
  return r;
}

}  // namespace

Outside::Outside(Network network, std::string run, std::optional<std::string> user,
                 std::shared_ptr<logs::Logs> log)
    : network_(std::move(network)),
      run_(std::move(run)),
      user_(std::move(user)),
      log_(std::move(log)) {}

void Outside::log_entry(logs::Entry entry) const {
  if (!log_) return;
  log_->log(std::move(entry).run(run_).user(user_));
}

void Outside::warn(std::string message, json::Value d) const {
  log_entry(logs::Entry(logs::Level::warning, logs::Kind::http_out, std::move(message)).details(d));
}

Result<OutsideRequest, json::Error> read_request(std::string_view text) {
  if (auto parsed = json::parse_direct(text)) {
    if (auto request = plain_request(*parsed)) return std::move(*request);
  }
  return json::from_text<OutsideRequest>(text);
}

store::Outcome<Prepared> Outside::prepare(std::string_view text) const {
  auto read = read_request(text);
  if (!read) return err(Error::invalid(fmt::format("the request: {}", read.error().text())));
  OutsideRequest request = std::move(read).value();

  if (network_.count() >= http_cap) {
    return err(
        Error(Code::unavailable, fmt::format("a run makes {} HTTP calls at most", http_cap)));
  }

  auto parsed = url::parse(request.url);
  if (!parsed)
    return err(Error::invalid(fmt::format("{}: {}", url::shown(request.url), parsed.error())));
  url::Url address = std::move(parsed).value();

  if (address.scheme() != "https")
    return err(Error::invalid("scripts call https:// addresses only"));

  const std::string host = address.host().text;
  if (auto ip = literal(address.host()); ip && !public_ip(*ip)) {
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    std::string message =
        fmt::format("{} isn't a public address: a flow reaches the Internet's hosts only", bare);
    warn(message, {{"host", host}});
    return err(Error::denied(std::move(message)));
  }

  if (!store::assignments::host_allowed(network_.hosts(), host)) {
    std::string message = fmt::format(
        "{} is not one of the hosts this app may reach: its admin allows them in the app's "
        "settings, under Network",
        host);
    warn(message, {{"host", host}});
    return err(Error::denied(std::move(message)));
  }

  const store::assignments::ScriptSecret* secret = nullptr;
  if (request.auth) {
    for (const auto& s : network_.secrets()) {
      if (s.name == *request.auth) {
        secret = &s;
        break;
      }
    }
    if (!secret) {
      return err(Error::invalid(fmt::format(
          "no secret {} for scripts: the app's admin sets it, with the hosts it is sent to",
          *request.auth)));
    }
    if (!store::assignments::host_allowed(secret->use.hosts, host)) {
      std::string message = fmt::format("the secret {} is sent to {} only, not to {}", secret->name,
                                        joined(secret->use.hosts), host);
      warn(message, {{"host", host}, {"secret", secret->name}});
      return err(Error::denied(std::move(message)));
    }
  }

  if (std::find(methods.begin(), methods.end(), request.method) == methods.end()) {
    return err(
        Error::invalid(fmt::format("the method {} is not one scripts send", request.method)));
  }

  Prepared p;
  for (auto& [name, value] : request.headers.items) {
    if (framing(name)) continue;
    if (secret && same_name(name, secret->use.header)) continue;
    p.headers.push_back({name, value.is_string() ? value.get<std::string>() : json::dump(value)});
  }
  if (secret) p.headers.push_back({secret->use.header, secret->use.prefix + secret->value});

  if (request.body && request.body->size() > http_body_limit) {
    return err(Error::invalid("a request's body is at most 1 MB"));
  }

  p.method = std::move(request.method);
  p.url = std::move(address);
  p.body = std::move(request.body);
  p.host = host;
  if (secret) p.secret = secret->name;
  return p;
}

runtime::Task<store::Outcome<json::Value>> Outside::http(Prepared p) const {
  const auto began = std::chrono::steady_clock::now();
  // The client reads the body piece by piece and stops once it passes the
  // cap; its error then says which cap it was. The request is made and the
  // answer shaped outside this coroutine, whose frame then stays small
  // enough for the loop's recycled frames.
  auto sending = network_.client().send(request_of(p));
  auto sent = co_await std::move(sending);
  co_return answered(p, std::move(sent), began);
}

store::Outcome<json::Value> Outside::answered(const Prepared& p,
                                              Result<http::Response, http::Error> sent,
                                              std::chrono::steady_clock::time_point began) const {
  auto spent = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 began)
        .count();
  };
  // Neither the messages nor the entries carry the address's credentials,
  // query or fragment.
  const std::string shown = url::shown(p.url.href());
  // Without a run log the entries are never built.
  auto unanswered = [&](const http::Error& e, json::Value status) {
    std::string message = network_.masked(fmt::format("{} {}: {}", p.method, shown, e.message));
    if (log_) warn(message, details(p, std::move(status), spent(), ""));
    return Error(Code::unavailable, std::move(message));
  };
  auto larger = [&](int status) {
    std::string message = fmt::format("{} {}: the answer is larger than 1 MB", p.method, shown);
    if (log_) warn(message, details(p, status, spent(), ""));
    return Error(Code::unavailable, std::move(message));
  };

  if (!sent) {
    const http::Error& e = sent.error();
    if (e.fault == http::Fault::too_large && e.body) return err(larger(e.status));
    return err(unanswered(e, e.status ? json::Value(e.status) : json::Value(nullptr)));
  }
  http::Response response = std::move(sent).value();
  const int status = response.status;

  json::Value headers = json::Value::object();
  for (auto& h : response.headers) {
    // A repeated name keeps its last value, in the place of its first.
    headers[h.name] = visible(h.value) ? network_.masked(std::move(h.value)) : std::string();
  }
  std::string body = network_.masked(readable(std::move(response.body)));

  if (log_) {
    auto level = status < 500 ? logs::Level::info : logs::Level::warning;
    logs::Entry entry(level, logs::Kind::http_out,
                      fmt::format("{} {} {}", p.method, shown, status));
    if (body.size() <= logs::string_limit) {
      // Short enough to go whole: lent to the details and taken back once
      // their text is written, instead of copied.
      json::Value d = details(p, status, spent(), std::move(body));
      entry = std::move(entry).details(d);
      body = std::move(d["response"].get_ref<std::string&>());
    } else {
      entry = std::move(entry).details(
          details(p, status, spent(), logs::truncate(body, logs::string_limit)));
    }
    log_entry(std::move(entry));
  }

  json::Value answer = json::Value::object();
  answer["status"] = status;
  answer["headers"] = std::move(headers);
  answer["body"] = std::move(body);
  return answer;
}

}  // namespace velmo_core::services
