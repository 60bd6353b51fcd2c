#pragma once
// The assistant's two toolboxes over the tool dispatch. `AllApps` spans the
// apps of this computer and carries out the three studio tools itself
// (create_app, work_on_app, close_app_window); `AppTools` belongs to one
// app's window and puts every call on that app. Both call the dispatch as
// the built-in assistant, keep nothing between calls and take no lock of
// their own; their calls may run at once. The studio tools write nothing to
// any run log.

#include <memory>
#include <string>
#include <vector>

#include "api/agent/toolbox.hpp"
#include "api/mcp/context.hpp"

namespace api::mcp {

class AllApps final : public agent::Toolbox {
 public:
  explicit AllApps(std::shared_ptr<const Context> context);

  std::vector<velmo_core::json::Value> tools() const override;
  velmo_core::runtime::Task<Outcome> call(std::string name,
                                          velmo_core::json::Value arguments) const override;
  bool one_app() const override { return false; }

 private:
  std::shared_ptr<const Context> context_;
};

class AppTools final : public agent::Toolbox {
 public:
  AppTools(std::string id, std::shared_ptr<const Context> context);

  std::vector<velmo_core::json::Value> tools() const override;
  // Arguments that are an object get "app" set to this toolbox's app,
  // whatever they named. The studio tools and list_apps are no tools here:
  // the apps of the computer are not this assistant's to read.
  velmo_core::runtime::Task<Outcome> call(std::string name,
                                          velmo_core::json::Value arguments) const override;
  bool one_app() const override { return true; }

  const std::string& id() const { return id_; }

 private:
  std::string id_;
  std::shared_ptr<const Context> context_;
};

// A new app from the template: its file "<file_name(name)>.velmodb" (or
// "… 2", "… 3", …) in the desktop's apps folder, made when missing, and
// registered under the trimmed name; {"app": its view}. Refusals: "{} is
// required, as a string", "an app needs a name", "apps can't be made here",
// "{folder}: {system error}", the creation's sentence.
velmo_core::runtime::Task<Body> create_app(const Context& context,
                                           const velmo_core::json::Value& arguments);
// Hands the trimmed request to the assistant of the app's window, serving
// the app first: {"app": its name, "handedOver": true}. The request is
// checked before the app is looked up ("say what the person wants").
velmo_core::runtime::Task<Body> work_on_app(const Context& context,
                                            const velmo_core::json::Value& arguments);
// Asks the app's window to close, serving nothing: {"app": its name,
// "closed": true}.
velmo_core::runtime::Task<Body> close_app_window(const Context& context,
                                                 const velmo_core::json::Value& arguments);

}  // namespace api::mcp
