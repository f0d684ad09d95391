#include "cmd/pellmor/commands/listen.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellmor::cmd {
namespace {

using nlohmann::json;

TEST(ListenTest, HandlesTable) {
  EXPECT_EQ(FormatListenHandlesTable(json{{"handles", json::array()}}), "No configured handles.\n");
  EXPECT_EQ(FormatListenHandlesTable(json::object()), "No configured handles.\n");
  json result = {{"handles",
                  {{{"handle", "zulu-free.team"}, {"managed", false}, {"claimed", true}, {"claimed_by", "launch-42"}},
                   {{"handle", "ab-mgr.team"}, {"managed", true}, {"claimed", false}, {"claimed_by", nullptr}},
                   {{"handle", "mid-anon.team"}, {"managed", false}, {"claimed", true}, {"claimed_by", nullptr}}}}};
  EXPECT_EQ(FormatListenHandlesTable(result),
            "ab-mgr.team     managed\n"
            "mid-anon.team   free     claimed\n"
            "zulu-free.team  free     claimed by launch-42\n");
}

}  // namespace
}  // namespace pellmor::cmd
