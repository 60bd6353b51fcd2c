#pragma once
// The browser sign-in with the maker's console: a one-off listener on the
// loopback interface, the console's sign-in page opened in the browser, the
// custom token the browser posts back exchanged for the account's tokens.
// Also sign-out and the reading of the signed-in user.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/account/tokens.hpp"
#include "desktop/keychain/keychain.hpp"

namespace desktop::account {

// Opens a URL in a browser (the program's: `open_browser`); its failure is
// the sign-in's.
using Opener = std::function<velmo_core::Result<void, std::string>(const std::string& url)>;

// What the browser is shown once it came back: 225 bytes of HTML.
extern const std::string_view SIGNED_IN_PAGE;

// The longest wait for the browser, and the time one connection to the
// listener gets to send its whole request: a connection that stays silent
// can't hold the sign-in.
inline constexpr std::chrono::seconds BROWSER_WAIT{300};
inline constexpr std::chrono::seconds CALLBACK_TIME{10};
// Bytes of one request to the listener at most.
inline constexpr std::size_t CALLBACK_CAP = 65536;

// The value of a form field of a url-encoded body ("+" a space, then the
// %-escapes; bytes that are not UTF-8 become U+FFFD); none when no piece
// names it. Names are compared before any decoding.
std::optional<std::string> form_field(std::string_view body, std::string_view name);

// The body length a request head declares: the first "content-length" line
// (any case) whose value is an unsigned decimal that fits in 64 bits, an
// optional "+" before it; none without one.
std::optional<std::uint64_t> declared_length(std::string_view head);

// The browser sign-in: the user it signed in, with the refresh token kept
// in `secrets` and the ID token in memory; or why not. Waits for the
// browser at most BROWSER_WAIT on the runtime's clock.
Task<Result<User>> sign_in(const Velmo& velmo, keychain::Secrets& secrets, Opener open);

// Forgets the account: the ID token kept in memory, then the refresh token
// in the keychain (a blocking keychain call). The keychain's failure text.
// A renewal under way then drops its answer rather than keep it.
Result<void> sign_out(keychain::Secrets& secrets);

// The signed-in user, none when nobody is signed in.
Task<Result<std::optional<User>>> account(const Velmo& velmo, keychain::Secrets& secrets);

}  // namespace desktop::account
