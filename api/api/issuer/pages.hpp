#pragma once
// The HTML pages of an app's own issuer: one look (a narrow column, light or
// dark as the browser prefers), every inserted value escaped, their own
// content security policy, never stored by caches.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/http/response.hpp"

namespace api::issuer::pages {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The style sheet every page carries inline.
extern const std::string_view style;

// A page of the status: "{heading} · {title}" as its title, the body as
// given (HTML).
http::Response page(unsigned status, std::string_view title, std::string_view heading,
                    std::string_view body);
// A page holding the heading and one paragraph of text.
http::Response message(unsigned status, std::string_view title, std::string_view heading,
                       std::string_view text);
// 200: a text, and a form posting the hidden fields to the action under a
// button.
http::Response confirm(std::string_view title, std::string_view text, std::string_view action,
                       const Pairs& hidden, std::string_view button);
// 200: a button per provider ((name, label) pairs), then, when offered, the
// form asking for an e-mail link; an error above them when there is one.
http::Response sign_in(std::string_view title, std::string_view return_to, const Pairs& providers,
                       bool email_link, const std::optional<std::string>& error);

// The text with & < > " and ' escaped.
std::string escape(std::string_view text);

}  // namespace api::issuer::pages
