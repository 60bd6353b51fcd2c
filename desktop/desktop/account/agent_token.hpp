#pragma once
// The assistants' session at the model gateway: the signed-in account's ID
// token, handed to the local apps at start, after every sign-in and
// sign-out, and renewed while the program runs.

#include <atomic>
#include <memory>

#include "desktop/desktop.hpp"
#include "velmo_core/runtime/runtime.hpp"

namespace desktop {

namespace renewal {
// True once the renewal loop runs: one loop in the process.
inline std::atomic<bool> STARTED{false};
}  // namespace renewal

// Sets the session from the account's ID token, or clears it when nobody
// is signed in (or the token can't be had: "the ID token: {}" on standard
// error); starts the renewal loop once; tells the windows.
velmo_core::runtime::Task<void> refresh_agent(App app);
// The renewal loop: it sleeps until the earlier of 1800 s from now and
// 300 s before the kept ID token expires, then, while a session is set,
// puts the account's current ID token in it. A renewal that fails changes
// nothing. It ends only with the shell.
velmo_core::runtime::Task<void> renew_agent_token(std::weak_ptr<shell::Shell> shell);
// Each app window gets the DOM event {"agent": "status"}, and the start
// screen the event "account"; returns at once.
void agent_changed(const App& app);

// Set-up: the session from the kept token, once.
velmo_core::runtime::Task<void> agent_token(App app);

}  // namespace desktop
