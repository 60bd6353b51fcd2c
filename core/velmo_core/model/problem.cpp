/*
 * Turns problems into a line of text or into JSON objects; an empty path is left out of the text
 * but stays in the JSON as "".
 */
#include "velmo_core/model/problem.hpp"

namespace velmo_core::model {

std::string Problem::text() const {
  return path.empty() ? message : path + ": " + message;
}

json::Value Problem::to_json() const {
  json::Value v = json::Value::object();
  v["path"] = path;
  v["message"] = message;
  return v;
}

json::Value to_json(const std::vector<Problem>& problems) {
  json::Value out = json::Value::array();
  for (const auto& p : problems) out.push_back(p.to_json());
  return out;
}

}  // namespace velmo_core::model
