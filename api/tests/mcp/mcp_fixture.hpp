#pragma once
// Tool calls over real app files: local apps in a temporary data folder, a
// control loaded there, and a desktop that records what it is asked.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <vector>

#include "../local/local_fixture.hpp"
#include "api/control/control.hpp"
#include "api/control/desktop.hpp"
#include "api/mcp/calls.hpp"
#include "api/mcp/context.hpp"
#include "api/mcp/dispatch.hpp"
#include "velmo_core/json/value.hpp"
#include "velmo_core/logs/logs.hpp"

namespace api::mcp::testing {

namespace fs = std::filesystem;
namespace vc = velmo_core;
using vc::json::Value;

// The window side of the desktop, as calls to it.
class Recording final : public control::Desktop {
 public:
  struct Asked {
    std::string what;  // "open_window", "hand_over", "close_window"
    std::string id;
    std::string address;
    std::string request;
  };

  vc::runtime::Task<vc::Result<void, std::string>> open_window(local::LocalApp app,
                                                               std::string address) override {
    co_return note({"open_window", app.id, std::move(address), ""});
  }
  vc::runtime::Task<vc::Result<void, std::string>> hand_over(local::LocalApp app,
                                                             std::string address,
                                                             std::string request) override {
    co_return note({"hand_over", app.id, std::move(address), std::move(request)});
  }
  std::optional<fs::path> apps_folder() override {
    std::lock_guard lock(mutex_);
    return folder_;
  }
  vc::runtime::Task<vc::Result<void, std::string>> close_window(local::LocalApp app) override {
    co_return note({"close_window", app.id, "", ""});
  }

  void set_folder(std::optional<fs::path> folder) {
    std::lock_guard lock(mutex_);
    folder_ = std::move(folder);
  }
  // The sentence each window operation fails with from now on.
  void fail_with(std::string sentence) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(sentence);
  }
  std::vector<Asked> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  vc::Result<void, std::string> note(Asked a) {
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(a));
    if (failure_) return vc::err(*failure_);
    return {};
  }
  std::mutex mutex_;
  std::optional<fs::path> folder_;
  std::optional<std::string> failure_;
  std::vector<Asked> asked_;
};

class McpTest : public local::testing::LocalAppsTest {
 protected:
  const std::shared_ptr<const Context>& context() {
    if (!context_) {
      auto control = control::Control::load(dir_.path() / "data");
      EXPECT_TRUE(control) << control.error();
      // The context holds it weakly; the server would own it.
      control_ = *control;
      context_ = std::make_shared<const Context>(apps_, desktop_, control_);
    }
    return context_;
  }
  std::optional<Outcome> call(const std::string& tool, const Value& arguments,
                              Who who = Who::Agent) {
    return run(call_tool(*context(), tool, arguments, who));
  }
  // A call that some tool must answer.
  Outcome outcome(const std::string& tool, const Value& arguments, Who who = Who::Agent) {
    auto got = call(tool, arguments, who);
    EXPECT_TRUE(got) << tool << " is no tool";
    return got ? *got : Outcome{};
  }
  // The refusal's sentence of a call that must be refused.
  std::string refusal(const std::string& tool, const Value& arguments, Who who = Who::Agent) {
    auto got = outcome(tool, arguments, who);
    EXPECT_TRUE(got.failed) << vc::json::dump(got.value);
    EXPECT_EQ(got.value.size(), 1u) << vc::json::dump(got.value);
    const Value& error = got.value.is_object() ? got.value.value("error", Value()) : Value();
    EXPECT_TRUE(error.is_string()) << vc::json::dump(got.value);
    return error.is_string() ? error.get<std::string>() : std::string();
  }
  static Value args(std::initializer_list<std::pair<const char*, Value>> members) {
    Value out = Value::object();
    for (const auto& [k, v] : members) out[k] = v;
    return out;
  }
  // Arguments as a client would send them, parsed from JSON text.
  static Value parsed(const std::string& text) {
    auto v = vc::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
  }
  // The app's entries of kind agent, newest first, read back from its file.
  std::vector<Value> call_log(const std::string& id) {
    auto served = run(apps_->running(id));
    EXPECT_TRUE(served) << id << " isn't served";
    if (!served) return {};
    vc::logs::Search search;
    search.kind = vc::logs::Kind::agent;
    search.limit = vc::logs::listing_bound;
    auto entries = served->app->logs->search(search);
    EXPECT_TRUE(entries) << entries.error();
    std::vector<Value> out;
    if (entries)
      for (const auto& e : *entries) out.push_back(Value(e));
    return out;
  }
  // Starts every task at once on the runtime, then waits for all of them.
  template <class T>
  std::vector<T> all_at_once(std::vector<vc::runtime::Task<T>> tasks) {
    std::vector<std::future<T>> futures;
    for (auto& t : tasks) {
      futures.push_back(
          boost::asio::co_spawn(runtime_.executor(), std::move(t), boost::asio::use_future));
    }
    std::vector<T> out;
    for (auto& f : futures) out.push_back(f.get());
    return out;
  }

  std::shared_ptr<Recording> desktop_ = std::make_shared<Recording>();
  std::shared_ptr<control::Control> control_;
  std::shared_ptr<const Context> context_;
};

}  // namespace api::mcp::testing
