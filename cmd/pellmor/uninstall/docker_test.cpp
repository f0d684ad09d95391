/*
 * Drives the Docker part of uninstall against a fake docker program and a temporary home tree. A
 * home's marker or its saved account gives a target, the target's slug selects containers and
 * volumes, and the plan and removal functions append actions to an uninstallResult that the tests
 * look up by name. Planning may only list things; removal acts on the same selection. The second
 * fixture adds a state volume that can hold pairings and follows the teardown in the order it
 * needs: revoke, seal, clear, verify, unseal. The tests inspect the volume as a plain directory,
 * so their checks do not depend on what the actions report.
 */
#include "cmd/pellmor/uninstall/docker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/pellmor/constants.h"
#include "internal/base/sys.h"
#include "internal/pellmorbus/constants.h"
#include "internal/pellmorbus/home/daemon_auth.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/uninstall/external.h"
#include "internal/testing/fake_docker.h"
#include "internal/testing/fake_service.h"
#include "pellmor_build_info.h"

namespace pellmor::cmd {
namespace {

using json = nlohmann::json;
using pellmorbus::uninstallAction;
using pellmorbus::uninstallResult;
using ::testing::HasSubstr;

// HOME in the test tree; the account home is the default production home
// (slug "pellmor-example"); the fake docker first on PATH.
class UninstallDockerTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Values inherited from the shell that runs the tests would change the results:
    // PELLMOR_IO_AGENT_IMAGE, for one, replaces the whole fallback image list. Tests that want it
    // set do so after this point.
    for (const char* v : {"PELLMOR_IO_BASE_URL", "PELLMOR_IO_STAGING_BASE_URL", "PELLMOR_IO_ENV",
                          "PELLMOR_IO_AGENT_IMAGE", "PELLMOR_IO_ACCOUNT"}) {
      UnsetEnv(v);
    }
    // The two default homes are siblings. Target lookup for the staging one may consult the marker
    // in the production one, so both paths have to exist under the same user directory.
    home_ = P("user/.pellmor-io");
    staging_ = P("user/.pellmor-io-staging");
    docker_ = std::make_unique<pellmorbus::testing::FakeDocker>(P("docker"));
  }
  void TearDown() override {
    // The fake docker was given a path in the temporary tree, so it is destroyed before the base
    // class tears down, the reverse of SetUp.
    docker_.reset();
    TempDirTest::TearDown();
  }
  // A marker in home's bus directory.
  void Marker(const std::string& home, const json& marker) {
    // These calls return an error that is false on success, so ASSERT_FALSE here means "it
    // worked". A failed assertion leaves only this helper, not the test that called it. Calling
    // Marker again for the same home replaces its marker, which several tests rely on.
    ASSERT_FALSE(base::MkdirAll(home + "/bus", 0700));
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(home + "/bus/docker-agent.json", marker.dump(), 0600));
  }
  void Container(const std::string& name, const std::string& image = "") {
    docker_->AddContainer(name, std::nullopt, true);
    // Edits the fake's stored state directly, so later listings report this image. An empty image
    // leaves the container as AddContainer made it.
    if (!image.empty()) docker_->Edit([&](json& st) { st["containers"][name]["image"] = image; });
  }
  uninstallResult Result() {
    uninstallResult r;
    // addDockerPlanActions takes no target, so this field is the only argument that tells it which
    // home is being uninstalled.
    r.Home = home_;
    return r;
  }
  // Gives the first action of that name, or null when there is none, which tests use to show that
  // a step was not planned. The pointer goes into r.Actions, so it is valid only while r lives and
  // its list does not grow.
  const uninstallAction* Find(const uninstallResult& r, std::string_view name) {
    for (const auto& a : r.Actions) {
      if (a.Name == name) return &a;
    }
    return nullptr;
  }
  // Nothing but the two listings reached docker.
  void ExpectOnlyListings() {
    for (const auto& c : docker_->Calls()) {
      // rfind with position 0 can match only at the start, so the command itself has to be a
      // listing; the same words later in the arguments do not count.
      EXPECT_TRUE(c.Joined().rfind("ps -a --format", 0) == 0 || c.Joined().rfind("volume ls", 0) == 0) << c.Joined();
    }
  }

  std::string home_, staging_;
  std::unique_ptr<pellmorbus::testing::FakeDocker> docker_;
};

TEST(UninstallDockerNames, ListingParsers) {
  // A tab separates name from image. The blank line and "other" are dropped for lacking the agent
  // prefix, while "pellmor-agent-b" has no tab and is kept with an empty image, so a container is
  // not lost because its image is unknown.
  auto images = parseDockerAgentContainerImages("pellmor-agent-a\timg:1\n\nother\tx\npellmor-agent-b\n");
  EXPECT_EQ(images, (std::map<std::string, std::string>{{"pellmor-agent-a", "img:1"}, {"pellmor-agent-b", ""}}));
  // Names are trimmed, filtered by prefix and sorted: z comes before a in the input and after it
  // in the result.
  EXPECT_EQ(filterPellmorAgentNames(" pellmor-agent-z \nfoo\npellmor-agent-a\n"),
            (std::vector<std::string>{"pellmor-agent-a", "pellmor-agent-z"}));
  EXPECT_TRUE(safeProjectedAgentFilename("a.json"));
  // Projected names are joined to a directory and the result may be deleted, so a name has to be a
  // plain one with a stem and a .json ending. Both kinds of slash are refused, and so is the
  // manifest's own name.
  for (const char* bad : {"", ".json", "../x.json", "a/b.json", "a\\b.json", "a.txt", ".pellmor-agent-projected.manifest"}) {
    EXPECT_FALSE(safeProjectedAgentFilename(bad)) << bad;
  }
  EXPECT_EQ(dockerRuntimeMarkerHomeFromPath("/h/bus/docker-agent.json"), "/h");
  // The home is recovered only when the marker's parent directory is "bus"; any other layout gives
  // an empty string instead of a wrong home.
  EXPECT_EQ(dockerRuntimeMarkerHomeFromPath("/h/x/docker-agent.json"), "");
}

TEST_F(UninstallDockerTest, TargetsFromMarkers) {
  // No marker: the home's origin.
  dockerUninstallTarget plain = dockerUninstallTargetForHome(home_);
  EXPECT_EQ(plain.slug, "pellmor-example");
  // exact tells whether a marker supplied the target. Here the slug is derived from the home's
  // origin, so it stays false.
  EXPECT_FALSE(plain.exact);
  EXPECT_FALSE(plain.untrusted);

  // An invalid marker: untrusted, one warning naming the marker.
  Marker(home_, {{"container", "pellmor-agent-x"}});
  dockerUninstallTarget bad = dockerUninstallTargetForHome(home_);
  EXPECT_TRUE(bad.untrusted);
  ASSERT_EQ(bad.warnings.size(), 1u);
  EXPECT_THAT(bad.warnings[0], HasSubstr(home_ + "/bus/docker-agent.json: "));
  EXPECT_EQ(bad.slug, "pellmor-example");

  // The staging default home takes the production home's non-production
  // marker, exactly; a production base URL there gives no fallback.
  Marker(home_, {{"base_url", "https://dev.example/"}, {"container", "pellmor-agent-dev"}});
  dockerUninstallTarget fallback = dockerUninstallTargetForHome(staging_);
  EXPECT_TRUE(fallback.exact);
  // The slug is the container name without its "pellmor-agent-" prefix; the host dev.example would
  // have given "dev-example". The base URL loses its trailing slash.
  EXPECT_EQ(fallback.slug, "dev");
  EXPECT_EQ(fallback.target.BaseURL, "https://dev.example");
  Marker(home_, {{"base_url", std::string(pellmorbus::kProductionOrigin)}});
  dockerUninstallTarget none = dockerUninstallTargetForHome(staging_);
  EXPECT_FALSE(none.exact);
  EXPECT_EQ(none.slug, "staging-pellmor-example");
}

// Without a marker of its own a home's runtime is the one named after its
// account, and only while no other account home's marker names it; a home
// no saved account names has none.
TEST_F(UninstallDockerTest, TargetsOfTheAccounts) {
  // The last part of the path is also the account's key in the config below, and it becomes the
  // suffix of the slug after a double dash. The default account gets the origin's slug with no
  // suffix.
  const std::string bob = home_ + "/principals/bob-0123456789ab";
  const std::string carol = P("user/carol");
  ASSERT_FALSE(base::MkdirAll(P("user/.config/pellmor-io"), 0700));
  // Names alice and bob but not carol. Carol's home does exist on disk, so her empty slug comes
  // from the missing account entry and not from a missing directory.
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(
      P("user/.config/pellmor-io/config.toml"),
      "schema_version = 1\n\n[principals.default]\norigin = \"https://pellmor.example\"\naccount = \"alice\"\n"
      "home = \"" + home_ + "\"\n\n[principals.bob-0123456789ab]\norigin = \"https://pellmor.example\"\n"
      "account = \"ag_bob\"\nhome = \"" + bob + "\"\n",
      0600));
  ASSERT_FALSE(base::MkdirAll(bob + "/bus", 0700));
  ASSERT_FALSE(base::MkdirAll(carol + "/bus", 0700));
  struct Case {
    std::string home, slug;
  } cases[] = {{home_, "pellmor-example"}, {bob, "pellmor-example--bob-0123456789ab"}, {carol, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home);
    dockerUninstallTarget t = dockerUninstallTargetForHome(c.home);
    EXPECT_EQ(t.slug, c.slug);
    EXPECT_FALSE(t.exact);
    EXPECT_FALSE(t.untrusted);
    // An empty slug means there is nothing this home may remove, and unclaimed then holds the
    // reason. When a slug is found, unclaimed is empty.
    if (c.slug.empty()) {
      EXPECT_THAT(t.unclaimed, HasSubstr("no saved account names this home"));
    } else {
      EXPECT_EQ(t.target.Container, "pellmor-agent-" + c.slug);
      EXPECT_EQ(t.unclaimed, "");
    }
  }

  // bob's marker (written before accounts had names of their own, so naming
  // the origin's container) makes that container bob's, not the default
  // account's; bob's own target is then the marker's.
  Marker(bob, {{"base_url", "https://pellmor.example"}});
  dockerUninstallTarget alice = dockerUninstallTargetForHome(home_);
  EXPECT_EQ(alice.slug, "");
  EXPECT_EQ(alice.unclaimed, "pellmor-agent-pellmor-example is named by the Docker runtime marker " + bob +
                                 "/bus/docker-agent.json of another account home");
  dockerUninstallTarget bobs = dockerUninstallTargetForHome(bob);
  EXPECT_TRUE(bobs.exact);
  EXPECT_EQ(bobs.slug, "pellmor-example");
  // A marker of another home that cannot be read proves nothing either way.
  Marker(bob, {{"container", "pellmor-agent-x"}});
  // Doubt counts against removal: the slug is empty just as when bob's marker does name the
  // container, and only the reason differs.
  EXPECT_EQ(dockerUninstallTargetForHome(home_).slug, "");
  EXPECT_THAT(dockerUninstallTargetForHome(home_).unclaimed, HasSubstr("could not be checked against"));
  // One that names another container leaves the name to its account.
  Marker(bob, {{"base_url", "https://pellmor.example"}, {"container", "pellmor-agent-pellmor-example--bob"}});
  EXPECT_EQ(dockerUninstallTargetForHome(home_).slug, "pellmor-example");
  // A home with no runtime of its own finds no marker of another's to
  // remove, not even one of its origin in the default home.
  Marker(home_, {{"base_url", "https://pellmor.example"}});
  EXPECT_TRUE(dockerRuntimeMarkersForUninstall(carol, dockerUninstallTargetForHome(carol).target).markers.empty());
  // Both homes now hold a marker for the same origin, but bob's names the container ending in
  // "--bob", so the default home's marker is not listed for him.
  EXPECT_EQ(dockerRuntimeMarkersForUninstall(bob, dockerUninstallTargetForHome(bob).target).markers,
            std::vector<std::string>{bob + "/bus/docker-agent.json"});
}

TEST_F(UninstallDockerTest, ListingSplitsThisOriginFromOthers) {
  docker_->AddVolume("pellmor-agent-state-pellmor-example", std::nullopt);
  docker_->AddVolume("pellmor-agent-cache-x", std::nullopt);
  // With only volumes present, the volume whose name ends in the slug is ours, and any other agent
  // volume is reported separately and not dropped.
  auto only = listDockerAgentArtifacts(base::Background(), docker_->Program(), "pellmor-example");
  ASSERT_TRUE(only) << only.error().Message();
  EXPECT_TRUE(only->containers.empty());
  EXPECT_EQ(only->volumes, std::vector<std::string>{"pellmor-agent-state-pellmor-example"});
  EXPECT_EQ(only->otherVolumes, std::vector<std::string>{"pellmor-agent-cache-x"});
  EXPECT_FALSE(only->agentContainersPresent);

  // A lone runtime of another name is never taken for this one's, nor is
  // one whose name only begins with it; an empty slug has nothing.
  Container("pellmor-agent-b", "img:b");
  docker_->AddVolume("pellmor-agent-state-b", std::nullopt);
  Container("pellmor-agent-pellmor-example--bob", "img:bob");
  docker_->AddVolume("pellmor-agent-state-pellmor-example--bob", std::nullopt);
  // "zzz" matches nothing. The empty slug is what an unclaimed home has, so it must not act as a
  // prefix or wildcard that matches every runtime.
  for (const char* slug : {"zzz", ""}) {
    SCOPED_TRACE(slug);
    auto other = listDockerAgentArtifacts(base::Background(), docker_->Program(), slug);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->containers.empty());
    EXPECT_TRUE(other->volumes.empty());
    EXPECT_TRUE(other->images.empty());
    EXPECT_EQ(other->otherContainers,
              (std::vector<std::string>{"pellmor-agent-b", "pellmor-agent-pellmor-example--bob"}));
    // This flag is true for anybody's agent container, not just ours. It has to be, because the
    // built-in image list is used only when no agent container exists at all.
    EXPECT_TRUE(other->agentContainersPresent);
  }
  auto origin = listDockerAgentArtifacts(base::Background(), docker_->Program(), "pellmor-example");
  ASSERT_TRUE(origin);
  EXPECT_TRUE(origin->containers.empty());
  // "pellmor-example" is a prefix of "pellmor-example--bob", yet bob's volume lands among the
  // others: names are compared whole.
  EXPECT_EQ(origin->volumes, std::vector<std::string>{"pellmor-agent-state-pellmor-example"});
  EXPECT_EQ(origin->otherVolumes, (std::vector<std::string>{"pellmor-agent-cache-x", "pellmor-agent-state-b",
                                                            "pellmor-agent-state-pellmor-example--bob"}));
}

TEST_F(UninstallDockerTest, PlanAndRemovalWithoutDockerOrEngine) {
  {
    // The lookup is replaced only inside this block. Once it ends, the fake docker is found again,
    // so the second half reaches a docker that is present but failing.
    base::ScopedOverride noDocker(pellmorbus::uninstallLookPath, [](std::string_view) -> base::Result<std::string> {
      return std::unexpected(base::Error::New("executable file not found in $PATH"));
    });
    uninstallResult plan = Result();
    // The return value is false although the plan is only skipped: callers learn from it that
    // Docker could not be examined, and from the action why.
    EXPECT_FALSE(addDockerPlanActions(plan, {}));
    ASSERT_EQ(plan.Actions.size(), 1u);
    EXPECT_EQ(plan.Actions[0].Status, "skipped");
    EXPECT_EQ(plan.Actions[0].Message, "docker not found on PATH");
    uninstallResult removal = Result();
    EXPECT_FALSE(removeDockerArtifactsForUninstall(base::Background(), removal, {}, dockerUninstallTargetForHome(home_)));
    ASSERT_EQ(removal.Actions.size(), 1u);
    EXPECT_EQ(removal.Actions[0].Message, "docker not found on PATH");
  }
  // Makes the container listing fail with this text. The text must surface in Error, while Message
  // stays a fixed sentence.
  docker_->AddFault("ps -a", 1, "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.");
  uninstallResult plan = Result();
  EXPECT_FALSE(addDockerPlanActions(plan, {}));
  ASSERT_EQ(plan.Actions.size(), 1u);
  EXPECT_EQ(plan.Actions[0].Status, "skipped");
  EXPECT_EQ(plan.Actions[0].Message, "could not query Docker (is the engine running?)");
  EXPECT_THAT(plan.Actions[0].Error, HasSubstr("Cannot connect"));
  uninstallResult removal = Result();
  EXPECT_FALSE(removeDockerArtifactsForUninstall(base::Background(), removal, {}, dockerUninstallTargetForHome(home_)));
  // The failure that a plan records as skipped is a warning in a removal, where it means that
  // artifacts may have been left behind.
  EXPECT_EQ(removal.Actions[0].Status, "warning");
}

// Two other origins' runtimes and none of this account's: nothing removed,
// both reported.
TEST_F(UninstallDockerTest, OtherOriginsAreNeverRemoved) {
  for (std::string s : {"a", "b"}) {
    Container("pellmor-agent-" + s, "img:" + s);
    docker_->AddVolume("pellmor-agent-state-" + s, std::nullopt);
  }
  uninstallResult plan = Result();
  // Finding nothing of our own counts as success, so the result is true here, unlike the case
  // where Docker cannot be queried.
  EXPECT_TRUE(addDockerPlanActions(plan, {.RemoveImage = true}));
  EXPECT_EQ(Find(plan, "unpair_docker_daemon"), nullptr);
  EXPECT_EQ(Find(plan, "remove_docker_containers")->Message,
            "no agent container for this account (only other accounts' or origins' agents are present)");
  EXPECT_EQ(Find(plan, "remove_docker_volumes")->Message,
            "no volumes for this account; other accounts' or origins' volumes left in place (see "
            "docker_other_origins)");
  // No image action even with RemoveImage set: we have no container to take an image from, and the
  // agents of others keep the built-in list from being used.
  EXPECT_EQ(Find(plan, "remove_docker_image"), nullptr);
  const uninstallAction* others = Find(plan, "docker_other_origins");
  ASSERT_NE(others, nullptr);
  // Detail is JSON text, so it is parsed before the comparison and neither spacing nor key order
  // matters.
  EXPECT_EQ(json::parse(*others->Detail),
            json({{"containers", {"pellmor-agent-a", "pellmor-agent-b"}},
                  {"volumes", {"pellmor-agent-state-a", "pellmor-agent-state-b"}}}));
  ExpectOnlyListings();

  uninstallResult removal = Result();
  // The images of the two foreign containers must survive as well, which is why RemoveImage is set
  // for the removal too.
  EXPECT_TRUE(removeDockerArtifactsForUninstall(base::Background(), removal, {.RemoveImage = true},
                                                dockerUninstallTargetForHome(home_)));
  ExpectOnlyListings();
  EXPECT_NE(Find(removal, "docker_other_origins"), nullptr);
  EXPECT_TRUE(docker_->HasContainer("pellmor-agent-a"));
  EXPECT_TRUE(docker_->HasVolume("pellmor-agent-state-b"));
}

TEST_F(UninstallDockerTest, ThisOriginsRuntimeIsPlannedAndRemoved) {
  Container("pellmor-agent-pellmor-example", "img:ours");
  docker_->AddImage("img:ours", {});
  for (std::string kind : {"state-", "home-"}) docker_->AddVolume("pellmor-agent-" + kind + "pellmor-example", std::nullopt);
  uninstallResult plan = Result();
  EXPECT_TRUE(addDockerPlanActions(plan, {.RemoveImage = true}));
  // The unpair step is planned because a state volume of ours exists; its Path is the volume, not
  // the container.
  ASSERT_NE(Find(plan, "unpair_docker_daemon"), nullptr);
  EXPECT_EQ(Find(plan, "unpair_docker_daemon")->Path, "pellmor-agent-state-pellmor-example");
  // The image comes from our own container's listing, so the built-in references do not appear.
  EXPECT_EQ(Find(plan, "remove_docker_image")->Paths, std::vector<std::string>{"img:ours"});
  ExpectOnlyListings();

  // One container removal fails: a warning, the volumes still go.
  docker_->AddFault("rm -f pellmor-agent-pellmor-example", 1, "device busy");
  uninstallResult removal = Result();
  // One failed step makes the whole call false, but the later steps still run and report for
  // themselves.
  EXPECT_FALSE(removeDockerArtifactsForUninstall(base::Background(), removal, {.RemoveImage = true},
                                                 dockerUninstallTargetForHome(home_)));
  const uninstallAction* containers = Find(removal, "remove_docker_containers");
  EXPECT_EQ(containers->Status, "warning");
  // Paths still lists the container that could not be removed, so it has to be read together with
  // Status and Error.
  EXPECT_EQ(containers->Paths, std::vector<std::string>{"pellmor-agent-pellmor-example"});
  EXPECT_THAT(containers->Error, HasSubstr("pellmor-agent-pellmor-example: "));
  EXPECT_EQ(Find(removal, "remove_docker_volumes")->Status, "removed");
  EXPECT_FALSE(docker_->HasVolume("pellmor-agent-state-pellmor-example"));
  EXPECT_EQ(Find(removal, "remove_docker_image")->Status, "removed");
}

// With no agent container anywhere the image list is the fallback, the
// home's channel first; an image that is gone counts as removed.
TEST_F(UninstallDockerTest, FallbackImages) {
  uninstallResult plan = Result();
  EXPECT_TRUE(addDockerPlanActions(plan, {.RemoveImage = true}));
  // This is a production home, so the production reference comes first and the staging one second.
  EXPECT_EQ(Find(plan, "remove_docker_image")->Paths,
            (std::vector<std::string>{std::string(kUninstallAgentImageProduction),
                                      std::string(kUninstallAgentImageStaging)}));
  SetEnv("PELLMOR_IO_AGENT_IMAGE", " img:custom ");
  // The override is trimmed and stands alone: the result has one entry, not three.
  EXPECT_EQ(fallbackAgentImageRefs(home_), std::vector<std::string>{"img:custom"});
  uninstallResult removal = Result();
  // "img:custom" was never added to the fake docker, so this removal meets an image that does not
  // exist.
  EXPECT_TRUE(removeDockerArtifactsForUninstall(base::Background(), removal, {.RemoveImage = true},
                                                dockerUninstallTargetForHome(home_)));
  EXPECT_EQ(Find(removal, "remove_docker_image")->Status, "removed");
}

TEST_F(UninstallDockerTest, RuntimeMarkersAndProjectedProfiles) {
  const std::string agents = P("projected");
  ASSERT_FALSE(base::MkdirAll(agents, 0700));
  // The projected directory lies outside the home and is known only from this marker. That is why
  // the markers are scanned first and removed at the end of the test.
  Marker(home_, {{"base_url", std::string(pellmorbus::kProductionOrigin)}, {"projected_agents_dir", agents}});
  auto write = [&](const std::string& name, const std::string& text) {
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(agents + "/" + name, text, 0600));
  };
  // The trailing slash must not matter: a.json counts as this origin's profile, while b.json
  // belongs to another origin and has to stay.
  write("a.json", json({{"base_url", std::string(pellmorbus::kProductionOrigin) + "/"}}).dump());
  write("b.json", json({{"base_url", "https://other.example"}}).dump());
  write(".pellmor-agent-projected.manifest", json({{"files", {"a.json", "b.json"}}}).dump());

  dockerUninstallTarget target = dockerUninstallTargetForHome(home_);
  ASSERT_TRUE(target.exact);
  dockerRuntimeMarkerScan scan = dockerRuntimeMarkersForUninstall(home_, target.target);
  EXPECT_EQ(scan.markers, std::vector<std::string>{home_ + "/bus/docker-agent.json"});
  EXPECT_EQ(planDockerRuntimeMarkersFromScan(scan.markers, scan.warnings).Status, "planned");

  uninstallAction plan = planDockerProjectedProfilesForUninstall(scan.markers, target.target);
  EXPECT_EQ(plan.Status, "planned");
  EXPECT_EQ(plan.Paths, std::vector<std::string>{agents + "/a.json"});
  // The manifest is to be rewritten and not deleted, because b.json remains listed after a.json
  // goes.
  EXPECT_EQ(json::parse(*plan.Detail)["rewrite_manifests"], json({agents + "/.pellmor-agent-projected.manifest"}));
  // Planning must not touch the disk.
  EXPECT_TRUE(base::Lstat(agents + "/a.json"));

  uninstallAction removed = removeDockerProjectedProfilesForUninstall(scan.markers, target.target);
  EXPECT_EQ(removed.Status, "removed");
  EXPECT_FALSE(base::Lstat(agents + "/a.json"));
  // Compares the exact bytes: only b.json is left, indented by two spaces and with a final
  // newline.
  EXPECT_EQ(*base::ReadFile(agents + "/.pellmor-agent-projected.manifest"), "{\n  \"files\": [\n    \"b.json\"\n  ]\n}\n");

  // An unsafe name freezes the manifest.
  write(".pellmor-agent-projected.manifest", json({{"files", {"../x.json", "b.json"}}}).dump());
  // Joined to the directory, "../x.json" would point outside it. One such name blocks the whole
  // manifest, even though b.json beside it is acceptable.
  uninstallAction unsafe = planDockerProjectedProfilesForUninstall(scan.markers, target.target);
  EXPECT_EQ(unsafe.Status, "warning");
  EXPECT_EQ(unsafe.Error, agents + "/.pellmor-agent-projected.manifest: refusing unsafe projected filename ../x.json");

  // A manifest whose files are all gone is removed itself.
  write(".pellmor-agent-projected.manifest", json({{"files", {"gone.json"}}}).dump());
  // b.json still lies in the directory, but this manifest no longer lists it. What counts is that
  // none of the listed files exists.
  uninstallAction empty = removeDockerProjectedProfilesForUninstall(scan.markers, target.target);
  EXPECT_EQ(empty.Status, "removed");
  EXPECT_FALSE(base::Lstat(agents + "/.pellmor-agent-projected.manifest"));

  uninstallAction markers = removeDockerRuntimeMarkersForUninstall(scan.markers, {});
  EXPECT_EQ(markers.Status, "removed");
  EXPECT_FALSE(base::Lstat(home_ + "/bus/docker-agent.json"));
}

// The runtime's own pairing in its state volume: the fake docker runs the
// real program's `__daemon-auth-teardown` on the volume's directory, and the
// pairings revoke themselves at fake services.
class UninstallDockerDaemonTest : public UninstallDockerTest {
 protected:
  // Has to match the slug worked out for home_, since Revoke finds the volume by that name.
  static constexpr std::string_view kVolume = "pellmor-agent-state-pellmor-example";
  static constexpr std::string_view kImage = "img:own";
  void SetUp() override {
    UninstallDockerTest::SetUp();
    docker_->SetTeardownProgram(PELLMOR_BINARY);
    // Only this origin's image is known; the built-in references are not.
    docker_->AddImage(std::string(kImage), {});
    Container("pellmor-agent-pellmor-example", std::string(kImage));
    // The volume's directory on disk. Tests read and write it directly, without going through
    // docker.
    volumeDir_ = docker_->VolumeDir(std::string(kVolume));
    docker_->AddVolume("pellmor-agent-home-pellmor-example", std::nullopt);
    // A bait: ExpectCleanLog fails if any docker call mentions a name containing "-other".
    docker_->AddVolume("pellmor-agent-state-other", std::nullopt);
  }
  // Treats the root of the volume as a home, so the pairing functions used for ordinary homes work
  // on it and keep their data under its bus directory.
  pellmorbus::Paths VolumePaths() {
    auto paths = pellmorbus::ResolvePathsForPrincipal(pellmorbus::Principal{.Home = volumeDir_});
    EXPECT_TRUE(paths) << paths.error().Message();
    return *paths;
  }
  // A pairing of svc's origin inside the volume; registered there unless
  // revoked is set.
  void Pair(pellmorbus::testing::FakeService& svc, const std::string& id, bool registered = true) {
    // The id is part of the token, so different ids give different tokens for ExpectCleanLog to
    // search for. An unregistered token sits in the volume but is unknown to the service, so its
    // revocation is refused.
    const std::string token = "dtok_" + id + "_0123456789abcdef";
    if (registered) svc.AddPairedDaemon(token, id, "alice");
    pellmorbus::DaemonAuth auth{.DaemonID = id, .Token = token, .BaseURL = svc.BaseURL(), .Label = "box",
                                .Capabilities = {"notifications"}, .PairedAt = "2026-01-01T00:00:00Z"};
    auto inserted = pellmorbus::InsertDaemonAuthForOriginIfAbsent(VolumePaths(), auth);
    ASSERT_TRUE(inserted) << inserted.error().Message();
    tokens_.push_back(token);
  }
  dockerDaemonEarlyRevocation Revoke(uninstallResult& r) {
    // Works out the target anew on each call. home_ has no marker in these tests, so the account's
    // slug leads to kVolume.
    return revokeDockerDaemonEarly(base::Background(), r, dockerUninstallTargetForHome(home_));
  }
  // No token reached an argv, and nothing of another origin was removed.
  void ExpectCleanLog() {
    for (const auto& c : docker_->Calls()) {
      for (const auto& t : tokens_) EXPECT_EQ(c.Joined().find(t), std::string::npos) << c.Joined();
      EXPECT_EQ(c.Joined().find("-other"), std::string::npos) << c.Joined();
    }
  }

  std::string volumeDir_;
  std::vector<std::string> tokens_;
};

TEST_F(UninstallDockerDaemonTest, AnEmptyVolumeIsSealedClearedProvenAndUnsealed) {
  uninstallResult r = Result();
  dockerDaemonEarlyRevocation early = Revoke(r);
  EXPECT_TRUE(early.proceed);
  ASSERT_EQ(r.Actions.size(), 1u);
  EXPECT_EQ(r.Actions[0].Status, "skipped");
  EXPECT_EQ(r.Actions[0].Message, "no daemon pairing in the Docker state volume");
  EXPECT_EQ(r.Actions[0].Path, kVolume);
  // The teardown is handed back only when removal may go on. It carries the image that managed to
  // read the store, and its seal is empty because revoking does not seal.
  ASSERT_TRUE(early.teardown);
  EXPECT_EQ(early.teardown->image, kImage);
  EXPECT_TRUE(early.teardown->seal.empty());

  // The built-in references lack here, so the transition falls through to
  // the image that read the store.
  auto sealed = sealDockerDaemonTeardown(base::Background(), early.teardown->dockerBin, early.teardown->stateVol,
                                         early.teardown->images);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // Two separate answers: an error means that the transition could not run, while sealed being
  // false means that it ran and refused.
  ASSERT_TRUE(sealed->sealed);
  const dockerDaemonTeardown td = *sealed->teardown;
  EXPECT_EQ(td.image, kImage);
  EXPECT_EQ(td.seal.size(), 64u);
  EXPECT_TRUE(base::Lstat(volumeDir_ + "/bus/daemon-auth.teardown-seal"));

  ASSERT_FALSE(base::MkdirAll(volumeDir_ + "/agents/a", 0700));
  ASSERT_FALSE(base::MkdirAll(volumeDir_ + "/keep", 0700));
  // "agents" is among the cleared paths and "keep" is not, so clearing removes the known
  // directories and does not wipe the volume.
  EXPECT_FALSE(clearDockerVolumePaths(base::Background(), td.dockerBin, td.stateVol, td.image, kDockerTeardownClearPaths));
  EXPECT_FALSE(base::Lstat(volumeDir_ + "/agents"));
  EXPECT_TRUE(base::Lstat(volumeDir_ + "/keep"));

  EXPECT_FALSE(verifyDockerDaemonTeardown(base::Background(), td));
  dockerDaemonTeardown wrong = td;
  // Has the same length as a real seal, so the check must fail on the content and not on the size.
  wrong.seal = std::string(64, 'a');
  EXPECT_TRUE(verifyDockerDaemonTeardown(base::Background(), wrong));
  // While sealed, nothing pairs into the volume.
  pellmorbus::DaemonAuth late{.DaemonID = "late", .Token = "dtok_late_0123456789", .BaseURL = "https://late.example",
                              .Label = "box"};
  // Here false means that the insert failed, as wanted. For the calls around it that return a
  // plain error, false means success.
  EXPECT_FALSE(pellmorbus::InsertDaemonAuthForOriginIfAbsent(VolumePaths(), late));

  // Unsealing comes last: until then the seal keeps a new pairing from appearing between the
  // clearing and the check.
  EXPECT_FALSE(unsealDockerDaemonTeardown(base::Background(), td));
  EXPECT_FALSE(base::Lstat(volumeDir_ + "/bus/daemon-auth.teardown-seal"));
  auto exists = dockerVolumeExistsForUninstall(base::Background(), td.dockerBin, td.stateVol);
  ASSERT_TRUE(exists) << exists.error().Message();
  EXPECT_TRUE(*exists);
  docker_->Edit([](json& st) { st["volumes"].erase(std::string(kVolume)); });
  exists = dockerVolumeExistsForUninstall(base::Background(), td.dockerBin, td.stateVol);
  // A missing volume is a successful answer of "no", distinct from an error that leaves the
  // question open.
  ASSERT_TRUE(exists) << exists.error().Message();
  EXPECT_FALSE(*exists);
  ExpectCleanLog();
}

TEST_F(UninstallDockerDaemonTest, PairingsAreRevokedThenDeletedOrKept) {
  auto a = pellmorbus::testing::FakeService::StartForTest();
  auto b = pellmorbus::testing::FakeService::StartForTest();
  struct Case {
    std::string name;
    bool registeredB;
    std::function<void()> fault;
    std::string status, message;
  } cases[] = {
      {"both confirmed", true, [] {}, "removed", "revoked every paired origin in the Docker state volume"},
      {"one refused", false, [] {}, "warning",
       "one or more Docker daemon revocations remain unresolved; retained the state volume for retry or manual "
       "revocation."},
      {"delete fails everywhere with one refused", false,
       [&] { docker_->SetImageFlag(std::string(kImage), "no_teardown"); }, "warning",
       "one or more Docker daemon revocations remain unresolved; retained the state volume for retry or manual "
       "revocation. one or more server revokes were confirmed but Docker-local cleanup failed; repair "
       "daemon-auth.json in the retained state volume before retrying, or force-remove the volume only after manual "
       "paired-computer revocation."},
  };
  // In the third case a's revoke is confirmed but its entry cannot be deleted, so it stays and is
  // flagged for local cleanup; b answers 401 and stays as well. The message then joins both
  // sentences.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(volumeDir_ + "/bus");
    // Clears the flag that a case may have set, so the outcome does not depend on the order of the
    // table.
    docker_->Edit([](json& st) { st["images"][std::string(kImage)].erase("no_teardown"); });
    // The pointer difference is the case's index, giving dmn_a0, dmn_a1 and so on. The services
    // live through all cases, so a fresh id avoids reusing a pairing that was already revoked.
    Pair(*a, "dmn_a" + std::to_string(&c - cases));
    Pair(*b, "dmn_b" + std::to_string(&c - cases), c.registeredB);
    // Runs after the pairings are stored and before the revocation, so it affects only the latter.
    c.fault();
    uninstallResult r = Result();
    dockerDaemonEarlyRevocation early = Revoke(r);
    ASSERT_EQ(r.Actions.size(), 1u);
    const uninstallAction& act = r.Actions[0];
    EXPECT_EQ(act.Status, c.status);
    EXPECT_EQ(act.Message, c.message);
    // Anything unresolved stops the removal. Deleting the volume would destroy the only copy of a
    // token that can still be revoked.
    EXPECT_EQ(early.proceed, c.status != "warning");
    EXPECT_EQ(static_cast<bool>(early.teardown), c.status != "warning");
    json origins = json::parse(*act.Detail)["origins"];
    ASSERT_EQ(origins.size(), 2u) << origins.dump();
    // Reads the store itself, so the checks below do not rely on the action's own account.
    auto left = pellmorbus::LoadDaemonAuths(VolumePaths());
    ASSERT_TRUE(left) << left.error().Message();
    for (const json& o : origins) {
      // Entries are told apart by URL, since their order is not part of the contract.
      const bool isB = o["origin"] == b->BaseURL();
      EXPECT_EQ(o["confirmed"], !isB || c.registeredB) << o.dump();
      if (isB && !c.registeredB) {
        EXPECT_EQ(o["http_status"], 401) << o.dump();
        EXPECT_TRUE(left->contains(b->BaseURL()));  // never deleted without a confirmed revoke
      }
      if (!isB && c.name.find("delete fails") != std::string::npos) {
        EXPECT_EQ(o["local_cleanup_required"], true);
        EXPECT_TRUE(left->contains(a->BaseURL()));
      } else if (!isB) {
        EXPECT_FALSE(left->contains(a->BaseURL()));
      }
    }
  }
  ExpectCleanLog();
}

TEST_F(UninstallDockerDaemonTest, ANewerCredentialSurvivesTheDelete) {
  auto svc = pellmorbus::testing::FakeService::StartForTest();
  Pair(*svc, "dmn_old");
  // The service accepts the old token; by the time the delete runs, the
  // container's daemon has paired anew.
  svc->Route("POST", "/daemon/self-revoke", [&](const pellmorbus::testing::FakeHTTPRequest&) {
    auto paths = VolumePaths();
    auto old = pellmorbus::LoadDaemonAuthForOrigin(svc->BaseURL(), paths);
    pellmorbus::DaemonAuth newer = **old;
    newer.DaemonID = "dmn_new";
    newer.Token = "dtok_new_0123456789abcdef";
    // Swaps only if the old pairing is still stored. It runs inside the request handler, which
    // places the change exactly between the service's acceptance and the local delete.
    EXPECT_TRUE(pellmorbus::CompareAndSwapDaemonAuthForOrigin(svc->BaseURL(), paths, **old, newer));
    return pellmorbus::testing::FakeHTTPResponse{.Status = 200, .Body = "{}"};
  });
  uninstallResult r = Result();
  dockerDaemonEarlyRevocation early = Revoke(r);
  // The service confirmed the revoke with 200, yet removal must stop: the credential now in the
  // volume is a different one that nobody has revoked.
  EXPECT_FALSE(early.proceed);
  ASSERT_EQ(r.Actions.size(), 1u);
  json o = json::parse(*r.Actions[0].Detail)["origins"][0];
  EXPECT_EQ(o["delete_error"], "Docker pairing changed concurrently; kept newer credential");
  EXPECT_EQ(o["credential_changed"], true);
  auto kept = pellmorbus::LoadDaemonAuthForOrigin(svc->BaseURL(), VolumePaths());
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->DaemonID, "dmn_new");
  // Not empty: the seal is refused.
  auto sealed = sealDockerDaemonTeardown(base::Background(), docker_->Program(), std::string(kVolume),
                                         {std::string(kImage)});
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // A refusal is not an error: the call succeeds and reports that the volume was not sealed.
  EXPECT_FALSE(sealed->sealed);
}

TEST_F(UninstallDockerDaemonTest, ReaderAndTransitionImages) {
  // Docker missing: go on, record nothing.
  {
    base::ScopedOverride none(pellmorbus::uninstallLookPath, [](std::string_view) -> base::Result<std::string> {
      return std::unexpected(base::Error::New("not found"));
    });
    uninstallResult r = Result();
    EXPECT_TRUE(Revoke(r).proceed);
    // Unlike the plan and removal steps, which record "docker not found on PATH", the early
    // revocation stays silent, so that message is not given twice.
    EXPECT_TRUE(r.Actions.empty());
  }
  SetEnv("PELLMOR_IO_AGENT_IMAGE", "img:env");
  // The override takes the place of the built-in references and comes first, followed by the
  // trimmed image that read the store. If both are the same, it is listed once.
  EXPECT_EQ(dockerDaemonTransitionImages(home_, " img:own "), (std::vector<std::string>{"img:env", "img:own"}));
  EXPECT_EQ(dockerDaemonTransitionImages(home_, "img:env"), std::vector<std::string>{"img:env"});
  // This origin's image without a shell: no fallback, the reader warning.
  docker_->SetImageFlag(std::string(kImage), "no_shell");
  // Puts a second image within reach, so the warning shows that reading the store does not move on
  // to it.
  docker_->AddImage("img:env", {});
  uninstallResult r = Result();
  EXPECT_FALSE(Revoke(r).proceed);
  ASSERT_EQ(r.Actions.size(), 1u);
  EXPECT_EQ(r.Actions[0].Status, "warning");
  EXPECT_THAT(r.Actions[0].Message, HasSubstr("could not read the Docker daemon token"));
  EXPECT_THAT(r.Actions[0].Error, HasSubstr("executable file not found"));
  // Undecodable answers and no images.
  auto none = runDockerDaemonTransition(base::Background(), "", docker_->Program(), std::string(kVolume), {}, "seal", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no Docker daemon auth transition image is available");
  // A volume file that does not parse keeps everything.
  ASSERT_FALSE(base::MkdirAll(volumeDir_ + "/bus", 0700));
  ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(volumeDir_ + "/bus/daemon-auth.json", "{not json", 0600));
  // Gives the image its shell back, so that this failure can come only from the file's content.
  docker_->Edit([](json& st) { st["images"][std::string(kImage)].erase("no_shell"); });
  uninstallResult bad = Result();
  EXPECT_FALSE(Revoke(bad).proceed);
  ASSERT_EQ(bad.Actions.size(), 1u);
  EXPECT_THAT(bad.Actions[0].Message, HasSubstr("could not be parsed"));
  // The message alone reports the parse failure; the Error field is filled only in the earlier
  // case, where the reader could not run.
  EXPECT_TRUE(bad.Actions[0].Error.empty());
}

}  // namespace
}  // namespace pellmor::cmd
