#pragma once
// A test suite that shares one Apache for all its tests: started before the first, stopped
// after the last. A test fails with Apache's own log when it did not start.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "apache_dav.hpp"

namespace kivo::testing {

class ApacheDavSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      apache() = ApacheDav::start();
    } catch (const std::exception& e) {
      start_error() = e.what();
    }
  }
  static void TearDownTestSuite() { apache().reset(); }
  void SetUp() override { ASSERT_NE(apache(), nullptr) << start_error(); }

  // Suites run one after another, so one slot serves them all: filled when a suite starts,
  // emptied when it ends.
  static std::unique_ptr<ApacheDav>& apache() {
    static std::unique_ptr<ApacheDav> server;
    return server;
  }
  static std::string& start_error() {
    static std::string text;
    return text;
  }
};

}  // namespace kivo::testing
