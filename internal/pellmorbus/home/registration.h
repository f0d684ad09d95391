// Saved-account registration: binds a sign-in's pairing to one saved account
// and home (an existing match, an unclaimed built-in account, or a newly
// allocated name below the root home), runs the caller's credential step and
// writes the registry, all under the registry lock (and, for a newly bound
// home, that home's sync lock).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pellmorbus/home/accounts_registry.h"
#include "internal/pellmorbus/home/principal.h"

namespace pellmorbus {

// Undoes what a credential step did.
using CredentialRollback = std::function<base::Error()>;
// Stores the pairing credential in the registered account's home; answers a
// rollback (which may be empty).
using CredentialStep = std::function<base::Result<CredentialRollback>(const Principal&)>;

struct RegisteredPrincipal {
  Principal principal;
  bool newly_bound = false;  // claimed a built-in record or allocated a new name
};

// origin: the login origin; account: the owner handle; account_id: the
// canonical account id of the pairing (or the handle). step may be empty.
base::Result<RegisteredPrincipal> RegisterPrincipal(std::string_view origin, std::string_view account,
                                                    std::string_view account_id, const CredentialStep& step);

namespace detail {

struct matchedRecord {
  std::string name;
  principalRecord record;
  bool newly_bound = false;
};
base::Result<matchedRecord> findOrAllocatePrincipalRecord(const principalRegistry& registry,
                                                          const std::string& origin, const std::string& account,
                                                          const std::string& account_id);
base::Result<bool> principalRecordCanAdoptLogin(const principalRecord& record, const std::string& origin,
                                                const std::string& account, const std::string& account_id);
base::Error validatePrincipalSyncAccountForLogin(const std::string& home, const std::string& account,
                                                 const std::string& account_id);
base::Error validateNewPrincipalHomeForLogin(const std::string& home, const std::string& origin,
                                             const std::string& account_id);
struct syncAccountForAdoption {
  std::string account;  // human_id
  std::string origin;   // base_url
};
base::Result<syncAccountForAdoption> readPrincipalSyncAccountForAdoption(const std::string& home);
base::Error ensurePrincipalHome(const Principal& principal);
std::string allocatedPrincipalName(const std::string& origin, const std::string& account,
                                   const std::string& account_id);

}  // namespace detail
}  // namespace pellmorbus
