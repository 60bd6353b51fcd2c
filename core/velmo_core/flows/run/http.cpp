// The `http` step: the call request built from the step's evaluated
// arguments, handed to the run's `Outside`, which checks it, sends it and
// shapes the answer; the answer's body is then read as JSON when it is JSON.
//
// The body is parsed by the bounded reader (127 levels at most), never by a
// recursive conversion: an answer of a megabyte of nested brackets gives
// "json" null instead of running out of stack.

#include <fmt/format.h>

#include "velmo_core/builtins/outside.hpp"
#include "velmo_core/flows/analysis.hpp"
#include "velmo_core/flows/run/run.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/url/url.hpp"

namespace velmo_core::flows::run {

namespace {

// Whether the text may hold a JSON value: the reader takes none that does
// not begin, past a byte order mark and white space, with one of these.
// Most answers that are not JSON (pages, plain text) are told by their
// first byte, without the reader's failure, which costs more than a read.
bool may_be_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  const char c = text[first];
  return c == '{' || c == '[' || c == '"' || c == 't' || c == 'f' || c == 'n' || c == '-' ||
         (c >= '0' && c <= '9');
}

}  // namespace

runtime::Task<Tried<Done>> Interpreter::http(std::string at, const flows::Http& step) {
  auto url = text(flows::pointer(at, "url"), step.url);
  if (!url) co_return err(std::move(url).error());

  json::Value headers = json::Value::object();
  bool typed = false;
  if (!step.headers.empty()) {
    const std::string headers_at = flows::pointer(at, "headers");
    for (const auto& [name, value] : step.headers) {
      auto got = eval(flows::pointer(headers_at, name), value);
      if (!got) co_return err(std::move(got).error());
      typed = typed || velmo_core::text::ascii_iequal(name, "content-type");
      headers[name] = got->is_string() ? std::move(*got) : json::Value(json::dump(*got));
    }
  }

  json::Value body(nullptr);
  if (step.body) {
    auto got = eval(flows::pointer(at, "body"), *step.body);
    if (!got) co_return err(std::move(got).error());
    if (got->is_string()) {
      body = std::move(*got);
    } else if (!got->is_null()) {
      body = json::dump(*got);
      if (!typed) headers["Content-Type"] = "application/json";
    }
  }

  const std::string method = step.method.value_or("GET");
  json::Value auth = step.auth ? json::Value(*step.auth) : json::Value(nullptr);
  json::Value request = json::Value::object();
  request["method"] = method;
  request["url"] = *url;
  request["headers"] = std::move(headers);
  request["body"] = std::move(body);
  request["auth"] = auth;

  const services::Outside outside = services.outside();
  auto prepared = outside.prepare(json::dump(request));
  if (!prepared) {
    store::Error e = std::move(prepared).error();
    co_return err(Failure::of(std::move(at), e.code, std::move(e.message)));
  }
  auto sending = outside.http(std::move(prepared).value());
  auto answered = co_await std::move(sending);
  if (!answered) {
    store::Error e = std::move(answered).error();
    co_return err(Failure::of(std::move(at), e.code, std::move(e.message)));
  }
  json::Value result = std::move(answered).value();
  json::Value parsed(nullptr);
  if (const auto found = result.find("body"); found != result.end() && found->is_string()) {
    const auto& body = found->get_ref<const std::string&>();
    if (may_be_json(body)) {
      auto read = json::parse(body);
      if (read) parsed = std::move(read).value();
    }
  }
  result["json"] = std::move(parsed);
  if (auto fits = within(at, result); !fits) co_return err(std::move(fits).error());

  json::Value args = json::Value::object();
  args["method"] = method;
  // The trace reaches the run log: the address without credentials or query.
  args["url"] = velmo_core::url::shown(*url);
  args["auth"] = std::move(auth);
  Done done{std::move(result), Next{}, std::move(args)};
  co_return done;
}

}  // namespace velmo_core::flows::run
