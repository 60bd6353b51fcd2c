// Flow definitions: a script's steps read from JSON, by the owning reader
// and by the one that reads in place (which must agree, problem for
// problem), then every step walked, the CEL found inside them, the hosts
// their calls name and what the flow touches.

#include <string>
#include <utility>
#include <vector>

#include "fuzz.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/json/reader.hpp"

namespace flows = velmo_core::flows;
namespace json = velmo_core::json;
using velmo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (64u << 10)) return 0;
  auto value = json::parse(velmo_fuzz::text(data, size));
  if (!value.ok()) return 0;
  constexpr std::string_view at = "/scripts/fuzz/steps";

  const flows::Parsed owned = flows::parse(at, *value);
  if (value->is_array()) {
    const std::vector<json::Value> items(value->begin(), value->end());
    const flows::borrowed::Parsed borrowed = flows::borrowed::parse(at, items);
    check(borrowed.problems == owned.problems, "both readers find the same problems");
    check(borrowed.steps.size() == owned.steps.size(), "both readers keep the same steps");
  }

  std::size_t visited = 0;
  flows::walk(at, owned.steps, [&](const std::string& pointer, const flows::Step&) {
    check(pointer.starts_with(at), "a step's pointer is under the list's");
    ++visited;
  });
  check(visited >= owned.steps.size(), "the walk visits every step");
  std::vector<std::pair<std::string, std::string_view>> cel;
  flows::cel_in(at, *value, cel);
  for (const auto& [pointer, text] : cel) check(pointer.starts_with(at), "CEL lies under the list");
  if (value->is_object() && value->contains("url")) (void)flows::host((*value)["url"]);
  const flows::Touches touches = flows::Touches::of(owned.steps);
  (void)json::dump(touches.to_json());
  return 0;
}
