#pragma once
// Routes, layers and the small readers handlers share.
//
// A route is a method and a pattern of "/"-separated parts, each either
// literal or `{name}`. Matching is on the raw path, byte for byte; a
// `{name}` part matches one non-empty segment, which is percent-decoded into
// `Request::params` (a bad escape or a decoded text that is not UTF-8 answers
// 400). Where two patterns match, the one whose first differing part is
// literal wins. A path that some route matches under another method answers
// 405 with "allow"; a path that no route matches goes to the fallback, or,
// without one, answers an empty 404. Both answers are made inside the layers,
// so every layer sees them.
//
// A layer encloses everything added before it: the last layer added is the
// outermost, the first one a request passes.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/request.hpp"
#include "api/http/response.hpp"

namespace api::http {

using Handler = std::function<Task<Response>(Request&)>;
using Layer = std::function<Task<Response>(Request&, const Handler& next)>;

class Router {
 public:
  // A route with its own body limit (2 MiB unless given). The same method
  // and pattern twice is a broken invariant.
  Router& add(std::string_view method, std::string_view pattern, Handler handler,
              std::size_t limit = default_limit);
  // Takes the other router's routes (its fallback when this one has none,
  // and its layers around its own routes are not kept: merge before layering).
  Router& merge(Router other);
  Router& fallback(Handler handler);
  Router& layer(Layer layer);
  // The whole as one handler; the router is used up.
  Handler build() &&;

 private:
  struct Part {
    std::string text;
    bool param = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Part> parts;
    Handler handler;
    std::size_t limit = default_limit;
  };
  std::vector<Route> routes_;
  Handler fallback_;
  std::vector<Layer> layers_;
};

// The percent-decoded text, none for a bad escape or a result that is not
// UTF-8.
std::optional<std::string> decode(std::string_view raw);

// The query string's pairs, decoded ("+" as a space), in order; a malformed
// query (a bad escape) gives the reader's refusal text. No query: no pairs.
velmo_core::Result<std::vector<std::pair<std::string, std::string>>, std::string> query(
    const Request& request);

// The raw body within the route's limit, or the answer to give: a plain-text
// 413 "Failed to buffer the request body: length limit exceeded" past the
// limit, else 400 "Failed to buffer the request body: {cause}".
Task<velmo_core::Result<std::string, Response>> bytes(Request& request);

}  // namespace api::http
