#pragma once
// URI references as schemas use them: resolving a reference against a base
// (RFC 3986, section 5) and splitting off the fragment.

#include <string>
#include <string_view>

namespace velmo_core::schema::uri {

// The target of `reference` resolved against the absolute `base`.
std::string resolve(std::string_view base, std::string_view reference);

// Whether the reference has a scheme (is absolute, a fragment allowed).
bool absolute(std::string_view reference);

// The URI without its fragment, and the fragment (without '#', still
// percent-encoded).
std::string_view strip_fragment(std::string_view u);
std::string_view fragment(std::string_view u);
bool has_fragment(std::string_view u);

// Percent-decoding of a fragment; false when an escape is malformed.
bool decode(std::string_view s, std::string& out);

}  // namespace velmo_core::schema::uri
