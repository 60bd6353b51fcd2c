// The keychain and the app-secrets vault against a real gnome-keyring on a
// bus of the test's own (see with-keyring.sh): VELMO_TEST_KEYRING says which
// keychain the program has. Without it (the plain test run) the tests that
// need one are skipped.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/keychain/keychain.hpp"

namespace desktop_keychain_test {

namespace fs = std::filesystem;
namespace kc = desktop::keychain;

// An unset variable and an empty one both give "". No test lists that mode in NEEDS_KEYRING, so
// such a run skips the tests that need a keyring.
std::string keyring_mode() {
  const char* mode = std::getenv("VELMO_TEST_KEYRING");
  return mode ? mode : "";
}

// Expand this straight in a test body: GTEST_SKIP returns from the function it stands in, so
// inside a helper it would leave the helper and let the test run on. The modes are compared as
// whole strings; with the variable at "locked", NEEDS_KEYRING("locked", "absent") goes on and
// NEEDS_KEYRING("unlocked") skips. The message shows the list as written, quotes included.
#define NEEDS_KEYRING(...)                                                        \
  do {                                                                            \
    std::string mode_ = keyring_mode();                                           \
    bool wanted_ = false;                                                         \
    for (const char* m : {__VA_ARGS__}) wanted_ = wanted_ || mode_ == m;          \
    if (!wanted_) GTEST_SKIP() << "needs a keyring: " << #__VA_ARGS__;            \
  } while (0)

// Locks the login keyring once, before any test, after leaving one secret
// in it that the locked keychain then can't give back.
class LockedKeyring : public testing::Environment {
 public:
  // The secret has to be stored before the lock, since a locked keyring refuses the write. A fatal
  // failure here keeps googletest from running the tests, so none of them meets a keyring that is
  // half prepared.
  void SetUp() override {
    if (keyring_mode() != "locked") return;
    // The entry is spelled as a vault for "locked-app" spells its secret OLD, "app/" + app + "/" +
    // name. That is how the removal test below reaches it through AppSecrets as well as directly.
    ASSERT_TRUE(kc::store("app/locked-app/OLD", "kept-before-locking"));
    GError* error = nullptr;
    // The load flag matters: without it the service may hold no collections yet, and the list
    // taken from it would be null.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr,
                                                     &error);
    // The streamed operand is evaluated only when the assertion fails, so the null error of a good
    // call isn't dereferenced.
    ASSERT_EQ(error, nullptr) << error->message;
    GList* collections = secret_service_get_collections(service);
    ASSERT_NE(collections, nullptr);
    // The call returns how many collections it locked. Zero would leave the keyring open, and the
    // tests for "locked" would then check the wrong thing.
    gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_GE(locked, 1);
    // The list and its references belong to the caller, so both the links and the objects are
    // released.
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
  }
};
// Initialising this constant registers the environment before main runs the tests. Googletest owns
// the object from then on and deletes it, so nothing here may.
const auto* const locked_keyring_environment =
    testing::AddGlobalTestEnvironment(new LockedKeyring);

// Binary mode keeps the bytes as they are for the exact comparisons. A file that can't be opened
// reads as "".
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The mask drops the file type: a regular file's 0100600 becomes 0600. If stat fails, the check is
// recorded and the zeroed struct gives 0, which matches no mode expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

// The items of the entry in the keyring, locked ones included.
int keyring_items(const std::string& entry) {
  // Errors give -1, not 0, so a search that failed can't pass for an entry that is gone.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error) {
    g_error_free(error);
    return -1;
  }
  // The table has no free functions and borrows its strings. The caller's entry must therefore
  // live until the search returns, which it does, as the call is synchronous.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, (gpointer) "service", (gpointer) "io.tarvesk.velmo");
  g_hash_table_insert(attributes, (gpointer) "entry", (gpointer) entry.c_str());
  // With no schema the attributes alone decide. SECRET_SEARCH_ALL asks for more than the first
  // match, and as no unlock flag is given, locked items are counted without a prompt to open them.
  GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL,
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  int count = error ? -1 : static_cast<int>(g_list_length(items));
  if (error) g_error_free(error);
  // After an error the list is null, which g_list_free_full accepts, so one path frees both cases.
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return count;
}

// Gives a test its own data folder and the path a vault's file would have in it. The vault's file
// and its parent folders aren't made here, so a test that plants a file creates them first, and
// the others show that the vault can do so itself.
class AppSecretsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs side by side apart, and the test's name keeps the tests of one
    // process apart.
    root_ = fs::temp_directory_path() /
            ("velmo-secrets-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by a run that was cut off could still hold secrets
    // of the same test.
    fs::remove_all(root_);
    fs::create_directories(root_);
    file_ = root_ / "apps" / app_ / "secrets.json";
  }
  // Runs after a skipped test too, as SetUp has already made the folder by then.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  std::string app_ = "a1b2c3d4e5f6g7h8i9j0";
  fs::path file_;
};

TEST(KeychainEntries, RoundTripInAWorkingKeychain) {
  NEEDS_KEYRING("unlocked");
  kc::Keychain token(kc::REFRESH_TOKEN);
  // There are two layers to check: the outer result says whether the keychain answered, the inner
  // optional whether it holds the entry. A missing entry is a success with nothing in it.
  auto none = token.get();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(token.remove()) << "deleting an entry that doesn't exist succeeds";

  ASSERT_TRUE(token.set("first"));
  // A second set replaces the first value instead of failing on the existing entry.
  ASSERT_TRUE(token.set("second"));
  auto kept = token.get();
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, "second");

  // A deploy key is an entry of its own, and keeps every byte.
  kc::DeployKey key("https://host.example:8443");
  // The length is given because the text holds a zero byte: built from the pointer alone, the
  // string would stop after "k". The 0xff byte also makes it invalid UTF-8.
  std::string binary("k\0e\xffy", 5);
  ASSERT_TRUE(key.set(binary));
  // Read by its plain name, which shows how DeployKey forms the entry: "deploy-key:" and then the
  // address, port included.
  auto read = kc::get("deploy-key:https://host.example:8443");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, binary);
  EXPECT_EQ(**token.get(), "second");

  // The two removals are checked one at a time, so that one entry's removal taking the other with
  // it would show.
  ASSERT_TRUE(token.remove());
  EXPECT_FALSE(*token.get());
  EXPECT_TRUE(*key.get());
  ASSERT_TRUE(key.remove());
  EXPECT_FALSE(*key.get());
}

TEST(KeychainEntries, FailuresNameTheKeychain) {
  NEEDS_KEYRING("locked", "absent");
  kc::Keychain token(kc::REFRESH_TOKEN);
  auto stored = token.set("secret-value");
  ASSERT_FALSE(stored);
  // rfind with position 0 looks at the start alone, so this means "begins with". The same form is
  // used for the prefixes further down.
  EXPECT_EQ(stored.error().rfind("the keychain: ", 0), 0u) << stored.error();
  // The error may be shown or logged, so the value that couldn't be stored must not be in it.
  EXPECT_EQ(stored.error().find("secret-value"), std::string::npos);
  if (keyring_mode() == "absent") {
    // Nothing can hold the entry: reading finds none, and it is gone.
    for (std::string_view entry :
         {kc::REFRESH_TOKEN, std::string_view("deploy-key:https://host.example")}) {
      auto read = kc::get(entry);
      ASSERT_TRUE(read) << entry << ": " << read.error();
      EXPECT_FALSE(*read) << entry;
    }
    EXPECT_TRUE(token.remove());
  }
}

TEST(KeychainEntries, UnusableNamesAreRefusedBeforeTheBus) {
  // Four kinds of bad name: empty, with a zero byte inside, not valid UTF-8, and 5000 bytes long.
  // There is no keyring condition on this test, so the refusal has to be the same in any mode, the
  // plain run included.
  for (std::string entry : {std::string(), std::string("a\0b", 3), std::string("bad\xff"),
                            std::string(5000, 'x')}) {
    auto read = kc::get(entry);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().rfind("the keychain: ", 0), 0u);
    EXPECT_FALSE(kc::remove(entry));
    EXPECT_FALSE(kc::store(entry, "v"));
  }
}

TEST_F(AppSecretsTest, WorkingKeychainTakesSecretsOutOfTheFile) {
  NEEDS_KEYRING("unlocked");
  fs::create_directories(file_.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // vault reads it.
  std::ofstream(file_) << R"({"A":"from-file","B":"only-file"})";
  kc::AppSecrets vault(app_, file_);
  EXPECT_EQ(**vault.get("A"), "from-file");

  // Setting a secret the keychain accepts also drops its old copy from the file. Otherwise
  // "from-file" would stay there in plain text; B, which wasn't set, stays.
  ASSERT_TRUE(vault.set("A", "in-keychain"));
  EXPECT_EQ(read_text(file_), R"({"B":"only-file"})");
  EXPECT_EQ(**kc::get("app/" + app_ + "/A"), "in-keychain");
  EXPECT_EQ(**vault.get("A"), "in-keychain");

  // Present in both places: the keychain's value answers.
  ASSERT_TRUE(kc::store("app/" + app_ + "/B", "keychain-b"));
  EXPECT_EQ(**vault.get("B"), "keychain-b");

  // B was the last name in the file, so the file itself goes instead of staying as an empty
  // object.
  ASSERT_TRUE(vault.set("B", "moved"));
  EXPECT_FALSE(fs::exists(file_)) << "the last secret left the file";

  // nullopt means remove. Doing it for a name that was never stored succeeds too, and must not
  // create a file.
  ASSERT_TRUE(vault.set("A", std::nullopt));
  EXPECT_FALSE(*vault.get("A"));
  EXPECT_FALSE(*kc::get("app/" + app_ + "/A"));
  ASSERT_TRUE(vault.set("NEVER", std::nullopt));
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(AppSecretsTest, RefusedWritesGoToAPrivateSortedFile) {
  NEEDS_KEYRING("locked", "absent");
  kc::AppSecrets vault(app_, file_);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(vault.set("ZETA", "z-value-1"));
  ASSERT_TRUE(vault.set("ALPHA", "a \"quoted\" value"));
  std::string said = testing::internal::GetCapturedStderr();

  // ZETA was set first, yet ALPHA comes first: the order is by name, not by time. The quotes
  // inside the value are escaped.
  EXPECT_EQ(read_text(file_), R"({"ALPHA":"a \"quoted\" value","ZETA":"z-value-1"})");
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(**vault.get("ZETA"), "z-value-1");
  EXPECT_NE(said.find("keychain: "), std::string::npos) << said;
  // The notice names the secret, the app and the file, so the person can tell what is kept outside
  // the keychain.
  EXPECT_NE(said.find(": secret ZETA of app " + app_ + " kept in " + file_.string() + "\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find(": secret ALPHA of app "), std::string::npos) << said;
  EXPECT_EQ(said.find("z-value-1"), std::string::npos) << "the value is never written out";
  EXPECT_EQ(said.find("quoted"), std::string::npos);
  // A temporary file left behind would be a second copy of the secrets.
  EXPECT_FALSE(fs::exists(file_.string() + ".partial"));

  ASSERT_TRUE(vault.set("ZETA", std::nullopt));
  ASSERT_TRUE(vault.set("ALPHA", std::nullopt));
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(AppSecretsTest, ARemovalTheKeychainRefusesIsNotReportedDone) {
  // Without this item the checks below would pass with nothing to remove.
  NEEDS_KEYRING("locked");
  // Stored before the keyring was locked: hidden from reads, still kept.
  ASSERT_EQ(keyring_items("app/locked-app/OLD"), 1);
  kc::AppSecrets vault("locked-app", file_);
  auto removed = vault.set("OLD", std::nullopt);
  // Either outcome is accepted as long as the report agrees with the keyring: success means 0
  // items, an error means the 1 item is still there.
  if (removed) {
    EXPECT_EQ(keyring_items("app/locked-app/OLD"), 0) << "reported removed, yet still kept";
  } else {
    EXPECT_EQ(removed.error().rfind("the keychain: ", 0), 0u) << removed.error();
    EXPECT_EQ(keyring_items("app/locked-app/OLD"), 1);
  }
  auto direct = kc::remove("app/locked-app/OLD");
  // The removal must come before the count. If the vault's call already took the item away, a
  // second removal succeeds and the count is 0, which still agrees.
  EXPECT_EQ(bool(direct), keyring_items("app/locked-app/OLD") == 0);
}

TEST_F(AppSecretsTest, AReadableFileBecomesPrivateOnTheNextWrite) {
  NEEDS_KEYRING("locked", "absent");
  fs::create_directories(file_.parent_path());
  std::ofstream(file_) << R"({"OLD":"x"})";
  ::chmod(file_.c_str(), 0644);
  kc::AppSecrets vault(app_, file_);
  testing::internal::CaptureStderr();
  // Writing NEW must both keep OLD and tighten the mode the file had, 0644 here, to 0600.
  ASSERT_TRUE(vault.set("NEW", "y"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(mode_of(file_), 0600u);
  EXPECT_EQ(read_text(file_), R"({"NEW":"y","OLD":"x"})");
}

TEST_F(AppSecretsTest, UnreadableFilesReadAsEmptyAndAreReplaced) {
  NEEDS_KEYRING("locked", "absent");
  fs::create_directories(file_.parent_path());
  kc::AppSecrets vault(app_, file_);
  // Text that isn't JSON, an array, an object with a number in it, an empty file and a bare
  // string. In the third, B is a proper string, but one wrong value makes the whole file read as
  // empty.
  for (std::string bad : {"{not json", R"(["A"])", R"({"A":1,"B":"b"})", "", R"("A")"}) {
    std::ofstream(file_, std::ios::trunc) << bad;
    EXPECT_TRUE(vault.read_file().empty()) << bad;
    EXPECT_FALSE(*vault.get("B")) << bad;
  }
  testing::internal::CaptureStderr();
  // The file still holds the last bad text, and the write replaces it instead of failing on it.
  ASSERT_TRUE(vault.set("C", "c"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_text(file_), R"({"C":"c"})");

  // A link in the file's place is not read through.
  fs::path elsewhere = root_ / "elsewhere.json";
  std::ofstream(elsewhere) << R"({"C":"planted"})";
  // The old file has to go first, since a link can't be created over an existing name.
  fs::remove(file_);
  fs::create_symlink(elsewhere, file_);
  EXPECT_FALSE(*vault.get("C"));
}

TEST_F(AppSecretsTest, ConcurrentWritersKeepEverySecret) {
  NEEDS_KEYRING("locked", "absent");
  constexpr int WRITERS = 4, EACH = 15;
  // Capturing swaps the process's stderr, so it begins before the threads start and ends after
  // they are joined.
  testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int w = 0; w < WRITERS; ++w)
    threads.emplace_back([&, w] {
      // Each writer its own vault object over the same file.
      kc::AppSecrets vault(app_, file_);
      // The names run from S0_0 to S3_14 with no repeats, so 4 × 15 = 60 secrets must remain. Two
      // writers reading the same old file and each writing its own version would lose some.
      for (int i = 0; i < EACH; ++i)
        EXPECT_TRUE(vault.set("S" + std::to_string(w) + "_" + std::to_string(i), "v"));
    });
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(kc::AppSecrets(app_, file_).read_file().size(), std::size_t(WRITERS * EACH));
}

TEST_F(AppSecretsTest, WriteFailuresNameTheFile) {
  NEEDS_KEYRING("locked", "absent");
  // The app's folder is a file: it can't be created.
  fs::create_directories(file_.parent_path().parent_path());
  // A plain file now stands where the app's folder belongs, so neither the folder nor secrets.json
  // in it can be made.
  std::ofstream(file_.parent_path()) << "in the way";
  kc::AppSecrets vault(app_, file_);
  testing::internal::CaptureStderr();
  auto blocked = vault.set("A", "a");
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().find("a\""), std::string::npos);

  // A folder where the file should be: it can't be removed or replaced.
  fs::remove(file_.parent_path());
  // This makes a directory named secrets.json, which can be neither read nor unlinked as a file.
  fs::create_directories(file_);
  auto removal = vault.set("A", std::nullopt);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().rfind(file_.string() + ": ", 0), 0u) << removal.error();
}

TEST_F(AppSecretsTest, AbsentKeychainFallsBackWithoutError) {
  NEEDS_KEYRING("absent");
  kc::AppSecrets vault(app_, file_);
  EXPECT_FALSE(*vault.get("A"));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(vault.set("A", "a"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(**vault.get("A"), "a");
  // With no keychain at all, removing the file's copy is enough for success. A locked keychain may
  // still hold one, which is why the removal test above allows for an error.
  ASSERT_TRUE(vault.set("A", std::nullopt)) << "no Secret Service: nothing else holds it";
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(AppSecretsTest, TheFormerKeyIsForgottenOncePerDataFolder) {
  NEEDS_KEYRING("unlocked", "absent", "locked");
  const fs::path marker = root_ / "claude-key-forgotten";
  // The other two modes can't store a key, so they check just that the marker is made and nothing
  // is said.
  if (keyring_mode() == "unlocked") {
    ASSERT_TRUE(kc::store(kc::CLAUDE_API_KEY, "old-key"));
  }
  testing::internal::CaptureStderr();
  kc::forget_former_key(root_);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(fs::exists(marker)) << said;
  EXPECT_EQ(said, "");
  if (keyring_mode() == "unlocked") {
    EXPECT_FALSE(*kc::get(kc::CLAUDE_API_KEY));
    // Marked: a key stored again is left alone.
    ASSERT_TRUE(kc::store(kc::CLAUDE_API_KEY, "new-key"));
    // The marker from the first call makes this one leave the key alone. Without it each start
    // would delete a key stored since.
    kc::forget_former_key(root_);
    EXPECT_EQ(**kc::get(kc::CLAUDE_API_KEY), "new-key");
    // The keyring is shared by the tests of a run, unlike the data folder, so the key has to be
    // removed by hand.
    ASSERT_TRUE(kc::remove(kc::CLAUDE_API_KEY));
  }
  // A marker that can't be made is said, and the next start tries again.
  fs::path missing = root_ / "no-such-folder";
  testing::internal::CaptureStderr();
  kc::forget_former_key(missing);
  said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said.rfind("Velmo's former key: " + (missing / "claude-key-forgotten").string() + ": ", 0),
            0u)
      << said;
}

TEST_F(AppSecretsTest, NamesNoKeychainCanCarryStayInTheFile) {
  // Never reaches the bus: the name can't make an entry.
  kc::AppSecrets vault(app_, file_);
  // Eight bytes: three, the zero byte and four more. Without the length the name would be just
  // "NUL".
  std::string name("NUL\0NAME", 8);
  EXPECT_FALSE(vault.entry(name));
  EXPECT_TRUE(vault.entry("API_KEY"));
  EXPECT_EQ(*vault.entry("API_KEY"), "app/" + app_ + "/API_KEY");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(vault.set(name, "v"));
  std::string said = testing::internal::GetCapturedStderr();
  // The zero byte is shown as "?", so the notice stays readable and isn't cut at that point.
  EXPECT_NE(said.find("secret NUL?NAME of app"), std::string::npos) << said;
  EXPECT_EQ(**vault.get(name), "v");
  EXPECT_EQ(mode_of(file_), 0600u);
  // Bytes JSON can't carry are refused, not cut short or mangled.
  testing::internal::CaptureStderr();
  // The refused write must leave the earlier value as it was, which the last check reads back.
  EXPECT_FALSE(vault.set(name, "bad\xff"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(**vault.get(name), "v");
}

TEST_F(AppSecretsTest, WithoutASessionBusNothingHoldsTheFormerKey) {
  // The plain run: no keyring, and a bus address that leads nowhere.
  if (!keyring_mode().empty()) GTEST_SKIP() << "runs without a keyring";
  const char* had = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because the pointer from getenv may not survive the setenv below. After that, had
  // serves just to tell whether the variable was set at all.
  const std::string before = had ? had : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "no-bus").string()).c_str(), 1);
  testing::internal::CaptureStderr();
  kc::forget_former_key(root_);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "");
  EXPECT_TRUE(fs::exists(root_ / "claude-key-forgotten"));
  EXPECT_TRUE(kc::remove("refresh-token"));
  // No bus holds no entry: a start here signs no one in, without a failure.
  auto read = kc::get("refresh-token");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(*read);
  // The vault keeps its secret in the file.
  kc::AppSecrets vault(app_, file_);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(vault.set("A", "a"));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(**vault.get("A"), "a");
  ASSERT_TRUE(vault.set("A", std::nullopt));
  // The last secret has gone, so the file goes with it, just as when a keychain is there.
  EXPECT_FALSE(fs::exists(file_));
  if (had) ::setenv("DBUS_SESSION_BUS_ADDRESS", before.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace desktop_keychain_test
