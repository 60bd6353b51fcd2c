#pragma once
// Which outside services an app's scripts declare, which app secrets each
// then needs, and the warnings for those left unset. The administration API
// lists the needs; the local apps warn with `unset_secrets`.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velmo_core/builtins/builtin.hpp"
#include "velmo_core/findings.hpp"

namespace velmo_core::model {
struct Model;
}

namespace velmo_core::builtins {

// One declared service and what it needs.
struct Need {
  BuiltIn service = BuiltIn::web;
  // What the service does for the scripts, as the studio shows it.
  std::string what;
  // The app secrets it needs, in a fixed order.
  std::vector<std::string> secrets;
  // The scripts that declare it, in the model's order.
  std::vector<std::string> scripts;

  bool operator==(const Need&) const = default;
};

// One need per service that at least one script declares, in the order web,
// llm, mail, whatsapp. `on_credits`: language-model calls run on the
// platform's credits, so llm needs no key; `platform_mail`: the platform's
// mail is set, so mail needs no AWS keys.
std::vector<Need> needs_in(const model::Model& model, bool on_credits, bool platform_mail);
// needs_in with both flags off.
std::vector<Need> needs(const model::Model& model);

// One warning in "app.json" (no line) per need with secrets that `unset`
// calls unset, naming the need's first script and every unset secret.
std::vector<findings::Problem> unset_secrets(const model::Model& model,
                                             const std::function<bool(std::string_view)>& unset);

}  // namespace velmo_core::builtins
