#pragma once
// The rule for a service's base address in the services' settings: https on
// a public host name, read as a browser reads it.

#include <string>
#include <string_view>

#include "velmo_core/store/error.hpp"

namespace velmo_core::builtins {

// The address in normal form, every trailing "/" removed; invalid-argument
// for text that is no address ("{input}: {why}"), a host written as an IP
// address in any form a browser accepts ("{input}: a service's address is a
// host name, not an IP address"), and anything but https on a dotted host
// that is not localhost or under it, without a query ("{input}: a service's
// address is https://, on a public host name"). Ports, paths, user
// information and fragments pass as they are.
store::Outcome<std::string> check_base_url(std::string_view input);

}  // namespace velmo_core::builtins
