#pragma once
// What a custom block's page reports when it fails.

#include <string>

#include "velmo_core/json/reader.hpp"

namespace api::custom {

struct Failure {
  std::string block;
  std::string message;
};

}  // namespace api::custom

template <>
struct velmo_core::json::Read<api::custom::Failure> {
  static void read(Reader& r, api::custom::Failure& out) {
    r.record("Failure", Unknown::refuse, required("block", out.block),
             required("message", out.message));
  }
};
