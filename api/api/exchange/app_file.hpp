#pragma once
// The whole app as one app file to download: a consistent copy of its
// database, with every record, stored file, person and setting, but no
// secret's value.

#include <memory>
#include <string>
#include <string_view>

#include "api/app.hpp"
#include "api/http/router.hpp"
#include "velmo_core/store/actor.hpp"
#include "velmo_core/store/error.hpp"

namespace velmo_core::store {
class Store;
}

namespace api::exchange {

// The bytes of the copy, the export audited first; the copy is made in a
// temporary folder that is gone when this returns, whatever happened. The
// developer's download and the console's backup file both hand this out.
velmo_core::store::Outcome<std::string> app_file(velmo_core::store::Store& store,
                                                 const velmo_core::store::Actor& actor);

// The download's name before its extension: the app's name without control
// characters and the nine a file name can't hold, trimmed; "app" when
// nothing is left.
std::string app_file_name(std::string_view app_name);

// GET "/__velmo/export": the developer's copy of the app, with its data.
http::Task<http::Response> export_app(std::shared_ptr<AppState> state, http::Request& request);

}  // namespace api::exchange
