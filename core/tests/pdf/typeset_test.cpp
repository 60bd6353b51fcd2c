// Real typesetting through the engine's host: every case here starts node.
#include "velmo_core/pdf/typeset.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "velmo_core/base64.hpp"
#include "velmo_core/check/problem.hpp"

namespace pdf = velmo_core::builtins::pdf;
using velmo_core::check::Problem;
using velmo_core::check::Severity;

namespace {

// Data left out is JSON null, which counts as no data and not as data of the wrong kind.
pdf::Typeset run(pdf::Files files, const std::string& main = "templates/a.typ",
                 velmo_core::json::Value data = nullptr) {
  return pdf::typeset(std::move(files), main, std::move(data));
}

// A PDF that was made gives an empty list, so a size check fails plainly instead of throwing.
// Otherwise the reference points into `t`, which must outlive it.
const pdf::Problems& problems(const pdf::Typeset& t) {
  static const pdf::Problems none;
  auto* p = std::get_if<pdf::Problems>(&t.outcome);
  return p ? *p : none;
}

}  // namespace

// The keys of the data are read as fields of sys.inputs, and the one page break makes two pages.
TEST(PdfTypeset, APdfFromTemplateAndData) {
  auto t = run({{"templates/a.typ", "Hello #sys.inputs.name\n#pagebreak()\nTwo"}},
               "templates/a.typ", {{"name", "Ada"}});
  auto* r = std::get_if<pdf::Rendered>(&t.outcome);
  ASSERT_TRUE(r) << (problems(t).empty() ? "" : problems(t)[0].message);
  EXPECT_EQ(r->pages, 2u);
  EXPECT_EQ(r->pdf.substr(0, 5), "%PDF-");
  EXPECT_TRUE(t.warnings.empty());
}

TEST(PdfTypeset, DataMustBeADict) {
  EXPECT_TRUE(
      std::holds_alternative<pdf::Rendered>(run({{"templates/a.typ", "no inputs"}}).outcome));
  // An array is JSON but no dict. The problem names the template without a line, since the fault
  // lies in the data and not in its text.
  auto t = run({{"templates/a.typ", "x"}}, "templates/a.typ", velmo_core::json::Value::array({1}));
  ASSERT_EQ(problems(t).size(), 1u);
  EXPECT_EQ(problems(t)[0],
            Problem::error("templates/a.typ", std::nullopt,
                           "a template's data is a dict, which it reads as `sys.inputs`: "
                           "`data={\"quote\": quote}`, then `#let quote = sys.inputs.quote`"));
  EXPECT_TRUE(t.warnings.empty());
}

TEST(PdfTypeset, ErrorsAndWarningsByFileAndLine) {
  // An unknown font is a warning; an unknown variable in math an error with
  // two hints, on the second line of the template.
  auto t = run({{"templates/a.typ", "#set text(font: \"Nope\")\n$foo$\n"}});
  ASSERT_EQ(problems(t).size(), 1u);
  const Problem& e = problems(t)[0];
  EXPECT_EQ(e.severity, Severity::error);
  EXPECT_EQ(e.file, "templates/a.typ");
  EXPECT_EQ(e.line, 2u);
  // The engine's hints are joined to the message with semicolons and not listed under a heading of
  // their own.
  EXPECT_EQ(e.message.rfind("unknown variable: foo; if you meant", 0), 0u) << e.message;
  EXPECT_EQ(e.message.find("hints:"), std::string::npos);
  ASSERT_EQ(t.warnings.size(), 1u);
  EXPECT_EQ(t.warnings[0].severity, Severity::warning);
  EXPECT_EQ(t.warnings[0].line, 1u);
}

// The paths in the messages are rooted at the app: `../app.json` read from templates/a.typ is
// searched for at /app.json.
TEST(PdfTypeset, NothingOutsideTheTemplatesAndNoPackages) {
  struct Case {
    const char* text;
    const char* start;
  } cases[] = {
      {"#read(\"../app.json\")", "file not found (searched at /app.json)"},
      {"#read(\"/scripts/x\")", "file not found (searched at /scripts/x)"},
      {"#import \"@preview/cetz:0.3.0\": *",
       "a template uses the files of the app's templates/ folder only: no packages"},
      {"#import \"@local/mine:0.1.0\": *",
       "a template uses the files of the app's templates/ folder only: no packages"},
  };
  for (const auto& c : cases) {
    // scripts/x is handed over with the templates and still isn't found, so being among the files
    // is not enough: only those below templates/ can be read.
    auto t = run({{"templates/a.typ", c.text}, {"scripts/x", "secret"}});
    ASSERT_EQ(problems(t).size(), 1u) << c.text;
    EXPECT_EQ(problems(t)[0].message.rfind(c.start, 0), 0u) << problems(t)[0].message;
    EXPECT_EQ(problems(t)[0].message.find("velmo-templates"), std::string::npos);
  }
}

// The template panics with the date, which brings it back as text in the error message, where a
// PDF would have to be searched for it.
TEST(PdfTypeset, TodayIsTheUtcDate) {
  auto t = run({{"templates/a.typ", "#panic(datetime.today().display(\"[year]-[month]-[day]\"))"}});
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  ASSERT_EQ(problems(t).size(), 1u);
  EXPECT_EQ(problems(t)[0].message, std::string("panicked with: \"") + date + "\"");
}

TEST(PdfTypeset, OnlyTheBuiltInFontsAndTheTemplatesOwn) {
  std::string text;
  // Without fallback no other font can stand in, so a built-in family that is missing would show
  // up as a warning.
  for (const auto& face : pdf::FONTS) {
    text += "#text(font: \"" + std::string(face.family) + "\", fallback: false)[x]\n";
  }
  auto t = run({{"templates/a.typ", text}});
  EXPECT_TRUE(std::holds_alternative<pdf::Rendered>(t.outcome));
  // The text after << is evaluated only when the check fails, and then there is a first warning to
  // read.
  EXPECT_TRUE(t.warnings.empty()) << t.warnings[0].message;

  // Installed on the machine, yet not the engine's: the system's fonts are not used.
  auto system = run({{"templates/a.typ", "#text(font: \"DejaVu Sans\")[x]"}});
  ASSERT_EQ(system.warnings.size(), 1u);
  EXPECT_EQ(system.warnings[0].message, "unknown font family: dejavu sans");

  std::filesystem::path serif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
  // Skips only what follows; the checks above have already run.
  if (!std::filesystem::exists(serif)) GTEST_SKIP() << "no font file to carry";
  std::ifstream in(serif, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // A font file among the templates is carried in base64 like other binary files, and is found in
  // a subfolder without being named by the template.
  auto own = run({{"templates/a.typ", "#text(font: \"DejaVu Serif\")[x]"},
                  {"templates/fonts/serif.ttf", velmo_core::base64::encode(bytes)}});
  EXPECT_TRUE(std::holds_alternative<pdf::Rendered>(own.outcome));
  EXPECT_TRUE(own.warnings.empty());
}

// Missing characters are a warning and not an error: the PDF is made, with boxes in their place.
// Up to five characters are named and the rest counted: the third case has eight, so five names
// and "3 more". A control character is given by its code alone. The second case has its character
// inside a tiling, which is searched too, and 20001 boxes are only counted, with no character
// named.
TEST(PdfTypeset, WarnsOfCharactersNoFontHas) {
  const std::string remedy = "a font file in the templates/ folder that has ";
  struct Case {
    const char* text;
    std::string warning;  // empty: none
  } cases[] = {
      {"Hello 東京, and ☃ from a fallback font",
       "no font of the PDF has 東 (U+6771), 京 (U+4EAC): "
       "they print as empty boxes; " +
           remedy + "them draws them"},
      {"#box(width: 1cm, height: 1cm, fill: tiling(size: (5pt, 5pt))[東])",
       "no font of the PDF has 東 (U+6771): it prints as an empty box; " + remedy + "it draws it"},
      {"#str.from-unicode(1) 東京日本語大阪",
       "no font of the PDF has U+0001, 東 (U+6771), 京 (U+4EAC), 日 (U+65E5), 本 (U+672C) and 3 "
       "more: they print as empty boxes; " +
           remedy + "them draws them"},
      {"#(\"東\" * 20001)",
       "the PDF shows 20001 empty boxes: no font of the PDF has their "
       "characters; " +
           remedy + "them draws them"},
      {"Ünïcödé, Ελληνικά, кириллица", ""},
  };
  for (const auto& c : cases) {
    auto t = run({{"templates/a.typ", c.text}});
    ASSERT_TRUE(std::holds_alternative<pdf::Rendered>(t.outcome)) << c.text;
    // ☃ in the first case and the accented, Greek and Cyrillic letters of the last are drawn by
    // the built-in fonts, so none of them is warned of.
    if (c.warning.empty()) {
      EXPECT_TRUE(t.warnings.empty()) << c.text << ": " << t.warnings[0].message;
      continue;
    }
    ASSERT_EQ(t.warnings.size(), 1u) << c.text;
    EXPECT_EQ(t.warnings[0].severity, Severity::warning);
    EXPECT_EQ(t.warnings[0].file, "templates/a.typ");
    // The warning is about the finished PDF, so it names the main template and no line.
    EXPECT_EQ(t.warnings[0].line, std::nullopt);
    EXPECT_EQ(t.warnings[0].message, c.warning) << c.text;
  }
}

// Each page break adds a page to the first one: 1000 breaks make 1001 pages and are refused, 999
// make exactly the 1000 allowed.
TEST(PdfTypeset, PageLimit) {
  auto over = run({{"templates/a.typ", "#for i in range(1000) { pagebreak() }"}});
  ASSERT_EQ(problems(over).size(), 1u);
  EXPECT_EQ(problems(over)[0], Problem::error("templates/a.typ", std::nullopt,
                                              "1001 pages: a PDF has 1000 pages at most"));
  auto at = run({{"templates/a.typ", "#for i in range(999) { pagebreak() }"}});
  ASSERT_TRUE(std::holds_alternative<pdf::Rendered>(at.outcome));
  EXPECT_EQ(std::get<pdf::Rendered>(at.outcome).pages, 1000u);
}

TEST(PdfTypeset, BrokenBinaryFiles) {
  // The template doesn't use this font, yet its broken base64 fails the typesetting. The problem
  // is filed under the main template, and the message names the font file.
  auto font = run({{"templates/a.typ", "x"}, {"templates/f.ttf", "not base64!"}});
  ASSERT_EQ(problems(font).size(), 1u);
  EXPECT_EQ(problems(font)[0].file, "templates/a.typ");
  EXPECT_EQ(problems(font)[0].message.rfind("templates/f.ttf: not in base64 (", 0), 0u);
  auto image = run({{"templates/a.typ", "#image(\"logo.png\")"}, {"templates/logo.png", "%%%"}});
  ASSERT_EQ(problems(image).size(), 1u);
  EXPECT_EQ(problems(image)[0].message.rfind("templates/logo.png: not in base64 (", 0), 0u)
      << problems(image)[0].message;
}

// A problem without a line is given as file and message alone. At most five problems are written
// out: of six, the last becomes "and 1 more".
TEST(PdfTypeset, Say) {
  pdf::Problems list{Problem::error("templates/quote.typ", std::nullopt, "boom")};
  EXPECT_EQ(pdf::say(list), "the PDF wasn't made: templates/quote.typ: boom");
  list.clear();
  for (std::uint32_t i = 1; i <= 6; ++i) list.push_back(Problem::error("t.typ", i, "m"));
  EXPECT_EQ(pdf::say(list),
            "the PDF wasn't made: t.typ:1: m; t.typ:2: m; t.typ:3: m; t.typ:4: m; t.typ:5: m; and "
            "1 more");
}

// The check reads the files without running a template: c.typ, with its package and its panic, is
// sound syntax and isn't reported. The broken app.json lies outside templates/ and is passed over,
// and the sample 42 is valid JSON, which is all that is asked of it here.
TEST(PdfCheck, SyntaxSamplesBase64AndFonts) {
  auto found = pdf::check({
      {"app.json", "{"},
      {"templates/a.typ", "fine"},
      {"templates/a.sample.json", "{"},
      {"templates/b.typ", "ok\n#let x = (1,\n"},
      {"templates/b.sample.json", "42"},
      {"templates/f.ttf", velmo_core::base64::encode("just some text")},
      {"templates/logo.png", "%%%"},
      {"templates/c.typ", "#import \"@preview/x:0.1.0\": *\n#panic(1)"},
  });
  // One syntax error may give more than one problem, so the total isn't fixed, and the font and
  // the image are counted from the end.
  ASSERT_GE(found.size(), 4u);
  // In path order: the sample of a.typ, b.typ's syntax, the font, the image.
  EXPECT_EQ(found[0].file, "templates/a.sample.json");
  EXPECT_EQ(found[0].line, 1u);
  EXPECT_EQ(found[0].message.rfind("not JSON: ", 0), 0u);
  EXPECT_EQ(found[1].file, "templates/b.typ");
  EXPECT_EQ(found[1].severity, Severity::error);
  EXPECT_EQ(found[1].line, 2u);
  // The file is valid base64, so it gets as far as being read as a font, and fails there.
  EXPECT_EQ(found[found.size() - 2],
            Problem::error("templates/f.ttf", std::nullopt, "not a font Typst reads"));
  EXPECT_EQ(found.back().file, "templates/logo.png");
  for (const auto& p : found) EXPECT_NE(p.file, "templates/c.typ") << p.message;
}
