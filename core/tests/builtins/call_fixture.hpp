#pragma once
// What a builtin call stands on in these tests: a real app file with a vault
// in memory, a run log beside it and a small runtime.

#include <gtest/gtest.h>

#include <memory>

#include "store/temp.hpp"
#include "velmo_core/builtins/call.hpp"
#include "velmo_core/logs/logs.hpp"
#include "velmo_core/store/memory_vault.hpp"
#include "velmo_core/store/store.hpp"

namespace velmo_core::builtins::testing {

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::open_file(dir_.file("app.velmodb"));
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    store_ = std::move(opened).value();
    ASSERT_TRUE(store_->set_vault(std::make_shared<store::assignments::MemoryVault>()).ok());
    auto log = logs::Logs::open(dir_.path() / "log", 1ull << 30, 30);
    ASSERT_TRUE(log.ok()) << log.error();
    logs_ = std::move(log).value();
  }

  velmo_test::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<logs::Logs> logs_;
  runtime::Runtime rt_{[] {
    runtime::Runtime::Options o;
    o.workers = 2;
    return o;
  }()};
};

}  // namespace velmo_core::builtins::testing
