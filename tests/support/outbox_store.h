/*
 * Serves four bus topics from two maps: a write fills both, a delete empties the by-key map alone,
 * and two request topics read them back. The handlers touch the maps under one mutex and reply
 * after releasing it, so a reply that leads straight back into the store cannot deadlock.
 */
#pragma once

// The outbox's memory as the state keeper serves it on the bus, kept in a map: for tests of the
// components that post to the outbox, where the store itself is not what is tested.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bus/topics.h"

namespace zel::testing {

class OutboxStore {
 public:
  // The handlers capture this and a reference to the bus, so the bus must outlive the store.
  explicit OutboxStore(bus::EventBus& eb) : eb_(eb) {
    subs_.push_back(bus::SubscribeSync(eb, bus::kAgentOutboxWrite,
                                       [this](const bus::OutboxEntry& e, const bus::Meta& m) {
                                         {
                                           std::lock_guard lock(mu_);
                                           entries_[e.Key] = e;
                                           // The last entry written for a task stays here after
                                           // its key is deleted: write k1 for task T, delete k1,
                                           // and the latest request for T still returns that
                                           // entry.
                                           if (!e.TaskID.empty()) latest_[e.TaskID] = e;
                                         }
                                         bus::Reply(eb_, bus::kAgentOutboxWriteResponse,
                                                    bus::WriteResult{}, m);
                                       }));
    subs_.push_back(bus::SubscribeSync(
        eb, bus::kAgentOutboxDel, [this](const bus::OutboxKeys& k, const bus::Meta& m) {
          {
            std::lock_guard lock(mu_);
            // Erasing an unknown key does nothing, and the reply is the same.
            for (const auto& key : k.Keys) entries_.erase(key);
          }
          bus::Reply(eb_, bus::kAgentOutboxDelResponse, bus::WriteResult{}, m);
        }));
    subs_.push_back(bus::SubscribeSync(
        eb, bus::kAgentOutboxRequest, [this](const bus::IDRequest&, const bus::Meta& m) {
          bus::Reply(eb_, bus::kAgentOutboxResponse, Entries(), m);
        }));
    subs_.push_back(bus::SubscribeSync(
        eb, bus::kAgentOutboxLatestRequest, [this](const bus::IDRequest& r, const bus::Meta& m) {
          // A task without entries is answered with a default entry, so the asker still gets a
          // reply.
          bus::OutboxEntry latest;
          {
            std::lock_guard lock(mu_);
            if (auto it = latest_.find(r.ID); it != latest_.end()) latest = it->second;
          }
          bus::Reply(eb_, bus::kAgentOutboxLatestResponse, latest, m);
        }));
  }

  bus::OutboxEntries Entries() const {
    std::lock_guard lock(mu_);
    bus::OutboxEntries out;
    // Entries come out in key order, not in the order they were written.
    for (const auto& [key, e] : entries_) out.push_back(e);
    return out;
  }

 private:
  bus::EventBus& eb_;
  mutable std::mutex mu_;
  std::map<std::string, bus::OutboxEntry> entries_;
  std::map<std::string, bus::OutboxEntry> latest_;
  std::vector<bus::Subscription> subs_;  // last: dropped first
};

}  // namespace zel::testing
