/*
 * Turns a table of routes into one handler and supplies the readers that handlers call. Patterns
 * and request paths are cut by the same splitter, so they can be compared part by part. `build`
 * moves the routes into a shared constant table; the closure over it picks a route for each
 * request, fills `params` and `limit`, then awaits that route's handler. The layers are wrapped
 * round this closure last.
 */
#include "api/http/router.hpp"

#include <boost/url/parse_query.hpp>
#include <memory>

#include "velmo_core/broken.hpp"
#include "velmo_core/text.hpp"

namespace api::http {

namespace {

// Drops one leading slash and keeps empty pieces: "/a/" gives "a" and "", and "/" gives a single
// "". A trailing slash therefore makes a different path. The views point into `path`, whose text
// must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto at = path.find('/');
    out.push_back(path.substr(0, at));
    if (at == std::string_view::npos) break;
    path.remove_prefix(at + 1);
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must be present: "%41" has size 3 and passes with `i` at 0, giving 4 * 16 + 1 =
    // 65, "A"; "%4" has size 2 and is refused.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the whole text, since one character may be spread over several escapes, as in
  // "%C3%A9".
  if (!velmo_core::text::valid_utf8(out)) return std::nullopt;
  return out;
}

Router& Router::add(std::string_view method, std::string_view pattern, Handler handler,
                    std::size_t limit) {
  Route route{std::string(method), std::string(pattern), {}, std::move(handler), limit};
  for (auto seg : segments(pattern)) {
    bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
    route.parts.push_back({std::string(param ? seg.substr(1, seg.size() - 2) : seg), param});
  }
  // Patterns are compared as text, so "/a/{x}" and "/a/{y}" are both accepted under one method;
  // the earlier one then wins every match.
  for (const auto& r : routes_) {
    if (r.method == route.method && r.pattern == route.pattern) {
      velmo_core::broken("a route is added once");
    }
  }
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& r : other.routes_) {
    // Going through `add` applies the duplicate check across both routers.
    add(r.method, r.pattern, std::move(r.handler), r.limit);
  }
  if (!fallback_) fallback_ = std::move(other.fallback_);
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

Handler Router::build() && {
  auto routes = std::make_shared<const std::vector<Route>>(std::move(routes_));
  auto fallback = std::move(fallback_);
  Handler inner = [routes, fallback](Request& req) -> Task<Response> {
    auto segs = segments(req.path());
    const Route* best = nullptr;
    std::vector<bool> best_rank;
    std::string allow;
    for (const auto& r : *routes) {
      if (r.parts.size() != segs.size()) continue;
      std::vector<bool> literal;
      bool fits = true;
      for (std::size_t i = 0; i < segs.size() && fits; ++i) {
        const auto& p = r.parts[i];
        fits = p.param ? !segs[i].empty() : p.text == segs[i];
        literal.push_back(!p.param);
      }
      if (!fits) continue;
      // A GET route also takes HEAD requests, and its handler runs as it would for GET.
      bool method = r.method == req.method || (req.method == "HEAD" && r.method == "GET");
      if (!method) {
        if (allow.find(r.method) == std::string::npos) {
          if (!allow.empty()) allow += ", ";
          allow += r.method;
        }
        continue;
      }
      // For "/a/b", the pattern "/a/{x}" ranks {true, false} and "/{y}/b" ranks {false, true}, so
      // the first wins in whichever order they were added. The comparison is strict: equal ranks
      // keep the route added earlier.
      auto& mine = literal;
      // Literal beats param at the first part where two routes differ.
      if (!best || std::lexicographical_compare(best_rank.begin(), best_rank.end(), mine.begin(),
                                                mine.end())) {
        best = &r;
        best_rank = std::move(mine);
      }
    }
    if (best) {
      req.params.clear();
      for (std::size_t i = 0; i < segs.size(); ++i) {
        if (!best->parts[i].param) continue;
        // Decoding comes after the choice, so a bad escape ends in 400 even if another route fits
        // the path too.
        auto value = decode(segs[i]);
        if (!value) {
          co_return Response::text(400,
                                   "the path holds a bad percent-escape or text that is not "
                                   "UTF-8");
        }
        req.params.insert_or_assign(best->parts[i].text, std::move(*value));
      }
      // Must precede the handler, because `Request::body` passes this limit on when the handler
      // asks for the body.
      req.limit = best->limit;
      co_return co_await best->handler(req);
    }
    if (!allow.empty()) {
      Response r(405);
      r.headers.set("allow", allow);
      co_return r;
    }
    if (fallback) co_return co_await fallback(req);
    co_return Response(404);
  };
  for (auto& layer : layers_) {
    // The layer's own task, not one around it: `next` lives in this closure
    // as long as the handler does, like everything the task refers to.
    inner = [layer = std::move(layer), next = std::move(inner)](Request& req) {
      return layer(req, next);
    };
  }
  return inner;
}

velmo_core::Result<std::vector<std::pair<std::string, std::string>>, std::string> query(
    const Request& request) {
  std::vector<std::pair<std::string, std::string>> out;
  auto q = request.query();
  if (!q || q->empty()) return out;
  auto parsed = boost::urls::parse_query(*q);
  if (!parsed) return velmo_core::err("the query string: " + parsed.error().message());
  boost::urls::encoding_opts opts(true);
  for (auto p : *parsed) {
    std::string key = p.key.decode(opts);
    // "a" and "a=" come out alike, as a key with an empty value.
    std::string value = p.has_value ? p.value.decode(opts) : std::string();
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// Uses up the request's single body read: after an earlier read, this answers 400 rather than
// giving the bytes again.
Task<velmo_core::Result<std::string, Response>> bytes(Request& request) {
  auto body = co_await request.body();
  if (body) co_return std::move(*body);
  if (body.error().too_large) {
    co_return velmo_core::err(
        Response::text(413, "Failed to buffer the request body: length limit exceeded"));
  }
  co_return velmo_core::err(
      Response::text(400, "Failed to buffer the request body: " + body.error().cause));
}

}  // namespace api::http
