/*
 * Checks how a Store keeps named secrets, on a real file in a temporary directory. A value goes to
 * an installed vault, with a marker left in the setting secret.NAME, or is sealed by a sealer into
 * that same setting; with neither it is refused. Where scripts may send a secret is kept apart, as
 * JSON in secret_use.NAME. The tests act through the Store and then look behind it, at the raw
 * settings, the vault's contents and the bytes on disk. Order matters: installing a writable vault
 * moves plain values already in the file, so tests seed those settings first.
 */
#include <gtest/gtest.h>

#include "store/temp.hpp"
#include "velmo_core/base64.hpp"
#include "velmo_core/store/assignments.hpp"
#include "velmo_core/store/memory_vault.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store {
namespace {

using assignments::MemoryVault;
using assignments::SecretInfo;
using assignments::SecretUse;

// A sealer whose "key" is a label: it opens only what it sealed.
class LabelSealer : public assignments::Sealer {
 public:
  explicit LabelSealer(std::string label) : label_(std::move(label)) {}
  // Joins label, name and encoded value, as in k1:TOKEN: followed by base64. The name is part of
  // the text, so a value sealed for one secret doesn't open under another. The encoding keeps the
  // plain value from being found by a text search.
  std::string seal(std::string_view name, std::string_view value) override {
    return label_ + ":" + std::string(name) + ":" + base64::encode(value);
  }
  // Rebuilds the head that seal would have written and requires it: a sealer labelled k2 looks for
  // k2:TOKEN: and gives nullopt for k1:TOKEN:. Text after the head that isn't base64 gives nullopt
  // too.
  std::optional<std::string> open(std::string_view name, std::string_view sealed) override {
    std::string head = label_ + ":" + std::string(name) + ":";
    if (!sealed.starts_with(head)) return std::nullopt;
    auto value = base64::decode(sealed.substr(head.size()));
    if (!value) return std::nullopt;
    return std::string(value->begin(), value->end());
  }

 private:
  std::string label_;
};

// Fixture with a Store on a new file and neither a vault nor a sealer; tests add those themselves.
// store is declared after dir, so its handle is released before the directory object is destroyed.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open_file(path());
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store = std::move(opened).value();
  }
  std::string path() const { return dir.file("app.velmodb"); }
  // Everything of the app file on disk, its WAL included.
  std::string on_disk() const {
    // In WAL mode a recent write may be in the -wal file alone until a checkpoint, so a search of
    // the main file by itself could miss a leaked value.
    return velmo_test::bytes_of(path()) + velmo_test::bytes_of(path() + "-wal");
  }
  // Reads the raw setting, past the secrets interface, to show what the file really holds. nullopt
  // means there is no such setting; a failed read gives nullopt as well, but has already failed
  // the test.
  std::optional<std::string> setting(const std::string& key) {
    auto v = store->setting(key);
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::nullopt;
  }
  // Installs a new MemoryVault: writable without an argument, read-only when given the reason to
  // report. The test shares the vault with the store, so it can inspect or change it afterwards.
  std::shared_ptr<MemoryVault> install(std::optional<std::string> read_only = std::nullopt) {
    auto vault = std::make_shared<MemoryVault>(read_only);
    EXPECT_TRUE(store->set_vault(vault).ok());
    return vault;
  }
  velmo_test::TempDir dir;
  std::shared_ptr<Store> store;
};

TEST_F(Secrets, AValueWithNowhereSafeToGoIsRefused) {
  auto refused = store->set_secret("API_KEY", "sk-live-0123456789");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, Code::failed_precondition);
  EXPECT_EQ(setting("secret.API_KEY"), std::nullopt);
  // The checkpoint copies the WAL into the main file, so the search below covers whatever the
  // refused call might have written.
  ASSERT_TRUE(store->checkpoint().ok());
  EXPECT_EQ(on_disk().find("sk-live-0123456789"), std::string::npos);
  // Removing a secret that was never set succeeds.
  EXPECT_TRUE(store->set_secret("API_KEY", std::nullopt).ok());
}

TEST_F(Secrets, AVaultKeepsTheValueAndTheFileOnlyAMarker) {
  auto vault = install();
  ASSERT_TRUE(store->set_secret("API_KEY", "sk-live-0123456789").ok());
  EXPECT_EQ(setting("secret.API_KEY"), "");
  EXPECT_EQ(vault->stored(),
            (std::map<std::string, std::string>{{"API_KEY", "sk-live-0123456789"}}));
  EXPECT_EQ(*store->secret("API_KEY"), "sk-live-0123456789");
  auto listed = store->secrets();
  ASSERT_TRUE(listed.ok());
  // The fields are the name, the use, whether there is a value, and the source that provides it. A
  // value set through the store has no such source.
  EXPECT_EQ(*listed, (std::vector<SecretInfo>{{"API_KEY", std::nullopt, true, std::nullopt}}));
  EXPECT_EQ(on_disk().find("sk-live-0123456789"), std::string::npos);

  // The use is set so that the removal has something to clear: removing the secret must drop the
  // vault's value, the marker and the use together.
  ASSERT_TRUE(store->set_secret_use("API_KEY", SecretUse{{"api.example.com"}}).ok());
  ASSERT_TRUE(store->set_secret("API_KEY", std::nullopt).ok());
  EXPECT_EQ(setting("secret.API_KEY"), std::nullopt);
  EXPECT_EQ(setting("secret_use.API_KEY"), std::nullopt);
  EXPECT_TRUE(vault->stored().empty());
}

TEST_F(Secrets, NamesAreUpperCaseLettersDigitsAndUnderscores) {
  install();
  // Names at the edge of the rule: 64 characters is the longest accepted, 65 is refused below, and
  // a name may start with a digit or an underscore.
  for (std::string name : {std::string(64, 'A'), std::string("1KEY"), std::string("_KEY")}) {
    EXPECT_TRUE(store->set_secret(name, "v").ok()) << name;
    EXPECT_TRUE(store->set_secret_use(name, std::nullopt).ok()) << name;
  }
  for (std::string name : {std::string(65, 'A'), std::string(""), std::string("api_key"),
                           std::string("secret_use.X")}) {
    // Both calls are made before the loop body runs, and both must refuse the name, even though
    // the second one would just clear a use.
    for (auto refused : {store->set_secret(name, "v"), store->set_secret_use(name, std::nullopt)}) {
      ASSERT_FALSE(refused.ok()) << name;
      EXPECT_EQ(refused.error().code, Code::invalid_argument);
      EXPECT_EQ(refused.error().message, "a secret's name is upper-case letters, digits and `_`");
    }
  }
}

TEST_F(Secrets, AnOldPlainValueMovesIntoTheVaultAndLeavesTheFile) {
  const std::string plain = "plain-old-value-4f1c9e-" + std::string(100, 'q');
  // Written as plain settings because set_secret would refuse a value while there is no vault or
  // sealer.
  ASSERT_TRUE(store->set_setting("secret.API_KEY", plain).ok());
  ASSERT_TRUE(store->set_setting("secret.SEALED", "sealed:elsewhere").ok());
  ASSERT_TRUE(store->set_setting("secret.EMPTY", "").ok());
  ASSERT_TRUE(store->checkpoint().ok());
  // Shows that the search finds the value while it is in the file; without this, the search that
  // finds nothing at the end would prove little.
  ASSERT_NE(on_disk().find(plain), std::string::npos);
  EXPECT_EQ(*store->secret("API_KEY"), plain);
  // As with an SQLite built without secure deletion: freed cell space would
  // keep the old bytes.
  auto secure_delete = [&](const char* sql) {
    return store->sqlite().write([&](sqlite::Connection& c) -> Outcome<std::int64_t> {
      auto statement = c.prepare(sql);
      if (!statement.ok() || !statement->step().ok()) return err(Error::internal(sql));
      auto value = statement->integer(0);
      return value.ok() ? *value : -1;
    });
  };
  ASSERT_EQ(*secure_delete("PRAGMA secure_delete = 0"), 0);

  auto vault = install();
  // The writer's own setting is left as it was.
  EXPECT_EQ(*secure_delete("PRAGMA secure_delete"), 0);
  EXPECT_EQ(setting("secret.API_KEY"), "");
  // A value that starts with sealed: isn't plain text, so it stays as it is and doesn't reach the
  // vault.
  EXPECT_EQ(setting("secret.SEALED"), "sealed:elsewhere");
  EXPECT_EQ(vault->stored(), (std::map<std::string, std::string>{{"API_KEY", plain}}));
  EXPECT_EQ(*store->secret("API_KEY"), plain);
  // The test makes no checkpoint after the move, so set_vault itself has to clear the old bytes
  // from the main file and the WAL, even with secure_delete off.
  EXPECT_EQ(on_disk().find(plain), std::string::npos);
}

TEST_F(Secrets, AVaultThatFailsTheMoveIsNotInstalled) {
  ASSERT_TRUE(store->set_setting("secret.A_KEY", "a-value").ok());
  ASSERT_TRUE(store->set_setting("secret.B_KEY", "b-value").ok());
  auto vault = std::make_shared<MemoryVault>();
  // A_KEY is moved before B_KEY, so this failure comes halfway through the move.
  vault->fail("B_KEY", "keychain locked");
  auto failed = store->set_vault(vault);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, Code::internal);
  EXPECT_EQ(failed.error().message, "the secret B_KEY: keychain locked");
  EXPECT_EQ(store->vault(), nullptr);
  // What moved before the failure stays moved.
  EXPECT_EQ(setting("secret.A_KEY"), "");
  EXPECT_EQ(setting("secret.B_KEY"), "b-value");
}

TEST_F(Secrets, AReadOnlyVaultRefusesChangesAndMovesNothing) {
  ASSERT_TRUE(store->set_setting("secret.OLD", "old-value").ok());
  auto vault = std::make_shared<MemoryVault>("the server's environment holds the secrets");
  vault->provide("ENV_KEY", "from-env", "environment");
  ASSERT_TRUE(store->set_vault(vault).ok());
  // A read-only vault can't take the value over, so the plain one has to stay in the file or it
  // would be lost.
  EXPECT_EQ(setting("secret.OLD"), "old-value");
  EXPECT_EQ(store->secrets_read_only(), "the server's environment holds the secrets");

  auto set = store->set_secret("ENV_KEY", "x");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().code, Code::failed_precondition);
  EXPECT_EQ(set.error().message, "the server's environment holds the secrets");
  // Removing has its own message here: the vault provides ENV_KEY, so clearing the file would not
  // make the value go away.
  auto removed = store->set_secret("ENV_KEY", std::nullopt);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().code, Code::failed_precondition);
  EXPECT_EQ(removed.error().message,
            "the value of ENV_KEY is given by the server's environment: remove it there");
  // One the vault has no value for is removed from the file.
  ASSERT_TRUE(store->set_secret_use("OLD", SecretUse{{"api.example.com"}}).ok());
  ASSERT_TRUE(store->set_secret("OLD", std::nullopt).ok());
  EXPECT_EQ(setting("secret.OLD"), std::nullopt);
  EXPECT_EQ(setting("secret_use.OLD"), std::nullopt);

  // When the vault can't say whether it has a value, the removal fails with the vault's error
  // instead of treating the secret as absent.
  vault->fail("BROKEN", "no access");
  auto failed = store->set_secret("BROKEN", std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, Code::internal);
  EXPECT_EQ(failed.error().message, "the secret BROKEN: no access");
}

TEST_F(Secrets, ListingJoinsTheFileAndTheVault) {
  ASSERT_TRUE(store->set_setting("secret.FILE_KEY", "").ok());
  ASSERT_TRUE(store->set_setting("secret.BAD_USE", "").ok());
  ASSERT_TRUE(store->set_setting("secret_use.BAD_USE", "{not json").ok());
  ASSERT_TRUE(store->set_setting("secret_use.ORPHAN", R"({"hosts":["a.example.com"]})").ok());
  ASSERT_TRUE(store->set_setting("secret_use.FILE_KEY", R"({"hosts":["a.example.com"]})").ok());
  auto vault = std::make_shared<MemoryVault>();
  vault->provide("ENV_KEY", "e", "environment");
  vault->provide("FILE_KEY", "f", "environment");
  ASSERT_TRUE(store->set_vault(vault).ok());

  auto listed = store->secrets();
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // The stored JSON gives hosts alone; the header and the prefix are filled in with these
  // defaults.
  const SecretUse defaults{{"a.example.com"}, "Authorization", "Bearer "};
  // Names from the file and the vault are merged in name order, FILE_KEY once. ORPHAN has a use
  // but no secret, so it isn't listed; the use of BAD_USE can't be parsed, so it shows none and
  // the listing still succeeds.
  EXPECT_EQ(*listed, (std::vector<SecretInfo>{
                         {"BAD_USE", std::nullopt, false, std::nullopt},
                         {"ENV_KEY", std::nullopt, true, "environment"},
                         {"FILE_KEY", defaults, true, "environment"},
                     }));
  auto handed = store->script_secrets();
  ASSERT_TRUE(handed.ok());
  // Scripts get a secret that has both a value and a use: ENV_KEY has no use and BAD_USE has
  // neither.
  EXPECT_EQ(*handed, (std::vector<assignments::ScriptSecret>{{"FILE_KEY", "f", defaults}}));

  vault->fail("", "the environment can't be read");
  auto failed = store->secrets();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, Code::internal);
  EXPECT_EQ(failed.error().message, "the secrets: the environment can't be read");
  vault->fail("FILE_KEY", "gone");
  auto one = store->secret("FILE_KEY");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message, "the secret FILE_KEY: gone");
}

TEST_F(Secrets, ASealedValueOpensOnlyWithItsSealer) {
  store->set_sealer(std::make_shared<LabelSealer>("k1"));
  ASSERT_TRUE(store->set_secret("TOKEN", "t-0123456789").ok());
  auto stored = setting("secret.TOKEN");
  ASSERT_TRUE(stored);
  // The store puts sealed: in front of what the sealer returned, which tells such a value from a
  // plain one.
  EXPECT_TRUE(stored->starts_with("sealed:k1:TOKEN:"));
  EXPECT_EQ(stored->find("t-0123456789"), std::string::npos);
  EXPECT_EQ(*store->secret("TOKEN"), "t-0123456789");

  const std::string sealed_message =
      "the secret TOKEN is sealed with another engine's key: its admin sets it again";
  store->set_sealer(std::make_shared<LabelSealer>("k2"));
  // The first round has a sealer with another label, the second none at all; both must give the
  // same message. One value that can't be opened also fails the whole listing.
  for (int without = 0; without < 2; ++without) {
    if (without) store->set_sealer(nullptr);
    auto refused = store->secret("TOKEN");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, Code::failed_precondition);
    EXPECT_EQ(refused.error().message, sealed_message);
    auto listing = store->secrets();
    ASSERT_FALSE(listing.ok());
    EXPECT_EQ(listing.error().message, sealed_message);
  }
  // A writable vault never takes over sealed values.
  auto vault = install();
  EXPECT_TRUE(vault->stored().empty());
  EXPECT_EQ(setting("secret.TOKEN"), stored);
}

TEST_F(Secrets, AUseNamesItsHostsAHeaderAndAShortPrefix) {
  ASSERT_TRUE(store
                  ->set_secret_use("NEVER_SET",
                                   SecretUse{{"*.example.com", "API.example.org"}, "X-Api-Key", ""})
                  .ok());
  // A use can be stored for a secret that was never set, and its hosts keep the case they were
  // given in.
  EXPECT_EQ(setting("secret_use.NEVER_SET"),
            R"({"hosts":["*.example.com","API.example.org"],"header":"X-Api-Key","prefix":""})");
  // A prefix of 50 characters is the longest accepted; the cases below refuse 51. This use also
  // stays in place for the check after the loop.
  EXPECT_TRUE(
      store->set_secret_use("K", SecretUse{{"a.example.com"}, "A", std::string(50, 'p')}).ok());

  // Each case breaks one rule and leaves the rest valid. localhost comes second, so hosts after
  // the first are checked too. The last three prefixes hold a tab, a control character above ASCII
  // (U+0085) and a byte that is never valid in UTF-8.
  struct Case {
    SecretUse use;
    std::string message;
  } cases[] = {
      {{{}, "Authorization", "Bearer "},
       "a secret scripts send names its hosts: it is sent to them only"},
      {{{"a.example.com", "localhost"}, "Authorization", "Bearer "},
       "\"localhost\" is not a host name: `api.example.com`, or `*.example.com`"},
      {{{"a.example.com"}, "", "Bearer "},
       "\"\" is not a header's name: `Authorization`, `X-Api-Key`"},
      {{{"a.example.com"}, "X Key\n", "Bearer "},
       "\"X Key\\n\" is not a header's name: `Authorization`, `X-Api-Key`"},
      {{{"a.example.com"}, "Authorization", std::string(51, 'p')},
       "a secret's prefix is short text: `Bearer `, `Token `"},
      {{{"a.example.com"}, "Authorization", "Bearer\t"},
       "a secret's prefix is short text: `Bearer `, `Token `"},
      {{{"a.example.com"}, "Authorization", "Bearer \xc2\x85"},
       "a secret's prefix is short text: `Bearer `, `Token `"},
      {{{"a.example.com"}, "Authorization", "Bearer \xff"},
       "a secret's prefix is short text: `Bearer `, `Token `"},
  };
  for (const auto& c : cases) {
    auto refused = store->set_secret_use("K", c.use);
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().code, Code::invalid_argument);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // The refused calls all named K, and the use stored before them is unchanged.
  EXPECT_EQ(setting("secret_use.K"), R"({"hosts":["a.example.com"],"header":"A","prefix":")" +
                                         std::string(50, 'p') + R"("})");
  ASSERT_TRUE(store->set_secret_use("K", std::nullopt).ok());
  EXPECT_EQ(setting("secret_use.K"), std::nullopt);
}

}  // namespace
}  // namespace velmo_core::store
