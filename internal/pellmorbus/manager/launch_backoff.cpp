/*
 * Holds back repeated launches of a bot whose program keeps failing, with one pause per profile
 * and bot pair. Failed records the error and lengthens the pause, Refusal hands that error back
 * while the pause runs, and Pauses lists the entries. A pause is tied to the program's
 * fingerprint, so a changed program drops it. The map is shared between callers and is touched
 * only under mu_.
 */
#include "internal/pellmorbus/manager/launch_backoff.h"

#include <algorithm>

#include "internal/base/text.h"
#include "internal/pellmorbus/home/command_line.h"

namespace pellmorbus {

std::string SessionsStartCommand(const Paths& paths, std::string_view bot) {
  // Quoting keeps a bot name with spaces or shell characters a single argument when the command is
  // pasted into a shell.
  return PellmorCommandFor(paths, "sessions start --bot " + base::ShellQuoteWord(bot));
}

}  // namespace pellmorbus

namespace pellmorbus::detail {

std::optional<SocketError> LaunchBackoff::Refusal(std::string_view profile, std::string_view bot, base::TimePoint now,
                                                  std::string_view programFingerprint, std::string_view startNow) {
  std::lock_guard lock(mu_);
  auto it = pauses_.find({std::string(profile), std::string(bot)});
  if (it == pauses_.end()) return std::nullopt;
  const Pause& p = it->second;
  // A program that appeared, went or changed may start now; a pause that
  // ran out lets one launch try (its failure doubles the next pause).
  if (p.fingerprint != programFingerprint) {
    pauses_.erase(it);
    return std::nullopt;
  }
  // The expired entry stays in the map, because its failure count sets the length of the next
  // pause.
  if (now >= p.until) return std::nullopt;
  // Works on a copy, so the stored error doesn't gain another suffix with each refusal.
  SocketError refusal = p.error;
  refusal.Message += "; automatic launches of " + std::string(bot) + " pause until " +
                     base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(p.until)) + " (`" +
                     std::string(startNow) + "` tries now)";
  return refusal;
}

void LaunchBackoff::Failed(std::string_view profile, std::string_view bot, base::TimePoint now,
                           std::string_view program, std::string_view programFingerprint, const SocketError& error,
                           std::chrono::nanoseconds first, std::chrono::nanoseconds longest) {
  std::lock_guard lock(mu_);
  Pause& p = pauses_[{std::string(profile), std::string(bot)}];
  // Failures of a different program don't count against this one, so its wait starts again at
  // first.
  if (p.fingerprint != programFingerprint) p.failures = 0;
  std::chrono::nanoseconds wait = first;
  // With first 10s and longest 60s, successive failures wait 10s, 20s, 40s, then 80s cut to 60s by
  // the min below. Stopping at longest also keeps a high failure count from doubling without end.
  for (int i = 0; i < p.failures && wait < longest; ++i) wait *= 2;
  p.failures++;
  p.until = now + std::chrono::duration_cast<base::TimePoint::duration>(std::min(wait, longest));
  p.program = std::string(program);
  p.fingerprint = std::string(programFingerprint);
  p.error = error;
}

std::vector<LaunchBackoff::Paused> LaunchBackoff::Pauses(
    const std::function<std::string(std::string_view program)>& fingerprintOf) {
  // The programs are looked up (a walk of PATH each) without the lock.
  std::vector<std::pair<std::pair<std::string, std::string>, Pause>> entries;
  {
    std::lock_guard lock(mu_);
    entries.assign(pauses_.begin(), pauses_.end());
  }
  std::vector<Paused> out;
  // These pointers stay valid because entries isn't modified after the snapshot.
  std::vector<const std::pair<std::pair<std::string, std::string>, Pause>*> stale;
  for (const auto& entry : entries) {
    const auto& [key, p] = entry;
    // Without a fingerprintOf callback nothing counts as stale. Pauses that have run out are
    // listed too, so until may lie in the past.
    if (fingerprintOf && fingerprintOf(p.program) != p.fingerprint) {
      stale.push_back(&entry);
      continue;
    }
    out.push_back({key.first, key.second, p.failures, p.until, p.error});
  }
  if (!stale.empty()) {
    std::lock_guard lock(mu_);
    for (const auto* entry : stale) {
      // A failure recorded meanwhile keeps its own pause.
      auto it = pauses_.find(entry->first);
      if (it != pauses_.end() && it->second.fingerprint == entry->second.fingerprint &&
          it->second.until == entry->second.until) {
        pauses_.erase(it);
      }
    }
  }
  return out;
}

void LaunchBackoff::Clear(std::string_view profile, std::string_view bot) {
  std::lock_guard lock(mu_);
  // The failure count goes with the entry, so a later failure waits only first again; an absent
  // pair is a no-op.
  pauses_.erase({std::string(profile), std::string(bot)});
}

void LaunchBackoff::ClearAll() {
  std::lock_guard lock(mu_);
  pauses_.clear();
}

}  // namespace pellmorbus::detail
