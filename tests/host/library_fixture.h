// Loads the built library afresh for every test, as a host does.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "tarvelo.h"
#include "tarvelo_loader.h"

#ifndef TARVELO_LIBRARY_PATH
#error "TARVELO_LIBRARY_PATH must name the library under test"
#endif

class LoadedLibrary : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tarvelo_load(&nn, TARVELO_LIBRARY_PATH)) << TARVELO_LIBRARY_PATH; }
  void TearDown() override { tarvelo_unload(&nn); }

  // Runs f on a new thread, whose weight generator is fresh.
  template <typename F>
  static void on_fresh_thread(F f) {
    std::thread(f).join();
  }

  TarveloApi nn{};
};
