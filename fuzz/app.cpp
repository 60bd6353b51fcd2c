// app.json: the bytes read as JSON, the format step, the embedded app schema,
// the sections' readers and model checking, as an app file's definition is
// loaded.

#include "fuzz.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/loader/loader.hpp"

namespace json = velmo_core::json;
namespace loader = velmo_core::loader;
namespace model = velmo_core::model;
using velmo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (256u << 10)) return 0;
  auto loaded = loader::parse(velmo_fuzz::text(data, size));
  if (!loaded.ok()) {
    const auto& problems = loaded.error();
    check(!problems.empty() && problems.size() <= model::max_problems,
          "a refused definition has 1 to 50 problems");
    for (const auto& p : problems) check(!p.text().empty(), "a problem says what is wrong");
    return 0;
  }
  // What a load keeps of the definition loads again to the same document.
  auto again = loader::parse(json::dump(loaded->document));
  check(again.ok(), "a loaded definition's document loads again");
  check(again->document == loaded->document, "a reloaded document is unchanged");
  return 0;
}
