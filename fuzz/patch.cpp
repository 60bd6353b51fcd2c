// JSON Patch on app.json, as the model tools apply an agent's patch: the
// input is a document and a patch, two JSON texts split by the first NUL
// byte, or a patch alone, applied to a small definition. The input is kept
// short: the work a patch may ask for grows with its length.

#include "api/tools/model.hpp"
#include "fuzz.hpp"
#include "velmo_core/json/reader.hpp"

namespace json = velmo_core::json;
using velmo_fuzz::check;

namespace {

constexpr std::string_view definition = R"({
  "format": 1,
  "app": {"name": "Shop"},
  "data": {"tables": {"orders": {"label": "Orders", "fields": {
    "name": {"type": "text", "label": "Name"},
    "total": {"type": "number", "label": "Total"}}}}},
  "roles": {"staff": {"label": "Staff"}},
  "scripts": {"close": {"trigger": {"type": "button"}, "steps": [{"log": "closing"}]}},
  "list": [1, 2, [3, {"a/b": null, "m~n": true}]]
})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view input = velmo_fuzz::text(data, size);
  std::string_view document_text = definition;
  std::string_view patch_text = input;
  if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
    document_text = input.substr(0, nul);
    patch_text = input.substr(nul + 1);
  }
  auto document = json::parse(document_text);
  auto patch = json::parse(patch_text);
  if (!document.ok() || !patch.ok()) return 0;
  const bool within = api::tools::within_limits(*document).ok();
  auto result = api::tools::patched(*document, *patch);
  if (result.ok()) {
    if (within) {
      check(api::tools::within_limits(*result).ok(), "a patched model stays within the limits");
    }
  } else {
    check(!result.error().empty(), "a refused patch says why");
  }
  return 0;
}
