#include "velmo_core/sheets/compound.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velmo_core::sheets::detail {

namespace cfb {
namespace {

constexpr std::uint32_t free_sector = 0xFFFFFFFF, end_of_chain = 0xFFFFFFFE;
constexpr std::uint32_t no_entry = 0xFFFFFFFF;
constexpr std::size_t entry_size = 128, mini_sector = 64;
constexpr std::uint8_t storage = 1, stream = 2, root = 5;

struct Broken {
  const char* why;
};

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Entry {
  std::string name;  // ASCII letters lower-cased; other characters as '?'
  std::uint8_t type = 0;
  std::uint32_t left = no_entry, right = no_entry, child = no_entry;
  std::uint32_t start = end_of_chain;
  std::uint64_t size = 0;
};

class Compound {
 public:
  explicit Compound(std::string_view file) : file_(file) {}

  std::string workbook() {
    header();
    read_fat();
    read_directory();
    const Entry& book = find_workbook();
    if (book.size > file_.size()) throw Broken{"the workbook stream is longer than the file"};
    const auto size = static_cast<std::size_t>(book.size);
    // A stream below the cutoff lives in the root's mini stream; only then
    // is the mini stream looked at, so a file without one reads.
    if (size == 0) return {};
    if (book.size < cutoff_) return mini_stream_bytes(book.start, size);
    return stream_bytes(book.start, size);
  }

 private:
  const unsigned char* bytes(std::size_t at, std::size_t n) const {
    if (at > file_.size() || n > file_.size() - at) throw Broken{"the compound file is cut short"};
    return reinterpret_cast<const unsigned char*>(file_.data()) + at;
  }
  std::size_t offset_of(std::uint32_t s) const {
    return (static_cast<std::size_t>(s) + 1) * sector_;
  }
  const unsigned char* sector(std::uint32_t s) const {
    if (s >= sectors_) throw Broken{"the compound file names a sector past its end"};
    return bytes(offset_of(s), sector_);
  }

  void header() {
    if (file_.size() < 512) throw Broken{"the compound file is cut short"};
    const unsigned char* h = bytes(0, 512);
    if (le16(h + 0x1C) != 0xFFFE) throw Broken{"the compound file's byte order is unknown"};
    shift_ = le16(h + 0x1E);
    if (shift_ != 9 && shift_ != 12) throw Broken{"the compound file's sector size is unknown"};
    sector_ = std::size_t{1} << shift_;
    if (le16(h + 0x20) != 6) throw Broken{"the compound file's mini sector size is unknown"};
    // Sector s lies at (s + 1) x sector size: an upper bound of their
    // number bounds every walk.
    sectors_ = (file_.size() + sector_ - 1) / sector_;
    cutoff_ = le32(h + 0x38);
    directory_ = le32(h + 0x30);
    minifat_ = le32(h + 0x3C);
    fat_count_ = le32(h + 0x2C);
  }

  // The allocation table: its sectors are listed 109 in the header, the
  // rest in a chain of list sectors.
  void read_fat() {
    const unsigned char* h = bytes(0, 512);
    std::vector<std::uint32_t> fat_sectors;
    auto take = [&](std::uint32_t s) {
      if (s == free_sector || s == end_of_chain) return;
      if (fat_sectors.size() >= sectors_) throw Broken{"the compound file's table is too long"};
      // Past the declared count, a list may hold leftovers: only those that
      // name a real sector are kept.
      if (s >= sectors_ && fat_sectors.size() >= fat_count_) return;
      fat_sectors.push_back(s);
    };
    for (int i = 0; i < 109; ++i) take(le32(h + 0x4C + 4 * i));
    std::uint32_t list = le32(h + 0x44);
    for (std::size_t guard = 0; list != end_of_chain && list != free_sector; ++guard) {
      if (guard >= sectors_) throw Broken{"the compound file's sector lists loop"};
      const unsigned char* d = sector(list);
      const std::size_t n = sector_ / 4 - 1;
      for (std::size_t i = 0; i < n; ++i) take(le32(d + 4 * i));
      list = le32(d + 4 * n);
    }
    fat_.reserve(fat_sectors.size() * (sector_ / 4));
    for (std::uint32_t s : fat_sectors) {
      const unsigned char* f = sector(s);
      for (std::size_t i = 0; i < sector_ / 4; ++i) fat_.push_back(le32(f + 4 * i));
    }
  }

  // Calls `each` with the sectors of the chain from `s`, `limit` at most.
  // A chain that comes back to a sector it took is broken: without the
  // check it would read the same bytes again until the limit.
  template <class Each>
  void walk_chain(std::uint32_t s, std::size_t limit, Each&& each) const {
    std::vector<bool> taken(std::min(sectors_, fat_.size()), false);
    for (std::size_t n = 0; n < limit && s != end_of_chain; ++n) {
      if (s >= taken.size() || taken[s]) throw Broken{"the compound file's sector chain is broken"};
      taken[s] = true;
      each(s);
      s = fat_[s];
    }
  }

  void read_directory() {
    walk_chain(directory_, sectors_, [&](std::uint32_t s) {
      const unsigned char* d = sector(s);
      for (std::size_t off = 0; off + entry_size <= sector_; off += entry_size) {
        const unsigned char* e = d + off;
        Entry entry;
        const std::size_t name_bytes = std::min<std::size_t>(le16(e + 0x40), 64);
        for (std::size_t i = 0; i + 1 < name_bytes; i += 2) {
          const std::uint16_t c = le16(e + i);
          if (c == 0) break;
          entry.name.push_back(
              c < 0x80 ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '?');
        }
        entry.type = e[0x42];
        entry.left = le32(e + 0x44);
        entry.right = le32(e + 0x48);
        entry.child = le32(e + 0x4C);
        entry.start = le32(e + 0x74);
        entry.size = le32(e + 0x78);
        // Version 3 files may leave garbage in the size's high half.
        if (shift_ == 12) entry.size |= static_cast<std::uint64_t>(le32(e + 0x7C)) << 32;
        entries_.push_back(std::move(entry));
      }
    });
    if (entries_.empty() || entries_[0].type != root) {
      throw Broken{"the compound file has no root entry"};
    }
  }

  // The entries of the tree of siblings whose top is `top`, each once:
  // a tree whose links go round is walked no further than its entries.
  void members(std::uint32_t top, std::vector<bool>& seen, std::vector<std::uint32_t>& out) const {
    std::vector<std::uint32_t> stack{top};
    while (!stack.empty()) {
      const std::uint32_t id = stack.back();
      stack.pop_back();
      if (id >= entries_.size() || seen[id]) continue;
      seen[id] = true;
      out.push_back(id);
      stack.push_back(entries_[id].left);
      stack.push_back(entries_[id].right);
    }
  }

  const Entry& find_workbook() const {
    std::vector<bool> seen(entries_.size(), false);
    seen[0] = true;
    std::vector<std::uint32_t> children;
    members(entries_[0].child, seen, children);
    const Entry* found = pick(children);
    if (found) return *found;
    // A writer that links no tree at all still lists its streams: then the
    // streams that no sub-storage holds count as the root's.
    std::vector<std::uint32_t> inner, below;
    for (std::uint32_t id : children) {
      if (entries_[id].type == storage) inner.push_back(entries_[id].child);
    }
    while (!inner.empty()) {
      const std::uint32_t top = inner.back();
      inner.pop_back();
      below.clear();
      members(top, seen, below);
      for (std::uint32_t id : below) {
        if (entries_[id].type == storage) inner.push_back(entries_[id].child);
      }
    }
    std::vector<std::uint32_t> loose;
    for (std::uint32_t id = 1; id < entries_.size(); ++id) {
      if (!seen[id] && entries_[id].type == stream) loose.push_back(id);
    }
    // Sub-storages not reached from the root hold streams of their own.
    for (std::uint32_t id = 1; id < entries_.size(); ++id) {
      if (!seen[id] && entries_[id].type == storage) inner.push_back(entries_[id].child);
    }
    std::vector<bool> nested(entries_.size(), false);
    while (!inner.empty()) {
      const std::uint32_t top = inner.back();
      inner.pop_back();
      below.clear();
      members(top, nested, below);
      for (std::uint32_t id : below) {
        if (entries_[id].type == storage) inner.push_back(entries_[id].child);
      }
    }
    std::erase_if(loose, [&](std::uint32_t id) { return nested[id]; });
    found = pick(loose);
    if (!found) throw Broken{"it holds no Excel workbook"};
    return *found;
  }

  // "Workbook" before "Book"; two of the name chosen are two workbooks.
  const Entry* pick(const std::vector<std::uint32_t>& ids) const {
    for (const char* name : {"workbook", "book"}) {
      const Entry* found = nullptr;
      for (std::uint32_t id : ids) {
        const Entry& e = entries_[id];
        if (e.type != stream || e.name != name) continue;
        if (found) throw Broken{"it holds more than one workbook stream"};
        found = &e;
      }
      if (found) return found;
    }
    return nullptr;
  }

  std::string stream_bytes(std::uint32_t start, std::size_t size) const {
    std::string out;
    out.reserve(size);
    const std::size_t need = (size + sector_ - 1) / sector_;
    walk_chain(start, need, [&](std::uint32_t s) {
      const std::size_t at = offset_of(s);
      const std::size_t n = std::min(sector_, size - out.size());
      if (at > file_.size() || n > file_.size() - at) {
        throw Broken{"the workbook stream lies past the end of the file"};
      }
      out.append(file_.data() + at, n);
    });
    if (out.size() < size) throw Broken{"the workbook stream is cut short"};
    return out;
  }

  std::string mini_stream_bytes(std::uint32_t start, std::size_t size) const {
    // The mini stream is the root entry's stream; its sectors are found
    // through the mini allocation table, a stream of the big sectors.
    std::vector<std::size_t> container;  // file offsets of its sectors
    walk_chain(entries_[0].start, sectors_,
               [&](std::uint32_t s) { container.push_back(offset_of(s)); });
    std::vector<std::uint32_t> minifat;
    walk_chain(minifat_, sectors_, [&](std::uint32_t s) {
      const unsigned char* m = sector(s);
      for (std::size_t i = 0; i < sector_ / 4; ++i) minifat.push_back(le32(m + 4 * i));
    });
    std::string out;
    out.reserve(size);
    std::uint32_t m = start;
    const std::size_t per_sector = sector_ / mini_sector;
    std::vector<bool> taken(minifat.size(), false);
    while (out.size() < size) {
      if (m >= minifat.size() || taken[m] || m / per_sector >= container.size()) {
        throw Broken{"the workbook stream's mini sectors are broken"};
      }
      taken[m] = true;
      const std::size_t at = container[m / per_sector] + (m % per_sector) * mini_sector;
      const std::size_t k = std::min(mini_sector, size - out.size());
      if (at > file_.size() || k > file_.size() - at) {
        throw Broken{"the workbook stream lies past the end of the file"};
      }
      out.append(file_.data() + at, k);
      m = minifat[m];
    }
    return out;
  }

  std::string_view file_;
  std::uint16_t shift_ = 9;
  std::size_t sector_ = 512, sectors_ = 0;
  std::uint32_t cutoff_ = 4096, directory_ = end_of_chain, minifat_ = end_of_chain;
  std::uint32_t fat_count_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<Entry> entries_;
};

}  // namespace
}  // namespace cfb

Result<std::string, std::string> workbook_stream(std::string_view file) {
  try {
    return cfb::Compound(file).workbook();
  } catch (const cfb::Broken& b) {
    return err(std::string(b.why));
  }
}

}  // namespace velmo_core::sheets::detail
