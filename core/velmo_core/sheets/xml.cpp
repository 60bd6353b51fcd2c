#include "velmo_core/sheets/xml.hpp"

#include <orcus/exception.hpp>
#include <orcus/sax_parser.hpp>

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

}  // namespace

Result<void, std::string> parse(std::string_view xml, Handler& handler) {
  Adapter adapter(handler);
  try {
    orcus::sax_parser<Adapter> parser(xml.data(), xml.size(), adapter);
    parser.parse();
  } catch (const Stop&) {
  } catch (const Refused& r) {
    return err(r.why);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  } catch (...) {
    return err(std::string("the XML can't be read"));
  }
  return {};
}

}  // namespace velmo_core::sheets::xml
