// A home's base directories and a fresh message store in it, closed again:
// the state `bus init` leaves for a program under test.
#pragma once

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus::testing {

inline void CreateHomeWithStore(const Paths& paths) {
  ASSERT_FALSE(EnsureBaseDirs(paths));
  auto store = OpenStore(base::Background(), paths);
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_FALSE(store->Close());
}

}  // namespace pellmorbus::testing
