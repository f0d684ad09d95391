/*
 * Approves waiting sign-ins and bot set-ups whenever a poll arrives, so the polling program is
 * answered as if someone had clicked through. PlayTheBrowser installs the hook; approveWhatWaits
 * does the work on copies of the code lists and hands each new bot to ServeAgentDocuments. The
 * hook locks the service's own state through SetupCodes, so it must not run while that lock is
 * held.
 */
#include "internal/testing/fake_service_browser.h"

#include <nlohmann/json.hpp>

#include "internal/testing/fake_service_ferlins.h"
#include "internal/testing/fake_service_notify.h"
#include "internal/testing/fake_service_principal_docs.h"

namespace pellmorbus::testing {
namespace {

void approveWhatWaits(FakeService& svc, FakeSyncDevices& devices, FakeLibraryDocs& docs,
                      const std::string& ownerAgentID, const std::string& libraryKey) {
  for (const auto& c : devices.Codes()) {
    if (!c.ApprovedKey && !c.Expired) devices.Approve(c.UserCode, libraryKey);
  }
  for (const auto& c : svc.Ferlins().SetupCodes()) {
    if (c.State != FakeSetupCodeState::kPending) continue;
    // Parsing without exceptions turns a malformed body into a discarded value, which is no
    // object, so such a code simply stays pending.
    auto body = nlohmann::json::parse(c.Body, nullptr, false);
    if (!body.is_object()) continue;
    // With slug "scout" and owner "acme" the bot is bot_scout, ag_scout and handle "acme.scout".
    const std::string slug = body.value("bot_slug", ""), owner = body.value("owner_handle", "");
    FakeFerlinsBot bot{.OwnerAgentID = ownerAgentID,
                       .BotID = "bot_" + slug,
                       .BotAgentID = "ag_" + slug,
                       .BotSlug = slug,
                       .BotHandle = owner + "." + slug,
                       .BotName = slug,
                       .AgentInstructions = "read the inbox"};
    if (!svc.Ferlins().ApproveSetup(c.UserCode, bot)) continue;
    // The agent secret is minted by the approval, and c is a copy taken before it, so the list is
    // fetched again to find it.
    for (const auto& done : svc.Ferlins().SetupCodes()) {
      if (done.UserCode != c.UserCode) continue;
      docs.AddAgent(done.AgentSecret, bot.BotHandle);
      svc.Notifications().AddAgent(bot.BotHandle, bot.BotAgentID, done.AgentSecret);
      ServeAgentDocuments(svc, bot.BotAgentID, slug, done.AgentSecret);
    }
  }
}

}  // namespace

void ServeAgentDocuments(FakeService& svc, const std::string& agentID, const std::string& slug,
                         const std::string& secret) {
  const std::string note = slug + "-notes";
  FakePrincipalDocs& docs = svc.PrincipalDocs();
  docs.AddAgent(secret, agentID);
  docs.Put(note, "# Notes\n\nWhat " + slug + " keeps between sessions.\n", 1, "lin_" + slug);
  docs.EditManifest(agentID, [&](FakeAgentManifest& m) {
    // The row must name the document just put under the same note name.
    m.Rows = {FakeManifestRowFor("pl_" + slug, note)};
    m.SnapshotID = "snap_" + slug + "_1";
    m.ETag = "\"manifest-" + slug + "-1\"";
  });
}

void PlayTheBrowser(FakeService& svc, FakeSyncDevices& devices, FakeLibraryDocs& docs, const std::string& ownerAgentID,
                    const std::string& libraryKey) {
  devices.SetInterval(1);
  svc.Ferlins().SetSetupInterval(1);
  // The two strings are captured by value since the hook outlives this call.
  svc.OnArrival("*/poll", [&svc, &devices, &docs, ownerAgentID, libraryKey](const FakeHTTPRequest&) {
    approveWhatWaits(svc, devices, docs, ownerAgentID, libraryKey);
  });
}

}  // namespace pellmorbus::testing
