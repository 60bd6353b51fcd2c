/*
 * Fixes the rules by which an app's files become template files: which names are accepted, what
 * kind a file is, where its sample lies and how its bytes are decoded. A name given by a script
 * goes through template_path, which yields a path below templates/. The other functions take such
 * paths as they stand, and file_id turns one into the rooted form.
 */
#include "velmo_core/pdf/templates.hpp"

#include <gtest/gtest.h>

namespace pdf = velmo_core::builtins::pdf;

// Leading slashes and the templates/ prefix are optional, and the ending counts in either case
// while the name keeps its own. A name that climbs out with `..` is refused like one with a wrong
// ending.
TEST(PdfTemplates, TemplatePath) {
  struct Case {
    const char* name;
    const char* path;  // null: refused
  } cases[] = {
      {"quote.typ", "templates/quote.typ"},
      {"/quote.typ", "templates/quote.typ"},
      {"templates/quote.typ", "templates/quote.typ"},
      {"/templates/quote.typ", "templates/quote.typ"},
      {"Quote.TYP", "templates/Quote.TYP"},
      {"///quote.typ", "templates/quote.typ"},
      {"a/b.typ", "templates/a/b.typ"},
      {"quote", nullptr},
      {"templates/quote.pdf", nullptr},
      {"quote.", nullptr},
      {"../x.typ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto got = pdf::template_path(c.name);
    if (c.path) {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(*got, c.path);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().code, velmo_core::store::Code::invalid_argument);
    }
  }
  // The message shows the name without its leading slash.
  EXPECT_EQ(pdf::template_path("/quote").error().message,
            "quote: a template is a .typ file of the app's templates/ folder, such as "
            "templates/quote.typ");
}

// A dot at the start of a folder or file name makes the whole path invalid.
TEST(PdfTemplates, NamesAndKinds) {
  EXPECT_FALSE(pdf::valid_file("templates/.hidden.png"));
  EXPECT_FALSE(pdf::valid_file("templates/.git/x.typ"));
  EXPECT_FALSE(pdf::valid_file("scripts/x.typ"));
  EXPECT_TRUE(pdf::valid_file("templates/logo.png"));
  EXPECT_TRUE(pdf::valid_file("templates/a/"));

  EXPECT_EQ(pdf::extension("templates/README"), "");
  EXPECT_EQ(pdf::extension("templates/x."), "");
  EXPECT_EQ(pdf::extension("templates/Logo.PNG"), "png");
  // The extension is whatever follows the last dot of the path, even across a slash, so this one
  // matches no known kind.
  EXPECT_EQ(pdf::extension("templates/a.b/c"), "b/c");
  EXPECT_FALSE(pdf::is_binary("templates/logo.svg"));
  EXPECT_TRUE(pdf::is_binary("templates/f.TTC"));
  EXPECT_FALSE(pdf::is_binary("templates/README"));

  EXPECT_EQ(pdf::sample_path("templates/a.typ"), "templates/a.sample.json");
  // Every trailing .typ is cut, but only in lower case.
  EXPECT_EQ(pdf::sample_path("templates/a.typ.typ"), "templates/a.sample.json");
  EXPECT_EQ(pdf::sample_path("templates/a.TYP"), "templates/a.TYP.sample.json");
}

TEST(PdfTemplates, BytesOf) {
  // Binary kinds are carried in base64, where a newline at the end is allowed but one inside, or
  // missing padding, is not. Text such as SVG passes unchanged.
  EXPECT_EQ(*pdf::bytes_of("templates/a.png", "aGVsbG8=\n"), "hello");
  EXPECT_EQ(*pdf::bytes_of("templates/a.svg", " <svg/> "), " <svg/> ");
  auto broken = pdf::bytes_of("templates/a.png", "aGVs\nbG8=");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().rfind("templates/a.png: not in base64 (", 0), 0u) << broken.error();
  EXPECT_FALSE(pdf::bytes_of("templates/a.png", "aGVsbG8").ok());
}

// Only paths below templates/ are kept, in sorted order.
TEST(PdfTemplates, TemplatesAndIds) {
  auto files = pdf::templates({{"app.json", "{}"},
                               {"templates", "x"},
                               {"templatesx/a.typ", "x"},
                               {"templates/b.typ", "b"},
                               {"templates/a.typ", "a"}});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.begin()->first, "templates/a.typ");
  EXPECT_EQ(*pdf::file_id("templates/quote.typ"), "/templates/quote.typ");
  EXPECT_EQ(*pdf::file_id("templates/./a/../quote.typ"), "/templates/quote.typ");
  EXPECT_FALSE(pdf::file_id("../../x.typ").ok());
}
