#pragma once
// The one place a data-layer failure becomes an HTTP answer.

#include "api/http/response.hpp"
#include "velmo_core/store/error.hpp"

namespace api::guard {
// On an answer made from a data-layer failure: its code, for the masking guard.
struct Failed {
  velmo_core::store::Code code;
};
}  // namespace api::guard

namespace api::data {

// The status of the error's code with the JSON body {"error", "code"} (in
// this order) and the `guard::Failed` marker carrying the code.
http::Response failure(velmo_core::store::Error error);

}  // namespace api::data
