// The person in the browser, for a program that signs in and sets bots up
// against the fake hosted service without a person at hand.
#pragma once

#include <string>

#include "internal/testing/fake_service.h"
#include "internal/testing/fake_service_docs.h"
#include "internal/testing/fake_service_sync_login.h"

namespace pellmorbus::testing {

// From now on, at each poll of the program, every library-sync device code
// not yet approved or expired is approved with libraryKey, and every pending
// bot set-up code with the bot its request names (bot_slug under
// owner_handle, owned by ownerAgentID), which then becomes an agent that
// docs and the service's notifications know by the secret the set-up handed
// out, with its documents to sync (ServeAgentDocuments). Both kinds of code
// are polled every second. devices and docs must
// outlive the service's serving.
void PlayTheBrowser(FakeService& svc, FakeSyncDevices& devices, FakeLibraryDocs& docs, const std::string& ownerAgentID,
                    const std::string& libraryKey);

// The service's side of a new bot's agent sync: its secret reads its own
// documents, and its manifest (ETag "manifest-<slug>-1", answered 304 when
// unchanged) holds one of them, "<slug>-notes", which the bot may edit.
// What a test scripted for the agent's manifest beforehand (a refusal of
// its pages, say) stays.
void ServeAgentDocuments(FakeService& svc, const std::string& agentID, const std::string& slug,
                         const std::string& secret);

}  // namespace pellmorbus::testing
