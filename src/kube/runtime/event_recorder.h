// Kubernetes Events (core/v1) about objects, written the way operators know from the Go
// recorder: an identical event within ten minutes raises the count of the Event already
// written (a merge patch) instead of adding one; more than ten events of one reason with
// different messages on one object within ten minutes are combined into one; each object may
// burst 25 writes, then one every five minutes. Events wait in a bounded queue (1,000) that
// drops when full and are written by a thread of the recorder's own, with a few retries of
// ten seconds at most each, so that recording never blocks or fails the caller.
//
// Ownership: the recorder keeps a reference to the RestClient, which must outlive it. The
// destructor stops the writer; events still queued then are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/time.h"

namespace enactor::kube {

class RestClient;

// The object an event is about (its involvedObject).
struct EventTarget {
  std::string api_version;
  std::string kind;
  std::string ns;
  std::string name;
  std::string uid;
  std::string resource_version;
};

struct EventRecorderOptions {
  std::string component = "rde-enactor";  // source.component and reportingComponent
  std::size_t queue_size = 1000;
  std::chrono::seconds similar_window{600};  // dedup and aggregation window
  int aggregate_after = 10;                  // distinct messages of one reason before combining
  int burst = 25;                            // writes per object before the refill rate applies
  std::chrono::seconds refill{300};          // one more write per object per this period
  int attempts = 3;                          // tries per write
  std::chrono::milliseconds retry_wait{200};
  // The most one try may take: an API server that holds a write does not hold the Events
  // after it for long (0 = the REST client's own limit only).
  std::chrono::milliseconds request_timeout{10000};
  NowFunc now = SystemNow;
};

// The name of an Event about the object `object_name`: "<object name>.<suffix in hex>", as
// the Go recorder names them, with the object's name cut (and made a DNS subdomain where
// it is not one) so that the whole is a valid metadata.name of at most 253 characters.
std::string EventName(const std::string& object_name, std::uint64_t suffix);

class EventRecorder {
 public:
  explicit EventRecorder(RestClient& rest, EventRecorderOptions options = {});
  ~EventRecorder();
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // Queues an event; never blocks. `type` is "Normal" or "Warning". Dropped when the queue is
  // full or the recorder is stopping.
  void Event(const EventTarget& target, const std::string& type, const std::string& reason, const std::string& message);

  // Forgets what was recorded about the object `ns`/`name` (it is gone): its repeat counts,
  // similar messages and write budget. Events of it queued before this call are still
  // written first.
  void Forget(const std::string& ns, const std::string& name);

  // Blocks until the queue is empty and the writer idle, or `limit` passes (tests).
  bool Flush(std::chrono::milliseconds limit);

  // Counters for tests and logs.
  std::uint64_t Created() const;  // POSTs that succeeded
  std::uint64_t Patched() const;  // count raises that succeeded
  std::uint64_t Dropped() const;  // queue full, spam filter, or writes that kept failing
  // Objects the writer keeps entries for (tests).
  std::size_t Tracked() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace enactor::kube
