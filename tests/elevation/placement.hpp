// The placement tests' fixture: a staged bundle, an install folder and the
// fake authorisation agent.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "fake_pkexec.hpp"
#include "support/scoped_env.hpp"
#include "support/scoped_umask.hpp"
#include "support/temp_dir.hpp"

namespace elevation_test {

namespace fs = std::filesystem;

// A staged bundle, an install folder and a private TMPDIR, with the fake
// agent on PATH. Folders made without an explicit mode are 0755 whatever the
// caller's umask: under umask 002 with a primary group shared with other
// accounts, the folder check would refuse them.
struct Placement : ::testing::Test {
  test::ScopedUmask umask{022};
  test::TempDir dir;
  test::FakePkexec agent;
  test::ScopedEnv env;
  fs::path tmp = dir / "tmp";
  fs::path staged = dir / "stage" / "Foo.ofx.bundle";
  fs::path root = dir / "plugins" / "OFX";
  fs::path target = root / "Foo.ofx.bundle";
  int started = 0;
  std::function<void()> on_started = [this] { ++started; };

  void SetUp() override {
    fs::create_directories(tmp);
    env.set("TMPDIR", tmp.string());
    ASSERT_TRUE(test::write_file(staged / "Contents" / "Info.plist", "new plist"));
    ASSERT_TRUE(test::write_file(staged / "Contents" / "Linux-x86-64" / "Foo.ofx", "new code"));
  }

  bool tmp_is_empty() const { return fs::is_empty(tmp); }
};

}  // namespace elevation_test
