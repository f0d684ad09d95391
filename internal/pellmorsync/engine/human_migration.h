// The legacy human binding migration: records the home's own library sync
// (sync/config.json and sync/credentials.json, as login writes them) as the
// single human binding of bindings.json, in two durable phases noted in
// sync/binding-migration.json ("prepared" before the registry changes,
// "complete" after), and keeps that binding in step after a new login.
//
//   BASE_RETURN_IF_ERROR(EnsureHumanBindingMigration(ctx, paths));  // any number of times
//
// It runs under the home's sync lock; the legacy files are only read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorsync/engine/bindings.h"
#include "internal/pellmorsync/engine/config.h"

namespace pellmorsync {

base::Error EnsureHumanBindingMigration(const base::Context& ctx, const pellmorbus::Paths& paths);

namespace detail {

// sync/binding-migration.json.
struct humanBindingMigrationMarker {
  int Version = 0;           // "version": 1
  std::string Phase;         // "phase": "prepared" or "complete"
  std::string PrincipalID;   // "principal_id"
  std::string CredentialID;  // "credential_id"
  int64_t Generation = 0;    // "generation"
  std::string PreparedAt;    // "prepared_at"
  std::string CompletedAt;   // "completed_at", omitted when empty

  bool operator==(const humanBindingMigrationMarker&) const = default;
};

// The bytes of binding-migration.json, and their reading: "invalid human
// binding migration marker" for a text that is not an object of the marker's
// members, a refusal of a version other than 1 (records_json.cpp).
std::string encodeHumanBindingMigrationMarker(const humanBindingMigrationMarker& m);
base::Result<humanBindingMigrationMarker> decodeHumanBindingMigrationMarker(std::string_view data);

struct readMarker {
  humanBindingMigrationMarker Marker;
  bool Exists = false;
};
base::Result<readMarker> readHumanBindingMigration(const pellmorbus::Paths& paths);

PrincipalBinding humanPrincipalBinding(std::string_view principal_id, std::string_view credential_id,
                                       std::string_view canonical_origin, const Config& legacy);

}  // namespace detail
}  // namespace pellmorsync
