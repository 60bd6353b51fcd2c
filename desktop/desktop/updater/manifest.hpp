#pragma once
// The update manifest: one JSON document naming the latest release and,
// per platform, where its archive is and the archive's minisign signature:
//   {"version": "0.9.0", "platforms": {"linux-x86_64": {"url": "https://…",
//    "signature": "<the .minisig file, in base64>"}}}
// Other members are ignored.

#include <string>
#include <string_view>

#include "desktop/updater/version.hpp"
#include "velmo_core/result.hpp"

namespace desktop::updater {

inline constexpr std::string_view this_platform = "linux-x86_64";

struct Release {
  Version version;
  std::string url;
  std::string signature;
};

// The manifest's release for `platform`; the updater's sentence when the
// text is not such a manifest or names no release for the platform.
velmo_core::Result<Release, std::string> read_manifest(std::string_view text,
                                                       std::string_view platform);

}  // namespace desktop::updater
