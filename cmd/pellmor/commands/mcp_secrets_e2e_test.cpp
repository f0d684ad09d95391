// `pellmor mcp run` and `pellmor secrets` run as the real program.
#include <fcntl.h>

#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/pellmor/commands/service_program_fixture.h"
#include "internal/base/sys.h"
#include "internal/testing/program.h"
#include "pellmor_testing_tools.h"

namespace pellmor::cmd {
namespace {

using pellmorbus::testing::ProgramOutcome;

class MCPProgramTest : public ServiceProgramTest {
 protected:
  void SetUp() override {
    ServiceProgramTest::SetUp();
    InitHome({{.handle = "acme.alpha", .bot_name = "alpha"}});
    Put("stub.mjs", "// the MCP server\n");
  }
  // What the fake node recorded of its one run: argv, cwd and env lines.
  struct childRun {
    std::vector<std::string> argv, env;
    std::string cwd;
  };
  childRun Child() {
    childRun r;
    auto names = List("user/.fake-node");
    std::erase_if(names, [](const std::string& n) { return n == "exit-code" || n.ends_with(".tmp"); });
    EXPECT_EQ(names.size(), 1u);
    if (names.empty()) return r;
    std::string data = Get("user/.fake-node/" + names[0]);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      std::string line = data.substr(pos, nl - pos);
      pos = nl == std::string::npos ? data.size() : nl + 1;
      if (line.starts_with("argv ")) r.argv.push_back(line.substr(5));
      if (line.starts_with("env ")) r.env.push_back(line.substr(4));
      if (line.starts_with("cwd ")) r.cwd = line.substr(4);
    }
    (void)base::Unlink(P("user/.fake-node/" + names[0]));
    return r;
  }
  ProgramOutcome RunMCP(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"mcp", "run", "--profile", "@acme.alpha", "--node", PELLMOR_FAKE_MCP_NODE,
                                     "--entrypoint", P("stub.mjs")};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args, Env(env));
  }
};

TEST_F(MCPProgramTest, ChildGetsOnlyTheAllowListAndTheProfile) {
  ProgramOutcome o = RunMCP({}, {{"PELLMOR_IO_ACCOUNT", "default"}, {"HTTPS_PROXY", "http://proxy.example"},
                                 {"LANG", "C.UTF-8"}});
  ASSERT_EQ(o.code, 0) << o.err;
  childRun c = Child();
  EXPECT_EQ(c.argv, (std::vector<std::string>{PELLMOR_FAKE_MCP_NODE, P("stub.mjs")}));
  std::set<std::string> names;
  std::map<std::string, std::string> values;
  for (const auto& e : c.env) {
    names.insert(e.substr(0, e.find('=')));
    values[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  }
  static const std::set<std::string> allowed = {"HOME", "LANG", "LC_ALL", "LOGNAME", "PATH", "SHELL", "TEMP",
                                                "TMP",  "TMPDIR", "USER"};
  for (const auto& n : names) {
    EXPECT_TRUE(allowed.count(n) || n.starts_with("PELLMOR_IO_")) << n;
  }
  EXPECT_EQ(c.env.size(), names.size());  // one entry per name
  EXPECT_FALSE(names.count("PELLMOR_IO_ACCOUNT"));
  EXPECT_FALSE(names.count("HTTPS_PROXY"));
  EXPECT_FALSE(names.count("PELLMOR_IO_UNSAFE_DEV_HOST"));
  EXPECT_EQ(values["LANG"], "C.UTF-8");
  EXPECT_EQ(values["PELLMOR_IO_MCP_LAUNCHED_BY"], "pellmor-cli");
  EXPECT_EQ(values["PELLMOR_IO_AGENT_PROFILE"], "acme.alpha");
  EXPECT_EQ(values["PELLMOR_IO_AGENT_SECRET"], "as_fixture_alpha");
  EXPECT_EQ(values["PELLMOR_IO_BASE_URL"], "https://agents.example");
  EXPECT_EQ(values["PELLMOR_IO_HOME"], home_);
  EXPECT_EQ(values["PELLMOR_IO_MCP_DAEMON_AVAILABLE"], "0");
  int prefixed = 0;
  for (const auto& n : names) prefixed += n.starts_with("PELLMOR_IO_");
  EXPECT_EQ(prefixed, 6);

  StartDaemon(Env());
  o = RunMCP({"--unsafe-dev-host", "--base-url", "https://agents.example/"});
  ASSERT_EQ(o.code, 0) << o.err;
  c = Child();
  EXPECT_TRUE(std::count(c.env.begin(), c.env.end(), "PELLMOR_IO_MCP_DAEMON_AVAILABLE=1"));
  EXPECT_TRUE(std::count(c.env.begin(), c.env.end(), "PELLMOR_IO_UNSAFE_DEV_HOST=1"));
  StopDaemon();
}

TEST_F(MCPProgramTest, ExitCodesAndRefusals) {
  ASSERT_FALSE(base::MkdirAll(P("user/.fake-node"), 0700));
  Put("user/.fake-node/exit-code", "3");
  ProgramOutcome o = RunMCP();
  EXPECT_EQ(o.code, 3);
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;  // the audit line only
  Put("user/.fake-node/exit-code", "signal");
  o = RunMCP();
  EXPECT_EQ(o.code, 255);
  Put("user/.fake-node/exit-code", "0");

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"mcp"}, "usage: pellmor mcp run --profile <handle> [--home ~/.pellmor-io]"},
           {{"mcp", "start"}, "unknown mcp command \"start\""},
           {{"mcp", "run", "--profile", "acme.beta"}, "agent profile \"acme.beta\" was not found under " + home_ + "/agents"},
           {{"mcp", "run", "--profile", "acme.alpha", "--base-url", "https://agents.example:8443"},
            "--base-url must match selected profile base_url https://agents.example; create or use a profile for "
            "https://agents.example:8443 instead"},
           {{"mcp", "run", "--profile", "acme.alpha", "--base-url", "https://Agents.example"},
            "--base-url must match selected profile base_url https://agents.example; create or use a profile for "
            "https://Agents.example instead"},
       }) {
    ProgramOutcome r = Run(c.args, Env());
    EXPECT_EQ(r.code, 1) << c.want;
    EXPECT_TRUE(Has(r.err, c.want)) << r.err;
  }
}

class SecretsProgramTest : public ServiceProgramTest {
 protected:
  ProgramOutcome Add(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"secrets", "add"});
    Put("in.txt", input);
    auto in = base::Open(P("in.txt"), O_RDONLY);
    pid_t pid = pellmorbus::testing::SpawnProgram(PELLMOR_BINARY, args, Env(), P("s.out"), P("s.err"), in->get());
    children_.push_back(pid);
    return Wait(pid, "s");
  }
  std::string Secret(const std::string& name) {
    ProgramOutcome o = Run({"secrets", "get", name}, Env());
    return o.code == 0 ? o.out : "<" + o.err + ">";
  }
};

TEST_F(SecretsProgramTest, AddAndGet) {
  ProgramOutcome o = Add({"OPENAI_API_KEY", "sk-one"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.Out(), nlohmann::json({{"name", "OPENAI_API_KEY"}, {"ok", true}, {"path", home_ + "/.secrets"}}));
  EXPECT_EQ(o.out.find("sk-one"), std::string::npos);
  // The positional value is accepted, with a warning that names the safe form.
  EXPECT_TRUE(Has(o.err, "pipe it in with --value-stdin")) << o.err;
  EXPECT_EQ(o.err.find("sk-one"), std::string::npos);
  EXPECT_EQ(Perm("user/.pellmor-io/.secrets"), 0600u);
  auto first = nlohmann::json::parse(Get("user/.pellmor-io/.secrets"));
  EXPECT_EQ(first["version"], 1);

  ProgramOutcome piped = Add({"--value-stdin", "_"}, "line one\r\nline two\n\r\n");
  ASSERT_EQ(piped.code, 0);
  EXPECT_FALSE(Has(piped.err, "warning"));
  EXPECT_EQ(Secret("_"), "line one\r\nline two\n");
  ASSERT_EQ(Add({"OPENAI_API_KEY", "sk-two"}).code, 0);
  EXPECT_EQ(Secret("OPENAI_API_KEY"), "sk-two\n");
  EXPECT_EQ(Secret("_"), "line one\r\nline two\n");
  std::string file = Get("user/.pellmor-io/.secrets");
  EXPECT_EQ(file.back(), '\n');
  EXPECT_LT(file.find("\"version\""), file.find("\"secrets\""));
  EXPECT_LT(file.find("\"secrets\""), file.find("\"updated_at\""));
  ASSERT_EQ(Add({std::string("BIG"), "--value-stdin"}, std::string(65536, 'v')).code, 0);
}

TEST_F(SecretsProgramTest, Refusals) {
  struct Case {
    std::vector<std::string> args;
    std::string input, want;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "", "secrets add requires a name"},
           {{"A", "b", "c"}, "", "secrets add accepts one name and one value"},
           {{"1ABC", "v"}, "", "invalid secret name: use env-var style names like OPENAI_API_KEY"},
           {{"A-B", "v"}, "", "invalid secret name"},
           {{"\xc3\xa9t\xc3\xa9", "v"}, "", "invalid secret name"},
           {{"A", "v", "--value-stdin"}, "", "secrets add accepts either a positional value or --value-stdin, not both"},
           {{"A"}, "", "secrets add requires a value or --value-stdin"},
           {{"A", "--value-stdin"}, "\n\r\n", "secret value must not be empty"},
           {{"A", "--value-stdin"}, std::string("a\0b", 3), "secret value must not contain NUL bytes"},
           {{"A", "--value-stdin"}, std::string(65537, 'v'), "secret value exceeds 65536 bytes"},
       }) {
    ProgramOutcome o = Add(c.args, c.input);
    EXPECT_EQ(o.code, 1) << c.want;
    EXPECT_TRUE(Has(o.err, c.want)) << c.want << ": " << o.err;
  }
  EXPECT_FALSE(Exists("user/.pellmor-io/.secrets"));
  EXPECT_TRUE(Has(Secret("X"), "secret \"X\" not found"));
  // An oversized value is refused before the file is read, even a bad one.
  ASSERT_FALSE(base::MkdirAll(home_, 0700));
  Put("user/.pellmor-io/.secrets", R"({"version":2,"secrets":{}})");
  EXPECT_TRUE(Has(Add({"A", "--value-stdin"}, std::string(65537, 'v')).err, "secret value exceeds 65536 bytes"));
  EXPECT_TRUE(Has(Add({"A", "v"}).err, "unsupported secrets file version"));
  EXPECT_TRUE(Has(Secret("A"), "unsupported secrets file version"));
  EXPECT_EQ(Get("user/.pellmor-io/.secrets"), R"({"version":2,"secrets":{}})");
  Put("user/.pellmor-io/.secrets", "not json");
  EXPECT_TRUE(Has(Secret("A"), "invalid secrets file"));
}

TEST_F(SecretsProgramTest, ConcurrentAddsOfDifferentNamesBothSurvive) {
  ASSERT_EQ(Add({"SEED", "0"}).code, 0);
  for (int round = 0; round < 5; ++round) {
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; ++i) {
      std::string name = "K" + std::to_string(round) + "_" + std::to_string(i);
      pids.push_back(Spawn({"secrets", "add", name, "v"}, "c" + std::to_string(i), Env()));
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Wait(pids[i], "c" + std::to_string(i)).code, 0);
  }
  auto file = nlohmann::json::parse(Get("user/.pellmor-io/.secrets"));
  EXPECT_EQ(file["secrets"].size(), 21u);
}

}  // namespace
}  // namespace pellmor::cmd
