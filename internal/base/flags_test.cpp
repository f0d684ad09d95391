#include "internal/base/flags.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

struct Fixture {
  std::ostringstream out;
  FlagSet fs{"pellmor test", &out};
  std::string* home = fs.String("home", "", "Pellmor home directory");
  bool* json = fs.Bool("json", false, "print JSON");
  int64_t* n = fs.Int("n", 0, "count");
  std::chrono::nanoseconds* wait = fs.Duration("wait", 2s, "how long to wait");
  std::vector<std::string>* refs = fs.StringList("ref", "a ref key=value (repeatable)");
};

TEST(FlagsTest, ParsesForms) {
  struct Case {
    Args args;
    std::string home;
    bool json;
    int64_t n;
    std::chrono::nanoseconds wait;
    Args rest;
  };
  std::vector<Case> cases = {
      {{}, "", false, 0, 2s, {}},
      {{"-home", "/h"}, "/h", false, 0, 2s, {}},
      {{"--home=/h", "--json"}, "/h", true, 0, 2s, {}},
      {{"-home=", "-json=false"}, "", false, 0, 2s, {}},
      {{"-json=1", "-n", "0x1f", "--wait", "1m30s"}, "", true, 31, 90s, {}},
      {{"-n=-7", "-wait=0"}, "", false, -7, 0s, {}},
      {{"-json", "pos", "-n", "3"}, "", true, 0, 2s, {"pos", "-n", "3"}},
      {{"-n", "1", "--", "-json"}, "", false, 1, 2s, {"-json"}},
      {{"-", "-json"}, "", false, 0, 2s, {"-", "-json"}},
      {{"-home", "-json"}, "-json", false, 0, 2s, {}},  // a value flag takes the next word
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.fs.Parse(c.args)) << f.out.str();
    EXPECT_EQ(*f.home, c.home);
    EXPECT_EQ(*f.json, c.json);
    EXPECT_EQ(*f.n, c.n);
    EXPECT_EQ(*f.wait, c.wait);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.out.str(), "");
  }
}

TEST(FlagsTest, RepeatableAndSetTracking) {
  Fixture f;
  ASSERT_FALSE(f.fs.Parse({"--ref", "a=b", "-ref=c=d", "-json"}));
  EXPECT_EQ(*f.refs, (Args{"a=b", "c=d"}));
  EXPECT_TRUE(f.fs.IsSet("ref"));
  EXPECT_TRUE(f.fs.IsSet("json"));
  EXPECT_FALSE(f.fs.IsSet("home"));
  EXPECT_EQ(f.fs.NFlag(), 2u);
  std::vector<std::string> seen;
  f.fs.Visit([&](const Flag& fl) { seen.push_back(fl.name); });
  EXPECT_EQ(seen, (Args{"json", "ref"}));
  ASSERT_NE(f.fs.Lookup("wait"), nullptr);
  EXPECT_EQ(f.fs.Lookup("wait")->def_value, "2s");
  EXPECT_EQ(f.fs.Lookup("nope"), nullptr);
  EXPECT_FALSE(f.fs.Set("home", "/x"));
  EXPECT_EQ(*f.home, "/x");
  EXPECT_EQ(f.fs.Set("nope", "1").Message(), "no such flag -nope");
}

TEST(FlagsTest, Errors) {
  struct Case {
    Args args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--no-such=1"}, "flag provided but not defined: -no-such"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-n", "1__0"}, "invalid value \"1__0\" for flag -n: parse error"},
      {{"-wait", "10"}, "invalid value \"10\" for flag -wait: parse error"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"--home"}, "flag needs an argument: -home"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Error err = f.fs.Parse(c.args);
    ASSERT_TRUE(err) << c.args[0];
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_FALSE(Is(err, ErrHelp));
    // The complaint, then the usage.
    EXPECT_EQ(f.out.str().substr(0, c.message.size() + 1), c.message + "\n");
    EXPECT_NE(f.out.str().find("Usage of pellmor test:\n"), std::string::npos);
  }
}

TEST(FlagsTest, HelpPrintsUsage) {
  for (std::string h : {"-h", "--help", "-help", "--h"}) {
    Fixture f;
    Error err = f.fs.Parse({"-json", h, "-x"});
    EXPECT_TRUE(Is(err, ErrHelp)) << h;
    EXPECT_EQ(err.Message(), "flag: help requested");
    EXPECT_EQ(f.out.str(),
              "Usage of pellmor test:\n"
              "  -home string\n"
              "    \tPellmor home directory\n"
              "  -json\n"
              "    \tprint JSON\n"
              "  -n int\n"
              "    \tcount\n"
              "  -ref value\n"
              "    \ta ref key=value (repeatable)\n"
              "  -wait duration\n"
              "    \thow long to wait (default 2s)\n");
  }
  // After a positional, -h is an argument.
  Fixture f;
  EXPECT_FALSE(f.fs.Parse({"word", "-h"}));
}

TEST(FlagsTest, PrintDefaultsDetails) {
  std::ostringstream out;
  FlagSet fs("", &out);
  fs.Bool("v", false, "verbose");
  fs.Bool("on", true, "enabled");
  fs.String("name", "x y", "a `file` to read\nsecond line");
  fs.Int("size", 65536, "maximum bytes to keep");
  fs.Duration("zero", 0s, "a duration");
  fs.Usage();
  EXPECT_EQ(out.str(),
            "Usage:\n"
            "  -name file\n"
            "    \ta file to read\n"
            "    \tsecond line (default \"x y\")\n"
            "  -on\n"
            "    \tenabled (default true)\n"
            "  -size int\n"
            "    \tmaximum bytes to keep (default 65536)\n"
            "  -v\tverbose\n"
            "  -zero duration\n"
            "    \ta duration\n");
  bool custom = false;
  fs.SetUsage([&] { custom = true; });
  EXPECT_TRUE(Is(fs.Parse({"-h"}), ErrHelp));
  EXPECT_TRUE(custom);
}

TEST(FlagsTest, Interspersed) {
  struct Case {
    Args args;
    std::string home;
    bool json;
    Args rest;
  };
  std::vector<Case> cases = {
      {{"msg_1", "--home", "/h", "tail"}, "/h", false, {"msg_1", "tail"}},
      {{"a", "--json", "b", "--home=/x"}, "/x", true, {"a", "b"}},
      {{"a", "--", "--json", "-h"}, "", false, {"a", "--json", "-h"}},
      {{"--", "-5"}, "", false, {"-5"}},
      {{"a", "-", "b"}, "", false, {"a", "-", "b"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.fs.ParseInterspersed(c.args)) << f.out.str();
    EXPECT_EQ(*f.home, c.home);
    EXPECT_EQ(*f.json, c.json);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
  Fixture f;
  Error err = f.fs.ParseInterspersed({"msg_1", "--home"});
  EXPECT_EQ(err.Message(), "flag needs an argument: -home");
  Fixture g;
  EXPECT_EQ(g.fs.ParseInterspersed({"a", "--nope"}).Message(), "flag provided but not defined: -nope");
  Fixture h;
  EXPECT_TRUE(Is(h.fs.ParseInterspersed({"a", "--help"}), ErrHelp));
}

TEST(FlagsTest, FlagArg) {
  struct Case {
    std::string arg;
    bool is_flag;
    std::string name;
    bool has_value;
  };
  std::vector<Case> cases = {
      {"-x", true, "x", false},       {"--name=v", true, "name", true}, {"---a", true, "a", false},
      {"-", false, "", false},         {"--", false, "", false},          {"-=v", false, "", false},
      {"word", false, "", false},      {"--a=", true, "a", true},
  };
  for (const auto& c : cases) {
    FlagArg fa = ParseFlagArg(c.arg);
    EXPECT_EQ(fa.is_flag, c.is_flag) << c.arg;
    EXPECT_EQ(fa.name, c.name) << c.arg;
    EXPECT_EQ(fa.has_value, c.has_value) << c.arg;
  }
}

TEST(FlagsTest, IntText) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  std::vector<Case> cases = {
      {"0", true, 0},        {"42", true, 42},       {"-42", true, -42},    {"+5", true, 5},
      {"010", true, 8},      {"0o17", true, 15},     {"0b101", true, 5},    {"0xff", true, 255},
      {"0x_ff", true, 255},  {"1_000", true, 1000},    {"0_7", true, 7},      {"1__0", false, 0},
      {"09", false, 0},      {"", false, 0},         {"-", false, 0},       {"0x", false, 0},
      {"9223372036854775807", true, INT64_MAX},      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},             {" 1", false, 0},
  };
  for (const auto& c : cases) {
    auto r = ParseIntText(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace base
