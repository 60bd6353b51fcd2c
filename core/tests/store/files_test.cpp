/*
 * Checks how uploaded files are named, typed, stored and referred to. The first tests pin the
 * plain functions: which ids are valid, how names and media types are cleaned, and how a FileRef
 * is written to and read from JSON. The StoredFiles tests then go through a Store on a new file:
 * put_file stores content and returns a reference, file_ref and file read it back by id, attach
 * replaces what a client sent with the stored reference, and import_files brings in files from a
 * folder.
 */
#include "velmo_core/store/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "store/temp.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::store::files {
namespace {

// The length is exactly 20: the third and fourth ids have 19 and 21 characters and fail for that
// alone.
TEST(FileId, IsTwentyLowerCaseLettersOrDigits) {
  EXPECT_TRUE(valid_id("abcdefghij0123456789"));
  EXPECT_FALSE(valid_id("ABCDEFGHIJ0123456789"));
  EXPECT_FALSE(valid_id("abcdefghij012345678"));
  EXPECT_FALSE(valid_id("abcdefghij01234567890"));
  EXPECT_FALSE(valid_id("abcdefghij-123456789"));
  EXPECT_FALSE(valid_id(""));
  // This one has the right length of 20 bytes, so it is the non-ASCII byte at the end that is
  // refused.
  EXPECT_FALSE(valid_id("abcdefghij012345678\xc3"));
}

TEST(StoredName, DropsControlsAndSlashesAndKeepsTwoHundredCharacters) {
  EXPECT_EQ(stored_name("a/b.pdf"), "ab.pdf");
  // A name of blanks alone becomes "file", but blanks around other characters are kept, as "
  // report .pdf " shows below: the name is tested for blankness, not trimmed.
  EXPECT_EQ(stored_name("   "), "file");
  EXPECT_EQ(stored_name(""), "file");
  // Each of these characters is dropped, which leaves nothing, so the fallback name is used.
  EXPECT_EQ(stored_name("\x01/\\\x7f\xc2\x85"), "file");  // U+0085 is a C1 control
  EXPECT_EQ(stored_name(" report .pdf "), " report .pdf ");
  EXPECT_EQ(stored_name(std::string(250, 'a')), std::string(200, 'a'));
  // Characters, not bytes: 250 two-byte letters keep 200 of them.
  std::string umlauts;
  for (int i = 0; i < 250; ++i) umlauts += "\xc3\xa4";
  // Each letter takes two bytes, so 200 of them are 400 bytes. A cut at 200 bytes would keep only
  // 100 letters.
  EXPECT_EQ(stored_name(umlauts), umlauts.substr(0, 400));
  // Dropped characters do not count towards the 200.
  EXPECT_EQ(stored_name(std::string(10, '/') + std::string(200, 'b') + "c"), std::string(200, 'b'));
  // An invalid byte is not dropped like a control character; it becomes U+FFFD, which is the three
  // bytes EF BF BD.
  EXPECT_EQ(stored_name("bad\xff.txt"), "bad\xef\xbf\xbd.txt");
}

// Unlike a name, a type is not repaired: it is kept as given, letter case included, or replaced
// whole by application/octet-stream. A line break refuses it even at the end or inside a quoted
// parameter, since in a header it would start a new line. The limit is on the whole text: "image/"
// is 6 bytes, so 94 more make 100 and pass, and 95 don't.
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
  // The name holds quotes so that the round trip also covers escaping.
  FileRef ref{"abcdefghij0123456789", "a \"b\".pdf", "application/pdf", 12};
  EXPECT_EQ(
      json::dump(to_json(ref)),
      R"({"id":"abcdefghij0123456789","name":"a \"b\".pdf","type":"application/pdf","size":12})");
  auto back = json::from_text<FileRef>(json::dump(to_json(ref)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, ref);
  // Keys may come in another order, and an unknown key is ignored.
  auto extra = json::from_text<FileRef>(
      R"({"extra": [1], "size": 12, "type": "application/pdf", "name": "a \"b\".pdf", "id": "abcdefghij0123456789"})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(*extra, ref);
  // In the array form position replaces the keys, so the order must be id, name, type, size.
  auto array =
      json::from_text<FileRef>(R"(["abcdefghij0123456789", "a \"b\".pdf", "application/pdf", 12])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(*array, ref);
}

// The messages are compared whole, with the column where reading stopped. A missing field is known
// only at the closing brace, column 37, while a duplicate is reported at the end of its second
// key, column 16.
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
    // Stops at a text that was read after all, since the next line needs an error to look at.
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().text(), c.message) << c.text;
  }
}

// Views the string's bytes without copying them, so the string must outlive the span.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void write(const std::filesystem::path& path, const std::string& content) {
  // The stream is a temporary, so it is flushed and closed when the statement ends and the import
  // can read the file. Opening it also empties an existing file, which lets a later call replace
  // the content.
  std::ofstream(path, std::ios::binary) << content;
}

// Each test opens its own Store on a new file, so what one test puts is not there in another.
// `store` is declared after `dir` and so is released before it.
class StoredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open_file(dir.file("app.velmodb"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store = std::move(opened).value();
  }
  // Uploads content that must be accepted. On failure the test is marked failed and an empty
  // FileRef comes back.
  FileRef put(const std::string& name, const std::string& type, const std::string& content) {
    auto ref = store->put_file(name, type, bytes(content));
    EXPECT_TRUE(ref.ok());
    return ref.ok() ? *ref : FileRef{};
  }
  velmo_test::TempDir dir;
  std::shared_ptr<Store> store;
};

TEST_F(StoredFiles, AnUploadIsStoredWithItsCleanNameAndTypeAndReadBack) {
  // Both name and type need cleaning here, and the returned reference must already hold the
  // cleaned values, the same ones that file_ref and file read back later.
  FileRef ref = put("a/b.pdf", "text/html\r\nSet-Cookie: x", "%PDF-1");
  EXPECT_TRUE(valid_id(ref.id));
  EXPECT_EQ(ref.name, "ab.pdf");
  EXPECT_EQ(ref.type, "application/octet-stream");
  EXPECT_EQ(ref.size, 6u);
  auto found = store->file_ref(ref.id);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, ref);
  auto whole = store->file(ref.id);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->ref, ref);
  EXPECT_EQ(std::string(whole->content.begin(), whole->content.end()), "%PDF-1");

  FileRef png = put("  ", "image/PNG", "");
  EXPECT_EQ(png.name, "file");
  EXPECT_EQ(png.type, "image/PNG");
  EXPECT_EQ(png.size, 0u);
  // A default span has a null data pointer, which the empty string above doesn't have. Both must
  // be stored as a file of zero bytes, not refused.
  auto no_bytes = store->put_file("none", "text/plain", {});
  ASSERT_TRUE(no_bytes.ok());
  EXPECT_EQ(no_bytes->size, 0u);
  auto empty = store->file(png.id);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->content.empty());
  EXPECT_EQ(empty->ref.size, 0u);
}

TEST_F(StoredFiles, AnUploadIsAtMostOneHundredMebibytes) {
  // The limit is inclusive: max_size bytes are stored, and the single byte pushed on below makes
  // the upload fail.
  std::string content(max_size, 'x');
  auto fits = store->put_file("big.bin", "application/octet-stream", bytes(content));
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size, max_size);
  content.push_back('x');
  auto over = store->put_file("bigger.bin", "application/octet-stream", bytes(content));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, Code::invalid_argument);
  EXPECT_EQ(over.error().message, "a file is at most 100 MB");
}

TEST_F(StoredFiles, AnUnknownOrMalformedIdIsNotFound) {
  // The first two ids are malformed, 19 characters and upper case; the third is well formed but
  // not stored. The caller gets the same code and message for the three.
  for (std::string id : {"abcdefghij012345678", "ABCDEFGHIJ0123456789", "abcdefghij0123456789"}) {
    auto ref = store->file_ref(id);
    ASSERT_FALSE(ref.ok()) << id;
    EXPECT_EQ(ref.error().code, Code::not_found);
    EXPECT_EQ(ref.error().message, "no file " + id);
    auto whole = store->file(id);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().message, "no file " + id);
  }
}

TEST_F(StoredFiles, AttachCompletesReferencesFromTheStoredFiles) {
  FileRef report = put("report.pdf", "application/pdf", "12345");
  FileRef other = put("other.txt", "text/plain", "1");
  const json::Value report_json = to_json(report);
  const json::Value null_value(nullptr);

  // The client's own name, type, size and keys give way to the stored ones.
  json::Value sent = {{"id", report.id}, {"name", "x.exe"}, {"size", 1}, {"extra", true}};
  // The flags after the value choose its form: the first asks for one reference instead of a list,
  // the second limits a list to one entry. The last argument is the largest size in bytes.
  auto one = store->attach(sent, true, false, 10 * 1'048'576);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, report_json);
  // A list keeps its order, and an entry with nothing but an id is filled in from the store.
  auto list = store->attach(json::Value::array({sent, {{"id", other.id}}}), false, false, 100);
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, json::Value::array({report_json, to_json(other)}));

  // Null means no file and passes unchanged in either form, as does an empty list.
  EXPECT_EQ(*store->attach(null_value, true, false, 1), null_value);
  EXPECT_EQ(*store->attach(null_value, false, true, 1), null_value);
  EXPECT_EQ(*store->attach(json::Value::array(), false, true, 1), json::Value::array());

  // The last case shows that the stored size is what counts: `sent` claims 1 byte, which would fit
  // the limit of 4, but the stored 5 don't. The message gives the limit in whole megabytes, so 4
  // bytes read as 0 MB.
  struct Case {
    json::Value value;
    bool one, at_most_one;
    std::uint64_t largest;
    std::string message;
  } cases[] = {
      {json::Value::array({sent}), true, false, 100, "a file reference, as an upload returns it"},
      {"x", true, false, 100, "a file reference, as an upload returns it"},
      {sent, false, false, 100, "a list of file references, as uploads return them"},
      {json::Value::array({sent, sent}), false, true, 100, "at most 1 file(s) here"},
      // The count is refused before any reference is looked up.
      {json::Value::array({{{"id", "nope"}}, {{"id", "nope"}}}), false, true, 100,
       "at most 1 file(s) here"},
      {{{"id", 5}}, true, false, 100, "each file needs its `id`"},
      {json::Value::array({{{"name", "a"}}}), false, false, 100, "each file needs its `id`"},
      {json::Value::array({"abc"}), false, false, 100, "each file needs its `id`"},
      {{{"id", "zzzzzzzzzzzzzzzzzzzz"}}, true, false, 100, "no file zzzzzzzzzzzzzzzzzzzz"},
      {sent, true, false, 4, "report.pdf is larger than 0 MB"},
  };
  for (const auto& c : cases) {
    auto attached = store->attach(c.value, c.one, c.at_most_one, c.largest);
    ASSERT_FALSE(attached.ok()) << c.message;
    EXPECT_EQ(attached.error(), c.message);
  }
  // Exactly the largest size passes.
  EXPECT_TRUE(store->attach(sent, true, false, 5).ok());
}

TEST_F(StoredFiles, ASignatureOverTenMebibytesIsRefused) {
  // One byte over the limit: 10 * 1,048,576 + 1 = 10,485,761.
  FileRef big = put("sig.png", "image/png", std::string(10 * 1'048'576 + 1, 's'));
  auto attached = store->attach({{"id", big.id}}, true, false, 10 * 1'048'576);
  ASSERT_FALSE(attached.ok());
  // The limit divided by 1,048,576 gives the 10 in the message. The name comes from the store,
  // since only the id was sent.
  EXPECT_EQ(attached.error(), "sig.png is larger than 10 MB");
}

TEST_F(StoredFiles, ImportBringsAFolderAppsFilesOnce) {
  const auto app = dir.path() / "legacy";
  // Without a files folder there is nothing to bring.
  std::filesystem::create_directories(app);
  ASSERT_TRUE(store->import_files(app).ok());

  const auto files = app / "files";
  std::filesystem::create_directories(files);
  const std::string good = "aaaaaaaaaa0000000001", bare = "aaaaaaaaaa0000000002",
                    other = "aaaaaaaaaa0000000003", broken = "aaaaaaaaaa0000000004";
  write(files / good, "hello");
  // The description claims another size: the bytes read are what is stored.
  write(files / (good + ".json"),
        R"({"id": ")" + good + R"(", "name": "hello.txt", "type": "text/plain", "size": 999})");
  // Without a .json file beside it, a file has no name or type and is skipped.
  write(files / bare, "no description");
  // A description that names another id is not this file's.
  write(files / other, "mine");
  // The id inside is the first 19 characters of `good` plus a 9, so it is valid in form but
  // differs from the file's name.
  write(files / (other + ".json"), R"({"id": ")" + good.substr(0, 19) +
                                       R"(9", "name": "x", "type": "text/plain", "size": 4})");
  write(files / broken, "b");
  // This description is valid JSON but lacks name, type and size, so it can't be read as a
  // FileRef.
  write(files / (broken + ".json"), R"({"id": ")" + broken + R"("})");
  write(files / "Not-An-Id", "x");

  // Files that can't be brought are passed over; they don't make the import fail.
  ASSERT_TRUE(store->import_files(app).ok());
  auto ref = store->file_ref(good);
  ASSERT_TRUE(ref.ok());
  // The size is 5, from "hello", not the 999 claimed. The extra parentheses keep the commas in the
  // braces from splitting the macro's arguments.
  EXPECT_EQ(*ref, (FileRef{good, "hello.txt", "text/plain", 5}));
  // The last id is the one named by the wrong description: nothing may be stored under it either.
  for (const auto& skipped : {bare, other, broken, good.substr(0, 19) + "9"}) {
    EXPECT_EQ(store->file_ref(skipped).error().code, Code::not_found) << skipped;
  }
  // A second import changes nothing, even when the folder's file changed.
  write(files / good, "changed!");
  ASSERT_TRUE(store->import_files(app).ok());
  // An id already in the store is left alone, so the content is still that of the first import.
  auto again = store->file(good);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::string(again->content.begin(), again->content.end()), "hello");
  EXPECT_EQ(again->ref.size, 5u);
  // The import copies: the folder keeps its files.
  EXPECT_TRUE(std::filesystem::exists(files / good));
}

}  // namespace
}  // namespace velmo_core::store::files
