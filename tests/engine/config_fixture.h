// tests/engine/config_fixture.h — the set-up of tests that read "Config.lua": a data
// tree as the working folder, and the settings the file fills (the host record, the
// key and pad bindings) empty before and after each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixture.h"
#include "input.h"
#include "main_loop.h"

class ConfigTest : public ::testing::Test {
protected:
  DataTree tree;
  std::string previous_dir;

  void SetUp() override {
    previous_dir = std::filesystem::current_path();
    std::filesystem::current_path(tree.root);
    reset_settings();
  }
  void TearDown() override {
    reset_settings();
    std::filesystem::current_path(previous_dir);
  }
  static void reset_settings() {
    free(host.mod_path);
    host = HostSettings{0, 1, nullptr, false};
    free(bindings.entries);
    bindings = BindingList{0, nullptr};
    clear_pad_bindings();
  }
};
