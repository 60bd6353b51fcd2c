#pragma once
// A workbook's ZIP package read in memory with libzip. What bounds it is the
// bytes that really inflate, all parts together, counted as they do: a part
// the reader stops reading early costs only what it read, whatever size the
// directory declares, and a bomb stops at max_unpacked. A part that inflates
// past the size its directory declares is refused, and so is one read to its
// end whose directory declares more than max_unpacked.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velmo_core/result.hpp"

namespace velmo_core::sheets::detail {

class Package {
  struct Impl;

 public:
  struct Failure {
    std::string why;
    // The sheet's failure wherever it happened: the bytes unpacked broke
    // max_unpacked, or a part held what no reader may be handed.
    bool sheet = false;
  };

  // The bytes must outlive the package.
  static Result<Package, Failure> open(std::string_view bytes);

  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  // A part read piece by piece, counted as it inflates.
  class Stream {
   public:
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();
    // Appends up to `n` more bytes to `out`: how many, 0 at the part's end.
    Result<std::size_t, Failure> more(std::string& out, std::size_t n);
    // The size the directory declares.
    std::uint64_t declared() const { return declared_; }

   private:
    friend class Package;
    Stream(void* file, Impl* owner, std::string name, std::uint64_t declared)
        : file_(file), owner_(owner), name_(std::move(name)), declared_(declared) {}
    void* file_;
    Impl* owner_;
    std::string name_;
    std::uint64_t declared_, read_ = 0;
  };

  // Whether a part of this name exists (exact, else ignoring ASCII case).
  bool has(std::string_view name) const;
  // The size the directory declares for a part (0 when it has none).
  std::uint64_t declared(std::string_view name) const;
  Result<Stream, Failure> stream(std::string_view name);
  // The whole part, inflated.
  Result<std::string, Failure> read(std::string_view name);
  // A part up to `limit` bytes (for sniffing a small part).
  Result<std::string, Failure> read_prefix(std::string_view name, std::size_t limit);

 private:
  explicit Package(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A relationship target resolved against the folder of the part that names
// it: "worksheets/sheet1.xml" from "xl/workbook.xml" is
// "xl/worksheets/sheet1.xml"; "/xl/x.xml" is "xl/x.xml"; ".." climbs.
std::string resolve_target(std::string_view source_part, std::string_view target);
// The relationships part of a part: "xl/_rels/workbook.xml.rels".
std::string rels_of(std::string_view part);

}  // namespace velmo_core::sheets::detail
