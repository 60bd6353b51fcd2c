// A message and its files as one user turn: the limits at their edges, the
// kind of each file, its decoding and the blocks and records made.

#include "api/agent/turns.hpp"

#include <gtest/gtest.h>

#include "velmo_core/base64.hpp"
#include "velmo_core/sheets/write_xlsx.hpp"
#include "velmo_core/text.hpp"

namespace api::agent {
namespace {

namespace vc = velmo_core;

// Takes the raw bytes and encodes them, so that a test states a file's content and real size
// instead of its Base64.
Attachment file(std::string name, std::string type, std::string_view bytes) {
  return {std::move(name), std::move(type), vc::base64::encode(bytes)};
}

// For units longer than one byte, such as "é", which the string constructor that repeats a char
// can't do.
std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(UserTurn, FilesInAMessageAtMostFive) {
  // With no media type the name decides the kind. The message is empty, so the five blocks are the
  // files alone and no text block is added.
  std::vector<Attachment> five(5, file("a.txt", "", "x"));
  auto ok = UserTurn::make("", five);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->content.size(), 5u);
  // The sixth fails before any file is looked at: these can't be decoded.
  std::vector<Attachment> six(6, Attachment{"a.exe", "", "%%%"});
  EXPECT_EQ(UserTurn::make("", six).error(),
            "at most 5 files a message: send the others in another one");
}

TEST(UserTurn, AllFilesTogetherAtMost18Megabytes) {
  // 25,165,824 Base64 characters in five PNGs, each under its own limit.
  const std::size_t quads = 25'165'824 / 4;
  std::vector<Attachment> files;
  for (std::size_t i = 0; i < 5; ++i) {
    // Shares out whole groups of four characters, so each file is valid Base64 without padding.
    // 6,291,456 groups over five files leave one over, which goes to the first: 1,258,292 groups,
    // or 3,774,876 bytes, below the 5 MB an image may have.
    const std::size_t mine = quads / 5 + (i < quads % 5 ? 1 : 0);
    files.push_back({"p" + std::to_string(i) + ".png", "", std::string(mine * 4, 'A')});
  }
  auto ok = UserTurn::make("look", files);
  ASSERT_TRUE(ok) << ok.error();
  std::uint64_t decoded = 0;
  for (const auto& a : ok->attached) decoded += a.size;
  // Four characters hold three bytes, so 6,291,456 groups decode to 18,874,368 bytes, exactly 18
  // MiB.
  EXPECT_EQ(decoded, 18u << 20);
  // One character too many. It also breaks the last file's Base64, yet the error is about size, so
  // the total is checked before any decoding.
  files.back().data += "A";
  EXPECT_EQ(UserTurn::make("look", files).error(),
            "these files are 18 MB together, more than a message takes (18 MB)");
}

TEST(UserTurn, EachFilesOwnLimit) {
  struct Case {
    const char* what;
    Attachment file;
    const char* refusal;  // none: taken
  };
  // A MB is 1,048,576 bytes and the message rounds to one decimal: 6,606,028 bytes read as 6.3,
  // and a byte over ten still reads as 10.0. Texts are limited in characters, not bytes, so
  // 1,048,576 times "é" passes with 2,097,152 bytes. A bad byte becomes one replacement character
  // and counts as one, though that takes three bytes.
  const Case cases[] = {
      {"an image of 5 MiB", file("big.png", "", std::string(5u << 20, '\0')), nullptr},
      {"a PNG of 6,606,028 bytes", file(" photo.png ", "image/png", std::string(6'606'028, '\0')),
       "photo.png is 6.3 MB: Velmo takes 5 MB at most for it"},
      {"a PDF of 10 MiB", file("r.pdf", "", std::string(10u << 20, '%')), nullptr},
      {"a PDF a byte over", file("r.pdf", "", std::string((10u << 20) + 1, '%')),
       "r.pdf is 10.0 MB: Velmo takes 10 MB at most for it"},
      {"1,048,576 two-byte characters", file("t.txt", "", repeated("é", 1u << 20)), nullptr},
      {"one more", file("t.txt", "", repeated("é", (1u << 20) + 1)),
       "t.txt is too long: Velmo reads 1048576 characters of a text at most"},
      {"bad bytes count once each after their replacement",
       file("t.md", "", std::string(1u << 20, '\xff')), nullptr},
  };
  for (const Case& c : cases) {
    auto turn = UserTurn::make("", {c.file});
    if (!c.refusal) {
      EXPECT_TRUE(turn) << c.what << ": " << turn.error();
      continue;
    }
    ASSERT_FALSE(turn) << c.what;
    EXPECT_EQ(turn.error(), c.refusal) << c.what;
  }
}

TEST(UserTurn, TheKindOfAFile) {
  struct Case {
    const char* name;
    const char* type;
    const char* taken;  // the media type recorded; none: refused
    const char* block;  // "image", "pdf" or "text"
  };
  // An image extension wins over the media type (x.png sent as image/jpeg is a PNG), but a PDF
  // type wins over .md. Extensions match in any case, media types just as written, so "Image/png"
  // doesn't help a name without an extension. Parameters after the type are accepted for
  // text/plain but not for application/json. Whatever is read as text is recorded as text/plain.
  const Case cases[] = {
      {"IMG.JPG", "", "image/jpeg", "image"},
      {"photo", "image/jpeg", "image/jpeg", "image"},
      {"x.png", "image/jpeg", "image/png", "image"},
      {"x.jpeg", "", "image/jpeg", "image"},
      {"x.gif", "", "image/gif", "image"},
      {"x.webp", "application/octet-stream", "image/webp", "image"},
      {"x.md", "application/pdf", "application/pdf", "pdf"},
      {"notes.md", "", "text/plain", "text"},
      {"Scan.PDF", "", "application/pdf", "pdf"},
      {"a.csv", "", "text/plain", "text"},
      {"a.tsv", "", "text/plain", "text"},
      {"a.TXT", "", "text/plain", "text"},
      {"data.json", "", "text/plain", "text"},
      {"data", "application/json", "text/plain", "text"},
      {"data", "application/json; charset=utf-8", nullptr, nullptr},
      {"notes", "text/plain; charset=utf-8", "text/plain", "text"},
      {"page.html", "text/html", "text/plain", "text"},
      {"../../x.csv", "", "text/plain", "text"},
      {"archive.zip", "application/zip", nullptr, nullptr},
      {"trailing.", "", nullptr, nullptr},
      {"IMAGE/PNG", "Image/png", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // The same three bytes go in for every row, images and PDFs included, so the kind can come
    // from nothing but the name and the media type.
    auto turn = UserTurn::make("", {file(c.name, c.type, "abc")});
    if (!c.taken) {
      ASSERT_FALSE(turn) << c.name;
      EXPECT_EQ(turn.error(), std::string(c.name) +
                                  ": Velmo reads images (PNG, JPEG, GIF, WebP), PDFs, CSV and "
                                  "Excel files, and texts");
      continue;
    }
    ASSERT_TRUE(turn) << c.name << ": " << turn.error();
    ASSERT_EQ(turn->content.size(), 1u);
    // The size is that of the decoded bytes, 3, not of the four Base64 characters. The name is
    // recorded as given, even with "../" in it.
    EXPECT_EQ(turn->attached[0], (Attached{c.name, c.taken, 3})) << c.name;
    const auto& block = turn->content[0];
    const std::string want = c.block;
    // Images and PDFs keep their Base64 ("YWJj"), while a text goes in decoded ("abc"). An image
    // block has no title to carry the file's name.
    if (want == "image") {
      EXPECT_EQ(vc::json::dump(block),
                R"({"type":"image","source":{"type":"base64","media_type":")" +
                    std::string(c.taken) + R"(","data":"YWJj"}})");
    } else if (want == "pdf") {
      EXPECT_EQ(vc::json::dump(block),
                R"({"type":"document","source":{"type":"base64","media_type":"application/pdf",)"
                R"("data":"YWJj"},"title":")" +
                    std::string(c.name) + R"("})");
    } else {
      EXPECT_EQ(vc::json::dump(block),
                R"({"type":"document","source":{"type":"text","media_type":"text/plain",)"
                R"("data":"abc"},"title":")" +
                    std::string(c.name) + R"("})");
    }
  }
}

TEST(UserTurn, OnlyCanonicalBase64IsRead) {
  // 12 bytes make 16 characters without padding, so the line break in the first case falls between
  // two whole groups and is itself the reason for the refusal.
  const std::string good = vc::base64::encode("hello, world");
  const std::string cases[] = {
      good.substr(0, 8) + "\n" + good.substr(8),
      "data:text/plain;base64," + good,
      good + " ",
      "aGVsbG8",   // unpadded
      "aGVsbG9=",  // stray bits in the last character
  };
  for (const std::string& data : cases) {
    // The name is trimmed in the message too: " n.txt" is reported as "n.txt".
    EXPECT_EQ(UserTurn::make("", {{" n.txt", "", data}}).error(), "n.txt couldn't be read") << data;
  }
  // Refused by kind first: the data is not looked at.
  EXPECT_EQ(UserTurn::make("", {{"n.bin", "", "%"}}).error(),
            "n.bin: Velmo reads images (PNG, JPEG, GIF, WebP), PDFs, CSV and Excel files, and "
            "texts");
}

TEST(UserTurn, TextsKeepTheirMarkSpreadsheetsBecomeCsvWithout) {
  // C3 opens a two-byte character, but "(" can't continue it. So C3 alone is replaced and the
  // bracket stays, as does the byte order mark in front.
  auto text = UserTurn::make("", {file("bom.txt", "", "\xEF\xBB\xBFname\n\xC3(")});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->content[0]["source"]["data"], "\xEF\xBB\xBFname\n\xEF\xBF\xBD(");
  // Counts the bytes received: 3 for the mark, 5 for "name" and its line feed, 2 for the rest. The
  // text in the block is 12 bytes, as the replacement is longer than the byte it stands for.
  EXPECT_EQ(text->attached[0].size, 10u);

  using vc::sheets::Cell;
  auto xlsx = vc::sheets::write_xlsx(
      "Stock", {"item", "count"},
      {{Cell::Text("bolt, small"), Cell::Number(12)}, {Cell::Text("nut"), Cell::Number(3.5)}});
  ASSERT_TRUE(xlsx) << xlsx.error();
  auto sheet = UserTurn::make("count these", {file(" stock.XLSX ", "", *xlsx)});
  ASSERT_TRUE(sheet) << sheet.error();
  ASSERT_EQ(sheet->content.size(), 2u);
  // Rows end in CR LF, and the cell with a comma is quoted so that it stays one column. Whole
  // numbers are written without decimals.
  EXPECT_EQ(vc::json::dump(sheet->content[0]),
            R"({"type":"document","source":{"type":"text","media_type":"text/plain",)"
            R"("data":"item,count\r\n\"bolt, small\",12\r\nnut,3.5\r\n"},"title":"stock.XLSX"})");
  // The record says text/csv although the block says text/plain, and the size is that of the
  // spreadsheet as sent, not of the CSV made from it.
  EXPECT_EQ(sheet->attached[0], (Attached{"stock.XLSX", "text/csv", xlsx->size()}));
  EXPECT_EQ(vc::json::dump(sheet->content[1]), R"({"type":"text","text":"count these"})");

  auto broken = UserTurn::make("", {file("b.xlsx", "", "not a zip")});
  ASSERT_FALSE(broken);
  // Checks the start alone, as the words after the file's name aren't fixed by this test.
  EXPECT_EQ(broken.error().rfind("b.xlsx: ", 0), 0u) << broken.error();
}

TEST(UserTurn, TheMessageComesLastAndTrimmed) {
  // U+3000, the ideographic space, is trimmed like an ordinary one. Nothing is left of the
  // message, so the file's block stands alone.
  auto pdf = UserTurn::make(" \u3000", {file("a.pdf", "", "%PDF")});
  ASSERT_TRUE(pdf);
  ASSERT_EQ(pdf->content.size(), 1u);
  EXPECT_EQ(pdf->content[0]["type"], "document");
  auto words = UserTurn::make("  hello\n", {});
  ASSERT_TRUE(words);
  EXPECT_EQ(vc::json::dump(words->content[0]), R"({"type":"text","text":"hello"})");
  EXPECT_TRUE(words->attached.empty());
  // Blank words are refused when there is no file either, as the turn would have no content.
  EXPECT_EQ(UserTurn::make(" \t", {}).error(), "say something to Velmo");
  // The first failing file ends the turn, whatever follows.
  EXPECT_EQ(
      UserTurn::make("x", {file("a.txt", "", "a"), {"b.txt", "", "!"}, {"c.zip", "", ""}}).error(),
      "b.txt couldn't be read");
}

// An image's or a PDF's Base64 is megabytes: it moves into its block as
// received, never copied on the way (the same buffer ends in the block).
TEST(UserTurn, TheBase64OfImagesAndPdfsMovesIntoTheirBlocks) {
  // 3000 bytes make 4000 characters, far too long to be stored inside the string object. Moving
  // such a string hands over its heap buffer, so the address stays the same; a short one would
  // change address even when moved.
  std::vector<Attachment> files = {file("a.png", "", std::string(3000, 'p')),
                                   file("b.pdf", "", std::string(3000, 'd'))};
  const char* png = files[0].data.data();
  const char* pdf = files[1].data.data();
  auto turn = UserTurn::make("", std::move(files));
  ASSERT_TRUE(turn) << turn.error();
  ASSERT_EQ(turn->content.size(), 2u);
  // get_ref looks at the string inside the block itself. get would return a copy with another
  // address, and the check would fail whatever make did.
  EXPECT_EQ(turn->content[0]["source"]["data"].get_ref<const std::string&>().data(), png);
  EXPECT_EQ(turn->content[1]["source"]["data"].get_ref<const std::string&>().data(), pdf);
  // The order of the keys is part of what is sent, so moving the data in must not put "source"
  // after "title".
  std::vector<std::string> keys;
  for (auto it = turn->content[1].begin(); it != turn->content[1].end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "source", "title"}));
}

TEST(Attachment, ReadsAsAnObjectOrAListOfThree) {
  auto object = vc::json::from_text<Attachment>(R"({"name":"a","type":"t","data":"AA=="})");
  ASSERT_TRUE(object);
  EXPECT_EQ(*object, (Attachment{"a", "t", "AA=="}));
  auto list = vc::json::from_text<Attachment>(R"(["a","t","AA=="])");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, *object);
  // A missing field, an unknown one, a name given twice and a list that is too short: reading is
  // strict and doesn't fill gaps or drop extras.
  const char* refused[] = {
      R"({"name":"a","type":"t"})",
      R"({"name":"a","type":"t","data":"","size":1})",
      R"({"name":"a","name":"b","type":"t","data":""})",
      R"(["a","t"])",
  };
  for (const char* text : refused) EXPECT_FALSE(vc::json::from_text<Attachment>(text)) << text;
}

}  // namespace
}  // namespace api::agent
