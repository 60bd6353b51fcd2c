/*
 * Walks the built-in services in a fixed order and gathers, for each one that a script declares,
 * the declaring scripts and the secrets it needs. A table supplies each service's description and
 * secret names. The warnings start from the same list with no waiver applied, ask the callback
 * about each secret and fold a service's missing ones into one problem.
 */
#include "velmo_core/builtins/needs.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "velmo_core/model/model.hpp"

namespace velmo_core::builtins {
namespace {

struct Fixed {
  std::string_view what;
  std::vector<std::string> secrets;
};

const Fixed& fixed(BuiltIn b) {
  // Rows are picked by the enumerator's numeric value, so their order must follow BuiltIn; a
  // misplaced row would give a service another's secrets.
  static const std::array<Fixed, 4> table = {{
      {"reads web pages, through Firecrawl (web.scrape)", {"FIRECRAWL_API_KEY"}},
      {"asks Claude, on Velmo Cloud's credits or the app's own key (llm.ask)",
       {"ANTHROPIC_API_KEY"}},
      {"sends e-mails (mail.send)", {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}},
      {"sends WhatsApp messages (whatsapp.send)", {"WHATSAPP_TOKEN"}},
  }};
  return table[static_cast<std::size_t>(b)];
}

}  // namespace

std::vector<Need> needs_in(const model::Model& model, bool on_credits, bool platform_mail) {
  std::vector<Need> out;
  for (BuiltIn b : all) {
    Need need;
    for (const auto& [script_name, script] : model.scripts) {
      if (std::find(script.services.begin(), script.services.end(), b) != script.services.end()) {
        need.scripts.push_back(script_name);
      }
    }
    if (need.scripts.empty()) continue;
    need.service = b;
    need.what = std::string(fixed(b).what);
    // A waived service stays in the list with its scripts but without secrets: mail with
    // platform_mail set is still reported, asking for no keys.
    const bool waived = (b == BuiltIn::llm && on_credits) || (b == BuiltIn::mail && platform_mail);
    if (!waived) need.secrets = fixed(b).secrets;
    out.push_back(std::move(need));
  }
  return out;
}

std::vector<Need> needs(const model::Model& model) {
  return needs_in(model, false, false);
}

std::vector<findings::Problem> unset_secrets(const model::Model& model,
                                             const std::function<bool(std::string_view)>& unset) {
  std::vector<findings::Problem> out;
  for (const Need& need : needs(model)) {
    std::vector<std::string> missing;
    for (const std::string& s : need.secrets) {
      if (unset(s)) missing.push_back(s);
    }
    if (missing.empty()) continue;
    const bool one = missing.size() == 1;
    // needs_in drops services without scripts, so front() has an element here. With both mail keys
    // unset the sentence joins them with "and" and says "secrets" and "them".
    out.push_back(findings::Problem::warning(
        "app.json", std::nullopt,
        fmt::format("/scripts/{}/services: `{}` needs the app's {} {}, not set here: the app's "
                    "admin sets {} in the app's settings, under Secrets",
                    need.scripts.front(), name(need.service), one ? "secret" : "secrets",
                    fmt::join(missing, " and "), one ? "it" : "them")));
  }
  return out;
}

}  // namespace velmo_core::builtins
