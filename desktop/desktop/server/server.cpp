#include "desktop/server/server.hpp"

#include <system_error>

#include "velmo_core/files.hpp"
#include "velmo_core/private_folders.hpp"
#include "velmo_core/runtime/runtime.hpp"
#include "velmo_core/text.hpp"
#include "velmo_core/url/url.hpp"

namespace desktop::server {

namespace vc = velmo_core;

namespace {

constexpr const char* server_file_name = "server.json";
constexpr const char* server_published_name = "server-published.json";
// A server record is one short text; anything larger is not one.
constexpr std::size_t server_record_cap = 64 * 1024;

bool local_host(std::string_view host) {
  constexpr std::string_view under = ".localhost";
  return host == "localhost" || host == "127.0.0.1" ||
         (host.size() > under.size() && host.substr(host.size() - under.size()) == under);
}

bool ascii_lower_equal(std::string_view written, std::string_view parsed) {
  if (written.size() != parsed.size()) return false;
  for (std::size_t i = 0; i < written.size(); ++i) {
    char c = written[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != parsed[i]) return false;
  }
  return true;
}

}  // namespace

json::Value to_json(const Server& server) {
  json::Value v = json::Value::object();
  v["url"] = server.url;
  return v;
}

json::Value to_json(const Published& published) {
  json::Value v = json::Value::object();
  v["version"] = published.version;
  v["url"] = published.url;
  return v;
}

Result<std::string> address(std::string_view text) {
  std::string_view trimmed = vc::text::trim(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string as_given = vc::text::valid_or_replaced(text);
  auto not_an_address = [&] { return vc::err(as_given + ": the server's address, https://…"); };

  std::string_view rest;
  bool plain = false;
  if (trimmed.starts_with("https://")) {
    rest = trimmed.substr(8);
  } else if (trimmed.starts_with("http://")) {
    rest = trimmed.substr(7);
    plain = true;
  } else {
    return not_an_address();
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return not_an_address();
  // User info and backslashes read differently from one URL parser to the
  // next ("http://localhost:1@evil.example" is evil.example to a browser),
  // and so does anything a parser drops or decodes: such a text names no
  // server plainly enough to send a deploy key to.
  if (authority.find('@') != std::string_view::npos ||
      trimmed.find('\\') != std::string_view::npos || !vc::text::valid_utf8(trimmed))
    return not_an_address();
  for (unsigned char c : trimmed)
    if (c <= 0x20 || c == 0x7f) return not_an_address();
  auto parsed = vc::url::parse(trimmed);
  if (!parsed || parsed->host().text.empty() || !parsed->username().empty() ||
      !parsed->password().empty())
    return not_an_address();

  if (plain) {
    // The host as written must be the host as parsed, so that what was
    // judged local is what the client connects to.
    const auto colon = authority.rfind(':');
    const std::string_view written =
        colon == std::string_view::npos || authority.front() == '[' ? authority
                                                                     : authority.substr(0, colon);
    const std::string& host = parsed->host().text;
    if (!local_host(host) || !ascii_lower_equal(written, host))
      return vc::err(as_given + ": https://, since the deploy key goes with it");
  }
  return std::string(trimmed);
}

Result<void> save(const std::filesystem::path& folder, const Server& record) {
  std::error_code ec;
  ec = velmo_core::files::make_private_folders(folder);
  if (ec) return vc::err(ec.message());
  const auto path = folder / server_file_name;
  auto text = to_json(record).dump(2, ' ', false, json::Value::error_handler_t::replace);
  auto written = vc::files::write_atomic(path, text, {.plain = true});
  if (!written) return vc::err(path.string() + ": " + written.error());
  return {};
}

std::optional<Server> server(const std::filesystem::path& folder) {
  auto text = vc::files::read_bounded(folder / server_file_name, {.cap = server_record_cap});
  if (!text) return std::nullopt;
  auto v = json::Value::parse(*text, nullptr, false);
  const json::Value* url = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("url"); it != v.end()) url = &*it;
  } else if (v.is_array() && v.size() == 1) {
    url = &v[0];
  }
  if (!url || !url->is_string()) return std::nullopt;
  return Server{url->get<std::string>()};
}

Keys deploy_keys() {
  return [](const std::string& server) -> std::unique_ptr<keychain::Secrets> {
    return std::make_unique<keychain::DeployKey>(server);
  };
}

Task<Result<Published>> publish(Publication p, Keys keys) {
  auto made = address(p.url);
  if (!made) co_return vc::err(std::move(made).error());
  const std::string url = std::move(*made);
  if (p.data)
    if (auto heavy = cloud::carriable(*p.data, "the server")) co_return vc::err(std::move(*heavy));

  // One entry for reading and keeping alike: the address as made above.
  std::shared_ptr<keychain::Secrets> entry = keys(url);
  std::string key;
  if (p.key) key = std::string(vc::text::trim(*p.key));
  if (key.empty()) {
    auto read = [entry] { return entry->get(); };
    auto kept = co_await vc::runtime::blocking(read);
    if (!kept) co_return vc::err(kept.error().text);
    if (!*kept) co_return vc::err(std::move(*kept).error());
    if (!**kept || (**kept)->empty())
      co_return vc::err(std::string(
          "The server's deploy key: its VELMO_DEPLOY_KEY, which its admin has."));
    key = ***kept;
  }

  if (auto old = co_await cloud::readable_by(url, p.files, "the server"))
    co_return vc::err(std::move(*old));

  vc::fleet::Bundle bundle{p.files};
  cloud::Sent sent{std::move(p.files), std::move(p.note), std::move(p.data)};
  auto answer = co_await cloud::send_version(url, key, "The server", std::move(sent));
  if (!answer) {
    // A server hides its developer routes from a wrong key.
    if (answer.error().find("no route") != std::string::npos)
      co_return vc::err(std::string(
          "The server refused the deploy key: check it with its admin, and that the server has "
          "VELMO_DEPLOY_KEY set."));
    co_return vc::err(std::move(answer).error());
  }
  auto version = cloud::version_of(*answer);
  if (!version) co_return vc::err(std::string("The server gave no version"));

  // The version is on the server: its records are written before anything
  // else can fail, so the panel and the next question tell the truth.
  auto recorded = save(p.folder, Server{url});
  cloud::keep_published(p.folder / server_published_name, bundle);
  auto keep = [entry, key] { return entry->set(key); };
  auto kept = co_await vc::runtime::blocking(keep);
  if (!recorded) co_return vc::err(std::move(recorded).error());
  if (!kept) co_return vc::err(kept.error().text);
  if (!*kept) co_return vc::err(std::move(*kept).error());
  co_return Published{*version, url};
}

}  // namespace desktop::server
