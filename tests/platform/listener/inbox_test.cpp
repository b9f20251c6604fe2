// The inbox on a real broker and a real store file: a platform request is on disk from its
// arrival until its task is stored, and what a run left is handled first at the next start, in
// order. The store is served by the state keeper's own inbox handlers.
#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "config/config.h"
#include "core/state_keeper.h"
#include "fixture.h"
#include "storage/sqlite_storage.h"

namespace zel::platform::listener::testing {
namespace {

const std::string kExportTopic = "external/agent:A1/" + kInExport;

std::string Key(uint64_t n) { return fmt::format("{:020}", n); }

std::string ExportRequest(const std::string& task) {
  return R"({"type":"config_export","task":")" + task + R"(","appuid":"x"})";
}

class InboxTest : public ListenerTest {
 protected:
  InboxTest() {
    storage::StorageOptions options;
    options.sweep_period = Duration::zero();
    store_ =
        storage::SqliteStorage::Open((dir_.Path() / "storage.db").string(), {}, options).value();
    store_->SetSecretKey("pq3Zt8vw");
    keeper_ = std::make_unique<core::StateKeeper>(eb_, *store_, *cnf_, log_.log, stop_.get_token(),
                                                  nullptr);
    // Only the keeper's inbox: the rest of what the listener meets is the harness's.
    subs_.push_back(bus::SubscribeSync(
        eb_, bus::kAgentInboxWrite,
        [this](const bus::InboxEntry& e, const bus::Meta& m) { keeper_->handleInboxWrite(e, m); }));
    subs_.push_back(bus::SubscribeSync(
        eb_, bus::kAgentInboxDel,
        [this](const bus::InboxKeys& k, const bus::Meta& m) { keeper_->handleInboxDelete(k, m); }));
    subs_.push_back(bus::SubscribeSync(
        eb_, bus::kAgentInboxRequest,
        [this](const bus::IDRequest&, const bus::Meta& m) { keeper_->handleInboxRequest(m); }));
  }
  ~InboxTest() override {
    Release();
    StopWindow();
    listener_.reset();
    agent_.reset();
  }

  // The inbox as the store holds it, in key order.
  std::vector<bus::InboxEntry> Stored() {
    storage::BucketEntries all;
    if (auto st = store_->GetAllFromBucket("inbox", all); !st) return {};
    std::vector<bus::InboxEntry> out;
    for (const auto& [key, text] : all)
      if (auto e = ParseJson<bus::InboxEntry>(text)) out.push_back(*e);
    return out;
  }
  void Put(uint64_t n, const std::string& topic, const std::string& payload) {
    auto r = bus::CallWithResponse(
        eb_, bus::kAgentInboxWrite, bus::kAgentInboxWriteResponse,
        [&](std::string) {
          return bus::InboxEntry{Key(n), topic, payload};
        },
        5s);
    ASSERT_TRUE(r && r->Written());
  }

  // Holds every task write of the listener until Release: its request has arrived and is being
  // handled, and its task is not stored yet.
  void HoldTaskWrites() {
    subs_.push_back(bus::SubscribeSync(eb_, bus::kAppAppTaskWrite, [this](const bus::Task& t) {
      std::unique_lock lock(holdMu_);
      held_.push_back(t.ID);
      holdCv_.notify_all();
      holdCv_.wait(lock, [&] { return released_; });
    }));
  }
  bool Holding(const std::string& task) {
    std::unique_lock lock(holdMu_);
    return holdCv_.wait_for(
        lock, 20s, [&] { return std::find(held_.begin(), held_.end(), task) != held_.end(); });
  }
  void Release() {
    std::lock_guard lock(holdMu_);
    released_ = true;
    holdCv_.notify_all();
  }

  std::vector<std::string> AcceptedOrder() {
    std::vector<std::string> out;
    for (const auto& j : platform_.JsonOn(kOutExport))
      if (j["status"] == "accepted") out.push_back(j["task"].get<std::string>());
    return out;
  }

  std::shared_ptr<config::IConfig> cnf_ = config::NewConfig(
      std::make_shared<config::DefaultProvider>(), (dir_.Path() / "config.yml").string());
  std::unique_ptr<storage::SqliteStorage> store_;
  std::unique_ptr<core::StateKeeper> keeper_;
  std::mutex holdMu_;
  std::condition_variable holdCv_;
  std::vector<std::string> held_;
  bool released_ = false;
  std::vector<bus::Subscription> subs_;  // last: dropped first
};

TEST_F(InboxTest, ARequestIsOnDiskFromItsArrivalUntilItsTaskIsStored) {
  Identity("APP-1", true);
  HoldTaskWrites();
  MakeListener();
  StartWindow();
  platform_.SendToAgent(kAuid, kInExport, ExportRequest("kept-1"));
  ASSERT_TRUE(Holding("kept-1"));
  // Acknowledged to the broker and in its handler: the store has it.
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Topic, kExportTopic);
  EXPECT_EQ(stored[0].Payload, ExportRequest("kept-1"));
  // Kept encrypted, like the outbox: an import carries settings.
  auto raw = store_->GetBytes({"inbox", stored[0].Key}, false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->find("kept-1"), std::string::npos);

  Release();
  ASSERT_TRUE(ExportRoundTrip("kept-2"));
  EXPECT_TRUE(Eventually([&] { return Stored().empty(); }));
}

// A run that was killed left three requests, one entry damaged and one on a topic the agent does
// not serve: the requests are handled before anything of the new session, in their order, and
// the inbox is empty afterwards.
TEST_F(InboxTest, WhatARunLeftIsHandledFirstInOrder) {
  Identity("APP-1", true);
  Put(3, kExportTopic, ExportRequest("left-1"));
  ASSERT_TRUE(store_->PutJson({"inbox", Key(4)}, Json("torn"), Duration::zero(), false));
  Put(5, kExportTopic, ExportRequest("left-2"));
  Put(6, "external/agent:A1/svc:plt.config/unknown", "{}");
  Put(7, kExportTopic, ExportRequest("left-3"));

  MakeListener();
  StartWindow();
  ASSERT_TRUE(ExportRoundTrip("new-1"));
  EXPECT_EQ(AcceptedOrder(), (std::vector<std::string>{"left-1", "left-2", "left-3", "new-1"}));
  std::vector<std::string> tasks;
  for (const auto& t : peers_.Tasks()) tasks.push_back(t.ID);
  EXPECT_EQ(tasks, (std::vector<std::string>{"left-1", "left-2", "left-3", "new-1"}));
  EXPECT_TRUE(log_.lines->Has("Пропущена повреждённая запись входящего сообщения"));
  EXPECT_TRUE(log_.lines->Has("топик не обслуживается"));
  EXPECT_TRUE(Eventually([&] { return Stored().empty(); }));

  // A later request numbers on after what was left: nothing of the new run sorts before it.
  HoldTaskWrites();
  platform_.SendToAgent(kAuid, kInExport, ExportRequest("new-2"));
  ASSERT_TRUE(Holding("new-2"));
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_GT(stored[0].Key, Key(7));
}

// A run left the platform's answer to the agent's own registration (or a collection of an old
// session brought it): the agent still holds the temporary id it names and has no request out, so
// the answer is late, not a duplicate. It is applied; registering again would give the agent a
// second id.
TEST_F(InboxTest, TheAgentsOwnLateRegistrationLeftByARunIsApplied) {
  Identity("", false);
  const std::string temp = tm_->AppUID();
  ASSERT_TRUE(temp.starts_with("temp_"));
  Put(1, "external/agent:A1/" + kInRegister,
      Json{{"result", Json::array({Json{{"temporary_id", temp}, {"id", "APP-LATE"}}})}}.dump());
  MakeListener();
  ASSERT_TRUE(Eventually([&] { return tm_->AppUID() == "APP-LATE"; })) << tm_->AppUID();
  EXPECT_TRUE(Eventually([&] { return params_.Get("appuid") == Json("APP-LATE"); }));
  StartWindow();
  ASSERT_TRUE(platform_.WaitFor(kOutVerify, 1));
  EXPECT_NE(platform_.On(kOutVerify)[0].payload.find("APP-LATE"), std::string::npos);
  EXPECT_TRUE(platform_.On(kOutRegister).empty());
}

// Bounded like the inbound queue it stands behind: a message beyond the bound is not kept (and
// counted), and room comes back as entries are done.
TEST_F(InboxTest, TheInboxIsBounded) {
  struct Case {
    std::string name;
    InboxLimits limits;
    std::vector<size_t> sizes;  // payload bytes of each message kept in turn
    std::vector<bool> kept;     // whether each was kept
  };
  // Topics count with their payloads.
  const size_t room = 2 * (kExportTopic.size() + 40) + 10;
  const Case cases[] = {
      {"by count", {.maxEntries = 2}, {10, 10, 10}, {true, true, false}},
      {"by bytes", {.maxBytes = room}, {40, 40, 40}, {true, true, false}},
      {"one message over the bytes", {.maxBytes = room}, {room, 10}, {false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox inbox(stop_.get_token(), eb_, log_.log, c.limits);
    (void)inbox.Left();
    std::vector<uint64_t> entries;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const uint64_t n =
          inbox.Keep({.topic = kExportTopic, .payload = std::string(c.sizes[i], 'x')});
      EXPECT_EQ(n != 0, c.kept[i]) << i;
      if (n) entries.push_back(n);
    }
    EXPECT_EQ(Stored().size(), entries.size());
    EXPECT_EQ(inbox.NotKept(), std::count(c.kept.begin(), c.kept.end(), false));
    // Done makes room again.
    inbox.Done(entries.front());
    EXPECT_NE(inbox.Keep({.topic = kExportTopic, .payload = "y"}), 0u);
    for (const auto& e : Stored())
      ASSERT_TRUE(bus::CallWithResponse(
          eb_, bus::kAgentInboxDel, bus::kAgentInboxDelResponse,
          [&](std::string) { return bus::InboxKeys{{e.Key}}; }, 5s));
  }
  EXPECT_TRUE(log_.lines->Has("хранилище входящих заполнено"));
}

}  // namespace
}  // namespace zel::platform::listener::testing
