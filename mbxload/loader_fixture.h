#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "contract/store.h"
#include "mbxload/loader.h"
#include "platform/fake.h"

// A run of mbxload over a fake registry and file system, for the tests of
// the loader and of the definitions line.
struct LoaderTest : testing::Test {
  FakeRegistry registry;
  FakeFileSystem files;

  // An empty registry again, with write transactions or without, then its
  // "Version".
  void reinstall(const std::string& version, bool transactions = false) {
    registry = FakeRegistry();
    registry.transactions = transactions;
    install(version);
  }
  void install(const std::string& version) { registry.setText(kStoreKey, "Version", version); }
  // A store of version 1.02 with four mailboxes, and no write seen yet.
  void fourOldSlots() {
    registry.keys.clear();
    install("1 2 4");
    for (int i = 0; i < 4; ++i)
      slot(i, "Pold" + std::to_string(i) + " old");
    registry.writes.clear();
  }
  void slot(int i, const std::string& text) {
    registry.setText(kStoreKey, "M" + std::to_string(i), text);
  }

  std::string load(const std::string& content) {
    files.files["users.txt"] = content;
    return run({"mbxload", "users.txt"});
  }

  // The exit status of the last run.
  int status = -1;
  // What the last run wrote to standard error.
  std::string errors;

  std::string run(std::vector<const char*> args) {
    std::ostringstream out;
    std::ostringstream diagnostics;
    status = runMbxload(static_cast<int>(args.size()), args.data(), out, files, registry,
                        &diagnostics);
    errors = diagnostics.str();
    EXPECT_EQ(registry.openKeys, 0);
    EXPECT_EQ(registry.unlockedWrites, 0) << "a load writes only with the load lock";
    EXPECT_FALSE(registry.lockHeld);
    return out.str();
  }

  // "Version", then every slot the header counts.
  std::vector<std::string> store() const {
    std::vector<std::string> v{registry.text(kStoreKey, "Version")};
    std::istringstream header(v[0]);
    int major = 0, minor = 0, count = 0;
    header >> major >> minor >> count;
    for (int i = 0; i < count; ++i)
      v.push_back(registry.text(kStoreKey, "M" + std::to_string(i)));
    return v;
  }
};

typedef std::vector<std::string> Strings;
