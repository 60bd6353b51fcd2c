#pragma once
// Header fields as they travel: names in lower case, fields in the order they
// arrived (or were added), a name free to come more than once. Values are
// kept as bytes; whether a value is fit to send is the caller's check
// (`valid_value`).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api::http {

// Visible ASCII (0x20 to 0x7E) and tabs only.
bool visible(std::string_view value);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field; the name is lower-cased.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of the name with one (at the place of the first).
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // The first value of the name (any case), none when absent.
  std::optional<std::string_view> first(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  bool has(std::string_view name) const { return first(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// The name in ASCII lower case.
std::string lower(std::string_view name);

}  // namespace api::http
