#pragma once
// Publishing to Velmo Cloud, and the pieces that the publication to a server
// of the user's own shares with it: the size limit of carried data, the
// engine's format check, the version upload, the wait for a new address and
// the reading of an engine's refusal; also the published app's answer about
// itself. The console account is passed in (`Account`), so that tests reach
// a fake console and a keychain in memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/tokens.hpp"
#include "desktop/cloud/link.hpp"
#include "desktop/keychain/keychain.hpp"
#include "velmo_core/fleet/bundle.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/result.hpp"
#include "velmo_core/store/app_data.hpp"

namespace desktop::cloud {

using velmo_core::http::Task;
namespace json = velmo_core::json;
template <class T>
using Result = velmo_core::Result<T, std::string>;
using Files = std::map<std::string, std::string>;
// Told to the person while a long step waits.
using Progress = std::function<void(const std::string&)>;

// The most carried data that goes with a version, as its compact JSON.
inline constexpr std::size_t CARRIED_LIMIT = 67'108'864;
// The room left at the end of a carried text, never touched unless used:
// it takes the upload's head when the body is made of the text.
inline constexpr std::size_t CARRIED_ROOM = std::size_t{1} << 20;

// Who the console calls act for: the account's settings and the keychain
// entry of its refresh token.
struct Account {
  const account::Velmo& velmo;
  keychain::Secrets& secrets;
};
// The process's own account: its settings and the keychain's
// "refresh-token".
Account own_account();

struct Organization {
  std::string id;
  std::string name;
  std::string role;  // the user's role in it
  bool operator==(const Organization&) const = default;
};

struct Published {
  std::uint32_t version = 0;
  Link link;
};

// The published app about itself.
struct Online {
  std::uint32_t version = 0;
  std::uint64_t records = 0;
  bool operator==(const Online&) const = default;
};

// This computer's data written as it goes, once: the bytes measured are the
// bytes sent. Its text is compact {"tables", "files"}; one that passed the
// limit as it was written is measured, not kept.
using Carried = velmo_core::store::app_data::Written;

// The body of a version upload.
struct Sent {
  Files files;
  std::string note;
  std::optional<Carried> data;  // none: the body has no "data" key
};

// {"app", "url"}; {"id", "name", "role"}; {"version", "link"}.
json::Value to_json(const Link& link);
json::Value to_json(const Organization& organization);
json::Value to_json(const Published& published);

// The sentence of an engine's refusal: its "error" text, else "{who}
// refused it"; then one "\n{}" per element of "problems" (an element that
// is no text gives a bare line break).
std::string refused(const json::Value& answer, std::string_view who);

// The data as compact JSON, exactly as `to_json` of the data writes it,
// with CARRIED_ROOM at its end.
Carried carry(const velmo_core::store::app_data::AppData& data);
// Nothing when the carried data may go with a version to `place`, else the
// sentence that says it weighs too much (by its measured bytes).
std::optional<std::string> carriable(const Carried& carried, std::string_view place);
// Both: the written data when it may go.
Result<Carried> carriable(const velmo_core::store::app_data::AppData& data, std::string_view place);

// The format of app.json among the files: its "format" when that is a
// non-negative integer, else 1.
std::uint64_t format_of(const Files& files);
// The highest format the engine at `address` reads: its version page's
// formats.model, 1 when that isn't a non-negative integer; none when the
// page couldn't be had as JSON.
Task<std::optional<std::uint64_t>> engine_reads(std::string address);
// Nothing when `engine` reads the app's format or couldn't be asked, else
// the sentence.
Task<std::optional<std::string>> readable_by(std::string address, const Files& files,
                                             std::string engine);

// POSTs the version to "{address}/api/dev/versions" with the token as
// bearer: the engine's answer, or "{who} can't be reached: {}" or its
// refusal. An address that `server::address` refuses (plain http to another
// computer among them) gets its words, and nothing is sent.
Task<Result<json::Value>> send_version(std::string address, std::string token, std::string who,
                                       Sent sent);

// The answer's "version" when it is a JSON integer from 0 to 4,294,967,295.
std::optional<std::uint32_t> version_of(const json::Value& answer);

// Probes "{address}/__velmo/version" until anything answers (true), every
// `interval` within `limit` (false when it never did). `progress` is told
// "Your app's address is being prepared…" once, at the first wait. Both
// spans are on the runtime's clock.
Task<bool> address_served(std::string address, std::chrono::milliseconds limit,
                          std::chrono::milliseconds interval, Progress progress);

// The organizations a first publication can be made in: the user's own.
Task<Result<std::vector<Organization>>> organizations(Account account);

// What a publication sends, once the person said yes.
struct Publication {
  std::filesystem::path folder;  // the app's data folder
  Files files;
  std::string name;
  std::string note;
  std::optional<std::string> organization;
  std::optional<Carried> data;
  Progress progress;
  // How long a new app's address is waited for, and how often it is tried.
  std::chrono::milliseconds wait_limit{60'000};
  std::chrono::milliseconds wait_interval{2'000};
};
// The publication after its confirmation: the console app made on the first
// one, the format checked, an app token, the upload.
Task<Result<Published>> publish(Account account, Publication publication);

// What the published app says about itself, asked with an app token.
Task<Result<Online>> online(Account account, Link link);
// The same with a token in hand: GET "{url}/api/dev/versions", to an
// address that `server::address` accepts.
Task<Result<Online>> online_at(std::string url, std::string token);
// Reads an answer as `Online`: {"version", "records"} or [version, records].
velmo_core::Result<Online, std::string> read_online(std::string_view body);

// The record of the files last published to a place (compact bundle JSON),
// written whole; a failure is only written to standard error ("{path}:
// {error}").
void keep_published(const std::filesystem::path& path, const velmo_core::fleet::Bundle& files);

// The address without its trailing slashes.
std::string base_of(std::string_view address);

}  // namespace desktop::cloud
