// Bounded reads of the agent's files, and the signatures that tell an image
// or a font from any other bytes given under such a name.

#include "api/tools/local_files.hpp"

#include <cerrno>
#include <cstring>

#include "velmo_core/area.hpp"
#include "velmo_core/files.hpp"
#include "velmo_core/store/sqlite/descriptors.hpp"

namespace api::tools {

namespace vc = velmo_core;

vc::Result<std::string, LocalFileFailure> read_local_file(const std::string& path,
                                                          std::size_t cap) {
  // The system would read the path only up to a NUL: another file than the
  // one named (and than its extension says).
  if (path.find('\0') != std::string::npos) {
    return vc::err(LocalFileFailure{false, path + ": " + std::strerror(EINVAL)});
  }
  // An app's file, or one the studio has open, is never opened here,
  // whatever its name says: the close would drop the store's locks in a
  // process that keeps them as POSIX ones, and its bytes are the app's data
  // read past its rules. The path is walked link by link and the file
  // judged on the descriptor that is read, so a link swapped meanwhile
  // can't lead the read elsewhere.
  const bool absolute = path.starts_with('/');
  auto target = vc::files::Target::locate(absolute ? "/" : ".",
                                          std::string_view(path).substr(absolute ? 1 : 0),
                                          vc::store::sqlite::judge(path));
  if (!target) {
    vc::files::Failed failed = std::move(target).error();
    switch (failed.why) {
      case vc::files::Failed::Why::refused:
        return vc::err(LocalFileFailure{false, std::move(failed.words)});
      case vc::files::Failed::Why::system:
        return vc::err(LocalFileFailure{false, path + ": " + failed.words});
      case vc::files::Failed::Why::missing:
      case vc::files::Failed::Why::outside:
        break;
    }
    return vc::err(LocalFileFailure{false, path + ": " + std::strerror(ENOENT)});
  }
  auto bytes = target->read(cap);
  if (bytes) return std::move(*bytes);
  auto failure = std::move(bytes).error();
  LocalFileFailure out;
  if (!failure.refused.empty()) {
    out.text = std::move(failure.refused);
  } else if (failure.too_large) {
    out.too_large = true;
  } else if (failure.not_regular || failure.error == EISDIR) {
    out.text = path + ": not a file";
  } else {
    out.text = path + ": " + std::strerror(failure.error);
  }
  return vc::err(std::move(out));
}

bool has_signature(std::string_view extension, std::string_view bytes) {
  const auto starts = [&](std::string_view prefix) { return bytes.starts_with(prefix); };
  using namespace std::string_view_literals;
  if (extension == "png") return starts("\x89PNG\r\n\x1a\n"sv);
  if (extension == "jpg" || extension == "jpeg") return starts("\xff\xd8\xff"sv);
  if (extension == "gif") return starts("GIF87a"sv) || starts("GIF89a"sv);
  if (extension == "webp")
    return bytes.size() >= 12 && starts("RIFF"sv) && bytes.substr(8, 4) == "WEBP"sv;
  if (extension == "ttf" || extension == "otf" || extension == "ttc") {
    // Font files are named loosely: any of the sfnt tags passes any font
    // extension, but nothing else does.
    return starts("\x00\x01\x00\x00"sv) || starts("true"sv) || starts("OTTO"sv) || starts("ttcf"sv);
  }
  return true;
}

}  // namespace api::tools
