/*
 * Publishes an app's files, and its data when asked, to an engine over HTTP, and reads back what
 * the engine says of itself. Publishing runs in a fixed order: weigh the data, get the account's
 * token, find or make the console app and wait for its address, check the format, get an app
 * token, upload. The link saved in the app's folder is the state kept between attempts, and
 * decides whether an app is made or reused. Requests to an engine are built by engine_request and
 * sent by a client made for the call. Failures come back as sentences meant for the person.
 */
#include "desktop/cloud/cloud.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <utility>

#include "desktop/server/server.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/text.hpp"

namespace velmo_core::json {
template <>
struct Read<desktop::cloud::Online> {
  // Both fields must be there for the read to succeed; fields not named here are passed over, so
  // an engine may answer with more.
  static void read(Reader& r, desktop::cloud::Online& out) {
    r.record("Online", Unknown::skip, required("version", out.version),
             required("records", out.records));
  }
};
}  // namespace velmo_core::json

namespace desktop::cloud {

namespace vc = velmo_core;
namespace http = velmo_core::http;

namespace {

constexpr std::chrono::milliseconds probe_timeout{10'000};
constexpr std::chrono::milliseconds upload_timeout{120'000};
// Ten minutes instead of two, because the body can then hold up to 64 MB of data; send_version
// picks between them by whether the Sent has data.
constexpr std::chrono::milliseconds upload_with_data_timeout{600'000};
constexpr std::chrono::milliseconds online_timeout{20'000};
// The clients of a published app's engine follow its redirects (https
// only, plain http only on this machine), as far as ten.
constexpr int engine_redirects = 10;

// A new client for one request to an engine, on the runtime that awaits it.
Task<Result<http::Client>> engine_client() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return http::Client::make(vc::runtime::Runtime::of(ex));
}

http::Request engine_request(std::string method, std::string url,
                             std::chrono::milliseconds timeout) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  // The whole exchange is what bounds it: an engine that thinks over a
  // large version before it answers is not cut short for its silence.
  r.idle = timeout;
  r.redirects = engine_redirects;
  return r;
}

// The engine address a token is sent to: plain http carries it in the
// clear, so only to this computer, as for a server of one's own (the same
// check, the same words).
Result<std::string> token_address(std::string_view address) {
  auto checked = server::address(address);
  if (!checked) return vc::err(std::move(checked).error());
  return base_of(*checked);
}

// A body as JSON, null when it is none; bounded in depth by the reader.
json::Value engine_json(std::string_view body) {
  // Callers need no error path of their own for a body that isn't JSON: for the null value,
  // refused falls back to its general sentence and version_of gives none.
  auto v = json::parse(body, json::Input::value);
  return v ? std::move(*v) : json::Value();
}

// A non-negative JSON integer.
std::optional<std::uint64_t> whole(const json::Value& v) {
  // The unsigned read comes first because a number above 9,223,372,036,854,775,807 doesn't fit the
  // signed one. The second test takes signed values from 0 up; -1, 1.5 and "1" all give none.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return std::uint64_t(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

Account own_account() {
  // Static because Account only holds a reference to it: the entry has to outlive the tasks the
  // account is passed to, and all callers share the one.
  static keychain::Keychain entry(keychain::REFRESH_TOKEN);
  return Account{velmo::VELMO(), entry};
}

// Paths are appended as "/…", so a slash left at the end would double it: "host//" becomes "host".
// An address of slashes alone becomes empty.
std::string base_of(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

json::Value to_json(const Link& link) {
  json::Value v = json::Value::object();
  v["app"] = link.app;
  v["url"] = link.url;
  return v;
}

json::Value to_json(const Organization& organization) {
  json::Value v = json::Value::object();
  v["id"] = organization.id;
  v["name"] = organization.name;
  v["role"] = organization.role;
  return v;
}

json::Value to_json(const Published& published) {
  json::Value v = json::Value::object();
  v["version"] = published.version;
  v["link"] = to_json(published.link);
  return v;
}

std::string refused(const json::Value& answer, std::string_view who) {
  std::string out;
  const json::Value* error = nullptr;
  const json::Value* problems = nullptr;
  // Only an object is searched; for any other value both pointers stay null and the general
  // sentence is used.
  if (answer.is_object()) {
    if (auto it = answer.find("error"); it != answer.end()) error = &*it;
    if (auto it = answer.find("problems"); it != answer.end()) problems = &*it;
  }
  if (error && error->is_string())
    out = error->get<std::string>();
  else
    out = std::string(who) + " refused it";
  // Problems are listed after either kind of first line. For example "error": "No" with
  // "problems": ["a", 3, "b"] gives "No", "a", an empty line and "b".
  if (problems && problems->is_array()) {
    for (const auto& p : *problems) {
      out += "\n";
      if (p.is_string()) out += p.get<std::string>();
    }
  }
  // The engine's words reach the person's page: never bytes that are not
  // text.
  return vc::text::valid_or_replaced(out);
}

Carried carry(const vc::store::app_data::AppData& data) {
  return vc::store::app_data::write(data, CARRIED_ROOM);
}

std::optional<std::string> carriable(const Carried& carried, std::string_view place) {
  // Data of exactly the limit still goes. The sentence gives the limit as 67,108,864 / 1,048,576 =
  // 64 MB.
  if (carried.bytes <= CARRIED_LIMIT) return std::nullopt;
  return "This computer's data weighs " + vc::store::app_data::size(carried.bytes) +
         " once sent (" + std::to_string(carried.records) + " records, " +
         std::to_string(carried.files) + " files), more than the " +
         std::to_string(CARRIED_LIMIT / (1024 * 1024)) + " MB " + std::string(place) +
         " takes with a first version: publish it as an empty app, or remove some files first.";
}

Result<Carried> carriable(const vc::store::app_data::AppData& data, std::string_view place) {
  // Written before it is judged, so the text that passes is the very one handed back for sending
  // and isn't written a second time.
  Carried out = carry(data);
  if (auto heavy = carriable(out, place)) return vc::err(std::move(*heavy));
  return out;
}

std::uint64_t format_of(const Files& files) {
  auto it = files.find("app.json");
  if (it == files.end()) return 1;
  auto model = json::parse(it->second, json::Input::value);
  if (!model || !model->is_object()) return 1;
  auto format = model->find("format");
  if (format == model->end()) return 1;
  // A "format" that is negative, fractional or a text counts as 1, as does a missing one.
  return whole(*format).value_or(1);
}

Task<std::optional<std::uint64_t>> engine_reads(std::string address) {
  auto client = co_await engine_client();
  if (!client) co_return std::nullopt;
  auto request = engine_request("GET", base_of(address) + "/__velmo/version", probe_timeout);
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return std::nullopt;
  auto page = json::parse(answer->body, json::Input::value);
  if (!page) co_return std::nullopt;
  // From here the engine did answer with JSON, so a page that names no model format means 1. That
  // differs from the empty results above, which mean that it couldn't be asked.
  std::uint64_t reads = 1;
  if (page->is_object()) {
    auto formats = page->find("formats");
    if (formats != page->end() && formats->is_object()) {
      auto model = formats->find("model");
      if (model != formats->end()) reads = whole(*model).value_or(1);
    }
  }
  co_return reads;
}

Task<std::optional<std::string>> readable_by(std::string address, const Files& files,
                                             std::string engine) {
  // `files` is a reference, so the caller must keep it alive until this task ends; publish moves
  // its files into the Sent only afterwards.
  const std::uint64_t format = format_of(files);
  auto reads = co_await engine_reads(std::move(address));
  // An engine that couldn't be asked doesn't block the publication, and the upload will show the
  // failure. App format 3 against an engine that reads up to 2 gives the sentence; 2 against 2
  // passes.
  if (!reads || format <= *reads) co_return std::nullopt;
  co_return "This app is in format " + std::to_string(format) + ", which " + engine +
      " doesn't read yet (it reads up to " + std::to_string(*reads) +
      "): it can be published once it is updated. The version online stays as it is.";
}

namespace {

// {"files", "note"[, "data"]}: the data's text goes in as it was measured,
// and leaves the Sent as it does.
std::string sent_body(Sent& sent) {
  json::Value head = json::Value::object();
  json::Value& files = head["files"] = json::Value::object();
  for (const auto& [path, text] : sent.files) files[path] = text;
  head["note"] = sent.note;
  std::string body = json::dump(head);
  if (!sent.data) return body;
  // The dumped head ends in "}" and already holds two keys, so a comma there is valid:
  // {"files":{},"note":"x"} turns into {"files":{},"note":"x","data": with the data's text and a
  // new brace to follow. The text is spliced in as it is, so it must be complete JSON itself.
  body.back() = ',';  // in place of the closing brace
  body += "\"data\":";
  // The text is moved out and the optional cleared, so after this call the Sent no longer shows
  // that it had data.
  std::string data = std::move(sent.data->json);
  sent.data.reset();
  // Moved within the data's own buffer when it has the room (carry leaves
  // some), so that tens of megabytes are not copied to fresh pages.
  data.insert(0, body);
  data += '}';
  return data;
}

}  // namespace

Task<Result<json::Value>> send_version(std::string address, std::string token, std::string who,
                                       Sent sent) {
  // Must be read before sent_body, which empties `sent.data`; later the upload would get the
  // shorter timeout.
  const bool with_data = sent.data.has_value();
  // The address is checked before the body is built and before the token is put in a request.
  auto base = token_address(address);
  if (!base) co_return vc::err(std::move(base).error());
  std::string body = sent_body(sent);
  auto client = co_await engine_client();
  if (!client) co_return vc::err(client.error());
  auto request = engine_request("POST", *base + "/api/dev/versions",
                                with_data ? upload_with_data_timeout : upload_timeout);
  request.headers.push_back({"authorization", "Bearer " + token});
  request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(body);
  auto answer = co_await client->send(std::move(request));
  int status = 0;
  std::string text;
  if (answer) {
    status = answer->status;
    text = std::move(answer->body);
  } else if (answer.error().fault == http::Fault::too_large && answer.error().body &&
             answer.error().status != 0) {
    // An answer whose body passed its cap is an answer with no body.
    status = answer.error().status;
  } else {
    co_return vc::err(who + " can't be reached: " + answer.error().message);
  }
  // When the body was too large `text` is still empty and the value is null. A refusal then reads
  // "{who} refused it", and a 2xx status returns the null, in which version_of finds no version.
  json::Value value = engine_json(text);
  if (status < 200 || status > 299) co_return vc::err(refused(value, who));
  co_return value;
}

std::optional<std::uint32_t> version_of(const json::Value& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto v = answer.find("version");
  if (v == answer.end()) return std::nullopt;
  auto n = whole(*v);
  // Checked before narrowing: 4,294,967,296 would otherwise turn into version 0.
  if (!n || *n > 0xFFFF'FFFFull) return std::nullopt;
  return std::uint32_t(*n);
}

Task<bool> address_served(std::string address, std::chrono::milliseconds limit,
                          std::chrono::milliseconds interval, Progress progress) {
  auto client = co_await engine_client();
  // Without a client there is nothing to wait for; true lets the caller go on to its next request,
  // which reports the trouble itself.
  if (!client) co_return true;
  auto ex = co_await boost::asio::this_coro::executor;
  const auto& clock = vc::runtime::Runtime::of(ex).clock();
  const auto deadline = std::chrono::steady_clock::now() + clock.span(limit);
  const std::string url = base_of(address) + "/__velmo/version";
  bool told = false;
  for (;;) {
    auto probe = engine_request("GET", url, probe_timeout);
    auto answer = co_await client->send(std::move(probe));
    // The status doesn't matter: an error page also shows that the address leads to a server.
    if (answer) co_return true;
    switch (answer.error().fault) {
      // Not there yet: the name not known so far, nothing listening, no
      // certificate yet, or no answer in time.
      case http::Fault::unresolved:
      case http::Fault::unreachable:
      case http::Fault::tls:
      case http::Fault::timeout:
      case http::Fault::idle:
        break;
      // Other faults aren't cured by waiting, so they end the probing as served, and the caller's
      // own request then meets them.
      default:
        co_return true;
    }
    // Gives up when the next sleep would end past the deadline: with 60 s and 2 s, a probe failing
    // at 59 s is the last. The deadline is looked at only between probes, so one begun before it
    // may end after it.
    if (std::chrono::steady_clock::now() + clock.span(interval) > deadline) co_return false;
    if (!told) {
      told = true;
      // An empty `progress` is allowed, and calling it would throw.
      if (progress) progress("Your app's address is being prepared…");
    }
    co_await vc::runtime::sleep(interval);
  }
}

Task<Result<std::vector<Organization>>> organizations(Account account) {
  auto own = co_await account::own_organization(account.velmo, account.secrets);
  if (!own) co_return vc::err(own.error());
  co_return std::vector<Organization>{{own->first, own->second, "owner"}};
}

Task<Result<Published>> publish(Account account, Publication p) {
  // Weighed before any console call, so data too heavy to go doesn't leave a new app behind on the
  // console.
  if (p.data)
    if (auto heavy = carriable(*p.data, "Velmo Cloud")) co_return vc::err(std::move(*heavy));
  auto token = co_await account::id_token(account.velmo, account.secrets);
  if (!token) co_return vc::err(token.error());
  // The token is an optional inside a result: an error means that it couldn't be had, an empty one
  // that nobody is signed in.
  if (!*token) co_return vc::err(std::string("Sign in to Velmo Console first."));
  const std::string id_token = std::move((*token)->first);
  const auto& console = account.velmo.functions();

  std::optional<Link> link = cloud::link(p.folder);
  if (!link) {
    std::string organization;
    if (p.organization) {
      organization = *p.organization;
    } else {
      auto own = co_await account::own_organization(account.velmo, account.secrets);
      if (!own) co_return vc::err(own.error());
      organization = own->first;
    }
    auto made = co_await console.create_app(id_token, organization, p.name, std::nullopt);
    if (!made) co_return vc::err("Velmo Console: " + made.error().message);
    link = Link{made->app_id, made->url};
    // Saved before the wait, so when the address isn't ready in time the next attempt finds this
    // link and goes on with the same app instead of making a second one.
    if (auto saved = save(p.folder, link); !saved) co_return vc::err(saved.error());
    const bool served =
        co_await address_served(link->url, p.wait_limit, p.wait_interval, p.progress);
    if (!served)
      co_return vc::err(std::string(
          "Your app is made on Velmo Cloud, but its address isn't ready yet: publish it again in a "
          "minute."));
  }

  if (auto old = co_await readable_by(link->url, p.files, "Velmo Cloud's engine"))
    co_return vc::err(std::move(*old));

  auto app_token = co_await console.issue_app_token(id_token, link->app);
  if (!app_token) {
    // The console no longer knows the app, so the link is removed; the next publication finds none
    // and makes the app anew. Other refusals leave the link in place.
    if (app_token.error().status == "not-found") {
      if (auto removed = save(p.folder, std::nullopt); !removed) co_return vc::err(removed.error());
      co_return vc::err(
          std::string("The app isn't on Velmo Cloud any more: publish it again to put it back."));
    }
    co_return vc::err("Velmo Console: " + app_token.error().message);
  }

  Sent sent{std::move(p.files), std::move(p.note), std::move(p.data)};
  auto answer = co_await send_version(link->url, app_token->token, "Velmo Cloud", std::move(sent));
  if (!answer) co_return vc::err(answer.error());
  auto version = version_of(*answer);
  if (!version) co_return vc::err(std::string("Velmo Cloud gave no version"));
  // The version is online by now, so a "recorded" of false is only noted on standard error and the
  // publication still succeeds. Searching `answer` is sound here because version_of gives a number
  // only for an object.
  if (auto recorded = answer->find("recorded");
      recorded != answer->end() && recorded->is_boolean() && !recorded->get<bool>()) {
    std::string why;
    if (auto e = answer->find("error"); e != answer->end() && e->is_string())
      why = e->get<std::string>();
    std::fprintf(stderr, "%s: version %u isn't in Velmo Console yet: %s\n", link->app.c_str(),
                 unsigned(*version), why.c_str());
  }
  co_return Published{*version, std::move(*link)};
}

velmo_core::Result<Online, std::string> read_online(std::string_view body) {
  auto read = json::read_text<Online>(body, json::Input::value,
                                      [](json::Reader& r, Online& out) { json::read(r, out); });
  if (!read) return vc::err(read.error().text());
  return *read;
}

Task<Result<Online>> online_at(std::string url, std::string token) {
  auto base = token_address(url);
  if (!base) co_return vc::err(std::move(base).error());
  auto client = co_await engine_client();
  if (!client) co_return vc::err(client.error());
  auto request = engine_request("GET", *base + "/api/dev/versions", online_timeout);
  request.headers.push_back({"authorization", "Bearer " + token});
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return vc::err("Velmo Cloud can't be reached: " + answer.error().message);
  if (answer->status < 200 || answer->status > 299)
    co_return vc::err(refused(engine_json(answer->body), "Velmo Cloud"));
  auto read = read_online(answer->body);
  // A 2xx answer that doesn't read as Online is a failure too, never an Online with default zeros.
  if (!read) co_return vc::err("Velmo Cloud: " + read.error());
  co_return *read;
}

Task<Result<Online>> online(Account account, Link link) {
  auto token = co_await account::id_token(account.velmo, account.secrets);
  if (!token) co_return vc::err(token.error());
  if (!*token) co_return vc::err(std::string("Sign in to Velmo Console first."));
  // An app token is asked for on each call and isn't kept. Unlike publish, a "not-found" here
  // leaves the saved link as it is.
  auto app_token = co_await account.velmo.functions().issue_app_token((*token)->first, link.app);
  if (!app_token) co_return vc::err("Velmo Console: " + app_token.error().message);
  co_return co_await online_at(link.url, app_token->token);
}

void keep_published(const std::filesystem::path& path, const vc::fleet::Bundle& files) {
  auto written =
      vc::files::write_atomic(path, json::dump(vc::model::to_json(files)), {.plain = true});
  if (!written) std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().c_str());
}

}  // namespace desktop::cloud
