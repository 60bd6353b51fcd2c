#include "velmo_core/store/files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmo_core::store::files {
namespace {

TEST(FileId, IsTwentyLowerCaseLettersOrDigits) {
  EXPECT_TRUE(valid_id("abcdefghij0123456789"));
  EXPECT_FALSE(valid_id("ABCDEFGHIJ0123456789"));
  EXPECT_FALSE(valid_id("abcdefghij012345678"));
  EXPECT_FALSE(valid_id("abcdefghij01234567890"));
  EXPECT_FALSE(valid_id("abcdefghij-123456789"));
  EXPECT_FALSE(valid_id(""));
  EXPECT_FALSE(valid_id("abcdefghij012345678\xc3"));
}

TEST(StoredName, DropsControlsAndSlashesAndKeepsTwoHundredCharacters) {
  EXPECT_EQ(stored_name("a/b.pdf"), "ab.pdf");
  EXPECT_EQ(stored_name("   "), "file");
  EXPECT_EQ(stored_name(""), "file");
  EXPECT_EQ(stored_name("\x01/\\\x7f\xc2\x85"), "file");  // U+0085 is a C1 control
  EXPECT_EQ(stored_name(" report .pdf "), " report .pdf ");
  EXPECT_EQ(stored_name(std::string(250, 'a')), std::string(200, 'a'));
  // Characters, not bytes: 250 two-byte letters keep 200 of them.
  std::string umlauts;
  for (int i = 0; i < 250; ++i) umlauts += "\xc3\xa4";
  EXPECT_EQ(stored_name(umlauts), umlauts.substr(0, 400));
  // Dropped characters do not count towards the 200.
  EXPECT_EQ(stored_name(std::string(10, '/') + std::string(200, 'b') + "c"), std::string(200, 'b'));
  EXPECT_EQ(stored_name("bad\xff.txt"), "bad\xef\xbf\xbd.txt");
}

TEST(StoredType, KeepsOnlyAWellFormedMediaType) {
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"image/PNG", "image/PNG"},
      {"application/pdf", "application/pdf"},
      {"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
      {"text/plain;charset=\"utf-8\"", "text/plain;charset=\"utf-8\""},
      {"application/vnd.ms-excel", "application/vnd.ms-excel"},
      {"pdf", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"/pdf", "application/octet-stream"},
      {"text/", "application/octet-stream"},
      {"text/html\r\nX-Injected: 1", "application/octet-stream"},
      {"text/html\n", "application/octet-stream"},
      {"text/html; charset=\"a\r\nb\"", "application/octet-stream"},
      {"text/html; charset", "application/octet-stream"},
      {"text/a/b", "application/octet-stream"},
      {"text/ plain", "application/octet-stream"},
      {"image/" + std::string(94, 'x'), "image/" + std::string(94, 'x')},  // 100 bytes
      {"image/" + std::string(95, 'x'), "application/octet-stream"},       // 101 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(stored_type(c.given), c.stored) << c.given;
}

TEST(FileRefJson, WritesKeysInOrderAndReadsBothForms) {
  FileRef ref{"abcdefghij0123456789", "a \"b\".pdf", "application/pdf", 12};
  EXPECT_EQ(
      json::dump(to_json(ref)),
      R"({"id":"abcdefghij0123456789","name":"a \"b\".pdf","type":"application/pdf","size":12})");
  auto back = json::from_text<FileRef>(json::dump(to_json(ref)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ref);
  auto extra = json::from_text<FileRef>(
      R"({"extra": [1], "size": 12, "type": "application/pdf", "name": "a \"b\".pdf", "id": "abcdefghij0123456789"})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(*extra, ref);
  auto array =
      json::from_text<FileRef>(R"(["abcdefghij0123456789", "a \"b\".pdf", "application/pdf", 12])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, ref);
}

TEST(FileRefJson, RefusesWhatIsNotAReference) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"id": "a", "name": "b", "type": "c"})", "missing field `size` at line 1 column 37"},
      {R"({"name": "b", "type": "c", "size": 1})", "missing field `id` at line 1 column 37"},
      {R"({"id": "a", "id": "a", "name": "b", "type": "c", "size": 1})",
       "duplicate field `id` at line 1 column 16"},
      {R"({"id": "a", "name": "b", "type": "c", "size": -1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 48"},
      {R"({"id": "a", "name": "b", "type": "c", "size": 1} x)",
       "trailing characters at line 1 column 50"},
      {R"(["a", "b", "c"])",
       "invalid length 3, expected struct FileRef with 4 elements at line 1 column 15"},
      {R"("a")", "invalid type: string \"a\", expected struct FileRef at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto read = json::from_text<FileRef>(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().text(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace velmo_core::store::files
