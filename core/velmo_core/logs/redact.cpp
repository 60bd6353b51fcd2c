// Redaction and masking walk the value with a stack of their own rather than
// by recursion: details come from scripts and outside answers, and a deeply
// nested value must not be able to exhaust the caller's stack. Each node is
// changed in place, which is safe for the others: replacing a member's value
// moves no other member.

#include "velmo_core/logs/redact.hpp"

#include <array>
#include <utility>

#include "velmo_core/text.hpp"

namespace velmo_core::logs {

namespace {

constexpr std::array<std::string_view, 9> secret_words = {
    "authorization", "proxyauthorization", "cookie", "setcookie", "password", "secret", "token",
    "apikey",        "privatekey",
};

// The key without "-" and "_", lower-cased. ASCII keys (nearly all of them)
// are lowered by hand: for ASCII the full Unicode mapping is A-Z to a-z.
std::string folded(std::string_view key) {
  std::string kept;
  kept.reserve(key.size());
  bool ascii = true;
  for (char c : key) {
    if (c == '-' || c == '_') continue;
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    kept.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return ascii ? kept : text::lower(kept);
}

// Walks every node of `root`; `visit(node, stack)` handles one node and
// pushes the children it wants walked.
template <class Visit>
void walk(json::Value& root, Visit&& visit) {
  std::vector<json::Value*> stack{&root};
  while (!stack.empty()) {
    json::Value* node = stack.back();
    stack.pop_back();
    visit(*node, stack);
  }
}

}  // namespace

std::string truncate(std::string text, std::size_t limit) {
  const std::size_t length = text.size();
  if (length <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\u2026 (truncated, ";
  text += std::to_string(length);
  text += " bytes)";
  return text;
}

bool secret(std::string_view key) {
  const std::string f = folded(key);
  for (std::string_view word : secret_words) {
    if (f.find(word) != std::string::npos) return true;
  }
  return false;
}

json::Value redact(json::Value value) {
  walk(value, [](json::Value& node, std::vector<json::Value*>& stack) {
    if (node.is_string()) {
      auto& s = node.get_ref<std::string&>();
      if (s.size() > string_limit) s = truncate(std::move(s), string_limit);
    } else if (node.is_array()) {
      for (auto& element : node) stack.push_back(&element);
    } else if (node.is_object()) {
      for (auto& [key, member] : node.items()) {
        if (secret(key)) {
          member = std::string(redacted);
        } else {
          stack.push_back(&member);
        }
      }
    }
  });
  return value;
}

json::Value mask(json::Value value, const std::vector<std::string>& names) {
  if (names.empty()) return value;
  walk(value, [&names](json::Value& node, std::vector<json::Value*>& stack) {
    if (node.is_array()) {
      for (auto& element : node) stack.push_back(&element);
    } else if (node.is_object()) {
      for (auto& [key, member] : node.items()) {
        bool named = false;
        for (const auto& name : names) {
          if (key == name) {
            named = true;
            break;
          }
        }
        if (named && !member.is_null()) {
          member = std::string(sensitive);
        } else {
          stack.push_back(&member);
        }
      }
    }
  });
  return value;
}

}  // namespace velmo_core::logs
