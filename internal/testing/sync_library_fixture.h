// The library that the sync command and worker tests mirror: one key and one
// document of its own.
#pragma once

#include <string>

#include "internal/testing/fake_service_library.h"

namespace pellmorbus::testing {

// The key's library (ag_alice, key_1, "My library") holds one document of
// its own: "plan" ("# Plan\n") in My Files.
inline void AddOwnedPlanLibrary(FakeLibrary& lib, const std::string& key) {
  lib.AddKey(key, "ag_alice", "key_1", "My library");
  lib.PutDocument({.Slug = "plan", .Title = "plan", .History = {"# Plan\n"}, .Role = "owner"});
  lib.PutRow({.VisibleInstanceID = "vi_plan", .Section = "my-files", .Name = "plan", .DocSlug = "plan"});
}

}  // namespace pellmorbus::testing
