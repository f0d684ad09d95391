/*
 * Tests admission at three levels: against a fake docker program, with the container scripts run
 * directly on the host, and inside containers of a real engine. The fake-engine fixture points the
 * lock's parent directory into a temporary one, so no lock of the real user is touched. The script
 * fixture starts processes under an otherwise unused uid, because the freeze stops whatever runs
 * under the uid it is given. Monitor tests wrap or replace the sample and kill seams and wait on
 * event counts, since the monitor works in a thread of its own.
 */
#include "cmd/pellmor/docker/admission.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "cmd/pellmor/constants.h"
#include "cmd/pellmor/docker/docker_test_fixture.h"
#include "internal/base/base_seams.h"
#include "internal/base/exec.h"
#include "internal/testing/program.h"
#include "internal/testing/real_docker.h"
#include "internal/testing/wait.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::WaitUntil;

class PrincipalAdmissionTest : public testing::PrincipalDockerTest {
 protected:
  void SetUp() override {
    PrincipalDockerTest::SetUp();
    // Constructed here and not as a plain member, because dir_ has to be set up first; the
    // optional allows the delay.
    parent_.emplace(principalRuntimeLockParent, [this]() -> base::Result<std::string> { return dir_; });
  }
  void TearDown() override {
    // Zero restores the default period, so a shortened one does not reach the next test.
    setPrincipalQuotaMonitorPeriod(std::chrono::nanoseconds::zero());
    PrincipalDockerTest::TearDown();
  }
  std::optional<base::ScopedOverride<base::Result<std::string>()>> parent_;
};

TEST_F(PrincipalAdmissionTest, ContainerBudget) {
  // 0 and 33 lie just outside the range, "four" has no digits, and "-1" falls to the sign test.
  for (const char* bad : {"0", "33", "four", "-1"}) {
    SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_MAX_CONTAINERS", bad);
    EXPECT_EQ(admitPrincipalRuntimeContainer(base::Background(), docker_->Program(), target_).Message(),
              "PELLMOR_IO_PRINCIPAL_RUNTIME_MAX_CONTAINERS must be an integer from 1 to 32")
        << bad;
  }
  // A blank value counts as unset and gives the default.
  SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_MAX_CONTAINERS", " ");
  EXPECT_EQ(*configuredPrincipalRuntimeContainerLimit(), 4);
  // With four foreign containers the count is 4 - 0 = 4, which is not below the limit of 4.
  for (int i = 0; i < 4; ++i) {
    docker_->AddContainer("other-" + std::to_string(i), pellmorbus::testing::DockerLabels{{"pellmor.runtime", "principal-v2"}},
                          true);
  }
  EXPECT_EQ(admitPrincipalRuntimeContainer(base::Background(), docker_->Program(), target_).Message(),
            "principal runtime host budget exhausted: 4 live containers (limit 4; configure "
            "PELLMOR_IO_PRINCIPAL_RUNTIME_MAX_CONTAINERS)");
  // The principal's own earlier container does not count.
  docker_->Edit([&](nlohmann::json& st) { st["containers"].erase("other-3"); });
  AddOwnedContainer();
  // An error converts to true when one is set, so EXPECT_FALSE means success here and below. Three
  // others plus the own container give 4 - 1 = 3.
  EXPECT_FALSE(admitPrincipalRuntimeContainer(base::Background(), docker_->Program(), target_));
}

TEST_F(PrincipalAdmissionTest, HostLock) {
  // The last name needs its explicit length of 3; built from the bare literal, the string would
  // end before the NUL and be a valid name.
  for (const std::string& bad : {std::string(""), std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3)}) {
    EXPECT_EQ(ErrorOf(acquirePrincipalRuntimeHostAdmissionLock(base::Background(), bad)).Message(),
              "principal runtime host identity is unavailable");
  }
  auto held = acquirePrincipalRuntimeHostAdmissionLock(base::Background(), kPrincipalAdmissionLockName);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(Perm(".pellmor-io-runtime-locks"), 0700u);
  // Another home of the user (a child process) must wait; its ended context
  // ends the wait. (No timer in a forked child: the context is cancelled.)
  pid_t child = ::fork();
  // A flock belongs to the open file description. The child opens the file anew, so it conflicts
  // with the parent's lock although it also inherited the parent's descriptor.
  if (child == 0) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    // The first try finds the lock taken, and the wait then ends at once on the cancelled context.
    // The verdict travels as the exit status, because a failed expectation in the child would not
    // reach the parent's results.
    auto r = acquirePrincipalRuntimeHostAdmissionLock(ctx, kPrincipalAdmissionLockName);
    ::_exit(!r && r.error().Message() == "wait for principal runtime host admission: context canceled" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Released, the next one gets it at once.
  held->Close();
  // Works only because the child has exited: its inherited copy of the descriptor would otherwise
  // keep the lock after the parent's Close.
  auto again = acquirePrincipalRuntimeHostAdmissionLock(base::Background(), kPrincipalAdmissionLockName);
  EXPECT_TRUE(again) << again.error().Message();
  // A lock file with a second link is refused.
  ASSERT_FALSE(base::Link(P(".pellmor-io-runtime-locks/principal-runtime-admission-local-docker-engine-v1.lock"),
                          P("extra-link")));
  // The lock from the step before is still held, yet this call does not wait, since the link count
  // is checked before the first lock attempt.
  EXPECT_EQ(ErrorOf(acquirePrincipalRuntimeHostAdmissionLock(base::Background(), kPrincipalAdmissionLockName)).Message(),
            "principal runtime host admission lock is unsafe");
}

TEST(PrincipalQuotaFreezeOutput, StrictParse) {
  // Without stopped processes the last three fields are 0, 0 and a dash.
  EXPECT_TRUE(parsePrincipalQuotaFreezeOutput("12 1 0 0 -\n"));
  EXPECT_TRUE(parsePrincipalQuotaFreezeOutput("0 0 77 12345 3,4,5\n"));
  // In order: a field missing, one too many, two signs, a watchdog pid without a start time and
  // the reverse, a number beyond 64 bits, an empty pid, pid 0 and a letter.
  for (const char* bad : {"12 1 0 0", "12 1 0 0 - x", "+1 0 0 0 -", "-1 0 0 0 -", "1 0 5 0 -", "1 0 0 9 -",
                          "99999999999999999999 0 0 0 -", "1 0 0 0 3,,4", "1 0 0 0 0", "1 0 0 0 a"}) {
    EXPECT_FALSE(parsePrincipalQuotaFreezeOutput(bad)) << bad;
  }
  // Counts the calls of the release function: the second Release succeeds without running it.
  principalRuntimeQuotaFreeze f;
  int calls = 0;
  f.release = [&] {
    ++calls;
    return base::Error();
  };
  EXPECT_FALSE(f.Release());
  EXPECT_FALSE(f.Release());
  EXPECT_EQ(calls, 1);
}

// The freeze and resume scripts on the host, against the real /proc, as a
// user id no other process has.
class PrincipalQuotaScriptTest : public pellmorbus::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // A skip in SetUp also skips the test body, but TearDown still runs; pids_ is empty then.
    if (::geteuid() != 0) GTEST_SKIP() << "starting processes as another id needs root";
    if (!base::LookPath("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    static int next = 0;
    // Gives each test process a block of eight ids: pid 1234 yields 43000 + 234 * 8 = 44872 up to
    // 44879. Parallel runs thus seldom meet, and the check on the next line catches the rest.
    uid_ = 43000 + (::getpid() % 1000) * 8 + (next++ % 8);
    ASSERT_FALSE(UidInUse()) << "uid " << uid_ << " is in use";
    // The other id must be able to pass through the temporary directory to reach docs.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    docs_ = P("docs");
    ASSERT_EQ(::mkdir(docs_.c_str(), 0755), 0);
    // The spawned processes create and delete files in docs, which takes write permission on the
    // directory itself.
    ASSERT_EQ(::chown(docs_.c_str(), uid_, uid_), 0);
  }
  void TearDown() override {
    // SIGKILL also ends stopped processes. They are reaped before the base class tears down the
    // directory they use.
    for (pid_t p : pids_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    TempDirTest::TearDown();
  }
  bool UidInUse() {
    base::Command c;
    // The third field of the Uid line is the effective id, the same one the freeze script
    // compares. grep -x wants the whole line to match, so 43000 is not found within 143000.
    c.argv = {"sh", "-c", "for s in /proc/[0-9]*/status; do awk '/^Uid:/{print $3}' $s 2>/dev/null; done | grep -qx " +
                              std::to_string(uid_)};
    return base::RunCommand(base::Background(), c).ok();
  }
  std::vector<std::string> AsUser(std::vector<std::string> argv) {
    // Clears root's supplementary groups as well; the process would otherwise keep group access
    // that the id itself does not have.
    std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(uid_),
                                    "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // Starts a process as the user; returns once it printed its first line.
  pid_t Spawn(const std::string& script) {
    // The pipe carries the script's standard output and serves as the ready signal.
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 1);
      ::close(p[0]);
      std::vector<std::string> argv = AsUser({"bash", "-c", script});
      std::vector<char*> a;
      for (auto& s : argv) a.push_back(s.data());
      // execvp finds the end of the arguments by this null pointer.
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    ::close(p[1]);
    char c;
    // Blocks until the script prints. The parent has closed its own write end, so a script that
    // dies first gives end of file, a count of 0, and a failure instead of a hang.
    EXPECT_EQ(::read(p[0], &c, 1), 1);
    ::close(p[0]);
    pids_.push_back(pid);
    return pid;
  }
  char State(pid_t pid) {
    auto s = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    if (!s) return '?';
    // The command name in parentheses may itself contain spaces or parentheses, so the search runs
    // from the end. In "(sleep) S" the state stands two places after the last parenthesis.
    size_t close = s->rfind(')');
    return close == std::string::npos ? '?' : (*s)[close + 2];
  }
  base::CommandResult Freeze() {
    base::Command c;
    // Runs under the watched uid itself, as in the container; the script leaves out its own pid.
    c.argv = AsUser({"bash", "-c", principalQuotaFreezeScript(docs_, uid_)});
    return base::RunCommand(base::Background(), c);
  }
  base::CommandResult Resume(const principalQuotaFreezeOutput& o) {
    base::Command c;
    // "quota-resume" fills $0, so the resume script sees its values as $1 to $3.
    c.argv = AsUser({"bash", "-c", principalQuotaResumeScript(), "quota-resume", std::to_string(o.watchdogPID),
                     std::to_string(o.watchdogStart), o.pids});
    return base::RunCommand(base::Background(), c);
  }

  uid_t uid_ = 0;
  std::string docs_;
  std::vector<pid_t> pids_;
};

TEST_F(PrincipalQuotaScriptTest, CountsDeletedOpenFilesOnceAndResumes) {
  // The 5-byte file is open on descriptors 3 and 4 when it is removed. exec keeps both the
  // descriptors and the pid, so the pid Spawn returns is the one that holds the file.
  pid_t holder = Spawn("printf hello > " + docs_ + "/f && exec 3<" + docs_ + "/f 4<" + docs_ + "/f && rm " + docs_ +
                       "/f && echo ready && exec sleep 600");
  pid_t stopped = Spawn("echo ready; exec sleep 600");
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  // Waits for the state to show, since the freeze must find this process already stopped to leave
  // it off its list.
  ASSERT_TRUE(WaitUntil([&] { return State(stopped) == 'T'; }));
  base::CommandResult r = Freeze();
  ASSERT_TRUE(r.ok()) << r.exit_code << " " << r.stderr_data;
  auto out = parsePrincipalQuotaFreezeOutput(r.stdout_data);
  ASSERT_TRUE(out) << r.stdout_data;
  // Two descriptors lead to one inode, so it counts as 5 bytes and 1 file, not 10 and 2.
  EXPECT_EQ(out->bytes, 5);
  EXPECT_EQ(out->files, 1);
  // Only the process that the script stopped itself is listed for resuming; the one stopped
  // beforehand is missing.
  EXPECT_EQ(out->pids, std::to_string(holder));
  EXPECT_GT(out->watchdogPID, 0);
  EXPECT_EQ(State(holder), 'T');
  base::CommandResult resumed = Resume(*out);
  EXPECT_TRUE(resumed.ok()) << resumed.stderr_data;
  EXPECT_NE(State(holder), 'T');
  // The one that was stopped before stays stopped.
  EXPECT_EQ(State(stopped), 'T');
}

TEST_F(PrincipalQuotaScriptTest, AMappedOnlyDeletedFileFailsTheSample) {
  // A library preloaded from the documents root is mapped without a
  // descriptor once the loader is done; then it is deleted.
  const std::string lib = docs_ + "/m.so";
  // The path is that of one architecture and library layout; on other systems the test is skipped.
  auto data = base::ReadFile("/lib/x86_64-linux-gnu/libm.so.6");
  if (!data) GTEST_SKIP() << "no libm to preload";
  Put("docs/m.so", *data, 0644);
  pid_t p = Spawn("echo ready && LD_PRELOAD=" + lib + " exec sleep 600");
  // "ready" is printed before exec, so Spawn can return before the loader has mapped the library.
  // Deleting the file too early would make the preload miss it.
  ASSERT_TRUE(WaitUntil([&] {
    return base::ReadFile("/proc/" + std::to_string(p) + "/maps").value_or("").find(lib) != std::string::npos;
  }));
  ASSERT_FALSE(base::Remove(lib));
  base::CommandResult r = Freeze();
  // The mapping names a deleted file under docs, but no descriptor led to its inode, so its size
  // was not counted. The script fails with 78 instead of reporting too little.
  EXPECT_EQ(r.exit_code, 78) << r.stdout_data << r.stderr_data << " state " << State(p);
}

TEST_F(PrincipalAdmissionTest, MonitorKillsAfterTwoFailedSamples) {
  setPrincipalQuotaMonitorPeriod(std::chrono::milliseconds(5));
  // Guards script, which the test fills while the monitor's thread takes results from it.
  std::mutex mu;
  std::vector<bool> script;  // the samples' results, in order; then all good
  pellmorbus::testing::EventCount samples, kills;
  base::ScopedOverride check(principalQuotaLiveCheck, [&](const base::Context&, const principalDockerTarget&,
                                                          const pellmorsync::PrincipalBinding&) -> base::Error {
    std::lock_guard lock(mu);
    // Takes the next result from the front; an empty list means a good sample, so the monitor can
    // run on without more input.
    bool fail = !script.empty() && script.front();
    if (!script.empty()) script.erase(script.begin());
    samples.Add();
    return fail ? base::Error::New("over") : base::Error();
  });
  bool current = true;
  base::ScopedOverride cur(principalQuotaSessionCurrent,
                           [&](const pellmorbus::Paths&, const pellmorbus::SessionRecord&) -> base::Result<bool> {
                             return current;
                           });
  base::ScopedOverride kill(principalQuotaKillSession,
                            [&](principalDockerController&, const base::Context&, const pellmorbus::SessionRecord&,
                                const principalDockerTarget&, const pellmorsync::PrincipalBinding&) {
                              kills.Add();
                              return base::Error();
                            });
  pellmorbus::SessionRecord rec = AddSession("pellmor-alpha-1");
  {
    SCOPED_TRACE("fail, good, fail: no kill");
    std::lock_guard lock(mu);
    // The count of failures goes 1, 0, 1, 0 and does not reach 2.
    script = {true, false, true, false};
  }
  ASSERT_FALSE(controller_->startPrincipalRuntimeQuotaMonitor(rec, target_, binding_));
  // Samples are counted before the monitor handles their result. Waiting for six, two more than
  // were scripted, makes sure that the fourth has been dealt with.
  ASSERT_TRUE(samples.WaitAtLeast(6));
  EXPECT_EQ(kills.Get(), 0);
  {
    std::lock_guard lock(mu);
    // Two failures in a row reach the limit and lead to the kill.
    script = {true, true};
  }
  ASSERT_TRUE(kills.WaitAtLeast(1));
  // A successful kill ends the monitor and its entry.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(controller_->mu);
    return controller_->quotaMonitors.empty();
  }));
  {
    SCOPED_TRACE("a replaced record: no kill");
    // No monitor is registered at this point, so the flag changes while no thread reads it.
    current = false;
    std::lock_guard lock(mu);
    script = {true, true, true};
  }
  // The counter runs on from the first monitor, so the wait below is measured from here.
  int before = samples.Get();
  ASSERT_FALSE(controller_->startPrincipalRuntimeQuotaMonitor(rec, target_, binding_));
  ASSERT_TRUE(samples.WaitAtLeast(before + 2));
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(controller_->mu);
    return controller_->quotaMonitors.empty();
  }));
  // Still the one kill from before: the second monitor reached the limit, found the session
  // replaced and ended itself.
  EXPECT_EQ(kills.Get(), 1);
  // Succeeds only when the monitors have ended their operations, not just removed their map
  // entries.
  EXPECT_FALSE(controller_->waitForOperations(base::Background()));
}

TEST_F(PrincipalAdmissionTest, ImageReference) {
  const std::string digest(64, 'a');
  // The cases are capital hex digits, 63 digits in place of 64, an empty image name, a space in
  // the name, and a tag without a digest.
  for (const std::string& bad : {"reg.example/img@sha256:" + std::string(64, 'A'), "reg.example/img@sha256:" +
                                 std::string(63, 'a'), "@sha256:" + digest, "reg.example/i mg@sha256:" + digest,
                                 std::string("reg.example/img:tag")}) {
    SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE", bad);
    EXPECT_EQ(ErrorOf(principalRuntimeImageReference(paths_)).Message(),
              "principal runtime image override must use an immutable @sha256 digest")
        << bad;
  }
  // An override wins even on a default-off origin with local sync v2 forced.
  pellmorbus::Paths off = paths_;
  off.Principal.Origin = "https://pellmor.example";
  SetEnv("PELLMOR_IO_LOCAL_SYNC_V2", "true");
  // Blanks around the value are trimmed before it is judged.
  SetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE", " reg.example/img@sha256:" + digest + " ");
  EXPECT_EQ(*principalRuntimeImageReference(off), "reg.example/img@sha256:" + digest);
  UnsetEnv("PELLMOR_IO_PRINCIPAL_RUNTIME_IMAGE");
  // The same origin without the override is refused, which shows that the override alone made the
  // call above succeed.
  EXPECT_EQ(ErrorOf(principalRuntimeImageReference(off)).Message(),
            "default-off deployment local sync v2 requires an explicit immutable principal runtime image override");
  pellmorbus::Paths staging = paths_;
  staging.Principal.Origin = "https://staging.agents.example";
  staging.Principal.Name = "staging";
  // The staging image is returned by its tag: the digest rule applies to the override, not to this
  // built-in default.
  EXPECT_EQ(*principalRuntimeImageReference(staging), kPrincipalRuntimeStagingImage);
}

TEST_F(PrincipalAdmissionTest, ImagePullAndPin) {
  auto bg = base::Background();
  const std::string repo = "registry.pellmor.example/agent-runtime";
  const std::string pinned = repo + "@sha256:" + std::string(64, 'b');
  // The image exists at first only in the fake registry, so the ensure step has to pull it before
  // its digest can be resolved.
  docker_->AddRemoteImage(std::string(kPrincipalRuntimeStagingImage), {pinned});
  ASSERT_FALSE(ensurePrincipalRuntimeImage(bg, docker_->Program(), std::string(kPrincipalRuntimeStagingImage)));
  auto pin = resolvePrincipalRuntimeImageDigest(bg, docker_->Program(), std::string(kPrincipalRuntimeStagingImage));
  ASSERT_TRUE(pin) << pin.error().Message();
  EXPECT_EQ(*pin, pinned);
  // Another tag cannot be pinned.
  docker_->AddRemoteImage(repo + ":v2", {pinned});
  // The pull itself works; only the pin is refused, although the digest belongs to the same
  // repository.
  ASSERT_FALSE(ensurePrincipalRuntimeImage(bg, docker_->Program(), repo + ":v2"));
  EXPECT_EQ(ErrorOf(resolvePrincipalRuntimeImageDigest(bg, docker_->Program(), repo + ":v2")).Message(),
            "resolve principal runtime image digest: pulled image has no matching immutable RepoDigest");
  // A pinned image that is present: one inspect, no pull, no digest lookup.
  docker_->ClearLog();
  ASSERT_FALSE(ensurePrincipalRuntimeImage(bg, docker_->Program(), pinned));
  EXPECT_EQ(*resolvePrincipalRuntimeImageDigest(bg, docker_->Program(), pinned), pinned);
  auto calls = docker_->Calls();
  // ensure made the one inspect, so resolving a reference that already carries a digest asked the
  // engine nothing.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"image", "inspect", pinned}));
  // A missing one is pulled, and a failed pull carries the output.
  EXPECT_EQ(ensurePrincipalRuntimeImage(bg, docker_->Program(), repo + "@sha256:" + std::string(64, 'c')).Message(),
            "pull principal runtime image: exit status 1 (Error response from daemon: manifest for " + repo +
                "@sha256:" + std::string(64, 'c') + " not found: manifest unknown)");
}

TEST_F(PrincipalAdmissionTest, BoundaryPlans) {
  const std::string root = P("root");
  ASSERT_FALSE(base::MkdirAll(root + "/a/b", 0755));
  ASSERT_FALSE(base::MkdirAll(root + "/a/d", 0755));
  // Writable and not listed, so this file appears in neither plan below.
  Put("root/w.md", "x", 0644);
  auto empty = planPrincipalProjectionBoundaries(root, {});
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  docker_->ClearLog();
  EXPECT_FALSE(verifyPrincipalProjectionBoundaries(base::Background(), docker_->Program(), "c", *empty));
  // An empty plan is verified without starting a docker command.
  EXPECT_TRUE(docker_->Calls().empty());

  // Mode 0444 is enough to make this file a boundary without being listed. The 0644 file after it
  // becomes one only through the list passed to the plan.
  Put("root/a/b/c.md", "x", 0444);
  Put("root/a/d/e.md", "x", 0644);
  auto plan = planPrincipalProjectionBoundaries(root, {root + "/a/d/e.md"});
  ASSERT_TRUE(plan) << plan.error().Message();
  // Directories come first, parents before children, then the files. Mounts have to be made in
  // that order, since a parent mounted later would cover what was mounted below it.
  std::vector<principalProjectionBoundary> want = {
      {root + "/a", "/docs/a", false},
      {root + "/a/b", "/docs/a/b", false},
      {root + "/a/d", "/docs/a/d", false},
      {root + "/a/b/c.md", "/docs/a/b/c.md", true},
      {root + "/a/d/e.md", "/docs/a/d/e.md", true},
  };
  EXPECT_EQ(*plan, want);
  // The root itself is refused just like a path outside it.
  for (const std::string& out : {root, P("elsewhere/x.md")}) {
    EXPECT_EQ(ErrorOf(planPrincipalProjectionBoundaries(root, {out})).Message(),
              "principal projection boundary escapes its root")
        << out;
  }
  // The link points to a file inside the root and is refused all the same.
  ASSERT_FALSE(base::Symlink(root + "/w.md", root + "/a/link"));
  EXPECT_EQ(ErrorOf(planPrincipalProjectionBoundaries(root, {})).Message(),
            "principal projection contains symlink \"" + root + "/a/link\"");
}

TEST_F(PrincipalAdmissionTest, ProjectionArchiveLimit) {
  ASSERT_FALSE(base::MkdirAll(P("session/sub"), 0700));
  // 1048566 bytes here and 10 in the other file make exactly 1048576, the limit, which is still
  // accepted. Tar headers and padding therefore do not count towards it.
  Put("session/sub/a", std::string(1048576 - 10, 'a'));
  Put("session/b", std::string(10, 'b'));
  auto tar = principalProjectionArchive(P("session"));
  ASSERT_TRUE(tar) << tar.error().Message();
  // Read back: names, owners and modes.
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  ASSERT_EQ(archive_read_open_memory(a, tar->data(), tar->size()), ARCHIVE_OK);
  std::vector<std::string> names;
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    names.push_back(std::string(archive_entry_pathname(e)) + " " + std::to_string(archive_entry_uid(e)) + " " +
                    std::to_string(archive_entry_perm(e)));
  }
  archive_read_free(a);
  // The modes are printed in decimal: 384 is 0600 and 448 is 0700. The owner is the container's
  // uid 1001, not the user who runs the test.
  EXPECT_EQ(names, (std::vector<std::string>{"b 1001 384", "sub/ 1001 448", "sub/a 1001 384"}));
  // One byte more passes the limit.
  Put("session/c", "1");
  EXPECT_EQ(ErrorOf(principalProjectionArchive(P("session"))).Message(),
            "principal session projection exceeds its private tmpfs limit");
  // Installed through the fake: tar -x unpacks into the mapped directory.
  ASSERT_FALSE(base::Remove(P("session/c")));
  ASSERT_FALSE(base::MkdirAll(P("tmpfs"), 0700));
  // The fake maps the container's session directory to tmpfs, so the unpacked files can be read on
  // the host.
  docker_->AddContainer("box", pellmorbus::testing::DockerLabels{}, true, {{P("tmpfs"), "/opt/pellmor-session"}});
  EXPECT_FALSE(installPrincipalProjection(base::Background(), docker_->Program(), "box", P("session")));
  EXPECT_EQ(Get("tmpfs/b"), std::string(10, 'b'));
}

// The probe script with sh on the host, as an unused id, over a root-owned tree.
TEST_F(PrincipalQuotaScriptTest, ReadOnlyBoundaryProbe) {
  // The quote in the directory name checks that the script quotes its targets; unquoted, it would
  // break the shell syntax.
  ASSERT_FALSE(base::MkdirAll(P("ro/it's"), 0755));
  Put("ro/it's/f.md", "keep", 0644);
  ASSERT_FALSE(base::MkdirAll(P("open"), 0777));
  // mkdir's mode is cut by the umask, commonly to 0755, so the write permission for others has to
  // be set afterwards.
  ASSERT_EQ(::chmod(P("open").c_str(), 0777), 0);
  // The user cannot write this root-owned file, but renaming depends on the directory, which is
  // open to all. The probe has to notice that.
  Put("open/g.md", "keep", 0644);
  ASSERT_EQ(::chmod(P("ro").c_str(), 0755), 0);
  auto run = [&](const std::string& target) {
    base::Command c;
    c.argv = AsUser({"sh", "-s"});
    // The script goes in through standard input, which sh -s reads as its program.
    c.stdin_data = principalProjectionVerifyScript({target});
    return base::RunCommand(base::Background(), c);
  };
  base::CommandResult passes = run(P("ro/it's/f.md"));
  EXPECT_TRUE(passes.ok()) << passes.exit_code << passes.stderr_data;
  base::CommandResult renamed = run(P("open/g.md"));
  // 73 is the probe's exit code for a rename that worked.
  EXPECT_EQ(renamed.exit_code, 73);
  EXPECT_NE(renamed.stderr_data.find("rename unexpectedly succeeded: " + P("open/g.md")), std::string::npos);
}

// In a container of the pinned image: a freeze sample and a read-only boundary.
using PrincipalAdmissionRealEngineTest = testing::PrincipalRealEngineTest;

TEST_F(PrincipalAdmissionRealEngineTest, FreezeSampleAndBoundary) {
  pellmorbus::testing::RealDockerLane lane;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_FALSE(base::MkdirAll(P("docs/sub"), 0755));
  // Mode 0444 makes the file a boundary without listing it. With its directory sub that gives the
  // plan of two entries checked below.
  Put("docs/sub/ro.md", "keep", 0444);
  ASSERT_EQ(::chown(P("docs").c_str(), 1001, 1001), 0);
  ASSERT_EQ(::chown(P("docs/sub").c_str(), 1001, 1001), 0);
  auto plan = planPrincipalProjectionBoundaries(P("docs"), {});
  ASSERT_TRUE(plan) << plan.error().Message();
  ASSERT_EQ(plan->size(), 2u);
  auto createWith = [&](const std::string& name, bool boundaries) {
    std::vector<std::string> args = {"create", "--name", name, "--init", "--label", lane.Label(), "--user=1001:1001",
                                     "--mount", "type=bind,src=" + P("docs") + ",dst=/docs", "--tmpfs", "/tmp"};
    if (boundaries) {
      // These mounts follow the one for /docs and keep the plan's order, so each lies on top of
      // its parent.
      for (const auto& b : *plan) {
        args.push_back("--mount");
        args.push_back("type=bind,src=" + b.source + ",dst=" + b.target + (b.readOnly ? ",readonly" : ""));
      }
    }
    auto r = lane.Docker(testing::SleepingContainerArgs(args));
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_EQ(lane.Docker({"start", name}).code, 0);
  };
  const std::string box = target_.container;
  createWith(box, true);
  auto docker = principalDockerLookPath("docker");
  ASSERT_TRUE(docker);
  EXPECT_FALSE(verifyPrincipalProjectionBoundaries(base::Background(), *docker, box, *plan));
  // The control: the same tree without the boundary mounts. uid 1001 owns docs/sub and can rename
  // the file there, so the probe must fail with 73.
  const std::string bare = lane.Name("bare");
  createWith(bare, false);
  base::Error err = verifyPrincipalProjectionBoundaries(base::Background(), *docker, bare, *plan);
  EXPECT_NE(err.Message().find("exit status 73"), std::string::npos) << err.Message();
  // A deleted file under /docs held open inside the container is counted.
  auto r = lane.Docker({"exec", "-d", box, "bash", "-c",
                        "printf 0123456789 > /docs/sub/held && exec 3</docs/sub/held && rm /docs/sub/held && exec sleep 600"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Two conditions have to hold before the sample: the name is gone on the host, and a process in
  // the container still has the file open. Sampling before the removal would count nothing.
  ASSERT_TRUE(WaitUntil([&] { return !Exists("docs/sub/held") && lane.Docker({"exec", box, "sh", "-c",
                                                                               "ls -l /proc/*/fd 2>/dev/null | grep -q held"})
                                                                       .code == 0; }));
  auto freeze = beginPrincipalRuntimeQuotaFreeze(base::Background(), target_);
  ASSERT_TRUE(freeze) << freeze.error().Message();
  // The ten digits written to the file; it is the only deleted one held open under /docs.
  EXPECT_EQ(freeze->additionalBytes, 10);
  EXPECT_EQ(freeze->additionalFiles, 1);
  EXPECT_FALSE(freeze->Release());
}

// In a container of the pinned image: the quota monitor samples the real
// container, lets a root within its bound be, and kills the session once its
// /docs grew past the bound (10,000 files) for two samples.
TEST_F(PrincipalAdmissionRealEngineTest, MonitorKillsASessionWhoseDocsOutgrowTheirBound) {
  pellmorbus::testing::RealDockerLane lane;
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_FALSE(base::MkdirAll(P("docs"), 0755));
  ASSERT_EQ(::chown(P("docs").c_str(), 1001, 1001), 0);
  // Points the quota check at the same directory that the container sees as /docs.
  binding_.Root = P("docs");
  const std::string box = target_.container;
  auto created = lane.Docker(testing::SleepingContainerArgs(
      {"create", "--name", box, "--init", "--label", lane.Label(), "--user=1001:1001", "--mount",
       "type=bind,src=" + P("docs") + ",dst=/docs", "--tmpfs", "/tmp"},
      testing::OwnershipLabels(target_)));
  ASSERT_EQ(created.code, 0) << created.err;
  ASSERT_EQ(lane.Docker({"start", box}).code, 0);

  // The real sample and the real kill, counted.
  pellmorbus::testing::EventCount good, bad, kills;
  // Swap hands back the current function, which the next line puts back. The wrappers need it by
  // value: calling the seam from inside its own override would recurse.
  auto realCheck = principalQuotaLiveCheck.Swap(nullptr);
  principalQuotaLiveCheck.Swap(realCheck);
  auto realKill = principalQuotaKillSession.Swap(nullptr);
  principalQuotaKillSession.Swap(realKill);
  base::ScopedOverride check(principalQuotaLiveCheck, [&](const base::Context& ctx, const principalDockerTarget& t,
                                                          const pellmorsync::PrincipalBinding& b) {
    base::Error err = realCheck(ctx, t, b);
    (err ? bad : good).Add();
    return err;
  });
  base::ScopedOverride kill(principalQuotaKillSession,
                            [&](principalDockerController& c, const base::Context& ctx,
                                const pellmorbus::SessionRecord& r, const principalDockerTarget& t,
                                const pellmorsync::PrincipalBinding& b) {
                              kills.Add();
                              return realKill(c, ctx, r, t, b);
                            });
  pellmorbus::SessionRecord rec = AddSession("pellmor-alpha-1");
  // The monitor's period, shortened: the samples themselves stay real.
  setPrincipalQuotaMonitorPeriod(std::chrono::milliseconds(100));
  // Restores the default period also when an ASSERT returns from the test early.
  struct periodReset {
    ~periodReset() { setPrincipalQuotaMonitorPeriod(std::chrono::nanoseconds::zero()); }
  } resetPeriod;
  ASSERT_FALSE(controller_->startPrincipalRuntimeQuotaMonitor(rec, target_, binding_));
  // One good sample of the empty root shows that the later failures come from the growth and not
  // from the setup.
  ASSERT_TRUE(good.WaitAtLeast(1));
  EXPECT_EQ(bad.Get(), 0);
  EXPECT_EQ(kills.Get(), 0);

  // The session writes past the file bound.
  auto grown = lane.Docker({"exec", box, "bash", "-c", "cd /docs && touch f{1..10001}"});
  // The command made 10001 files, one more than the bound.
  ASSERT_EQ(grown.code, 0) << grown.err;
  // Samples and kill go through the real engine, so the wait is generous.
  ASSERT_TRUE(kills.WaitAtLeast(1, std::chrono::seconds(60)));
  // The kill needs two failed samples in a row, so at least that many were counted before it.
  EXPECT_GE(bad.Get(), 2);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(controller_->mu);
    return controller_->quotaMonitors.empty();
  }));
  // The real kill also removed the container, so none of the lane's is left.
  EXPECT_TRUE(lane.Containers().empty());
  EXPECT_FALSE(controller_->waitForOperations(base::Background()));
}

}  // namespace
}  // namespace pellmor::cmd
