/*
 * Reads a screen's title, record, parameter names and body, reducing the parameters to their bare
 * names.
 */
#include "velmo_core/model/screen.hpp"

namespace velmo_core::model {

std::vector<std::string> names(json::Reader& r) {
  std::vector<std::string> out;
  r.map([&](json::Reader& r, const std::string& key) {
    out.push_back(key);
    // The value has to be consumed before the reader can go on to the next key.
    r.skip();
  });
  return out;
}

}  // namespace velmo_core::model

namespace velmo_core::json {

void Read<model::ScreenRecord>::read(Reader& r, model::ScreenRecord& out) {
  r.record("ScreenRecord", Unknown::skip, required("table", out.table));
}

void Read<model::Screen>::read(Reader& r, model::Screen& out) {
  // Read through `Names` so that the keys of an object are taken; a plain vector of strings would
  // be read as a list.
  model::Names params;
  r.record("Screen", Unknown::skip, required("title", out.title), optional("record", out.record),
           defaulted("params", params), required("body", out.body));
  out.params = std::move(params.list);
}

}  // namespace velmo_core::json
