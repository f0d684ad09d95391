// A fresh store file in a temporary home for each test, plus helpers that
// read the file through a second connection of their own.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/sqlite.h"
#include "internal/pellmorbus/home/paths.h"
#include "internal/pellmorbus/home/selection.h"
#include "internal/pellmorbus/home/test_fixture.h"
#include "internal/pellmorbus/store/records.h"
#include "internal/pellmorbus/store/store.h"

namespace pellmorbus::testing {

// 2031-05-07T05:21:29Z plus the given number of seconds.
inline Time At(int64_t seconds) {
  return Time(std::chrono::seconds(1935897689 + seconds));
}

class StoreTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    path_ = P("user/.pellmor-io/bus/history.sqlite");
  }

  Store OpenOrDie() {
    auto s = OpenStoreFile(ctx_, path_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (!s) std::abort();
    return std::move(*s);
  }

  // A second connection on the same file, for checks and hand-made rows.
  base::sqlite::Database Raw() {
    auto db = base::sqlite::Database::Open(path_, {.create = true});
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    return std::move(*db);
  }

  // The single text of a one-row, one-column query ("<null>" for NULL,
  // "<none>" without a row).
  std::string One(const std::string& sql, base::sqlite::Args args = {}) {
    auto db = Raw();
    auto st = db.Query(sql, args);
    EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
    if (!st) return "<error>";
    auto row = st->Step();
    if (!row || !*row) return "<none>";
    return st->IsNull(0) ? "<null>" : st->Text(0);
  }

  // Every row of a query, columns joined by "|".
  std::vector<std::string> Rows(const std::string& sql, base::sqlite::Args args = {}) {
    auto db = Raw();
    std::vector<std::string> out;
    auto st = db.Query(sql, args);
    EXPECT_TRUE(st.has_value()) << sql << ": " << st.error().Message();
    if (!st) return out;
    for (;;) {
      auto row = st->Step();
      if (!row || !*row) break;
      std::string line;
      for (int i = 0; i < st->ColumnCount(); ++i) {
        if (i) line += "|";
        line += st->IsNull(i) ? "<null>" : st->Text(i);
      }
      out.push_back(line);
    }
    return out;
  }

  void ExecRaw(const std::string& sql, base::sqlite::Args args = {}) {
    auto db = Raw();
    auto r = db.Exec(sql, args);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }

  std::string path_;
  base::Context ctx_;
};

// The store open in a home whose paths are resolved and whose base
// directories exist.
class HomeStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto p = ResolvePaths(P("user/.pellmor-io"));
    ASSERT_TRUE(p) << p.error().Message();
    paths_ = *p;
    ASSERT_FALSE(EnsureBaseDirs(paths_));
    store_.emplace(OpenOrDie());
  }

  Paths paths_;
  std::optional<Store> store_;
};

// One recipient of a local send.
inline LocalMessageRecipient Recipient(std::string profile, std::string bot_name, std::string bot_id = "",
                                       std::string bot_agent_id = "") {
  return {std::move(profile), std::move(bot_name), std::move(bot_id), std::move(bot_agent_id)};
}

// A local message from sender.bot to bot bot_name of profile saying "body",
// sent at created_at.
inline LocalMessageInput SenderMessage(std::string profile, std::string bot_name, Time created_at) {
  LocalMessageInput in;
  in.from_profile = "sender.bot";
  in.recipients = {Recipient(std::move(profile), std::move(bot_name))};
  in.body_content = "body";
  in.created_at = created_at;
  return in;
}

// A cloud message of kind from sender for bot bot_name of profile, saying
// body.
inline CloudMessageInput CloudMessageFrom(std::string sender, std::string kind, std::string id, std::string profile,
                                          std::string bot_name, std::string body) {
  CloudMessageInput in;
  in.id = std::move(id);
  in.profile = std::move(profile);
  in.bot_name = std::move(bot_name);
  in.kind = std::move(kind);
  in.sender = std::move(sender);
  in.body_content = std::move(body);
  return in;
}

// A plain cloud message for bot bot_name of profile from someone@pellmor
// saying "body", created and taken in at created_at, leased until lease_at.
inline CloudMessageInput SomeoneCloudMessage(std::string id, std::string profile, std::string bot_name,
                                             Time created_at, Time lease_at) {
  CloudMessageInput in =
      CloudMessageFrom("someone@pellmor", "message", std::move(id), std::move(profile), std::move(bot_name), "body");
  in.created_at = BusTime(created_at);
  in.lease_expires_at = BusTime(lease_at);
  in.ingested_at = created_at;
  return in;
}

// A doc mention for bot bot_name of profile from writer@pellmor, saying body.
inline CloudMessageInput DocMention(std::string id, std::string profile, std::string bot_name,
                                    std::string body = "hello") {
  return CloudMessageFrom("writer@pellmor", "doc.mention", std::move(id), std::move(profile), std::move(bot_name),
                          std::move(body));
}

// A doc mention for alpha.bot (bot alpha) from writer@pellmor, saying body.
inline CloudMessageInput AlphaDocMention(std::string id, std::string body) {
  return DocMention(std::move(id), "alpha.bot", "alpha", std::move(body));
}

// A doc mention for alpha.bot (bot alpha) from notification ntf_<n>, taken
// in 600 s before its lease ends at lease_at.
inline CloudMessageInput AlphaMention(std::string id, int n, Time lease_at) {
  CloudMessageInput in = AlphaDocMention(std::move(id), "hello");
  in.refs = Refs{};
  in.notification_id = "ntf_" + std::to_string(n);
  in.created_at = "2031-05-07T05:00:00Z";
  in.lease_expires_at = BusTime(lease_at);
  in.ingested_at = lease_at - std::chrono::seconds(600);
  return in;
}

}  // namespace pellmorbus::testing
