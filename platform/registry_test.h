#pragma once

// One suite of cases for every registry: the fake, the SQLite stand-in and
// the Win32 registry each run it, so that what the unit tests take from the
// fake is what the real registries do. Each registry's test file
// instantiates it (INSTANTIATE_TEST_SUITE_P(Name, RegistrySuite, ...)).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/registry.h"

struct RegistryUnderTest {
  std::string name;
  // The registry, each call the same store; and the paths of two keys that
  // hold nothing when a case begins.
  std::function<std::shared_ptr<Registry>()> open;
  std::string key;
  std::string otherKey;
  // Removes what a case left.
  std::function<void()> clear;
};

struct RegistrySuite : testing::TestWithParam<RegistryUnderTest> {
  void TearDown() override {
    if (GetParam().clear)
      GetParam().clear();
  }
};

// For INSTANTIATE_TEST_SUITE_P: the cases named after the registry.
inline std::string registryName(const testing::TestParamInfo<RegistryUnderTest>& info) {
  return info.param.name;
}
