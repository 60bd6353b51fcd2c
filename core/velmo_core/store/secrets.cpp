// Secrets: the app file records which secrets exist ("secret.<name>") and
// where scripts may send each ("secret_use.<name>"); the values live in the
// vault the host program installs, or sealed by an installed sealer, and
// never in the file in the clear. An older file may still hold plain values;
// they are read as they are until a vault takes them over (set_vault), which
// also wipes them from the file's free space and its WAL.
//
// The vault and sealer slots are held only to copy the handle; vault calls
// run outside every lock, since a keychain may be slow.

#include <set>

#include "velmo_core/store/assignments.hpp"
#include "velmo_core/store/lift.hpp"
#include "velmo_core/store/store.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::store {

namespace {

constexpr const char* names_sql =
    "SELECT substr(key, 8) FROM _velmo_settings WHERE key LIKE 'secret.%'";
constexpr const char* uses_sql =
    "SELECT substr(key, 12), value FROM _velmo_settings WHERE key LIKE 'secret\\_use.%' ESCAPE "
    "'\\'";
constexpr const char* plain_sql =
    "SELECT substr(key, 8), value FROM _velmo_settings WHERE key LIKE 'secret.%' AND value != '' "
    "AND substr(value, 1, 7) != 'sealed:' ORDER BY key";
constexpr const char* set_setting_sql =
    "INSERT INTO _velmo_settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET "
    "value = excluded.value";
constexpr const char* delete_setting_sql = "DELETE FROM _velmo_settings WHERE key = ?1";

constexpr std::string_view sealed_mark = "sealed:";
constexpr std::size_t max_prefix = 50;

std::string value_key(std::string_view name) {
  return "secret." + std::string(name);
}
std::string use_key(std::string_view name) {
  return "secret_use." + std::string(name);
}

Error bad_name() {
  return Error::invalid("a secret's name is upper-case letters, digits and `_`");
}
Error vault_failed(std::string_view name, std::string_view why) {
  return Error::internal("the secret " + std::string(name) + ": " + std::string(why));
}
Error precondition(std::string text) {
  return Error(Code::failed_precondition, std::move(text));
}

bool header_name(std::string_view header) {
  if (header.empty()) return false;
  for (char c : header) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// At most 50 bytes of text without a control character (Unicode Cc).
bool short_prefix(std::string_view prefix) {
  if (prefix.size() > max_prefix || !text::valid_utf8(prefix)) return false;
  for (std::size_t i = 0; i < prefix.size();) {
    char32_t c = text::next_code_point(prefix, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

std::optional<assignments::SecretUse> use_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto use = json::from_text<assignments::SecretUse>(*text);
  if (!use.ok()) return std::nullopt;
  return std::move(use).value();
}

}  // namespace

// A value key may hold a plain value of an older file: when it is replaced
// or removed, secure_delete zeroes the old bytes in the page instead of
// leaving them in its free space.
Outcome<void> Store::set_value_setting(std::string_view name,
                                       std::optional<std::string_view> value) {
  return sqlite().write([&](sqlite::Connection& c) -> Outcome<void> {
    // The writer's own setting (the library may build it in) is put back.
    VELMO_TRY(auto before, lift(c.prepare("PRAGMA secure_delete")));
    VELMO_TRY(bool row, lift(before.step()));
    VELMO_TRY(std::int64_t was, row ? lift(before.integer(0)) : Outcome<std::int64_t>(0));
    before = {};
    VELMO_CHECK(lift(c.exec("PRAGMA secure_delete = 1")));
    auto written = value ? lift(c.execute(set_setting_sql, value_key(name), std::string(*value)))
                         : lift(c.execute(delete_setting_sql, value_key(name)));
    VELMO_CHECK(lift(c.exec(was == 1   ? "PRAGMA secure_delete = 1"
                            : was == 2 ? "PRAGMA secure_delete = FAST"
                                       : "PRAGMA secure_delete = 0")));
    VELMO_CHECK(written);
    return {};
  });
}

std::shared_ptr<assignments::Vault> Store::vault() {
  return *vault_.lock();
}

std::shared_ptr<assignments::Sealer> Store::sealer() {
  return *sealer_.lock();
}

void Store::set_sealer(std::shared_ptr<assignments::Sealer> sealer) {
  *sealer_.lock() = std::move(sealer);
}

std::optional<std::string> Store::secrets_read_only() {
  auto v = vault();
  return v ? v->read_only() : std::nullopt;
}

Outcome<void> Store::set_vault(std::shared_ptr<assignments::Vault> vault) {
  bool moved = false;
  if (vault && !vault->read_only()) {
    using Pair = std::pair<std::string, std::string>;
    VELMO_TRY(auto plain, sqlite().read([](sqlite::Connection& c) -> Outcome<std::vector<Pair>> {
      VELMO_TRY(auto statement, lift(c.cached(plain_sql)));
      std::vector<Pair> out;
      for (;;) {
        VELMO_TRY(bool row, lift(statement.step()));
        if (!row) return out;
        VELMO_TRY(std::string name, lift(statement.text(0)));
        VELMO_TRY(std::string value, lift(statement.text(1)));
        out.emplace_back(std::move(name), std::move(value));
      }
    }));
    for (const auto& [name, value] : plain) {
      if (auto set = vault->set(name, value); !set.ok())
        return err(vault_failed(name, set.error()));
      VELMO_CHECK(set_value_setting(name, std::string_view("")));
      moved = true;
    }
  }
  *vault_.lock() = std::move(vault);
  // The moved values' old pages are still in the WAL until it is folded
  // into the file and truncated.
  if (moved) return sqlite().checkpoint();
  return {};
}

Outcome<void> Store::set_secret(std::string_view name, std::optional<std::string_view> value) {
  if (!assignments::secret_name(name)) return err(bad_name());
  auto v = vault();
  if (v) {
    if (auto reason = v->read_only()) {
      if (value) return err(precondition(*reason));
      auto held = v->get(name);
      if (!held.ok()) return err(vault_failed(name, held.error()));
      if (*held) {
        return err(precondition("the value of " + std::string(name) +
                                " is given by the server's environment: remove it there"));
      }
      VELMO_CHECK(set_setting(use_key(name), std::nullopt));
      return set_value_setting(name, std::nullopt);
    }
  }
  if (!value) VELMO_CHECK(set_setting(use_key(name), std::nullopt));
  if (v) {
    if (auto set = v->set(name, value); !set.ok()) return err(vault_failed(name, set.error()));
    return set_value_setting(name, value ? std::optional<std::string_view>("") : std::nullopt);
  }
  if (!value) return set_value_setting(name, std::nullopt);
  auto s = sealer();
  // Without a vault or a sealer there is nowhere safe for the value: the
  // file is copied, shared and backed up, so plain text is refused.
  if (!s) {
    return err(precondition("no vault is installed to keep the value of " + std::string(name) +
                            ": a secret's value is never kept in the app's file in the clear"));
  }
  return set_value_setting(name, std::string(sealed_mark) + s->seal(name, *value));
}

Outcome<std::optional<std::string>> Store::secret(std::string_view name) {
  if (auto v = vault()) {
    auto held = v->get(name);
    if (!held.ok()) return err(vault_failed(name, held.error()));
    return std::move(held).value();
  }
  VELMO_TRY(auto stored, setting(value_key(name)));
  if (!stored || stored->empty()) return std::optional<std::string>();
  if (stored->starts_with(sealed_mark)) {
    auto s = sealer();
    std::optional<std::string> opened;
    if (s) opened = s->open(name, std::string_view(*stored).substr(sealed_mark.size()));
    if (!opened) {
      return err(precondition("the secret " + std::string(name) +
                              " is sealed with another engine's key: its admin sets it again"));
    }
    return opened;
  }
  return stored;
}

Outcome<std::vector<assignments::SecretInfo>> Store::secrets() {
  using Names = std::set<std::string>;
  using Uses = std::map<std::string, std::string>;
  VELMO_TRY(auto found, sqlite().read([](sqlite::Connection& c) -> Outcome<std::pair<Names, Uses>> {
    std::pair<Names, Uses> out;
    VELMO_TRY(auto names, lift(c.cached(names_sql)));
    for (;;) {
      VELMO_TRY(bool row, lift(names.step()));
      if (!row) break;
      VELMO_TRY(std::string name, lift(names.text(0)));
      out.first.insert(std::move(name));
    }
    VELMO_TRY(auto uses, lift(c.cached(uses_sql)));
    for (;;) {
      VELMO_TRY(bool row, lift(uses.step()));
      if (!row) break;
      VELMO_TRY(std::string name, lift(uses.text(0)));
      VELMO_TRY(std::string use, lift(uses.text(1)));
      out.second[std::move(name)] = std::move(use);
    }
    return out;
  }));
  auto& [names, uses] = found;
  auto v = vault();
  if (v) {
    auto held = v->names();
    if (!held.ok()) return err(Error::internal("the secrets: " + held.error()));
    names.insert(held->begin(), held->end());
  }
  std::vector<assignments::SecretInfo> out;
  for (const std::string& name : names) {
    assignments::SecretInfo info{name, std::nullopt, false, std::nullopt};
    if (auto use = uses.find(name); use != uses.end()) info.use = use_of(use->second);
    VELMO_TRY(auto value, secret(name));
    info.set = value.has_value();
    if (v) info.source = v->source(name);
    out.push_back(std::move(info));
  }
  return out;
}

Outcome<std::vector<assignments::ScriptSecret>> Store::script_secrets() {
  VELMO_TRY(auto listed, secrets());
  std::vector<assignments::ScriptSecret> out;
  for (auto& info : listed) {
    if (!info.use) continue;
    VELMO_TRY(auto value, secret(info.name));
    if (!value) continue;
    out.push_back({std::move(info.name), std::move(*value), std::move(*info.use)});
  }
  return out;
}

Outcome<void> Store::set_secret_use(std::string_view name,
                                    const std::optional<assignments::SecretUse>& use) {
  if (!assignments::secret_name(name)) return err(bad_name());
  if (!use) return set_setting(use_key(name), std::nullopt);
  if (use->hosts.empty()) {
    return err(Error::invalid("a secret scripts send names its hosts: it is sent to them only"));
  }
  VELMO_CHECK(assignments::check_hosts(use->hosts));
  if (!header_name(use->header)) {
    return err(Error::invalid(text::quoted(use->header) +
                              " is not a header's name: `Authorization`, `X-Api-Key`"));
  }
  if (!short_prefix(use->prefix)) {
    return err(Error::invalid("a secret's prefix is short text: `Bearer `, `Token `"));
  }
  return set_setting(use_key(name), json::dump(assignments::to_json(*use)));
}

}  // namespace velmo_core::store
