/*
 * Each page is built as one string and sent with its headers. The confirm, sign_in and message
 * functions assemble a body and hand it to page, which wraps it in the document shell and adds the
 * style, the policy and the caching rules. They take plain text and escape it as it enters the
 * markup. Only the body given to page goes in as it is, so whoever calls page directly must have
 * escaped it already.
 */
#include "api/issuer/pages.hpp"

#include "api/error.hpp"

namespace api::issuer::pages {

namespace {

// No source is given for scripts, so none run, and the inline style block needs its own exception.
// The last three directives don't fall back to default-src, so each has to be spelled out.
constexpr std::string_view issuer_policy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
    "frame-ancestors 'none'";

// Every byte but ASCII letters and digits as "%XX": a return path put into
// a link's query.
std::string return_query(std::string_view text) {
  // The bytes are read as unsigned so that the shift stays within the 16 digits: the two bytes of
  // "é" in UTF-8, C3 and A9, give "%C3%A9".
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

// Inserted unescaped into the style element, so it must never contain a closing style tag.
const std::string_view style =
    "body{font:16px/1.5 system-ui,sans-serif;max-width:26rem;margin:4rem auto;padding:0 "
    "1rem;color:#1d1d1f}h1{font-size:1.5rem}form{margin:1rem 0}input,button,a.button{display:"
    "block;box-sizing:border-box;width:100%;font:inherit;padding:.6rem .8rem;margin:.4rem "
    "0;border-radius:.5rem;border:1px solid #c7c7cc}button,a.button{background:#0a66ff;color:#"
    "fff;border:none;text-align:center;text-decoration:none;cursor:pointer}a.button.other{"
    "background:#fff;color:#1d1d1f;border:1px solid #c7c7cc}.error{color:#c00}.muted{color:#"
    "6e6e73}@media (prefers-color-scheme:dark){body{background:#1c1c1e;color:#f2f2f7}a.button."
    "other{background:#2c2c2e;color:#f2f2f7}}";

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // One pass over the input, so the ampersand of an entity just written isn't escaped again: "<"
    // gives "&lt;" and not "&amp;lt;". Both quotes are covered because the results also stand
    // inside attribute values.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

http::Response page(unsigned status, std::string_view title, std::string_view heading,
                    std::string_view body) {
  std::string html =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><title>";
  html += escape(heading);
  html += " · ";
  html += escape(title);
  html += "</title><style>";
  html += style;
  html += "</style></head><body>";
  html += body;
  html += "</body></html>";
  http::Response res(status, std::move(html));
  res.headers.set("content-type", "text/html; charset=utf-8");
  res.headers.set("content-security-policy", issuer_policy);
  res.headers.set("cache-control", "no-store");
  res.headers.set("referrer-policy", "same-origin");
  res.markers.put(OwnPolicy{});
  return res;
}

http::Response message(unsigned status, std::string_view title, std::string_view heading,
                       std::string_view text) {
  return page(status, title, heading,
              "<h1>" + escape(heading) + "</h1><p>" + escape(text) + "</p>");
}

http::Response confirm(std::string_view title, std::string_view text, std::string_view action,
                       const Pairs& hidden, std::string_view button) {
  std::string body = "<h1>Sign in</h1><p>" + escape(text) + "</p><form method=\"post\" action=\"" +
                     escape(action) + "\">";
  for (const auto& [name, value] : hidden) {
    body += "<input type=\"hidden\" name=\"" + escape(name) + "\" value=\"" + escape(value) + "\">";
  }
  body += "<button>" + escape(button) + "</button></form>";
  return page(200, title, "Sign in", body);
}

http::Response sign_in(std::string_view title, std::string_view return_to, const Pairs& providers,
                       bool email_link, const std::optional<std::string>& error) {
  std::string body = "<h1>Sign in to " + escape(title) + "</h1>";
  // Presence decides, not length: an empty error text still gives an empty paragraph.
  if (error) body += "<p class=\"error\">" + escape(*error) + "</p>";
  for (const auto& [name, label] : providers) {
    // The encoded return path holds only letters, digits and "%", so it needs no HTML escaping:
    // "/a?b=1" becomes "%2Fa%3Fb%3D1". The name is only HTML-escaped and must therefore be fit to
    // stand as a path segment.
    body += "<a class=\"button\" href=\"/__velmo/auth/oidc/" + escape(name) +
            "?return=" + return_query(return_to) + "\">Continue with " + escape(label) + "</a>";
  }
  if (email_link) {
    // Here the return path is only HTML-escaped, because the browser percent-encodes form fields
    // itself when it posts them; encoding it as in the links would do so twice.
    body +=
        "<form method=\"post\" action=\"/__velmo/auth/link\"><input type=\"email\" "
        "name=\"email\" placeholder=\"you@example.com\" required autocomplete=\"email\"><input "
        "type=\"hidden\" name=\"return\" value=\"" +
        escape(return_to) + "\"><button>E-mail me a link to sign in</button></form>";
  }
  return page(200, title, "Sign in", body);
}

}  // namespace api::issuer::pages
