/*
 * Wraps a libzip archive opened over bytes the caller keeps, and hands out its parts as strings or
 * as streams. Opening builds the Impl that owns the archive; a name is then looked up in it, and a
 * stream is opened on the entry found. Reading a whole part or a prefix runs through the same
 * stream call that inflates piece by piece, so one running total in Impl bounds them all. Two path
 * helpers at the end work on part names alone and need no archive.
 */
#include "velmo_core/sheets/package.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <utility>
#include <vector>

#include "velmo_core/sheets/grid.hpp"
#include "velmo_core/sheets/sheet.hpp"

namespace velmo_core::sheets::detail {

// Held by pointer, so its address survives a move of the Package and the owner_ pointer in open
// streams stays good. A stream must not be read after its Package is gone.
struct Package::Impl {
  zip_t* zip = nullptr;
  std::uint64_t unpacked = 0;  // bytes inflated so far, all parts together
  ~Impl() {
    if (zip) zip_discard(zip);
  }
};

// The move operations and destructor are defined here, not in the header, because unique_ptr needs
// the complete Impl to delete it.
Package::Package(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

namespace {

Package::Failure failure(std::string why) {
  return {std::move(why), false};
}

std::optional<zip_uint64_t> locate(zip_t* zip, std::string_view name) {
  // libzip takes a C string, so a name with a NUL inside would be cut there and could match
  // another part.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string c(name);
  zip_int64_t i = zip_name_locate(zip, c.c_str(), ZIP_FL_ENC_RAW);
  if (i < 0) i = zip_name_locate(zip, c.c_str(), ZIP_FL_ENC_RAW | ZIP_FL_NOCASE);
  if (i < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(i);
}

}  // namespace

Result<Package, Package::Failure> Package::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer; it reads the caller's bytes in place.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(failure(why));
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (!zip) {
    std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    // A failed open leaves the source with the caller, while a successful one hands it to the
    // archive, so it is freed only on this path.
    zip_source_free(source);
    return err(failure(why));
  }
  zip_error_fini(&error);
  auto impl = std::make_unique<Impl>();
  impl->zip = zip;
  return Package(std::move(impl));
}

bool Package::has(std::string_view name) const {
  return locate(impl_->zip, name).has_value();
}

std::uint64_t Package::declared(std::string_view name) const {
  const auto index = locate(impl_->zip, name);
  zip_stat_t st;
  if (!index || zip_stat_index(impl_->zip, *index, ZIP_FL_ENC_RAW, &st) != 0) return 0;
  // With no size recorded the answer is 0; a stream opened on such an entry fails at its first
  // inflated byte.
  return (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
}

Result<Package::Stream, Package::Failure> Package::stream(std::string_view name) {
  const auto index = locate(impl_->zip, name);
  if (!index) return err(failure(fmt::format("the package has no part {}", name)));
  zip_stat_t st;
  if (zip_stat_index(impl_->zip, *index, ZIP_FL_ENC_RAW, &st) != 0) {
    return err(failure(zip_strerror(impl_->zip)));
  }
  zip_file_t* file = zip_fopen_index(impl_->zip, *index, 0);
  if (!file) return err(failure(fmt::format("{}: {}", name, zip_strerror(impl_->zip))));
  return Stream(file, impl_.get(), std::string(name), (st.valid & ZIP_STAT_SIZE) ? st.size : 0);
}

Package::Stream::Stream(Stream&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)),
      owner_(o.owner_),
      name_(std::move(o.name_)),
      declared_(o.declared_),
      read_(o.read_) {}

Package::Stream& Package::Stream::operator=(Stream&& o) noexcept {
  // Without this check a self-move would close the handle and then keep it.
  if (this != &o) {
    if (file_) zip_fclose(static_cast<zip_file_t*>(file_));
    file_ = std::exchange(o.file_, nullptr);
    owner_ = o.owner_;
    name_ = std::move(o.name_);
    declared_ = o.declared_;
    read_ = o.read_;
  }
  return *this;
}

Package::Stream::~Stream() {
  if (file_) zip_fclose(static_cast<zip_file_t*>(file_));
}

// Grows `out` by n, inflates into the new tail and trims it to what came. Only a failed read
// restores `out`; the later checks leave the new bytes in it. Ask for at least one byte, since 0
// means the end.
Result<std::size_t, Package::Failure> Package::Stream::more(std::string& out, std::size_t n) {
  const std::size_t old = out.size();
  out.resize(old + n);
  const zip_int64_t got = zip_fread(static_cast<zip_file_t*>(file_), out.data() + old, n);
  if (got < 0) {
    out.resize(old);
    return err(
        failure(fmt::format("{}: {}", name_, zip_file_strerror(static_cast<zip_file_t*>(file_)))));
  }
  out.resize(old + static_cast<std::size_t>(got));
  // A part read to its end that its directory says is past the bound: the
  // package claims to be a bomb, and is refused as one.
  if (got == 0 && declared_ > max_unpacked) return err(Failure{too_much_unpacked(), true});
  read_ += static_cast<std::uint64_t>(got);
  owner_->unpacked += static_cast<std::uint64_t>(got);
  // Tested before the declared size, so a part that breaks both limits is reported as the sheet's
  // failure.
  if (owner_->unpacked > max_unpacked) return err(Failure{too_much_unpacked(), true});
  // Inflating past the size the directory declared: the directory lied.
  if (read_ > declared_) {
    return err(failure(fmt::format("{} unpacks to more than its directory says", name_)));
  }
  return static_cast<std::size_t>(got);
}

Result<std::string, Package::Failure> Package::read(std::string_view name) {
  // The extra byte lets a part run over the bound and fail in more(), instead of being silently
  // cut at it.
  return read_prefix(name, static_cast<std::size_t>(max_unpacked) + 1);
}

Result<std::string, Package::Failure> Package::read_prefix(std::string_view name,
                                                           std::size_t limit) {
  VELMO_TRY(Stream s, stream(name));
  std::string out;
  // The directory's word is only a hint here: a lie costs no more than the
  // bytes that really inflate.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({s.declared(), limit, 64u << 20})) + 1);
  while (out.size() < limit) {
    // One byte more than declared, so a part that runs on is caught.
    const std::uint64_t left = s.declared() > out.size() ? s.declared() - out.size() : 0;
    // For 100 declared bytes the first request is 101; if 100 come, the next asks for 1 and gets
    // 0, the end. Requests stop at 1 MiB each.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left + 1, 1 << 20));
    VELMO_TRY(std::size_t got, s.more(out, std::min(want, limit - out.size())));
    if (got == 0) break;
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// A part at the root has no folder: "a.xml" gives "_rels/a.xml.rels", and an empty part gives
// "_rels/.rels".
std::string rels_of(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "" : part.substr(0, slash + 1);
  const std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return fmt::format("{}_rels/{}.rels", folder, file);
}

// From "xl/worksheets/sheet1.xml", "../media/a.png" starts with xl and worksheets, drops
// worksheets at "..", and ends as "xl/media/a.png". The pieces are views into the arguments until
// joined.
std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::vector<std::string_view> parts;
  if (!target.starts_with('/')) {
    // The folder of the source part: npos + 1 is 0, so a part at the root has none.
    std::string_view folder = source_part.substr(0, source_part.rfind('/') + 1);
    // The folder is empty or ends in a slash, so find always succeeds here.
    while (!folder.empty()) {
      const std::size_t slash = folder.find('/');
      if (slash > 0) parts.push_back(folder.substr(0, slash));
      folder.remove_prefix(slash + 1);
    }
  }
  while (!target.empty()) {
    const std::size_t slash = target.find('/');
    const std::string_view piece = target.substr(0, slash);
    if (piece == "..") {
      // A ".." with nothing left to drop is ignored, so the result never climbs above the package
      // root.
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    // The last piece has no slash; npos + 1 would remove nothing and the loop would not end.
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

}  // namespace velmo_core::sheets::detail
