/*
 * Reads one web page for a script through the Firecrawl service. web_scrape spends one call of the
 * run's allowance, checks the request, turns it into a JSON body and looks that body up in the
 * run's answers; on a miss it reads the key and the settings and has scrape post the body, at most
 * twice. scrape sorts the reply into page data or a store error, and page_of shapes the data for
 * the script. The body is both what is sent and the cache key, so a request option that changes
 * the answer has to be in it.
 */
#include "velmo_core/builtins/web.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "velmo_core/builtins/base_url.hpp"
#include "velmo_core/builtins/call.hpp"
#include "velmo_core/http/client.hpp"
#include "velmo_core/logs/redact.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/url/url.hpp"

void velmo_core::json::Read<velmo_core::builtins::web::Settings>::read(
    Reader& r, builtins::web::Settings& out) {
  // Unknown keys are refused, so a misspelt setting is an error and not a setting without effect.
  r.record("Settings", Unknown::refuse, optional("baseUrl", out.base_url));
}

void velmo_core::json::Read<velmo_core::builtins::web::Request>::read(Reader& r,
                                                                      builtins::web::Request& out) {
  r.record("Request", Unknown::refuse, required("url", out.url), defaulted("formats", out.formats),
           optional("schema", out.schema), defaulted("onlyMainContent", out.only_main_content),
           optional("timeout", out.timeout));
}

namespace velmo_core::builtins {

namespace web {

using store::Code;
using store::Error;

// What is returned is built anew from the typed settings: a base address that is blank after
// trimming is left out, so {"baseUrl": " "} is stored as {}, and any other is stored in the form
// check_base_url gives it.
store::Outcome<json::Value> check_settings(const json::Value& object) {
  auto read = json::from_value<Settings>(object);
  if (!read) return err(Error::invalid("the settings of `web`: " + read.error().text()));
  Settings s = std::move(read).value();
  if (s.base_url) {
    const std::string_view trimmed = text::trim(*s.base_url);
    if (trimmed.empty()) {
      s.base_url.reset();
    } else {
      // `trimmed` points into s.base_url, so the checked address gets a string of its own before
      // that field is overwritten.
      VELMO_TRY(std::string normal, check_base_url(trimmed));
      s.base_url = std::move(normal);
    }
  }
  json::Value out = json::Value::object();
  if (s.base_url) out["baseUrl"] = *s.base_url;
  return out;
}

// The integer division drops what is left below a millisecond: 1.0019 s is 1,001,900 microseconds
// and gives 1001.
std::int64_t milliseconds(double seconds) {
  // Through whole microseconds, so that 1.001 s is 1001 ms and not the
  // 1000.999... that the product in binary floating point gives.
  return std::llround(seconds * 1'000'000) / 1'000;
}

std::string body(const Request& request, std::string_view address, std::int64_t timeout_ms) {
  json::Value out = json::Value::object();
  out["url"] = std::string(address);
  json::Value asked = json::Value::array();
  for (const std::string& f : request.formats) asked.push_back(f);
  // The schema joins the plain format names as an object. Markdown is filled in only when there is
  // neither a name nor a schema, so a request with just a schema doesn't get it.
  if (request.schema) asked.push_back({{"type", "json"}, {"schema", *request.schema}});
  if (asked.empty()) asked.push_back("markdown");
  out["formats"] = std::move(asked);
  out["onlyMainContent"] = request.only_main_content;
  out["timeout"] = timeout_ms;
  return json::dump(out);
}

// The page has the same nine members whatever the service left out, a missing one being null. Its
// url is the metadata's "url", else its "sourceURL", else the address that was asked for.
json::Value page_of(json::Value data, std::string_view address) {
  // Moves the value out of `data`, so a key can be taken once only; of_metadata copies instead,
  // because the metadata goes into the page whole at the end.
  auto take = [&](std::string_view key) -> json::Value {
    if (!data.is_object()) return nullptr;
    auto it = data.find(key);
    return it == data.end() ? json::Value() : std::move(*it);
  };
  json::Value metadata = take("metadata");
  auto of_metadata = [&](std::string_view key) -> json::Value {
    if (!metadata.is_object()) return nullptr;
    auto it = metadata.find(key);
    return it == metadata.end() ? json::Value() : *it;
  };
  json::Value url = of_metadata("url");
  if (!url.is_string()) url = of_metadata("sourceURL");
  if (!url.is_string()) url = std::string(address);
  json::Value page = json::Value::object();
  // Room for the nine members at once: an object that grows copies the
  // members it holds (their keys are const), the page's long texts with them.
  static_cast<json::Value::object_t::Container&>(page.get_ref<json::Value::object_t&>()).reserve(9);
  page["url"] = std::move(url);
  page["status"] = of_metadata("statusCode");
  page["title"] = of_metadata("title");
  for (const char* key : {"markdown", "html", "links", "summary", "json"}) page[key] = take(key);
  page["metadata"] = std::move(metadata);
  return page;
}

namespace {

std::string masked(std::string text, const std::string& secret) {
  // An empty text is found at every position, so the loop below would insert without end.
  if (secret.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(secret, at)) != std::string::npos) {
    text.replace(at, secret.size(), "[secret]");
    // Steps over the 8 characters of "[secret]": a key that occurs inside the replacement, such as
    // "secret", would otherwise be found again and again.
    at += 8;
  }
  return text;
}

// The service's words for a failure: its "error" text, else the whole body;
// the key never shown.
std::string error_text(const json::Value& answer, const std::string& body, const std::string& key) {
  if (answer.is_object()) {
    auto it = answer.find("error");
    if (it != answer.end() && it->is_string()) {
      // Masked before it is cut: a cut through the middle of the key would leave a piece that no
      // longer matches it.
      return logs::truncate(masked(it->get<std::string>(), key), error_bytes);
    }
  }
  return logs::truncate(masked(text::valid_or_replaced(body), key), error_bytes);
}

}  // namespace

}  // namespace web

// Makes one attempt. The error's code tells web_scrape what to do next: unavailable may be tried
// again, any other code ends the call.
runtime::Task<store::Outcome<json::Value>> Call::scrape(std::chrono::milliseconds timeout,
                                                        std::string base, std::string key,
                                                        std::string body) const {
  using store::Code;
  using store::Error;
  if (!endpoints) co_return err(Error::internal("web.scrape has no endpoints"));
  http::Request r;
  r.method = "POST";
  // A trailing "/" of the base stays: such a base gives "//v2/scrape".
  r.url = base + "/v2/scrape";
  r.headers.push_back({"Authorization", "Bearer " + key});
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  // The client waits grace_ms longer than the timeout given to the service in the body, which
  // leaves the service time to report its own timeout. The idle limit is just as long, so a
  // connection that stays silent while the page is read isn't dropped early.
  const auto whole = timeout + std::chrono::milliseconds(web::grace_ms);
  r.timeout = whole;
  r.idle = whole;
  r.limit = web::most_answer;
  auto sending = endpoints->client.send(std::move(r));
  auto sent = co_await std::move(sending);
  if (!sent) {
    const http::Error& e = sent.error();
    // Invalid and not unavailable, so that an oversized page isn't fetched a second time. A
    // too_large fault without e.body goes on to the unavailable error below.
    if (e.fault == http::Fault::too_large && e.body) {
      co_return err(Error::invalid(
          "the page is larger than 5 MB as Firecrawl gives it: ask for fewer formats"));
    }
    const bool late = e.fault == http::Fault::timeout || e.fault == http::Fault::idle;
    co_return err(Error(Code::unavailable,
                        "Firecrawl didn't answer: " +
                            web::masked(late ? std::string("it took too long") : e.message, key)));
  }
  const int status = sent->status;
  // A reply that isn't JSON becomes null; it then has no "error" member, and error_text falls back
  // to the raw body.
  auto parsed = json::parse(sent->body);
  json::Value answer = parsed.ok() ? std::move(parsed).value() : json::Value();
  if (status >= 200 && status <= 299) {
    if (answer.is_object()) {
      auto data = answer.find("data");
      auto success = answer.find("success");
      // Only an explicit false counts as a refusal; a reply without "success" passes if its "data"
      // is an object. A 2xx reply that fails this test is unavailable, so it may be tried again.
      const bool refused = success != answer.end() && *success == false;
      if (data != answer.end() && data->is_object() && !refused) co_return std::move(*data);
    }
    co_return err(Error(Code::unavailable, "Firecrawl couldn't read the page: " +
                                               web::error_text(answer, sent->body, key)));
  }
  const std::string why = web::error_text(answer, sent->body, key);
  // Statuses not named here, 429 and 500 among them, become unavailable and may be tried again;
  // the named ones end the call at once.
  switch (status) {
    case 400:
    case 422:
      co_return err(Error::invalid("Firecrawl refused the request: " + why));
    case 401:
    case 403:
      co_return err(Error::denied("Firecrawl refused the app's key (FIRECRAWL_API_KEY): " + why));
    case 402:
      co_return err(
          Error(Code::resource_exhausted, "Firecrawl: the account has no credits left: " + why));
    case 404:
      co_return err(Error::not_found("Firecrawl: " + why));
    default:
      co_return err(
          Error(Code::unavailable, fmt::format("Firecrawl is unavailable ({}): {}", status, why)));
  }
}

runtime::Task<store::Outcome<json::Value>> Call::web_scrape(std::string arguments) const {
  using store::Code;
  using store::Error;
  // The coroutine works on its own copy, so after a suspension it doesn't depend on the object it
  // was called on.
  const Call self = *this;
  // Counted first: a malformed call and a cached one count too.
  if (auto taken = self.allowed.take(BuiltIn::web, "web.scrape", scrape_cap); !taken) {
    co_return err(std::move(taken).error());
  }
  // The request.
  auto read = json::from_text<web::Request>(arguments);
  if (!read) co_return err(Error::invalid("the request: " + read.error().text()));
  const web::Request request = std::move(read).value();
  auto parsed = url::parse(request.url);
  if (!parsed) {
    co_return err(Error::invalid(fmt::format("{}: {}", url::shown(request.url), parsed.error())));
  }
  const url::Url address = std::move(parsed).value();
  if ((address.scheme() != "http" && address.scheme() != "https") || address.host().text.empty()) {
    co_return err(Error::invalid(
        fmt::format("{}: web.scrape reads http:// and https:// pages", url::shown(request.url))));
  }
  for (const std::string& f : request.formats) {
    if (std::find(web::formats.begin(), web::formats.end(), f) == web::formats.end()) {
      co_return err(Error::invalid(fmt::format("{} is not a format of web.scrape: {}",
                                               text::quoted(f), fmt::join(web::formats, ", "))));
    }
  }
  if (request.schema && !request.schema->is_object()) {
    co_return err(Error::invalid("a schema is a JSON Schema: an object"));
  }
  double seconds = web::default_timeout;
  if (request.timeout) {
    // NaN needs the isfinite test: it compares false with 0 and with both bounds of the clamp, and
    // would reach the conversion to milliseconds.
    if (!std::isfinite(*request.timeout) || *request.timeout <= 0) {
      co_return err(Error::invalid("a timeout is a number of seconds"));
    }
    // A positive timeout outside the range moves to the nearer bound and isn't refused, so two
    // such values can share one body and one cached answer.
    seconds = std::clamp(*request.timeout, web::least_timeout, web::most_timeout);
  }
  const std::int64_t timeout_ms = web::milliseconds(seconds);
  // The body, and the run's cache under it.
  const std::string body = web::body(request, address.href(), timeout_ms);
  // A hit returns before the key and the settings are read, and without the log entry written
  // below.
  if (auto cached = self.answers.get("web.scrape", body)) co_return std::move(*cached);

  // The key, then the base address.
  auto reading = self.secret(BuiltIn::web, "FIRECRAWL_API_KEY");
  auto key = co_await std::move(reading);
  if (!key) co_return err(std::move(key).error());
  auto read_settings = self.settings<web::Settings>(BuiltIn::web);
  auto settings = co_await std::move(read_settings);
  if (!settings) co_return err(std::move(settings).error());
  // Without endpoints the base stays empty but is not used: scrape fails before it builds the URL.
  std::string base = self.endpoints ? self.endpoints->firecrawl : std::string();
  if (settings->base_url) {
    // Checked again at each call: a stored value that never passed the
    // settings' check (a file made elsewhere) must not carry the key to any
    // host, over plain http or to this computer.
    auto checked = check_base_url(*settings->base_url);
    if (!checked) {
      co_return err(Error::internal("the settings of `web`: " + checked.error().message));
    }
    base = std::move(checked).value();
  }

  // At most two attempts, one second apart, while the service is
  // unavailable; one entry for the outcome.
  const auto started = std::chrono::steady_clock::now();
  const std::chrono::milliseconds timeout(timeout_ms);
  store::Outcome<json::Value> outcome = err(Error::internal("web.scrape made no attempt"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt) co_await runtime::sleep(std::chrono::seconds(1));
    // base and body are copied for each attempt, since a second one needs them again.
    auto trying = self.scrape(timeout, base, *key, body);
    outcome = co_await std::move(trying);
    if (outcome || outcome.error().code != Code::unavailable) break;
  }
  // Covers both attempts and the pause, so a second try adds at least its one second to the
  // figure.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  const std::string& host = address.host().text;
  json::Value details = json::Value::object();
  details["function"] = "web.scrape";
  details["url"] = url::shown(address.href());
  if (!outcome) {
    details["code"] = std::string(store::code_name(outcome.error().code));
    details["durationMs"] = took;
    self.log(logs::Entry(logs::Level::warning, logs::Kind::service,
                         fmt::format("web.scrape {}: {}", host, outcome.error().message))
                 .details(details));
    co_return err(std::move(outcome).error());
  }
  json::Value data = std::move(outcome).value();
  // The credits are read first, because page_of takes `data` over and moves its members out.
  json::Value credits = nullptr;
  if (auto m = data.find("metadata"); m != data.end() && m->is_object()) {
    if (auto c = m->find("creditsUsed"); c != m->end()) credits = *c;
  }
  json::Value page = web::page_of(std::move(data), address.href());
  // page_of sets "status" even when the service gave none; the entry then shows null.
  details["status"] = page["status"];
  details["durationMs"] = took;
  details["credits"] = std::move(credits);
  self.log(logs::Entry(logs::Level::info, logs::Kind::service,
                       fmt::format("web.scrape {} {}", host, json::dump(page["status"])))
               .details(details));
  // Only a success gets this far, so a failed scrape isn't kept and the same request goes out
  // again if the script repeats it.
  self.answers.keep("web.scrape", body, page);
  co_return page;
}

}  // namespace velmo_core::builtins
