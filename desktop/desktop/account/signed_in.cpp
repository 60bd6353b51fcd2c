/*
 * Ties the account coroutines in desktop::account to the running shell. Signing in, signing out
 * and reading the account each take the shared AccountPlace once at the start, so one run keeps to
 * one keychain entry even if another place is put in meanwhile. A sign-in or sign-out that
 * succeeds stores the flag and then awaits refresh_agent, which asks for the ID token again from
 * the changed keychain; a failure returns before both steps.
 */
#include "desktop/account/signed_in.hpp"

#include <mutex>

#include "desktop/account/agent_token.hpp"
#include "desktop/account/browser.hpp"
#include "desktop/windows.hpp"

namespace desktop {

namespace vc = velmo_core;

namespace {

std::mutex& account_place_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<const AccountPlace>& account_place_slot() {
  static std::shared_ptr<const AccountPlace> place;
  return place;
}

}  // namespace

// Built on the first call, under the lock, and shared by later calls. The caller's pointer keeps
// its place alive after use_account_place has put in another.
std::shared_ptr<const AccountPlace> account_place() {
  std::lock_guard guard(account_place_lock());
  auto& place = account_place_slot();
  if (!place) {
    auto made = std::make_shared<AccountPlace>();
    // The process's settings live to its end: held, never freed.
    made->velmo = std::shared_ptr<const account::Velmo>(&velmo::VELMO(), [](const account::Velmo*) {});
    made->refresh_token = std::make_shared<keychain::Keychain>(keychain::REFRESH_TOKEN);
    made->open = [](const std::string& url) { return account::open_browser(url); };
    place = std::move(made);
  }
  return place;
}

void use_account_place(std::shared_ptr<const AccountPlace> place) {
  std::lock_guard guard(account_place_lock());
  account_place_slot() = std::move(place);
}

vc::runtime::Task<vc::Result<account::User, std::string>> sign_in(App app) {
  const auto place = account_place();
  auto user = co_await account::sign_in(*place->velmo, *place->refresh_token, place->open);
  if (!user) co_return user;
  set_signed_in(app, true);
  co_await refresh_agent(app);
  co_return user;
}

vc::runtime::Task<vc::Result<void, std::string>> sign_out(App app) {
  const auto place = account_place();
  auto forget = [place] { return account::sign_out(*place->refresh_token); };
  auto forgot = co_await vc::runtime::blocking(forget);
  // Two results are nested here: the outer one is that of the blocking run, the inner one the
  // keychain's answer. Either failure leaves the flag and the session as they were.
  if (!forgot) co_return vc::err(forgot.error().text);
  if (!*forgot) co_return vc::err(forgot->error());
  set_signed_in(app, false);
  co_await refresh_agent(app);
  co_return vc::Result<void, std::string>{};
}

vc::runtime::Task<vc::Result<std::optional<account::User>, std::string>> current_account(App app) {
  const auto place = account_place();
  auto user = co_await account::account(*place->velmo, *place->refresh_token);
  if (user) set_signed_in(app, user->has_value());
  co_return user;
}

vc::runtime::Task<vc::Result<vc::json::Value, std::string>> account_provider(App app) {
  auto user = co_await current_account(std::move(app));
  if (!user) co_return vc::err(user.error());
  co_return *user ? account::to_json(**user) : vc::json::Value(nullptr);
}

void set_signed_in(const App& app, bool signed_in) {
  if (auto desktop = state_of(*app)) desktop->signed_in.store(signed_in);
  refresh_menus(app);
}

void account_changed(const App& app) {
  refresh_menus(app);
  const std::weak_ptr<shell::Shell> weak = app;
  (void)app->post([weak] {
    // The posted call runs later, when the shell or its main window may be gone, so both are
    // looked up again then.
    App held = weak.lock();
    if (held && held->exists("main")) shell::emit(*held, "main", "account");
  });
}

}  // namespace desktop
