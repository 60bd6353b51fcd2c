// The JSON reader: the plain value reader, its one-pass reading, and the
// strict typed readers over a text, a request body and a parsed value.

#include "fuzz.hpp"
#include "velmo_core/json/direct.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/store/records/query.hpp"

namespace json = velmo_core::json;
using velmo_core::store::records::AggregateQuery;
using velmo_core::store::records::ListQuery;
using velmo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string_view text = velmo_fuzz::text(data, size);

  auto value = json::parse(text);
  // A refused text doesn't end the run: the one-pass and typed readers below still get it, as they
  // must cope with malformed text themselves.
  if (!value.ok()) {
    check(!value.error().text().empty(), "a refused text says why");
  }
  // The promise runs one way: the one-pass reading may give nothing for a text that parse accepts,
  // but whatever it gives, parse must accept and equal.
  if (auto direct = json::parse_direct(text)) {
    check(value.ok() && *direct == *value, "the one-pass reading gives what parse gives");
  }
  if (value.ok()) {
    auto again = json::parse(json::dump(*value));
    check(again.ok() && *again == *value, "a dumped value reads back as itself");
    auto events = json::events_of_value(*value);
    check(!events.empty() && events.back().token == json::Token::end,
          "the events of a value end with the end");
  }

  auto query = json::from_text<ListQuery>(text);
  if (query.ok()) {
    json::Value out;
    to_json(out, *query);
    auto back = json::from_value<ListQuery>(out);
    // The queries are compared, not their JSON, since the input may spell the same query
    // differently from what to_json writes.
    check(back.ok() && *back == *query, "a list query written as JSON reads back as itself");
  } else {
    (void)query.error().text();
  }
  auto aggregate = json::from_body<AggregateQuery>(text);
  if (!aggregate.ok()) (void)aggregate.error().text();
  // This reader starts from a parsed value, so it runs only when parse gave one. Its answer isn't
  // compared with the one from the body.
  if (value.ok()) {
    auto from_value = json::from_value<AggregateQuery>(*value);
    if (!from_value.ok()) (void)from_value.error().text();
  }
  return 0;
}
