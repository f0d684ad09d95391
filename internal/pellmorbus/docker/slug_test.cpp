#include "internal/pellmorbus/docker/slug.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pellmorbus
