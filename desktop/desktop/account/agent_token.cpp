#include "desktop/account/agent_token.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "desktop/account/signed_in.hpp"
#include "desktop/console/console.hpp"
#include "velmo_core/builtins/endpoints.hpp"

namespace desktop {

namespace vc = velmo_core;

namespace {

// The account's ID token now; none when nobody is signed in or it can't be
// had (`say`: the reason on standard error).
vc::runtime::Task<std::optional<std::string>> agent_id_token(const AccountPlace& place, bool say) {
  auto token = co_await account::id_token(*place.velmo, *place.refresh_token);
  if (!token) {
    if (say) std::fprintf(stderr, "the ID token: %s\n", token.error().c_str());
    co_return std::nullopt;
  }
  if (!*token) co_return std::nullopt;
  co_return std::move((*token)->first);
}

}  // namespace

vc::runtime::Task<void> refresh_agent(App app) {
  const auto desktop = state(*app);
  const auto place = account_place();
  // Taken before the token is asked for: a sign-in or sign-out that comes
  // while it is on its way refreshes the session itself, after this one,
  // and this answer must not land on top of that.
  const std::uint64_t turn = account::account_turn();
  auto token = co_await agent_id_token(*place, true);
  if (!token) {
    account::in_turn(turn, [&] { desktop->apps->set_agent_session(std::nullopt); });
    account_changed(app);
    agent_changed(app);
    co_return;
  }
  const bool set = account::in_turn(turn, [&] {
    desktop->apps->set_agent_session(
        vc::builtins::StudioSession{console::gateway_url(), std::move(*token)});
  });
  if (set && !renewal::STARTED.exchange(true)) {
    vc::runtime::spawn(vc::runtime::shared(), renew_agent_token(app), "the agent token");
  }
  agent_changed(app);
}

vc::runtime::Task<void> renew_agent_token(std::weak_ptr<shell::Shell> shell) {
  for (;;) {
    co_await vc::runtime::sleep(account::renewal_wait(*account_place()->velmo));
    App app = shell.lock();
    if (!app) co_return;
    const auto desktop = state_of(*app);
    if (!desktop) co_return;
    const std::uint64_t turn = account::account_turn();
    if (!desktop->apps->agent_session()) continue;
    const auto place = account_place();
    auto token = co_await agent_id_token(*place, false);
    // A token renewed across a sign-out would bring the session back.
    if (token) {
      account::in_turn(turn, [&] {
        desktop->apps->set_agent_session(
            vc::builtins::StudioSession{console::gateway_url(), std::move(*token)});
      });
    }
  }
}

void agent_changed(const App& app) {
  const std::weak_ptr<shell::Shell> weak = app;
  (void)app->post([weak] {
    App held = weak.lock();
    if (!held) return;
    vc::json::Value detail = vc::json::Value::object();
    detail["agent"] = "status";
    for (const auto& label : held->labels()) {
      if (is_app_label(label)) shell::dispatch(*held, label, detail);
    }
    if (held->exists("main")) shell::emit(*held, "main", "account");
  });
}

vc::runtime::Task<void> agent_token(App app) { co_await refresh_agent(std::move(app)); }

}  // namespace desktop
