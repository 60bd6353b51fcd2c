#pragma once
// The `app` section of a definition: the app's name, icon, the screen it
// opens on and its navigation. Read only from a document that has passed the
// app schema (model.hpp); members the schema allows and these types don't
// hold stay in the model's `document`.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "velmo_core/json/reader.hpp"

namespace velmo_core::model {

// The longest app name the schema accepts, in characters (code points).
// Whatever names a new app must keep to it, or its first definition would
// fail its own schema.
inline constexpr std::size_t app_name_max = 100;

// A link to a screen, in the app's navigation. Its `icon` stays in `document`.
struct NavItem {
  std::string screen;
  std::optional<std::string> label;    // the screen's title when absent
  std::optional<std::string> visible;  // CEL over `user` and `now`
};

struct App {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon;
  std::optional<std::string> locale;  // none means "en"
  std::string default_screen;
  std::vector<NavItem> navigation;  // in document order
};

}  // namespace velmo_core::model

namespace velmo_core::json {
template <>
struct Read<model::NavItem> {
  static void read(Reader& r, model::NavItem& out);
};
template <>
struct Read<model::App> {
  static void read(Reader& r, model::App& out);
};
}  // namespace velmo_core::json
