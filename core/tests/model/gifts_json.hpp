#pragma once
// The gifts app's definition as a JSON value, for the tests that change it
// before they load or validate it.

#include <gtest/gtest.h>

#include <string_view>

#include "app_fixture.hpp"
#include "velmo_core/json/reader.hpp"

namespace velmo_core::model::testing {

inline json::Value j(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

inline json::Value base() {
  return j(gifts_app);
}

}  // namespace velmo_core::model::testing
