#include "desktop/startup/handover.hpp"

#include <unistd.h>

#include <optional>
#include <utility>
#include <variant>

#include "api/control/control.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/json/reader.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/peers.hpp"
#include "velmo_core/text.hpp"

namespace desktop::handover {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using vc::json::Value;

namespace {

// Nobody answered (or nothing says where to ask): the running desktop is
// not reachable at all.
struct Unanswered {};
// The running desktop answered, refusing this file: the sentence why.
using Refused = std::string;
using Called = std::variant<Value, Unanswered, Refused>;

// The settings of `control.json` while this user's program listens on
// their port. The file outlives the desktop that wrote it (a killed one
// leaves it behind), and once that desktop has gone, any user of the
// machine may listen on the port: the token goes only to our own listener,
// and another's counts as no desktop yet.
std::optional<api::control::Settings> control_settings(const fs::path& data) {
  auto text = vc::files::read_bounded(data / "control.json", {.cap = 64 << 10});
  if (!text) return std::nullopt;
  auto settings = vc::json::from_text<api::control::Settings>(*text);
  if (!settings || settings->port == 0 || settings->token.empty()) return std::nullopt;
  if (!vc::peers::listening_as(settings->port, ::getuid())) return std::nullopt;
  return std::move(*settings);
}

// One tool call over POST `/command`: the tool's result, or why not. Waits
// for a desktop that is starting until `deadline`.
vc::runtime::Task<Called> call_tool(const vc::http::Client& client, const fs::path& data,
                                    const std::string& tool, Value arguments,
                                    const Patience& patience,
                                    std::chrono::steady_clock::time_point deadline) {
  Value body = Value::object();
  body["tool"] = tool;
  body["arguments"] = std::move(arguments);
  const std::string text = vc::json::dump(body);
  for (;;) {
    auto settings = control_settings(data);
    if (settings) {
      vc::http::Request request;
      request.method = "POST";
      request.url = "http://127.0.0.1:" + std::to_string(settings->port) + "/command";
      request.headers = {{"authorization", "Bearer " + settings->token},
                         {"content-type", "application/json"}};
      request.body = text;
      request.timeout = patience.command;
      request.idle = patience.command;
      request.connect = patience.every * 4;
      // The listener may have changed hands since it was looked at: the
      // token goes over a connection this user's program accepted, or not
      // at all.
      request.peer = [](std::uint16_t local, std::uint16_t server) {
        return vc::peers::connected_as({vc::peers::loopback, server}, {vc::peers::loopback, local},
                                       ::getuid());
      };
      auto answer = co_await client.send(std::move(request));
      if (answer) {
        auto parsed = vc::json::parse(answer->body);
        if (answer->status != 200) {
          if (parsed && parsed->is_object() && parsed->contains("error") &&
              (*parsed)["error"].is_string()) {
            co_return Refused((*parsed)["error"].get<std::string>());
          }
          co_return Refused("the studio answered with the status " +
                            std::to_string(answer->status));
        }
        if (!parsed || !parsed->is_object() || !parsed->contains("result")) {
          co_return Refused("the studio's answer isn't one of a command");
        }
        Value result = std::move((*parsed)["result"]);
        if (parsed->value("failed", false)) {
          if (result.is_object() && result.contains("error") && result["error"].is_string()) {
            co_return Refused(result["error"].get<std::string>());
          }
          co_return Refused("the studio could not do it");
        }
        co_return Called(std::move(result));
      }
      // Only a connection that was never made is worth another try: a
      // command that went out may have been carried out.
      if (answer.error().fault != vc::http::Fault::unreachable || answer.error().sent) {
        co_return Unanswered{};
      }
    }
    if (std::chrono::steady_clock::now() + patience.every > deadline) co_return Unanswered{};
    co_await vc::runtime::sleep(patience.every);
  }
}

}  // namespace

vc::runtime::Task<Outcome> hand_over(vc::http::Client client, fs::path data,
                                     std::vector<fs::path> files, Patience patience) {
  Outcome out;
  const std::string unanswered = "Velmo Studio already runs on " + data.string();
  const auto deadline = std::chrono::steady_clock::now() + patience.starting;
  // With nothing to hand over, this start has nothing to do either.
  bool unreached = files.empty();
  for (const auto& file : files) {
    const std::string shown = vc::text::valid_or_replaced(file.native());
    auto cannot = [&](const std::string& why) {
      out.status = 1;
      out.lines.push_back(shown + " can't be opened: " + why);
    };
    // The running desktop has another working folder: a relative path
    // would name another file there.
    std::error_code ec;
    fs::path absolute = fs::absolute(file, ec);
    if (ec) {
      cannot(ec.message());
      continue;
    }
    // JSON carries text: a path that isn't UTF-8 would arrive changed.
    if (!vc::text::valid_utf8(absolute.native())) {
      cannot("the path isn't UTF-8 text");
      continue;
    }
    Value add = Value::object();
    add["file"] = absolute.native();
    const std::string add_tool = "add_app";
    auto added = co_await call_tool(client, data, add_tool, std::move(add), patience, deadline);
    if ((unreached = std::holds_alternative<Unanswered>(added))) break;
    if (auto* why = std::get_if<Refused>(&added)) {
      cannot(*why);
      continue;
    }
    // The tool answers {"app": the app's view}.
    const Value& answer = std::get<Value>(added);
    const Value view = answer.is_object() && answer.contains("app") ? answer["app"] : Value();
    if (!view.is_object() || !view.contains("id") || !view["id"].is_string()) {
      cannot("the studio's answer names no app");
      continue;
    }
    Value open = Value::object();
    open["app"] = view["id"];
    open["open"] = true;
    const std::string url_tool = "app_url";
    auto opened = co_await call_tool(client, data, url_tool, std::move(open), patience, deadline);
    if ((unreached = std::holds_alternative<Unanswered>(opened))) break;
    if (auto* why = std::get_if<Refused>(&opened)) cannot(*why);
  }
  // The rest is not tried: nobody would take it.
  if (unreached) {
    out.status = 1;
    out.lines.push_back(unanswered);
  }
  co_return out;
}

}  // namespace desktop::handover
