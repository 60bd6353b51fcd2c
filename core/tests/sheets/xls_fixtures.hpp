#pragma once
// Excel 97-2003 workbooks made by the tests: BIFF records by a small writer
// after [MS-XLS] (BIFF8) and the Excel 5 layout (BIFF5), in a compound file
// written after [MS-CFB] (version 3, 512-byte sectors, a 4,096-byte cutoff
// below which streams live in 64-byte mini sectors).
//
// The compound file's layout is fixed, so tests can break it on purpose:
// its first allocation table sector is sector 0 (file offset 512, entry i
// at 512 + 4 i), the directory follows the table.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace velmo_core::sheets::testing {

inline std::string le(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
inline std::string u8(std::uint8_t v) {
  return le(v, 1);
}
inline std::string u16(std::uint16_t v) {
  return le(v, 2);
}
inline std::string u32(std::uint32_t v) {
  return le(v, 4);
}
inline std::string f64(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof d);
  return le(bits, 8);
}

// One BIFF record: its type, its 16-bit size, its body.
inline std::string rec(std::uint16_t type, const std::string& body = {}) {
  return u16(type) + u16(static_cast<std::uint16_t>(body.size())) + body;
}

// Characters as UTF-16 units, each below 256 written in one byte when
// `compressed` (the flags byte says which), as BIFF8 strings hold them.
inline std::string chars(const std::u16string& s, bool compressed) {
  std::string out;
  for (char16_t c : s) out += compressed ? u8(static_cast<std::uint8_t>(c)) : u16(c);
  return out;
}
inline bool narrow(const std::u16string& s) {
  for (char16_t c : s) {
    if (c > 0xFF) return false;
  }
  return true;
}
// XLUnicodeString: a 16-bit count, flags, the characters.
inline std::string xl_string(const std::u16string& s) {
  const bool c = narrow(s);
  return u16(static_cast<std::uint16_t>(s.size())) + u8(c ? 0 : 1) + chars(s, c);
}

// Cell records, for either version unless said.
inline std::string cell(std::uint16_t row, std::uint16_t col, std::uint16_t xf = 15) {
  return u16(row) + u16(col) + u16(xf);
}
inline std::string number(std::uint16_t row, std::uint16_t col, double v, std::uint16_t xf = 15) {
  return rec(0x0203, cell(row, col, xf) + f64(v));
}
inline std::string label8(std::uint16_t row, std::uint16_t col, const std::u16string& s) {
  return rec(0x0204, cell(row, col) + xl_string(s));
}
// A BIFF5 text: a 16-bit count of bytes in the workbook's code page.
inline std::string label5(std::uint16_t row, std::uint16_t col, const std::string& bytes) {
  return rec(0x0204, cell(row, col) + u16(static_cast<std::uint16_t>(bytes.size())) + bytes);
}
inline std::string labelsst(std::uint16_t row, std::uint16_t col, std::uint32_t index) {
  return rec(0x00FD, cell(row, col) + u32(index));
}
inline std::string boolerr(std::uint16_t row, std::uint16_t col, std::uint8_t v, bool error) {
  return rec(0x0205, cell(row, col) + u8(v) + u8(error ? 1 : 0));
}
// A FORMULA whose cached result is the 8 bytes given (a double, or a
// special value ending in FF FF), with a one-token expression.
inline std::string formula(std::uint16_t row, std::uint16_t col, const std::string& result,
                           std::uint16_t xf = 15) {
  return rec(0x0006, cell(row, col, xf) + result + u16(0) + u32(0) + u16(1) + u8(0x17));
}
// Special results: 0 text (a STRING follows), 1 boolean, 2 error, 3 empty text.
inline std::string special(std::uint8_t kind, std::uint8_t value = 0) {
  return u8(kind) + u8(0) + u8(value) + u8(0) + u8(0) + u8(0) + u8(0xFF) + u8(0xFF);
}

// A workbook stream: globals (after their BOF, before the sheet records),
// then each sheet's records (between its BOF and EOF); the BOUNDSHEETs and
// their offsets are made here.
struct Book {
  bool biff8 = true;
  std::string globals;
  struct Sheet {
    std::string records;
    std::uint8_t type = 0;  // 0 worksheet, 2 chart
    std::string name = "Data";
  };
  std::vector<Sheet> sheets;

  std::string bof(std::uint16_t kind) const {
    return biff8 ? rec(0x0809,
                       u16(0x0600) + u16(kind) + u16(0x0DBB) + u16(0x07CC) + u32(0x41) + u32(0x06))
                 : rec(0x0809, u16(0x0500) + u16(kind) + u16(0x0DBB) + u16(0x07CC));
  }
  std::string boundsheet(std::uint32_t offset, const Sheet& s) const {
    std::string body =
        u32(offset) + u8(0) + u8(s.type) + u8(static_cast<std::uint8_t>(s.name.size()));
    if (biff8) body += u8(0);
    return rec(0x0085, body + s.name);
  }
  std::string stream() const {
    std::string head = bof(0x0005) + globals;
    std::size_t bound = 0;
    for (const Sheet& s : sheets) bound += boundsheet(0, s).size();
    std::size_t at = head.size() + bound + 4;  // the globals' EOF
    std::string sheets_part, bounds;
    for (const Sheet& s : sheets) {
      bounds += boundsheet(static_cast<std::uint32_t>(at), s);
      const std::string part = bof(s.type == 2 ? 0x0020 : 0x0010) + s.records + rec(0x000A);
      sheets_part += part;
      at += part.size();
    }
    return head + bounds + rec(0x000A) + sheets_part;
  }
};

// The cell formats every workbook has (15 style and cell formats: the
// cells above default to XF 15), then `extra`, given as number format ids.
inline std::string xfs(const std::vector<std::uint16_t>& extra, bool biff8 = true) {
  std::string out;
  auto xf = [&](std::uint16_t format) {
    const std::string tail(biff8 ? 16 : 12, '\0');
    out += rec(0x00E0, u16(0) + u16(format) + tail);
  };
  for (int i = 0; i < 16; ++i) xf(0);
  for (std::uint16_t f : extra) xf(f);
  return out;
}

// A FORMAT record: id and code.
inline std::string format(std::uint16_t id, const std::string& code, bool biff8 = true) {
  if (!biff8) return rec(0x041E, u16(id) + u8(static_cast<std::uint8_t>(code.size())) + code);
  std::u16string wide(code.begin(), code.end());
  return rec(0x041E, u16(id) + xl_string(wide));
}

// A compound file entry: a stream with its bytes, or a storage with its own.
struct Node {
  Node(std::u16string n, std::string d) : name(std::move(n)), data(std::move(d)) {}
  Node(std::u16string n, std::vector<Node> kids)
      : name(std::move(n)), storage(true), children(std::move(kids)) {}
  std::u16string name;
  std::string data;
  bool storage = false;
  std::vector<Node> children;
};

// A compound file whose root holds `nodes`. Streams below 4,096 bytes go to
// the mini stream; `mini` false leaves the root without one (then every
// stream must be 4,096 bytes or more).
inline std::string compound(const std::vector<Node>& nodes, bool mini = true) {
  constexpr std::uint32_t end = 0xFFFFFFFE, free_s = 0xFFFFFFFF, none = 0xFFFFFFFF;
  struct Flat {
    std::u16string name;
    std::uint8_t type;
    std::uint32_t left = none, right = none, child = none, start = end;
    std::uint64_t size = 0;
    const std::string* data = nullptr;
  };
  std::vector<Flat> flat(1);
  flat[0].name = u"Root Entry";
  flat[0].type = 5;
  // Siblings are linked as a chain of right links: a tree all the same.
  auto add = [&](auto& self, std::uint32_t parent, const std::vector<Node>& kids) -> void {
    std::uint32_t prev = none;
    for (const Node& n : kids) {
      const auto id = static_cast<std::uint32_t>(flat.size());
      Flat f;
      f.name = n.name;
      f.type = n.storage ? 1 : 2;
      f.data = n.storage ? nullptr : &n.data;
      f.size = n.storage ? 0 : n.data.size();
      flat.push_back(f);
      if (prev == none) {
        flat[parent].child = id;
      } else {
        flat[prev].right = id;
      }
      prev = id;
      if (n.storage) self(self, id, n.children);
    }
  };
  add(add, 0, nodes);

  // The mini stream and the big streams' sectors.
  std::string mini_stream;
  std::vector<std::uint32_t> minifat;
  for (Flat& f : flat) {
    if (f.type != 2 || f.size >= 4096 || f.size == 0 || !mini) continue;
    f.start = static_cast<std::uint32_t>(mini_stream.size() / 64);
    const std::size_t n = (f.size + 63) / 64;
    for (std::size_t i = 0; i < n; ++i) {
      minifat.push_back(i + 1 < n ? f.start + static_cast<std::uint32_t>(i) + 1 : end);
    }
    mini_stream += *f.data;
    mini_stream.resize(minifat.size() * 64, '\0');
  }
  const std::size_t dir_sectors = (flat.size() * 128 + 511) / 512;
  const std::size_t minifat_sectors = (minifat.size() * 4 + 511) / 512;
  const std::size_t container_sectors = (mini_stream.size() + 511) / 512;
  std::size_t big = 0;
  for (const Flat& f : flat) {
    if (f.type == 2 && (f.size >= 4096 || !mini)) big += (f.size + 511) / 512;
  }
  const std::size_t other = dir_sectors + minifat_sectors + container_sectors + big;
  std::size_t fat_sectors = 1;
  while (fat_sectors * 128 < other + fat_sectors) ++fat_sectors;

  std::vector<std::uint32_t> fat(fat_sectors * 128, free_s);
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < fat_sectors; ++i) fat[next++] = 0xFFFFFFFD;
  auto chain = [&](std::size_t count) {
    const std::uint32_t start = next;
    for (std::size_t i = 0; i < count; ++i, ++next) fat[next] = i + 1 < count ? next + 1 : end;
    return count ? start : end;
  };
  const std::uint32_t dir_start = chain(dir_sectors);
  const std::uint32_t minifat_start = chain(minifat_sectors);
  flat[0].start = chain(container_sectors);
  flat[0].size = mini_stream.size();
  std::string body;  // the sectors after the table and the directory
  std::string minifat_bytes;
  for (std::uint32_t m : minifat) minifat_bytes += u32(m);
  minifat_bytes.resize(minifat_sectors * 512, '\xFF');
  std::string container = mini_stream;
  container.resize(container_sectors * 512, '\0');
  body += minifat_bytes + container;
  for (Flat& f : flat) {
    if (f.type != 2 || !(f.size >= 4096 || !mini)) continue;
    f.start = chain((f.size + 511) / 512);
    std::string d = *f.data;
    d.resize(((f.size + 511) / 512) * 512, '\0');
    body += d;
  }

  std::string dir;
  for (const Flat& f : flat) {
    std::string e;
    for (char16_t c : f.name) e += u16(c);
    e.resize(64, '\0');
    e += u16(static_cast<std::uint16_t>((f.name.size() + 1) * 2));
    e += u8(f.type) + u8(1) + u32(f.left) + u32(f.right) + u32(f.child);
    e += std::string(16, '\0') + u32(0) + std::string(16, '\0');
    e += u32(f.start) + u32(static_cast<std::uint32_t>(f.size)) + u32(0);
    dir += e;
  }
  while (dir.size() < dir_sectors * 512) {
    std::string e(64, '\0');
    e += u16(0) + u8(0) + u8(0) + u32(none) + u32(none) + u32(none);
    e.resize(128, '\0');
    dir += e;
  }

  std::string header = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
  header += std::string(16, '\0') + u16(0x3E) + u16(3) + u16(0xFFFE) + u16(9) + u16(6);
  header += std::string(6, '\0') + u32(0) + u32(static_cast<std::uint32_t>(fat_sectors));
  header += u32(dir_start) + u32(0) + u32(4096) + u32(minifat_start) +
            u32(static_cast<std::uint32_t>(minifat_sectors)) + u32(end) + u32(0);
  for (std::size_t i = 0; i < 109; ++i) {
    header += u32(i < fat_sectors ? static_cast<std::uint32_t>(i) : free_s);
  }
  std::string table;
  for (std::uint32_t v : fat) table += u32(v);
  return header + table + dir + body;
}

// The usual file: one stream "Workbook" holding the book.
inline std::string xls(const Book& book) {
  return compound({{u"Workbook", book.stream()}});
}

}  // namespace velmo_core::sheets::testing
