// Waiting for the callbacks of the plug-in's asynchronous calls: each waiter
// records the one outcome its callback delivers, with the thread and time.
#pragma once

#include "TestSupport.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorn::bridgetest {

struct AsyncOutcome {
  vncas_lookup_result Result = VNCAS_LOOKUP_ERROR;
  bool Failed = false;   // put only
  uint64_t Value = 0;    // loaded-object handle or object ID
  bool HasMessage = false;
  std::string Message;
  std::thread::id Thread;
  std::chrono::steady_clock::time_point When;
};

class AsyncWaiter {
public:
  static void onLoad(void *Ctx, vncas_lookup_result R, vncas_loaded_object O, char *Message) {
    static_cast<AsyncWaiter *>(Ctx)->record(R, false, O.opaque, Message);
  }
  static void onGet(void *Ctx, vncas_lookup_result R, vncas_objectid ID, char *Message) {
    static_cast<AsyncWaiter *>(Ctx)->record(R, false, ID.opaque, Message);
  }
  static void onPut(void *Ctx, bool Failed, char *Message) {
    static_cast<AsyncWaiter *>(Ctx)->record(VNCAS_LOOKUP_FOUND, Failed, 0, Message);
  }

  bool done() const {
    std::lock_guard<std::mutex> G(Lock);
    return Calls != 0;
  }
  int calls() const {
    std::lock_guard<std::mutex> G(Lock);
    return Calls;
  }
  /// The outcome, after waiting for the callback.
  AsyncOutcome wait() {
    std::unique_lock<std::mutex> G(Lock);
    Changed.wait(G, [this] { return Calls != 0; });
    return Outcome;
  }

private:
  void record(vncas_lookup_result R, bool Failed, uint64_t Value, char *Message) {
    AsyncOutcome O;
    O.Result = R;
    O.Failed = Failed;
    O.Value = Value;
    O.HasMessage = Message != nullptr;
    O.Message = takeString(Message);
    O.Thread = std::this_thread::get_id();
    O.When = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> G(Lock);
    if (Calls++ == 0)
      Outcome = O;
    Changed.notify_all();
  }

  mutable std::mutex Lock;
  std::condition_variable Changed;
  int Calls = 0;
  AsyncOutcome Outcome;
};

} // namespace vorn::bridgetest
