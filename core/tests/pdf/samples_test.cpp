#include "velmo_core/pdf/samples.hpp"

#include <gtest/gtest.h>

namespace pdf = velmo_core::builtins::pdf;

TEST(PdfSamples, TypesetsOnlyTemplatesWithSoundSamples) {
  // b's sample passes the quick check but is no dict; the others are not
  // typeset at all (a would fail if it were).
  auto found = pdf::check_samples({
      {"app.json", "{}"},
      {"templates/a.typ", "#panic(\"typeset\")"},
      {"templates/b.typ", "#sys.inputs"},
      {"templates/b.sample.json", "42"},
      {"templates/c.typ", "#panic(\"typeset\")"},
      {"templates/c.sample.json", "{"},
      {"templates/d.typ", "#let x = (\n"},
      {"templates/d.sample.json", "{}"},
  });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, "templates/b.typ");
  EXPECT_EQ(found[0].message.rfind("a template's data is a dict", 0), 0u) << found[0].message;
}
