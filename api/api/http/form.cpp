/*
 * Reads a URL-encoded body onto named fields in stages: content type, body, decoded pairs, then
 * fields, each reached only if the one before passed. The two text-level stages return plain error
 * strings, which `form` wraps with a status. Targets are written while pairs are being matched, so
 * a refusal can leave some of them already filled.
 */
#include "api/http/form.hpp"

#include <boost/url/parse_query.hpp>

#include "velmo_core/text.hpp"

namespace api::http {

bool form_content_type(const Headers& headers) {
  const auto value = headers.first("content-type");
  if (!value) return false;
  std::string_view media = *value;
  if (const auto semi = media.find(';'); semi != std::string_view::npos) {
    media = media.substr(0, semi);
  }
  return velmo_core::text::ascii_iequal(velmo_core::text::trim(media),
                                        "application/x-www-form-urlencoded");
}

velmo_core::Result<Pairs, std::string> form_pairs(std::string_view text) {
  Pairs out;
  // An empty body gives no pairs, so a form whose fields are all optional still passes.
  if (text.empty()) return out;
  auto parsed = boost::urls::parse_query(text);
  if (!parsed) return velmo_core::err(parsed.error().message());
  // The flag makes "+" decode to a space: `a+b` gives "a b", while `a%2Bb` keeps its plus.
  boost::urls::encoding_opts opts(true);
  for (auto p : *parsed) {
    out.emplace_back(p.key.decode(opts), p.has_value ? p.value.decode(opts) : std::string());
  }
  return out;
}

velmo_core::Result<void, std::string> fields(const Pairs& pairs, std::span<const Field> wanted) {
  // Presence is tracked here, not through the targets, so a target that already held a value is
  // neither a duplicate nor enough for `required`.
  std::vector<bool> seen(wanted.size(), false);
  for (const auto& [key, value] : pairs) {
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (wanted[i].name != key) continue;
      const std::string name(wanted[i].name);
      if (seen[i]) return velmo_core::err("duplicate field `" + name + "`");
      // A decoded escape may make bytes that are no text; they are refused
      // here, not carried into pages and headers.
      if (!velmo_core::text::valid_utf8(value)) {
        return velmo_core::err("field `" + name + "` is not UTF-8 text");
      }
      seen[i] = true;
      wanted[i].target = value;
      break;
    }
  }
  // Runs after all pairs are matched, so a duplicate or non-UTF-8 field is reported ahead of a
  // missing one.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i].required && !seen[i]) {
      return velmo_core::err("missing field `" + std::string(wanted[i].name) + "`");
    }
  }
  return {};
}

Task<velmo_core::Result<void, Rejection>> form(Request& request, std::span<const Field> wanted) {
  if (!form_content_type(request.headers)) {
    co_return velmo_core::err(
        Rejection{Rejection::Kind::content_type, 415,
                  "Expected request with `Content-Type: application/x-www-form-urlencoded`"});
  }
  auto body = co_await request.body();
  if (!body) co_return velmo_core::err(detail::body_rejection(body.error()));
  auto pairs = form_pairs(*body);
  if (!pairs) {
    co_return velmo_core::err(Rejection{Rejection::Kind::syntax, 400,
                                        "Failed to deserialize form body: " + pairs.error()});
  }
  if (auto read = fields(*pairs, wanted); !read) {
    co_return velmo_core::err(
        Rejection{Rejection::Kind::data, 422, "Failed to deserialize form body: " + read.error()});
  }
  co_return velmo_core::Result<void, Rejection>();
}

}  // namespace api::http
