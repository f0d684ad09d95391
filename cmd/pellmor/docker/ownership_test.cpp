#include "cmd/pellmor/docker/ownership.h"

#include <gtest/gtest.h>

#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "internal/pellmorbus/home/private_files.h"
#include "internal/testing/real_docker.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::DockerLabels;

class PrincipalOwnershipTest : public testing::PrincipalDockerTest {
 protected:
  std::string Docker() { return docker_->Program(); }
  size_t Count() { return docker_->Calls().size(); }
  principalDockerLabels Owned() { return principalDockerOwnershipLabels(target_); }
};

TEST_F(PrincipalOwnershipTest, CommandCounts) {
  auto bg = base::Background();
  docker_->AddVolume(target_.volume, testing::OwnershipLabels(target_));
  EXPECT_FALSE(verifyPrincipalDockerResource(bg, Docker(), "volume", target_.volume, Owned()));
  EXPECT_EQ(Count(), 1u);
  docker_->ClearLog();
  EXPECT_FALSE(ensurePrincipalVolume(bg, Docker(), target_));
  EXPECT_EQ(Count(), 1u);

  docker_->ClearLog();
  EXPECT_FALSE(ensurePrincipalNetwork(bg, Docker(), target_));
  auto calls = docker_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].argv[1], "inspect");
  EXPECT_EQ(calls[2].argv[1], "inspect");
  std::vector<std::string> create(calls[1].argv.begin(), calls[1].argv.begin() + 4);
  EXPECT_EQ(create, (std::vector<std::string>{"network", "create", "--driver", "bridge"}));
  EXPECT_EQ(calls[1].argv.size(), 4u + 12u + 1u);
  EXPECT_EQ(calls[1].argv.back(), target_.network);
  EXPECT_EQ(docker_->State()["networks"][target_.network]["labels"].size(), 6u);

  docker_->ClearLog();
  EXPECT_FALSE(ensurePrincipalContainerAvailable(bg, Docker(), target_));
  EXPECT_EQ(Count(), 1u);
  docker_->AddContainer(target_.container, testing::OwnershipLabelsWith(target_, "extra", "x"), true);
  docker_->ClearLog();
  EXPECT_FALSE(ensurePrincipalContainerAvailable(bg, Docker(), target_));
  EXPECT_EQ(Count(), 2u);
  EXPECT_FALSE(docker_->HasContainer(target_.container));
}

TEST_F(PrincipalOwnershipTest, ObjectsTable) {
  auto bg = base::Background();
  struct Case {
    const char* name;
    std::optional<DockerLabels> labels;  // nullopt: JSON null
    bool owned;
  };
  const DockerLabels otherDaemon = testing::OwnershipLabelsWith(target_, "pellmor.owner.daemon", "0000000000000000");
  for (const Case& c : {Case{"null labels", std::nullopt, false},
                        Case{"extra labels", testing::OwnershipLabelsWith(target_, "x", "y"), true},
                        Case{"another daemon", otherDaemon, false}}) {
    SCOPED_TRACE(c.name);
    docker_->AddContainer(target_.container, c.labels, true);
    base::Error verify = verifyPrincipalDockerResource(bg, Docker(), "container", target_.container, Owned());
    EXPECT_EQ(!verify, c.owned) << verify.Message();
    base::Error collision = rejectPrincipalDockerCollision(bg, Docker(), "container", target_.container, Owned());
    EXPECT_EQ(!collision, c.owned) << collision.Message();
    base::Error ensure = ensurePrincipalContainerAvailable(bg, Docker(), target_);
    if (c.owned) {
      EXPECT_FALSE(ensure);
      EXPECT_FALSE(docker_->HasContainer(target_.container));
    } else {
      EXPECT_EQ(ensure.Message().rfind("refusing principal runtime container collision: ", 0), 0u) << ensure.Message();
      EXPECT_TRUE(docker_->HasContainer(target_.container));
      EXPECT_EQ(verify.Message(), "Docker container " + target_.container +
                                      " is not owned by this host, daemon, environment, and principal");
    }
    docker_->Edit([&](nlohmann::json& st) { st["containers"].erase(target_.container); });
  }

  // "No such" wordings, in any case and with blanks, are missing.
  for (const std::string& text : {"  error: NO SUCH OBJECT: " + target_.container + "  ",
                                  "No such container: " + target_.container,
                                  "Error response from daemon: No such container: " + target_.container}) {
    SCOPED_TRACE(text);
    docker_->SetMissingText(target_.container, text);
    base::Error err = verifyPrincipalDockerResource(bg, Docker(), "container", target_.container, Owned());
    EXPECT_TRUE(dockerResourceMissing(err)) << err.Message();
    EXPECT_TRUE(dockerResourceMissing(base::Errorf("outer: %w", base::Join({base::Error::New("x"), err}))));
    EXPECT_FALSE(rejectPrincipalDockerCollision(bg, Docker(), "container", target_.container, Owned()));
  }
  docker_->SetMissingText(target_.network, "Error response from daemon: network " + target_.network + " not found");
  EXPECT_TRUE(dockerResourceMissing(ErrorOf(inspectPrincipalDockerResource(bg, Docker(), "network", target_.network))));
  EXPECT_FALSE(dockerResourceMissing(base::Error::New("Error: No such object: x")));

  // An engine that cannot be reached: nothing is proven, nothing created.
  docker_->AddFault("", 1, "Cannot connect to the Docker daemon at unix:///var/run/docker.sock.");
  EXPECT_TRUE(ensurePrincipalVolume(bg, Docker(), target_));
  EXPECT_TRUE(ensurePrincipalNetwork(bg, Docker(), target_));
  EXPECT_TRUE(ensurePrincipalContainerAvailable(bg, Docker(), target_));
  EXPECT_TRUE(rejectPrincipalDockerCollision(bg, Docker(), "volume", target_.volume, Owned()));
  base::Error err = verifyPrincipalDockerResource(bg, Docker(), "volume", target_.volume, Owned());
  EXPECT_EQ(err.Message(), "inspect Docker volume " + target_.volume +
                               ": exit status 1 (Cannot connect to the Docker daemon at unix:///var/run/docker.sock.)");
  EXPECT_FALSE(docker_->HasVolume(target_.volume));
  EXPECT_FALSE(docker_->HasNetwork(target_.network));

  docker_->ClearLog();
  EXPECT_EQ(ErrorOf(inspectPrincipalDockerResource(bg, Docker(), "image", "x")).Message(),
            "invalid Docker resource kind");
  EXPECT_EQ(Count(), 0u);
}

TEST_F(PrincipalOwnershipTest, RemoveExactlyOwned) {
  auto bg = base::Background();
  EXPECT_FALSE(removeExactlyOwnedPrincipalContainer(bg, Docker(), target_.container, Owned()));
  docker_->AddContainer(target_.container,
                        testing::OwnershipLabelsWith(target_, "pellmor.owner.daemon", "1111111111111111"), true);
  base::Error err = removeExactlyOwnedPrincipalContainer(bg, Docker(), target_.container, Owned());
  EXPECT_EQ(err.Message().rfind("refusing to retire colliding principal runtime container " + target_.container + ": ", 0),
            0u)
      << err.Message();
  EXPECT_TRUE(docker_->HasContainer(target_.container));
  docker_->AddContainer(target_.container, testing::OwnershipLabels(target_), true);
  EXPECT_FALSE(removeExactlyOwnedPrincipalContainer(bg, Docker(), target_.container, Owned()));
  EXPECT_FALSE(docker_->HasContainer(target_.container));
}

class PrincipalLedgerTest : public PrincipalOwnershipTest {
 protected:
  std::string Path() { return principalRuntimeVolumeLedgerPath(target_.key, paths_); }
  void Write(const std::string& data) {
    ASSERT_FALSE(pellmorbus::WritePrivateFileAtomic(Path(), data, 0600));
  }
  std::string Load() {
    auto l = loadPrincipalRuntimeVolumeLedger(target_.key, paths_);
    return l ? "ok " + std::to_string(l->entries.size()) : l.error().Message();
  }
  std::string Entry(const std::string& ns, const std::string& volume, const DockerLabels& labels) {
    nlohmann::json e = {{"namespace", ns}, {"volume", volume}, {"labels", labels}};
    return e.dump();
  }
  principalDockerTarget TargetWithNamespace(const std::string& ns) {
    principalDockerOwnership o = target_.owner;
    o.ns = ns;
    return principalDockerTargetFor(target_.key, o);
  }
};

TEST_F(PrincipalLedgerTest, LoadEdgeCases) {
  auto none = loadPrincipalRuntimeVolumeLedger(target_.key, paths_);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->version, 1);
  EXPECT_TRUE(none->entries.empty());

  Write("0123456789abcdef\n");
  auto legacy = loadPrincipalRuntimeVolumeLedger(target_.key, paths_);
  ASSERT_TRUE(legacy) << legacy.error().Message();
  ASSERT_EQ(legacy->entries.size(), 1u);
  EXPECT_EQ(legacy->entries[0],
            (principalRuntimeVolumeProof{"0123456789abcdef", "pellmor-principal-home-0123456789abcdef-" + target_.key,
                                         {}, true}));

  const std::string ns = target_.owner.ns;
  DockerLabels good = testing::OwnershipLabels(target_);
  DockerLabels shortHost = good;
  shortHost["pellmor.owner.host"] = std::string(15, 'a');
  const std::string vol = target_.volume;
  struct Case {
    std::string data;
    std::string want;
  };
  for (const Case& c : {
           Case{"0123456789ABCDEF\n", "invalid principal runtime volume ownership ledger"},
           Case{"{\"version\":2,\"entries\":[]}", "invalid principal runtime volume ownership ledger"},
           Case{"not json", "invalid principal runtime volume ownership ledger"},
           Case{"{\"version\":1,\"entries\":[" + Entry(ns, vol, good) + "," + Entry(ns, vol, good) + "]}",
                "invalid principal runtime volume ownership proof"},
           Case{"{\"version\":1,\"entries\":[" + Entry(ns, "pellmor-principal-home-" + ns + "-" + std::string(24, 'f'), good) +
                    "]}",
                "invalid principal runtime volume ownership proof"},
           Case{"{\"version\":1,\"entries\":[" + Entry(ns, vol, shortHost) + "]}",
                "invalid principal runtime volume ownership labels"},
           Case{std::string(65537, ' '), "principal runtime volume ownership ledger is too large"},
           Case{"{\"version\":1,\"entries\":[" + Entry(ns, vol, good) + "]}", "ok 1"},
       }) {
    SCOPED_TRACE(c.data.substr(0, 80));
    Write(c.data);
    EXPECT_EQ(Load(), c.want);
  }
  // A ledger that is a link is refused.
  ASSERT_FALSE(base::Remove(Path()));
  ASSERT_FALSE(base::Symlink(P("elsewhere"), Path()));
  Put("elsewhere", "0123456789abcdef\n");
  EXPECT_NE(Load().rfind("ok", 0), 0u);
}

TEST_F(PrincipalLedgerTest, MarkSortsAndStopsAt128) {
  // 127 entries saved in reverse order, the 128th marked: written sorted.
  std::vector<principalRuntimeVolumeProof> entries;
  for (int i = 127; i >= 1; --i) {
    char ns[17];
    std::snprintf(ns, sizeof ns, "%016x", i);
    principalDockerTarget t = TargetWithNamespace(ns);
    entries.push_back({ns, t.volume, principalDockerOwnershipLabels(t), false});
  }
  ASSERT_FALSE(savePrincipalRuntimeVolumeLedger(target_.key, entries, paths_));
  ASSERT_FALSE(markPrincipalRuntimeVolumeOwned(TargetWithNamespace("0000000000000000"), paths_));
  auto l = loadPrincipalRuntimeVolumeLedger(target_.key, paths_);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ(l->entries.size(), 128u);
  EXPECT_TRUE(std::is_sorted(l->entries.begin(), l->entries.end(), [](auto& a, auto& b) { return a.ns < b.ns; }));
  EXPECT_EQ(l->entries[0].labels.at("pellmor.owner.namespace"), "0000000000000000");
  std::string before = *base::ReadFile(Path());
  EXPECT_EQ(markPrincipalRuntimeVolumeOwned(TargetWithNamespace("ffffffffffffffff"), paths_).Message(),
            "principal runtime ownership ledger reached its namespace limit");
  EXPECT_EQ(*base::ReadFile(Path()), before);
  // A namespace already there is replaced in place.
  EXPECT_FALSE(markPrincipalRuntimeVolumeOwned(TargetWithNamespace("0000000000000005"), paths_));
  EXPECT_EQ(base::ReadFile(Path())->back(), '\n');
}

TEST_F(PrincipalLedgerTest, LegacyUpgrade) {
  auto bg = base::Background();
  // Container gone, volume present: the volume's labels are adopted.
  const std::string ns = target_.owner.ns;
  Write(ns + "\n");
  docker_->AddVolume(target_.volume, testing::OwnershipLabels(target_));
  auto l = loadPrincipalRuntimeVolumeLedger(target_.key, paths_);
  ASSERT_TRUE(l);
  auto up = upgradeLegacyPrincipalRuntimeLedger(bg, Docker(), target_.key, l->version, l->entries, paths_);
  ASSERT_TRUE(up) << up.error().Message();
  ASSERT_EQ(up->size(), 1u);
  EXPECT_FALSE((*up)[0].legacy);
  EXPECT_EQ((*up)[0].labels, Owned());
  auto reread = loadPrincipalRuntimeVolumeLedger(target_.key, paths_);
  ASSERT_TRUE(reread);
  EXPECT_FALSE(reread->entries[0].legacy);

  // All objects gone: it stays legacy and the file is not rewritten.
  Write("0123456789abcdef\n");
  auto inode = base::Lstat(Path());
  l = loadPrincipalRuntimeVolumeLedger(target_.key, paths_);
  up = upgradeLegacyPrincipalRuntimeLedger(bg, Docker(), target_.key, l->version, l->entries, paths_);
  ASSERT_TRUE(up) << up.error().Message();
  EXPECT_TRUE((*up)[0].legacy);
  EXPECT_TRUE(base::Lstat(Path())->SameFile(*inode));

  // Mismatched labels are refused.
  docker_->AddContainer("pellmor-principal-0123456789abcdef-" + target_.key, DockerLabels{{"a", "b"}}, false);
  up = upgradeLegacyPrincipalRuntimeLedger(bg, Docker(), target_.key, l->version, l->entries, paths_);
  EXPECT_EQ(ErrorOf(up).Message(),
            "refusing to adopt legacy principal runtime namespace 0123456789abcdef with mismatched ownership labels");
}

// The ownership scenario against the real engine.
using PrincipalOwnershipRealEngineTest = testing::PrincipalRealEngineTest;

TEST_F(PrincipalOwnershipRealEngineTest, EnsureVerifyAndRefuse) {
  pellmorbus::testing::RealDockerLane lane;
  auto docker = principalDockerLookPath("docker");
  ASSERT_TRUE(docker);
  auto bg = base::Background();
  // Objects made here carry the lane's label besides the six, so the lane's
  // clean-up finds them.
  std::vector<std::string> labelArgs;
  for (const auto& [k, v] : testing::OwnershipLabels(target_)) {
    labelArgs.push_back("--label");
    labelArgs.push_back(k + "=" + v);
  }
  labelArgs.push_back("--label");
  labelArgs.push_back(lane.Label());
  std::vector<std::string> vol = {"volume", "create"};
  vol.insert(vol.end(), labelArgs.begin(), labelArgs.end());
  vol.push_back(target_.volume);
  ASSERT_EQ(lane.Docker(vol).code, 0);
  EXPECT_FALSE(ensurePrincipalVolume(bg, *docker, target_));
  EXPECT_TRUE(dockerResourceMissing(ErrorOf(inspectPrincipalDockerResource(bg, *docker, "network", target_.network))));
  EXPECT_TRUE(dockerResourceMissing(
      ErrorOf(inspectPrincipalDockerResource(bg, *docker, "container", target_.container))));
  EXPECT_TRUE(dockerResourceMissing(ErrorOf(inspectPrincipalDockerResource(bg, *docker, "volume", lane.Name("none")))));
  // A foreign container of the principal's name is refused and kept.
  auto r = lane.Docker({"create", "--name", target_.container, "--label", lane.Label(), "--label",
                        "pellmor.owner.daemon=0000000000000000", "--entrypoint", "sleep",
                        pellmorbus::testing::RealDockerPrincipalImage(), "infinity"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ensurePrincipalContainerAvailable(bg, *docker, target_));
  EXPECT_EQ(lane.Containers().size(), 1u);
}

}  // namespace
}  // namespace pellmor::cmd
