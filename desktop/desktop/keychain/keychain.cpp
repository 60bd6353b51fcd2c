/*
 * Keeps secrets in the system keychain through libsecret, with a JSON file as the fallback for the
 * secrets of apps. The free functions `get`, `store` and `remove` do the keychain work, and the
 * classes for single entries only pass their entry's name to them. `AppSecrets` builds on the same
 * functions: it writes to the keychain first and to the file when that fails, and reads in the
 * same order. An absent Secret Service counts as "no such entry" for reading and deleting but as a
 * failure for storing, which is what sends an app's secret to the file.
 */
#include "desktop/keychain/keychain.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "velmo_core/files.hpp"
#include "velmo_core/private_folders.hpp"
#include "velmo_core/text.hpp"

namespace desktop::keychain {

namespace {

// With no flags set, libsecret matches the schema's name as well as the attributes, so a change to
// either would leave the items already stored unfound. The row with the null name ends the
// attribute list.
const SecretSchema& velmo_schema() {
  static const SecretSchema schema = {
      "io.tarvesk.velmo",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return schema;
}

// Attribute values travel as C strings in UTF-8: a name that isn't such a
// text (or is absurdly long) can't name an item.
constexpr std::size_t KEYCHAIN_ENTRY_CAP = 4096;

// The cap counts bytes: 4096 pass, 4097 don't. A NUL has to be refused because the name is handed
// on with c_str() and would end there, naming a different item.
bool keychain_entry_usable(std::string_view entry) {
  return !entry.empty() && entry.size() <= KEYCHAIN_ENTRY_CAP &&
         entry.find('\0') == std::string_view::npos && velmo_core::text::valid_utf8(entry);
}

// A unique_ptr doesn't call its deleter on null, so the pointer of a call that succeeded can be
// wrapped without a test.
struct KeychainErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using KeychainError = std::unique_ptr<GError, KeychainErrorFree>;

// No Secret Service on the bus: nothing there can hold the item.
bool keychain_service_absent(const GError* e) {
  if (e->domain == G_DBUS_ERROR &&
      (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return true;
  // The bus's own error name can also travel inside the message of an error from another domain,
  // so it is compared as text too. The name is a copy that must be freed here.
  if (g_dbus_error_is_remote_error(e)) {
    gchar* name = g_dbus_error_get_remote_error(e);
    bool absent = name && (std::strcmp(name, "org.freedesktop.DBus.Error.ServiceUnknown") == 0 ||
                           std::strcmp(name, "org.freedesktop.DBus.Error.NameHasNoOwner") == 0);
    g_free(name);
    return absent;
  }
  return false;
}

// Whether this session has a message bus at all. Without one no Secret
// Service can hold an item, which counts as the service being absent.
bool keychain_session_bus() {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  KeychainError error(raw);
  if (!bus) return false;
  // The session connection is shared within the process; this gives back only the reference taken
  // above.
  g_object_unref(bus);
  return true;
}

// Drops the D-Bus error name that GIO puts before the message. Stripping changes the error in
// place, so it is done on a copy and the caller's error stays as it was.
std::string keychain_words(const GError* e) {
  GError* copy = g_error_copy(e);
  g_dbus_error_strip_remote_error(copy);
  std::string words = copy->message ? copy->message : "unknown failure";
  g_error_free(copy);
  return words;
}

// `AppSecrets::set` cuts this prefix off by its length, so the wording here and there must change
// together.
std::string keychain_failure(const GError* e) { return "the keychain: " + keychain_words(e); }

std::string unusable_entry() { return "the keychain: the entry's name can't name a keychain item"; }

// The one lock of each fallback file in this process, by its absolute path.
std::shared_ptr<std::mutex> secrets_file_lock(const std::filesystem::path& file) {
  static std::mutex registry_lock;
  static std::unordered_map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  // "/a/./s.json" and "/a/s.json" give the same key and so the same lock. The path as given serves
  // when no absolute one can be had.
  std::string key = (ec ? file : absolute).lexically_normal().string();
  std::lock_guard guard(registry_lock);
  // Entries whose lock has died stay in the map until it holds more than 1024, then they are swept
  // out together.
  if (registry.size() > 1024) {
    for (auto it = registry.begin(); it != registry.end();)
      it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  // The slot is empty for a new path and expired when the last holder has gone; both cases get a
  // new mutex. The registry's lock covers the look and the fill, so two callers can't each make a
  // lock for one file.
  auto& slot = registry[key];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

// A name as it may appear on one line of standard error.
std::string printable_secret_name(std::string_view name) {
  // A newline in a name becomes "?", so it can't begin a line of its own. Only the first 200 bytes
  // are shown; bytes from 0x80 up pass unchanged.
  std::string out;
  for (unsigned char c : name.substr(0, 200)) out += (c < 0x20 || c == 0x7f) ? '?' : char(c);
  return out;
}

// 16 MiB, 16 * 1,048,576 = 16,777,216 bytes: the cap `read_file` gives to its read.
constexpr std::size_t SECRETS_FILE_CAP = std::size_t{16} << 20;

}  // namespace

Result<std::optional<std::string>> get(std::string_view entry) {
  if (!keychain_entry_usable(entry)) return velmo_core::err(unusable_entry());
  std::string name(entry);
  // Where no Secret Service runs nothing was ever stored: a start in such a
  // session finds no one signed in, as `remove` finds nothing to delete.
  if (!keychain_session_bus()) return std::optional<std::string>{};
  GError* raw = nullptr;
  // The attributes are pairs of name and value, and the list must end with nullptr. A null result
  // means "no such item" only when no error was set, so the error is looked at first.
  SecretValue* value = secret_password_lookup_binary_sync(
      &velmo_schema(), nullptr, &raw, "service", std::string(SERVICE).c_str(), "entry",
      name.c_str(), nullptr);
  KeychainError error(raw);
  if (error) {
    if (keychain_service_absent(error.get())) return std::optional<std::string>{};
    return velmo_core::err(keychain_failure(error.get()));
  }
  if (!value) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Built from the length, so a secret with NUL bytes comes back whole. The bytes belong to
  // `value` and must be copied before it is released.
  std::string text(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return std::optional<std::string>{std::move(text)};
}

Result<void> remove(std::string_view entry) {
  if (!keychain_entry_usable(entry)) return velmo_core::err(unusable_entry());
  std::string name(entry);
  // The hash table below keeps bare pointers and frees nothing, so both strings need to outlive
  // the search.
  std::string service_name(SERVICE);
  // libsecret's own clear skips the items of a locked collection and still
  // answers success, so the copy comes back once the keyring is opened: the
  // items are looked up locked ones included, and each is deleted itself.
  if (!keychain_session_bus()) return {};
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
  KeychainError error(raw);
  if (error) {
    if (keychain_service_absent(error.get())) return {};
    return velmo_core::err(keychain_failure(error.get()));
  }
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), service_name.data());
  g_hash_table_insert(attributes, const_cast<char*>("entry"), name.data());
  // GLib wants a null error pointer at the start of each call; the earlier pointer is already
  // owned by `error`.
  raw = nullptr;
  // SECRET_SEARCH_ALL returns every match instead of the first alone, so duplicates of the entry
  // are deleted too.
  GList* items = secret_service_search_sync(service, &velmo_schema(), attributes,
                                            SECRET_SEARCH_ALL, nullptr, &raw);
  g_hash_table_unref(attributes);
  error.reset(raw);
  Result<void> outcome;
  if (error) {
    if (!keychain_service_absent(error.get())) outcome = velmo_core::err(keychain_failure(error.get()));
  } else {
    // The loop ends at the first deletion that fails. The items before it are gone by then, and a
    // repeated call goes on with the rest.
    for (GList* at = items; at && outcome; at = at->next) {
      raw = nullptr;
      if (!secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &raw)) {
        KeychainError failed(raw);
        outcome = velmo_core::err(failed ? keychain_failure(failed.get())
                                         : std::string("the keychain: the item was not deleted"));
      }
    }
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return outcome;
}

// The service and entry attributes identify the item, not the label: storing the same pair again
// in the default collection replaces the earlier secret. There is no early success for a session
// without a bus, because the caller must learn that nothing was kept.
Result<void> store(std::string_view entry, std::string_view value) {
  if (!keychain_entry_usable(entry)) return velmo_core::err(unusable_entry());
  std::string name(entry);
  std::string label = "Velmo Studio: " + name;
  // The size is passed along because a string_view needn't end in a NUL.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()),
                                         "text/plain");
  GError* raw = nullptr;
  secret_password_store_binary_sync(&velmo_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                    secret, nullptr, &raw, "service",
                                    std::string(SERVICE).c_str(), "entry", name.c_str(), nullptr);
  secret_value_unref(secret);
  KeychainError error(raw);
  if (error) return velmo_core::err(keychain_failure(error.get()));
  return {};
}

void forget_former_key(const std::filesystem::path& data) {
  const std::filesystem::path marker = data / "claude-key-forgotten";
  std::error_code ec;
  // symlink_status doesn't follow links, so a marker that is a link to nothing still counts as
  // made.
  if (std::filesystem::exists(std::filesystem::symlink_status(marker, ec))) return;
  auto removed = Keychain(CLAUDE_API_KEY).remove();
  if (!removed) {
    std::cerr << "Velmo's former key: " << removed.error() << "\n";
    return;
  }
  // If the marker can't be written, the next start deletes again, which succeeds for an entry that
  // is already absent.
  auto made = velmo_core::files::write_atomic(marker, "", {.plain = true});
  if (!made) std::cerr << "Velmo's former key: " << marker.string() << ": " << made.error() << "\n";
}

Result<std::optional<std::string>> Keychain::get() { return keychain::get(entry_); }
Result<void> Keychain::set(std::string_view value) { return keychain::store(entry_, value); }
Result<void> Keychain::remove() { return keychain::remove(entry_); }

Result<std::optional<std::string>> DeployKey::get() { return keychain::get(entry_); }
Result<void> DeployKey::set(std::string_view value) { return keychain::store(entry_, value); }
Result<void> DeployKey::remove() { return keychain::remove(entry_); }

AppSecrets::AppSecrets(std::string app, std::filesystem::path file)
    : app_(std::move(app)), file_(std::move(file)) {}

// App "notes" and name "token" give "app/notes/token". The check is made on the joined text, so
// the app's part counts towards the 4096 bytes as well.
std::optional<std::string> AppSecrets::entry(std::string_view name) const {
  std::string entry = "app/" + app_ + "/" + std::string(name);
  if (!keychain_entry_usable(entry)) return std::nullopt;
  return entry;
}

std::map<std::string, std::string> AppSecrets::read_file() const {
  std::map<std::string, std::string> map;
  auto text = velmo_core::files::read_bounded(file_, {.cap = SECRETS_FILE_CAP});
  if (!text) return map;
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return map;
  for (auto& [key, value] : doc.items()) {
    if (!value.is_string()) return {};
    map[key] = value.get<std::string>();
  }
  return map;
}

velmo_core::Result<std::optional<std::string>, std::string> AppSecrets::get(
    std::string_view name) {
  // The file is read when the name can't be an entry, the keychain failed, or it holds nothing
  // under the name. A keychain failure isn't passed on to the caller.
  if (auto entry = this->entry(name)) {
    auto kept = keychain::get(*entry);
    if (kept && *kept) return std::move(*kept);
  }
  auto map = read_file();
  auto it = map.find(std::string(name));
  if (it == map.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

velmo_core::Result<void, std::string> AppSecrets::set(std::string_view name,
                                                      std::optional<std::string_view> value) {
  // Held to the end of the call, so that no other change to the file comes between the read and
  // the write below. The shared pointer keeps the mutex alive while it is locked.
  auto lock = secrets_file_lock(file_);
  std::lock_guard guard(*lock);
  auto entry = this->entry(name);
  std::string key(name);
  // Why the value goes to the file instead; none when the keychain took it.
  std::optional<std::string> reason;
  if (value) {
    if (entry) {
      auto stored = keychain::store(*entry, *value);
      if (!stored) reason = stored.error().substr(std::strlen("the keychain: "));
    } else {
      reason = "the name can't name a keychain item";
    }
  } else if (entry) {
    // The copy a keychain failed to delete would still be found by get, so
    // the removal fails instead of reporting the secret gone.
    auto removed = keychain::remove(*entry);
    if (!removed) return removed;
  }
  auto map = read_file();
  if (value && reason) {
    if (!velmo_core::text::valid_utf8(key) || !velmo_core::text::valid_utf8(*value))
      return velmo_core::err("the keychain: " + *reason + "; the secret " +
                             printable_secret_name(key) +
                             " isn't UTF-8 text, so secrets.json can't hold it");
    map[key] = std::string(*value);
  } else {
    // Reached when the keychain took the value or the secret is being removed. An older copy left
    // in the file would be found by `get` whenever the keychain gives nothing.
    map.erase(key);
  }
  auto written = write_file(map);
  if (!written) return written;
  if (value && reason)
    std::cerr << "keychain: " << *reason << ": secret " << printable_secret_name(key)
              << " of app " << printable_secret_name(app_) << " kept in " << file_.string()
              << "\n";
  return {};
}

velmo_core::Result<void, std::string> AppSecrets::write_file(
    const std::map<std::string, std::string>& map) {
  // No secrets means no file rather than an empty object; a file that is already missing counts as
  // success.
  if (map.empty()) {
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
      return velmo_core::err(file_.string() + ": " + std::strerror(errno));
    return {};
  }
  std::error_code ec;
  if (file_.has_parent_path()) {
    ec = velmo_core::files::make_private_folders(file_.parent_path());
    if (ec) return velmo_core::err(ec.message());
  }
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, value] : map) doc[key] = value;
  // By default dump throws on text that isn't UTF-8; the replace handler substitutes such bytes
  // instead.
  std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto written = velmo_core::files::write_atomic(file_, text, {.secret = true, .plain = true});
  if (!written) return velmo_core::err(file_.string() + ": " + written.error());
  return {};
}

}  // namespace desktop::keychain
