#pragma once
// A byte automaton for the simple patterns that rules and flows write most
// (`^[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,}$`): ASCII literals and classes,
// groups, alternation, repeats, and anchors at the two ends. It answers
// exactly as RE2 would for those (no character it accepts lies outside
// ASCII, so UTF-8 and bytes make no difference), without RE2's per-search
// lock and set-up; any other pattern is left to RE2.
//
// Built once per compiled program, read-only afterwards: any number of
// threads may search with one at once.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace velmo_core::cel::detail {

class Pattern {
 public:
  // The automaton of `pattern`, or null when the pattern uses what it does
  // not decide as RE2 does (`.`, negated classes, flags, word boundaries,
  // anchors inside...), or when it would be large. Call it only with a
  // pattern that RE2 accepts.
  static std::unique_ptr<const Pattern> compile(std::string_view pattern);

  // Whether some part of `text` matches (RE2's partial match).
  bool search(std::string_view text) const {
    std::uint32_t s = start_;
    if (!end_anchored_ && accept_[s]) return true;
    const std::uint32_t classes = classes_;
    for (unsigned char c : text) {
      s = next_[s * classes + class_of_[c]];
      if (s == dead_) return false;
      if (!end_anchored_ && accept_[s]) return true;
    }
    return accept_[s] != 0;
  }

 private:
  friend class PatternBuilder;
  std::uint8_t class_of_[256] = {};
  std::uint32_t classes_ = 0;
  std::vector<std::uint16_t> next_;  // by state, then byte class
  std::vector<std::uint8_t> accept_;
  std::uint32_t start_ = 0;
  std::uint32_t dead_ = UINT32_MAX;  // none when the start is not anchored
  bool end_anchored_ = false;
};

}  // namespace velmo_core::cel::detail
