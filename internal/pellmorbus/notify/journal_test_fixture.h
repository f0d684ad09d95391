// The claim journal of the cloud handler tests: in memory, or over the
// files of the test's home when PELLMOR_TEST_CLAIM_JOURNAL is "file" (the
// second run of the cloud settlement and replay tests does that), so the
// same tests hold for both journals.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/notify/journal.h"

namespace pellmorbus::testing {

using JournalHomeTest = AccountHomeTest;

// The start of operation op on claim of message of profile, whose
// notification is ntf, held by holder.
inline CloudNotificationClaimOperationStart ClaimOperationStart(std::string op, std::string profile,
                                                                std::string message, std::string claim,
                                                                std::string ntf, std::string holder) {
  // The six strings share one type, so a swapped pair still compiles; keep the order op, profile,
  // message, claim, ntf, holder. Fields not named here keep their defaults, for the test to set on
  // the returned value.
  return {.Operation = std::move(op), .Profile = std::move(profile), .LocalMessageID = std::move(message),
          .ClaimID = std::move(claim), .NotificationID = std::move(ntf), .ClaimHolder = std::move(holder)};
}

// Reads the environment afresh on each call and caches nothing, so what counts is the variable as
// it stands when Open runs.
inline bool UseFileClaimJournal() {
  const char* v = std::getenv("PELLMOR_TEST_CLAIM_JOURNAL");
  // The null test comes first because getenv gives null for an unset variable, and a string_view
  // must not be built from null. The match is exact: "file" is true, while "File", "1" or an empty
  // value leave the test on the memory journal.
  return v && std::string_view(v) == "file";
}

// Gives the code under test one journal object whose address stays the same while Open changes
// what lies behind it. Calls go through inner_, both the interface's overrides and the extra
// methods with which a test injects an error or looks at the entries.
class TestClaimJournal final : public ClaimOperationJournal {
 public:
  // Starts on the memory journal, so a test that skips Open still works; the forwards below
  // dereference inner_ unchecked.
  TestClaimJournal() : inner_(std::make_shared<MemoryClaimOperationJournal>()) {}
  // Moves to the files of paths' home when the run asks for it; call before
  // the first use.
  void Open(const Paths& paths) {
    // Puts a new journal in place of the current one and copies nothing across: entries begun
    // earlier stay with the old object. When the variable does not ask for files, paths goes
    // unused.
    if (UseFileClaimJournal()) inner_ = std::make_shared<FileClaimOperationJournal>(paths);
  }
  // Reaches just the journal that inner_ holds now, so an error set before Open is not handed to
  // the file journal that Open then installs.
  void FailAll(base::Error err) { inner_->FailAll(std::move(err)); }
  std::vector<CloudNotificationClaimOperation> Pending() const { return inner_->Pending(); }
  std::vector<CloudNotificationClaimOperation> DoneEntries() const { return inner_->DoneEntries(); }

  // From here down the overrides pass arguments and results through unchanged, with no check or
  // lock of their own, so the errors a test sees are those of the chosen journal. A virtual added
  // to ClaimOperationJournal needs its forward here too, or calls would not reach inner_.
  base::Result<CloudNotificationClaimOperationBegun> BeginCloudNotificationClaimOperation(
      const CloudNotificationClaimOperationStart& start) override {
    return inner_->BeginCloudNotificationClaimOperation(start);
  }
  base::Result<CloudNotificationClaimOperationBegun> BeginDeclinedDuplicateCloudNotificationReleaseOperation(
      std::string_view profile, std::string_view message_id, std::string_view claim_id,
      std::string_view notification_id, base::TimePoint now) override {
    return inner_->BeginDeclinedDuplicateCloudNotificationReleaseOperation(profile, message_id, claim_id,
                                                                          notification_id, now);
  }
  base::Result<CloudNotificationClaimOperationBegun> BeginQuarantinedCloudNotificationAckOperation(
      std::string_view profile, std::string_view credential_profile, std::string_view message_id,
      std::string_view claim_id, std::string_view notification_id, base::TimePoint now) override {
    return inner_->BeginQuarantinedCloudNotificationAckOperation(profile, credential_profile, message_id, claim_id,
                                                                notification_id, now);
  }
  // Three outcomes pass through: an error, a success without a value, and a success with an
  // operation. Test the Result before the optional.
  base::Result<std::optional<CloudNotificationClaimOperation>> ReadDoneCloudNotificationClaimOperation(
      std::string_view op_id) override {
    return inner_->ReadDoneCloudNotificationClaimOperation(op_id);
  }
  base::Result<std::optional<CloudNotificationClaimOperation>> ReadPendingCloudNotificationClaimOperationWithRetry(
      std::string_view op_id) override {
    return inner_->ReadPendingCloudNotificationClaimOperationWithRetry(op_id);
  }
  base::Result<std::optional<CloudNotificationClaimOperation>> FindDoneCloudNotificationActivityComplete(
      const CloudNotificationActivityCompleteKey& key) override {
    return inner_->FindDoneCloudNotificationActivityComplete(key);
  }
  base::Result<std::optional<CloudNotificationClaimOperation>> FindPendingCloudNotificationActivityComplete(
      const CloudNotificationActivityCompleteKey& key) override {
    return inner_->FindPendingCloudNotificationActivityComplete(key);
  }
  base::Result<std::optional<CloudNotificationClaimOperation>> FindDoneCloudNotificationRelease(
      std::string_view profile, std::string_view message_id, std::string_view claim_id,
      std::string_view notification_id, std::string_view release_reason) override {
    return inner_->FindDoneCloudNotificationRelease(profile, message_id, claim_id, notification_id, release_reason);
  }
  base::Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperationsForLocalMessage(
      std::string_view profile, std::string_view message_id) override {
    return inner_->ListPendingCloudNotificationClaimOperationsForLocalMessage(profile, message_id);
  }
  base::Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperationsForMessage(
      std::string_view profile, std::string_view message_id, std::string_view claim_id,
      std::string_view notification_id) override {
    return inner_->ListPendingCloudNotificationClaimOperationsForMessage(profile, message_id, claim_id,
                                                                        notification_id);
  }
  base::Result<std::vector<CloudNotificationClaimOperation>> ListPendingCloudNotificationClaimOperations() override {
    return inner_->ListPendingCloudNotificationClaimOperations();
  }
  base::Error CompleteCloudNotificationClaimOperation(base::TimePoint now,
                                                      const CloudNotificationClaimOperation& entry) override {
    return inner_->CompleteCloudNotificationClaimOperation(now, entry);
  }
  base::Error RecordCloudNotificationClaimOperationAttempt(base::TimePoint now,
                                                           const CloudNotificationClaimOperation& entry) override {
    return inner_->RecordCloudNotificationClaimOperationAttempt(now, entry);
  }
  base::Error RecordCloudNotificationClaimOperationFailure(const base::Error& err, base::TimePoint now,
                                                           const CloudNotificationClaimOperation& entry) override {
    return inner_->RecordCloudNotificationClaimOperationFailure(err, now, entry);
  }
  base::Result<CloudNotificationClaimOperation> EnsureCloudNotificationClaimOperationCredentialProfile(
      const CloudNotificationClaimOperation& entry, std::string_view credential_profile, base::TimePoint now) override {
    return inner_->EnsureCloudNotificationClaimOperationCredentialProfile(entry, credential_profile, now);
  }
  base::Error AbandonCloudNotificationClaimOperation(const CloudNotificationClaimOperation& entry) override {
    return inner_->AbandonCloudNotificationClaimOperation(entry);
  }
  base::Error AbandonPendingCloudNotificationRenewOperations(
      const std::vector<CloudNotificationClaimOperation>& ops) override {
    return inner_->AbandonPendingCloudNotificationRenewOperations(ops);
  }

 private:
  // Held as RecordClaimOperationJournal rather than the plain interface because FailAll, Pending
  // and DoneEntries are called through it; a further kind of journal has to derive from it as
  // well.
  std::shared_ptr<RecordClaimOperationJournal> inner_;
};

}  // namespace pellmorbus::testing
