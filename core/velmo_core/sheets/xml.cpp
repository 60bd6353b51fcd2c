#include "velmo_core/sheets/xml.hpp"

// Debian's expat is built with its DTD code, which holds the amplification
// limits; the header declares them only when told so.
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>
#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>

namespace velmo_core::sheets::xml {

namespace {

// Neither bound is ever reached by a part, which can define no entity; they
// stand should expat ever expand one all the same.
constexpr float most_amplification = 10.0f;
constexpr unsigned long long amplification_from = 1ull << 20;

struct QualifiedName {
  std::string_view prefix, local;
};

QualifiedName qualified_parts(const XML_Char* qualified) {
  const std::string_view q(qualified);
  const std::size_t colon = q.find(':');
  if (colon == std::string_view::npos) return {{}, q};
  return {q.substr(0, colon), q.substr(colon + 1)};
}

}  // namespace

struct Parser::Impl {
  Handler& handler;
  XML_Parser parser = nullptr;
  Attributes attributes;
  ReferenceCheck references;
  std::optional<Failure> failure;
  std::exception_ptr thrown;
  bool stopped = false;  // by the handler: what it wants is read
  bool ended = false;    // stopped, failed or fed its last bytes
  bool events = false;   // some handler was called during the last feed

  explicit Impl(Handler& h) : handler(h) {}
  ~Impl() {
    if (parser) XML_ParserFree(parser);
  }

  // Ends the parse from inside a handler; expat may still deliver an event
  // it holds, which `ended` drops.
  void halt() {
    ended = true;
    XML_StopParser(parser, XML_FALSE);
  }

  template <class F>
  void guarded(F&& f) {
    if (ended) return;
    events = true;
    try {
      f();
    } catch (const Stop&) {
      stopped = true;
      halt();
    } catch (const Refused& r) {
      failure = Failure{r.why};
      halt();
    } catch (...) {
      thrown = std::current_exception();
      halt();
    }
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<Impl*>(data);
    self->guarded([&] {
      self->attributes.clear();
      for (const XML_Char** a = atts; *a; a += 2) {
        const QualifiedName n = qualified_parts(a[0]);
        // expat's strings live until the handler returns, as the views do.
        self->attributes.add(n.prefix, n.local, a[1], false);
      }
      self->handler.open(qualified_parts(name).local, self->attributes);
    });
  }
  static void on_end(void* data, const XML_Char* name) {
    auto* self = static_cast<Impl*>(data);
    self->guarded([&] { self->handler.close(qualified_parts(name).local); });
  }
  static void on_text(void* data, const XML_Char* s, int n) {
    auto* self = static_cast<Impl*>(data);
    self->guarded([&] { self->handler.text(std::string_view(s, static_cast<std::size_t>(n))); });
  }
  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* self = static_cast<Impl*>(data);
    if (self->ended) return;
    self->failure = Failure{"a part declares a document type, which isn't read"};
    self->halt();
  }
};

Parser::Parser(Handler& handler) : impl_(std::make_unique<Impl>(handler)) {
  // No encoding is imposed: the part's own declaration or byte-order mark
  // says it (UTF-8, UTF-16, ISO-8859-1 or US-ASCII).
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) throw std::bad_alloc();
  impl_->parser = p;
  XML_SetUserData(p, impl_.get());
  XML_SetElementHandler(p, &Impl::on_start, &Impl::on_end);
  XML_SetCharacterDataHandler(p, &Impl::on_text);
  XML_SetStartDoctypeDeclHandler(p, &Impl::on_doctype);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, most_amplification);
  XML_SetBillionLaughsAttackProtectionActivationThreshold(p, amplification_from);
}

Parser::~Parser() = default;

bool Parser::waiting() const {
  return !impl_->ended && !impl_->events;
}

Result<bool, Failure> Parser::feed(std::string_view bytes, bool last) {
  Impl& m = *impl_;
  if (m.failure) return err(*m.failure);
  if (m.ended) return m.stopped;
  if (auto why = m.references.feed(bytes)) {
    m.failure = Failure{std::move(*why), true};
    m.ended = true;
    return err(*m.failure);
  }
  m.events = false;
  while (true) {
    // expat takes an int's worth at a time.
    const std::size_t n = std::min<std::size_t>(bytes.size(), INT_MAX / 2);
    const bool closing = last && n == bytes.size();
    const XML_Status status =
        XML_Parse(m.parser, bytes.data(), static_cast<int>(n), closing ? XML_TRUE : XML_FALSE);
    if (m.thrown) std::rethrow_exception(std::exchange(m.thrown, nullptr));
    if (m.failure) return err(*m.failure);
    if (m.stopped) return true;
    if (status != XML_STATUS_OK) {
      const XML_Error code = XML_GetErrorCode(m.parser);
      m.ended = true;
      m.failure = Failure{fmt::format(
          "line {}, column {}: {}", XML_GetCurrentLineNumber(m.parser),
          XML_GetCurrentColumnNumber(m.parser) + 1,
          code == XML_ERROR_NO_MEMORY ? "the XML is too large to read" : XML_ErrorString(code))};
      return err(*m.failure);
    }
    bytes.remove_prefix(n);
    if (bytes.empty()) break;
  }
  if (last) m.ended = true;
  return false;
}

Result<void, Failure> parse(std::string_view xml, Handler& handler) {
  Parser parser(handler);
  VELMO_TRY(bool stopped, parser.feed(xml, true));
  (void)stopped;
  return {};
}

namespace {

// How much of a reference's body the message quotes.
constexpr std::size_t shown_most = 12;

}  // namespace

std::optional<std::string> ReferenceCheck::feed(std::string_view bytes) {
  // A reference runs from "&#" to the next ";", wherever that is: a body
  // that holds anything but its digits names no character, and the first
  // such reference is the one told.
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    if (!in_) {
      if (amp_ && *p == '#') {
        amp_ = false;
        in_ = true;
        hex_ = bad_ = cut_ = false;
        length_ = 0;
        value_ = 0;
        shown_ = "&#";
        ++p;
        continue;
      }
      const void* amp = std::memchr(p, '&', static_cast<std::size_t>(end - p));
      if (!amp) {
        amp_ = false;
        return std::nullopt;
      }
      p = static_cast<const char*>(amp) + 1;
      amp_ = true;
      continue;
    }
    const char c = *p++;
    if (c == ';') {
      in_ = false;
      const bool empty = length_ == (hex_ ? 1u : 0u);
      if (bad_ || empty || (value_ >= 0xD800 && value_ <= 0xDFFF)) {
        return "a character reference names no character: " + shown_ + (cut_ ? "..." : ";");
      }
      continue;
    }
    if (!cut_) {
      if (length_ == shown_most || c < 0x21 || c > 0x7E) {
        cut_ = true;
      } else {
        shown_ += c;
      }
    }
    if (length_++ == 0 && c == 'x') {
      hex_ = true;
      continue;
    }
    if (bad_) continue;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (hex_ && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (hex_ && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      bad_ = true;
      continue;
    }
    value_ = value_ * (hex_ ? 16 : 10) + static_cast<std::uint32_t>(digit);
    // Leading zeros may be many; a value past the last scalar stays past it.
    if (value_ > 0x10FFFF) bad_ = true;
  }
  return std::nullopt;
}

}  // namespace velmo_core::sheets::xml
