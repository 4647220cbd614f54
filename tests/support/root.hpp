#pragma once
// Tests that create network namespaces or TUN devices skip themselves without root.
#include <unistd.h>

#include <gtest/gtest.h>

#define TW_SKIP_UNLESS_ROOT()                                                                   \
  do {                                                                                          \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: creates network namespaces and TUN devices"; \
  } while (0)
