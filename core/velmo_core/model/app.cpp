/*
 * Maps the JSON members of a definition's `app` object, and of each link in its navigation, to the
 * C++ fields, with the same members required as in the app schema.
 */
#include "velmo_core/model/app.hpp"

namespace velmo_core::json {

void Read<model::NavItem>::read(Reader& r, model::NavItem& out) {
  // `icon` is in the schema's `navItem` but has no field here, so an unknown member has to be
  // skipped, not refused: {"screen": "home", "icon": "gift"} is a valid link.
  r.record("NavItem", Unknown::skip, required("screen", out.screen), optional("label", out.label),
           optional("visible", out.visible));
}

void Read<model::App>::read(Reader& r, model::App& out) {
  // `name` and `defaultScreen` are also the two members that the schema's `app` requires; a change
  // to either list needs the same change in the other.
  r.record("App", Unknown::skip, optional("id", out.id), required("name", out.name),
           optional("description", out.description), optional("icon", out.icon),
           optional("locale", out.locale), required("defaultScreen", out.default_screen),
           defaulted("navigation", out.navigation));
}

}  // namespace velmo_core::json
