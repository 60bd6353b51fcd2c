#pragma once
// The desktop's side of the account: signing in and out through the
// browser, reading who is signed in, the signed-in flag the menus read, and
// telling the menus and the start screen that the account changed.
//
// (`desktop::account` is the account's own namespace, so the reading of the
// account is `current_account` here.)

#include <memory>
#include <optional>
#include <string>

#include "desktop/account/signin.hpp"
#include "desktop/account/tokens.hpp"
#include "desktop/desktop.hpp"
#include "desktop/keychain/keychain.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

// Where the desktop's account is: the console's settings, the keychain
// entry that holds the refresh token, and the browser opener.
struct AccountPlace {
  std::shared_ptr<const account::Velmo> velmo;
  std::shared_ptr<keychain::Secrets> refresh_token;
  account::Opener open;
};
// The program's: `VELMO`, the keychain's "refresh-token" and
// `open_browser`; unless another place was put in.
std::shared_ptr<const AccountPlace> account_place();
// Tests: fakes in place of the console and the keychain, before the set-up.
void use_account_place(std::shared_ptr<const AccountPlace> place);

// The browser sign-in; once it succeeded the flag is set and the agent
// session renewed (awaited). The user, or the sentence why not (nothing
// else changes then).
velmo_core::runtime::Task<velmo_core::Result<account::User, std::string>> sign_in(App app);
// Forgets the tokens; once that succeeded the flag is cleared and the
// agent session renewed (awaited). The keychain's sentence, and nothing
// else, when it can't forget the refresh token.
velmo_core::runtime::Task<velmo_core::Result<void, std::string>> sign_out(App app);
// The signed-in user, none when nobody is; what it learns corrects the
// flag, an error leaves the flag alone.
velmo_core::runtime::Task<velmo_core::Result<std::optional<account::User>, std::string>>
current_account(App app);
// The account hook's answer for the app servers: the user's JSON, or null.
velmo_core::runtime::Task<velmo_core::Result<velmo_core::json::Value, std::string>>
account_provider(App app);

// Stores the signed-in flag and starts a menu refresh; returns at once.
void set_signed_in(const App& app, bool signed_in);
// Tells the menus and the start screen ("main" gets the event "account")
// to read the account again; returns at once.
void account_changed(const App& app);

}  // namespace desktop
