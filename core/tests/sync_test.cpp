#include "velmo_core/sync.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

#include "velmo_core/files.hpp"
#include "velmo_core/result.hpp"

namespace velmo_core {
namespace {

TEST(Sync, ALockHeldThroughAFailurePoisonsUnderItsName) {
  sync::Mutex<int> writer("writer lock", 1);
  { *writer.lock() += 1; }
  EXPECT_EQ(*writer.lock(), 2);
  EXPECT_THROW(
      {
        auto guard = writer.lock();
        broken("JSON serializes");
      },
      Broken);
  EXPECT_TRUE(writer.poisoned());
  try {
    auto guard = writer.lock();
    FAIL() << "a poisoned lock was taken";
  } catch (const Broken& b) {
    EXPECT_STREQ(b.what(), "writer lock");
  }
}

Result<int, std::string> half(int n) {
  if (n % 2) return err(std::string("odd"));
  return n / 2;
}
Result<int, std::string> quarter(int n) {
  VELMO_TRY(int h, half(n));
  VELMO_TRY(int q, half(h));
  return q;
}

TEST(Result, PropagatesTheFirstFailure) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_THROW((void)quarter(6).value(), Broken);
}

TEST(Files, ReplacesWholeAndKeepsSecretsPrivate) {
  auto dir = std::filesystem::temp_directory_path() / ("velmo-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "control.json";
  ASSERT_TRUE(files::write_atomic(path, "old").ok());
  ASSERT_TRUE(files::write_atomic(path, "{\"port\":1}", {.secret = true}).ok());
  EXPECT_EQ(*files::read_all(path), "{\"port\":1}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "control.json.partial"));
  auto missing = files::write_atomic(dir / "no" / "such.json", "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("such.json.partial"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmo_core
