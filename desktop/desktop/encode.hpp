#pragma once
// The one percent-encoder of the desktop: what goes into a query value of an
// app window's address (a request for the app's assistant) arrives intact
// whatever the page's own decoder is, because nothing but letters and digits
// is left as it stands.

#include <string>
#include <string_view>

namespace desktop {

// Every byte but the ASCII letters and digits as "%XX" (upper-case hex): a
// space is "%20", "é" is "%C3%A9", a NUL is "%00".
std::string percent_encoded(std::string_view text);

}  // namespace desktop
