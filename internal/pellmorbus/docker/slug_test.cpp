#include "internal/pellmorbus/docker/slug.h"

#include <gtest/gtest.h>

#include "internal/base/crypto.h"

#include "internal/pellmorbus/home/test_fixture.h"

namespace pellmorbus {
namespace {

TEST(DockerAgentSlugTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"https://pellmor.example", "pellmor-example"},
                        Case{"http://127.0.0.1:8080/", "127-0-0-1-8080"},
                        Case{"HTTPS://Staging.Pellmor.Example", "https-staging-pellmor-example"},
                        Case{"https://", "default"}, Case{"", "default"}, Case{"--a__b--", "a-b"}}) {
    EXPECT_EQ(dockerAgentSlug(c.in), c.want) << c.in;
  }
}

// Each account of an origin has a runtime of its own; the default ones keep
// the origin's name, and a home no saved account names has none.
class DockerAgentAccountSlugTest : public testing::TempDirTest {};

TEST_F(DockerAgentAccountSlugTest, Table) {
  const std::string origin = "https://pellmor.example";
  const std::string second = P("user/.pellmor-io/principals/bob-0123456789ab");
  struct Case {
    std::string name, home;
    std::optional<std::string> want;
  } cases[] = {
      {"default", P("user/.pellmor-io"), "pellmor-example"},
      {"production", P("user/.pellmor-io"), "pellmor-example"},
      {"Staging", P("user/.pellmor-io-staging"), "pellmor-example"},
      // The account of a channel's default home, whatever its saved name.
      {"alice", P("user/.pellmor-io/"), "pellmor-example"},
      {"alice", P("user/.pellmor-io-staging"), "pellmor-example"},
      // A reserved name keeps the origin's name wherever its home is.
      {"default", P("short/a"), "pellmor-example"},
      {"bob-0123456789ab", second, "pellmor-example--bob-0123456789ab"},
      {"Bob", P("short/b"), "pellmor-example--bob"},
      // Names their slug does not spell stay apart.
      {"bob.x", P("short/c"), "pellmor-example--bob-x-" + base::SHA256Hex("bob.x").substr(0, 8)},
      {"bob_x", P("short/d"), "pellmor-example--bob-x-" + base::SHA256Hex("bob_x").substr(0, 8)},
      {"bob-x", P("short/e"), "pellmor-example--bob-x"},
      {"***", P("short/f"), "pellmor-example--" + base::SHA256Hex("***").substr(0, 8)},
      {"", second, std::nullopt},
      {"  ", P("user/.pellmor-io"), "pellmor-example"},
      {"  ", P("short/g"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dockerAgentAccountSlug(origin, Principal{.Name = c.name, .Origin = origin, .Home = c.home}), c.want)
        << c.name << " " << c.home;
  }
  // Never the slug of an origin, however it is spelt.
  for (const char* other : {"https://pellmor.example.bob", "https://pellmor.example--bob"}) {
    EXPECT_NE(*dockerAgentAccountSlug(origin, Principal{.Name = "bob", .Home = second}), dockerAgentSlug(other));
  }
}

}  // namespace
}  // namespace pellmorbus
