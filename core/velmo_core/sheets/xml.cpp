#include "velmo_core/sheets/xml.hpp"

#include <orcus/exception.hpp>
#include <orcus/sax_parser.hpp>

#include <cstdint>
#include <exception>

namespace velmo_core::sheets::xml {

namespace {

class Adapter {
 public:
  explicit Adapter(Handler& handler) : handler_(handler) {}

  void doctype(const orcus::sax::doctype_declaration&) {
    throw Refused{"a part declares a document type, which isn't read"};
  }
  void start_declaration(std::string_view) { in_declaration_ = true; }
  void end_declaration(std::string_view) {
    in_declaration_ = false;
    attributes_.clear();
  }
  void start_element(const orcus::sax::parser_element& e) {
    handler_.open(e.name, attributes_);
    attributes_.clear();
  }
  void end_element(const orcus::sax::parser_element& e) { handler_.close(e.name); }
  void characters(std::string_view text, bool) { handler_.text(text); }
  void attribute(const orcus::sax::parser_attribute& a) {
    if (in_declaration_) return;
    attributes_.add(a.ns, a.name, a.value, a.transient);
  }

 private:
  Handler& handler_;
  Attributes attributes_;
  bool in_declaration_ = false;
};

// A reference's body (between "&#" and ";") as XML writes it: decimal
// digits, or "x" and hexadecimal digits, naming a Unicode scalar value.
bool names_character(std::string_view body) {
  const bool hex = !body.empty() && body.front() == 'x';
  if (hex) body.remove_prefix(1);
  if (body.empty()) return false;
  std::uint32_t value = 0;
  for (const char c : body) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
    // Leading zeros may be many; a value past the last scalar stays past it.
    if (value > 0x10FFFF) return false;
  }
  return value < 0xD800 || value > 0xDFFF;
}

// The reference as the message quotes it: printable ASCII, cut when long.
std::string shown(std::string_view body) {
  constexpr std::size_t most = 12;
  std::string out = "&#";
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (i == most || c < 0x21 || c > 0x7E) return out + "...";
    out += c;
  }
  return out + ";";
}

}  // namespace

std::optional<std::string> unreadable_reference(std::string_view xml) {
  // orcus takes a reference from "&" to the next ";" wherever it decodes
  // one, so every "&#" is checked with that reach; the ";" found serves
  // every "&#" before it, which keeps the scan linear.
  std::size_t semi = 0;
  for (std::size_t at = xml.find("&#"); at != std::string_view::npos; at = xml.find("&#", at + 1)) {
    if (semi <= at) semi = xml.find(';', at + 2);
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view body = xml.substr(at + 2, semi - at - 2);
    if (!names_character(body)) {
      return "a character reference names no character: " + shown(body);
    }
  }
  return std::nullopt;
}

Result<void, Failure> parse(std::string_view xml, Handler& handler) {
  if (auto why = unreadable_reference(xml)) return err(Failure{std::move(*why), true});
  Adapter adapter(handler);
  try {
    orcus::sax_parser<Adapter> parser(xml.data(), xml.size(), adapter);
    parser.parse();
  } catch (const Stop&) {
  } catch (const Refused& r) {
    return err(Failure{r.why});
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return err(Failure{e.what()});
  } catch (...) {
    return err(Failure{"the XML can't be read"});
  }
  return {};
}

}  // namespace velmo_core::sheets::xml
