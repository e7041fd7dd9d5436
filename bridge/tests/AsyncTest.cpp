// Asynchronous load, get and put: delays, cancellation, diagnostic lines,
// disposal of a store with work in flight, and many threads at once.
#include "AsyncSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sched.h>

using namespace vorn::bridgetest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Only changes the pointer's type: nothing is copied and the length is lost, so callers pass the
// size separately and keep the text alive for the call.
const uint8_t *bytes(std::string_view S) { return reinterpret_cast<const uint8_t *>(S.data()); }

// Builds the ID text expected in the diagnostic lines from the object's digest. It adds no prefix,
// so tests that set prefixes put them in front themselves.
std::string casID(vncas_cas_handle S, vncas_objectid ID) { return "vorncas://" + hex(digestOf(S, ID)); }

/// Holds every worker of a store's pool in a callback until release(), so
/// that work queued meanwhile cannot reach its check point before the test
/// has acted: cancellation "in time" is then certain, not a race.
class PoolBlocker {
public:
  // Queues one get per worker and returns only when each of them sits in hold(). With four usable
  // CPUs it queues four gets and waits for Held to reach 4. The count must equal the size of the
  // store's pool: with fewer gets a worker stays free to run the test's calls, with more Held can
  // never reach Workers and the constructor hangs.
  explicit PoolBlocker(vncas_cas_handle S) {
    cpu_set_t Set;
    CPU_ZERO(&Set);
    // Counts the CPUs this process may run on, not those of the machine, and falls back to 1 if
    // the mask cannot be read.
    Workers = sched_getaffinity(0, sizeof(Set), &Set) == 0 ? CPU_COUNT(&Set) : 1;
    for (int I = 0; I != Workers; ++I)
      bridge().vncas_actioncache_get_for_digest_async(S, bytes("blocker"), 7, false, this,
                                                      &PoolBlocker::hold, nullptr);
    std::unique_lock<std::mutex> G(Lock);
    Changed.wait(G, [this] { return Held == Workers; });
  }
  // Runs at the end of the inner block in the tests below, which is what lets their queued work
  // proceed. After an explicit release() it returns at once, as Released is set and Left already
  // equals Workers.
  ~PoolBlocker() { release(); }
  /// Lets the workers go and waits until none of them uses this object.
  void release() {
    std::unique_lock<std::mutex> G(Lock);
    Released = true;
    Changed.notify_all();
    // Returning earlier would let the mutex and the condition variable be destroyed while a
    // callback still waits on them.
    Changed.wait(G, [this] { return Left == Workers; });
  }

private:
  // Runs on a pool worker and keeps it busy by not returning. The outcome of the lookup does not
  // matter, so the key need not exist.
  static void hold(void *Ctx, vncas_lookup_result, vncas_objectid, char *Message) {
    takeString(Message);
    auto *Self = static_cast<PoolBlocker *>(Ctx);
    std::unique_lock<std::mutex> G(Self->Lock);
    ++Self->Held;
    Self->Changed.notify_all();
    Self->Changed.wait(G, [Self] { return Self->Released; });
    // Counted under the lock and after the callback's last wait, so release() cannot see the full
    // count while a worker is still waiting for Released.
    ++Self->Left;
    Self->Changed.notify_all();
  }

  std::mutex Lock;
  // Serves three waits: the constructor's for Held, the workers' for Released and release()'s for
  // Left. That is why each change wakes all waiters and each wait tests its own condition.
  std::condition_variable Changed;
  int Workers = 0;
  int Held = 0;
  int Left = 0;
  bool Released = false;
};

// Gives each test a primary store backed by an upstream store in a sibling directory. Tests that
// need other options reset Primary and open it again on the same two directories.
class BridgeAsync : public ::testing::Test {
protected:
  // The upstream store is opened with no-logging, so that the lines a test captures can be
  // compared exactly with what the primary is expected to write. More holds extra options for the
  // primary only.
  void open(std::vector<std::pair<std::string, std::optional<std::string>>> More = {}) {
    Up = openStore(StoreConfig{Dir / "upstream", {{"no-logging", std::nullopt}}});
    Primary = openStoreWithUpstream(Dir / "primary", Dir / "upstream", std::move(More));
    ASSERT_TRUE(Up);
    ASSERT_TRUE(Primary);
  }
  void SetUp() override { open(); }

  /// An object that only the upstream store holds, by its primary ID.
  vncas_objectid upstreamOnly(std::string_view Data) {
    // An ID is only used with the store that gave it, so the object crosses over by its digest: Up
    // turns its ID into a digest and Primary turns that into an ID of its own. Primary must
    // therefore be open, and tests that reopen it call this afterwards.
    vncas_objectid U = storeObject(Up.get(), Data);
    return idOf(Primary.get(), digestOf(Up.get(), U));
  }

  // Declared first so that it is destroyed last: members go in reverse order, which closes both
  // stores before the directory object ends.
  ScratchDir Dir;
  Store Up;
  Store Primary;
};

TEST_F(BridgeAsync, LoadOfAPresentObjectIsServedAtOnceOnTheCallingThread) {
  vncas_objectid ID = storeObject(Primary.get(), "here already");
  StderrCapture Capture;
  AsyncWaiter W;
  vncas_cancellable_handle C = nullptr;
  bridge().vncas_cas_load_object_async(Primary.get(), ID, &W, AsyncWaiter::onLoad, &C);
  // Asks without waiting: the callback must already have run when the call returns. wait() would
  // also accept a late callback.
  ASSERT_TRUE(W.done());
  // A handle is given out even though nothing is left to cancel, and cancelling it must not cause
  // a second callback, as the call count at the end checks.
  ASSERT_NE(C, nullptr);
  bridge().vncas_cancellable_cancel(C);
  bridge().vncas_cancellable_dispose(C);
  AsyncOutcome O = W.wait();
  EXPECT_EQ(Capture.finish(), "load_object_async existing: " + casID(Primary.get(), ID) + "\n");
  EXPECT_EQ(O.Result, VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(O.Thread, std::this_thread::get_id());
  EXPECT_FALSE(O.HasMessage);
  // The text "here already" is 12 bytes long.
  EXPECT_EQ(bridge().vncas_loaded_object_get_data(Primary.get(), vncas_loaded_object{O.Value}).size,
            12u);
  EXPECT_EQ(W.calls(), 1);
}

TEST_F(BridgeAsync, LoadFromUpstreamWaitsThenFaultsTheObjectIn) {
  vncas_objectid ID = upstreamOnly("from upstream");
  std::string Printed = casID(Primary.get(), ID);
  StderrCapture Capture;
  AsyncWaiter W;
  // Taken before the call, so the span up to the callback's own time stamp covers the whole delay.
  // Only a lower bound is checked, because a busy machine may take longer.
  Clock::time_point Start = Clock::now();
  bridge().vncas_cas_load_object_async(Primary.get(), ID, &W, AsyncWaiter::onLoad, nullptr);
  AsyncOutcome O = W.wait();
  // Read right after the callback was seen, so the end line has to be written before the callback
  // runs.
  std::string Lines = Capture.finish();
  EXPECT_GE(O.When - Start, 100ms);
  EXPECT_NE(O.Thread, std::this_thread::get_id());
  EXPECT_EQ(O.Result, VNCAS_LOOKUP_FOUND);
  EXPECT_FALSE(O.HasMessage);
  EXPECT_EQ(Lines, "load_object_async downstream begin: " + Printed +
                       "\nload_object_async downstream end: " + Printed + "\n");
  vncas_data Data =
      bridge().vncas_loaded_object_get_data(Primary.get(), vncas_loaded_object{O.Value});
  EXPECT_EQ(std::string(static_cast<const char *>(Data.bytes), Data.size), "from upstream");
  // Before the load only the upstream store held the object; with false the question is limited to
  // the primary, so a yes shows that the load copied it.
  EXPECT_TRUE(containsObject(Primary.get(), ID, false));
}

TEST_F(BridgeAsync, BeginLineIsWrittenBeforeTheCallReturns) {
  vncas_objectid ID = upstreamOnly("begin first");
  StderrCapture Capture;
  AsyncWaiter W;
  {
    PoolBlocker Block(Primary.get());
    bridge().vncas_cas_load_object_async(Primary.get(), ID, &W, AsyncWaiter::onLoad, nullptr);
    // Every worker is held, so the load cannot have completed, whatever the timing.
    EXPECT_FALSE(W.done());
  }
  // Must stay outside the block: the pool is let go at the closing brace, and waiting before that
  // would never end.
  W.wait();
  std::vector<std::string> Lines = splitLines(Capture.finish());
  ASSERT_EQ(Lines.size(), 2u);
  EXPECT_EQ(Lines[0], "load_object_async downstream begin: " + casID(Primary.get(), ID));
}

TEST_F(BridgeAsync, LoadOfAnObjectInNeitherStoreIsNotFoundAfterTheDelay) {
  // The digest is computed from the data without storing it, so neither store has the object.
  vncas_objectid ID = idOf(Primary.get(), objectDigest({}, "nowhere at all"));
  StderrCapture Capture;
  AsyncWaiter W;
  bridge().vncas_cas_load_object_async(Primary.get(), ID, &W, AsyncWaiter::onLoad, nullptr);
  AsyncOutcome O = W.wait();
  EXPECT_EQ(O.Result, VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(O.Value, 0u);
  // A miss is not an error: it brings a zero value and no message, unlike the error cases further
  // down.
  EXPECT_FALSE(O.HasMessage);
}

TEST_F(BridgeAsync, CancelledLoadReportsNotFoundAndCopiesNothing) {
  vncas_objectid ID = upstreamOnly("cancel me");
  StderrCapture Capture;
  AsyncWaiter W;
  {
    PoolBlocker Block(Primary.get());
    vncas_cancellable_handle C = nullptr;
    bridge().vncas_cas_load_object_async(Primary.get(), ID, &W, AsyncWaiter::onLoad, &C);
    ASSERT_NE(C, nullptr);
    bridge().vncas_cancellable_cancel(C);
    // A second cancel must have no further effect; the expected output holds a single cancelled
    // line.
    bridge().vncas_cancellable_cancel(C);
    // Disposed while the load is still queued, so the cancellation must stay in force without the
    // caller's handle.
    bridge().vncas_cancellable_dispose(C);
  }
  AsyncOutcome O = W.wait();
  std::string Printed = casID(Primary.get(), ID);
  // The begin line is there because it is written before the pool takes up the load; the cancelled
  // line then takes the place of the end line.
  EXPECT_EQ(Capture.finish(), "load_object_async downstream begin: " + Printed +
                                  "\nload_object_async cancelled: " + Printed + "\n");
  EXPECT_EQ(O.Result, VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(O.Value, 0u);
  EXPECT_FALSE(O.HasMessage);
  EXPECT_FALSE(containsObject(Primary.get(), ID, false));
}

TEST_F(BridgeAsync, CancelAfterCompletionChangesNothing) {
  vncas_objectid ID = upstreamOnly("too late to cancel");
  StderrCapture Capture;
  AsyncWaiter W;
  vncas_cancellable_handle C = nullptr;
  bridge().vncas_cas_load_object_async(Primary.get(), ID, &W, AsyncWaiter::onLoad, &C);
  // Waiting first makes the cancel certain to be late, so the result and the copied object must
  // both stand.
  EXPECT_EQ(W.wait().Result, VNCAS_LOOKUP_FOUND);
  bridge().vncas_cancellable_cancel(C);
  bridge().vncas_cancellable_dispose(C);
  EXPECT_EQ(W.calls(), 1);
  EXPECT_TRUE(containsObject(Primary.get(), ID, false));
}

TEST_F(BridgeAsync, DisposingTheHandleDoesNotCancel) {
  vncas_objectid ID = upstreamOnly("handle dropped");
  vncas_objectid V = storeObject(Primary.get(), "value");
  StderrCapture Capture;
  AsyncWaiter Load, Put, Get;
  {
    PoolBlocker Block(Primary.get());
    // Only the first two slots are filled below. C[2] stays null, so the loop also passes a null
    // handle to dispose.
    vncas_cancellable_handle C[3] = {};
    bridge().vncas_cas_load_object_async(Primary.get(), ID, &Load, AsyncWaiter::onLoad, &C[0]);
    bridge().vncas_actioncache_put_for_digest_async(Primary.get(), bytes("dropped"), 7, V, false,
                                                    &Put, AsyncWaiter::onPut, &C[1]);
    for (vncas_cancellable_handle H : C)
      bridge().vncas_cancellable_dispose(H);
  }
  EXPECT_EQ(Load.wait().Result, VNCAS_LOOKUP_FOUND);
  EXPECT_FALSE(Put.wait().Failed);
  vncas_cancellable_handle C = nullptr;
  // Started only after the put has reported success, so the entry must be found. No blocker is
  // used here, so the get may finish before or after its handle is disposed.
  bridge().vncas_actioncache_get_for_digest_async(Primary.get(), bytes("dropped"), 7, false, &Get,
                                                  AsyncWaiter::onGet, &C);
  bridge().vncas_cancellable_dispose(C);
  AsyncOutcome G = Get.wait();
  EXPECT_EQ(G.Result, VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(G.Value, V.opaque);
}

TEST_F(BridgeAsync, SimulatedMissingObjectIsNotFoundAfterTheEndLine) {
  // Closes the fixture's primary before the same directory is opened with the extra option.
  Primary.reset();
  Primary = openStoreWithUpstream(Dir / "primary", Dir / "upstream",
                                  {{"simulate-missing-objects", std::nullopt}});
  vncas_objectid ID = upstreamOnly("simulated missing");
  std::string Printed = casID(Primary.get(), ID);
  StderrCapture Capture;
  AsyncWaiter W;
  bridge().vncas_cas_load_object_async(Primary.get(), ID, &W, AsyncWaiter::onLoad, nullptr);
  AsyncOutcome O = W.wait();
  // The simulated miss still writes both lines, so the output alone looks like a load that found
  // its object; the difference is in the callback's result and in the primary, which gets no copy.
  EXPECT_EQ(Capture.finish(), "load_object_async downstream begin: " + Printed +
                                  "\nload_object_async downstream end: " + Printed + "\n");
  EXPECT_EQ(O.Result, VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_FALSE(O.HasMessage);
  EXPECT_FALSE(containsObject(Primary.get(), ID, false));
  // The synchronous load is not simulated.
  EXPECT_TRUE(loadObject(Primary.get(), ID));
}

TEST_F(BridgeAsync, CancelledGetIsNotFoundWithTheGetLine) {
  vncas_objectid V = storeObject(Primary.get(), "value");
  // The entry is stored beforehand, so the miss reported below can come only from the
  // cancellation.
  ASSERT_FALSE(bridge().vncas_actioncache_put_for_digest(Primary.get(), bytes("key"), 3, V,
                                                         false, nullptr));
  StderrCapture Capture;
  AsyncWaiter W;
  {
    PoolBlocker Block(Primary.get());
    vncas_cancellable_handle C = nullptr;
    bridge().vncas_actioncache_get_for_digest_async(Primary.get(), bytes("key"), 3, false, &W,
                                                    AsyncWaiter::onGet, &C);
    bridge().vncas_cancellable_cancel(C);
    bridge().vncas_cancellable_dispose(C);
  }
  AsyncOutcome O = W.wait();
  // Unlike a load, a get writes no begin line, and its cancelled line names neither key nor ID.
  EXPECT_EQ(Capture.finish(), "actioncache_get_for_digest_async cancelled\n");
  EXPECT_EQ(O.Result, VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(O.Value, 0u);
  EXPECT_FALSE(O.HasMessage);
}

TEST_F(BridgeAsync, CancelledPutSucceedsAndStoresNothing) {
  vncas_objectid V = storeObject(Primary.get(), "value");
  StderrCapture Capture;
  AsyncWaiter W;
  {
    PoolBlocker Block(Primary.get());
    vncas_cancellable_handle C = nullptr;
    bridge().vncas_actioncache_put_for_digest_async(Primary.get(), bytes("key"), 3, V, true, &W,
                                                    AsyncWaiter::onPut, &C);
    bridge().vncas_cancellable_cancel(C);
    bridge().vncas_cancellable_dispose(C);
  }
  AsyncOutcome O = W.wait();
  EXPECT_EQ(Capture.finish(), "actioncache_put_for_digest_async cancelled\n");
  // A cancelled put reports success, so the callback alone cannot show whether anything was
  // stored. The lookup below settles that.
  EXPECT_FALSE(O.Failed);
  EXPECT_FALSE(O.HasMessage);
  vncas_objectid Out{0};
  // Asks with the global flag, as the put did, so that an entry which had reached only the
  // upstream store would be noticed too.
  EXPECT_EQ(bridge().vncas_actioncache_get_for_digest(Primary.get(), bytes("key"), 3, &Out, true,
                                                      nullptr),
            VNCAS_LOOKUP_NOT_FOUND);
}

TEST_F(BridgeAsync, GetAndPutReportTheSynchronousOutcomes) {
  vncas_objectid A = storeObject(Primary.get(), "a");
  vncas_objectid B = storeObject(Primary.get(), "b");
  // The key buffer may be reused as soon as the call returns.
  std::string Key = "a key longer than the thirty-two bytes kept inline";
  AsyncWaiter Put1, Put2, Hit, Miss;
  bridge().vncas_actioncache_put_for_digest_async(Primary.get(), bytes(Key), Key.size(), A, false,
                                                  &Put1, AsyncWaiter::onPut, nullptr);
  // Overwrites the 50-byte key with as many x characters, in the buffer the put was given. A put
  // that kept the pointer instead of a copy could then store under the wrong key.
  Key.assign(Key.size(), 'x');
  Key = "a key longer than the thirty-two bytes kept inline";
  // The first put must be complete before the second starts; otherwise B could win and A be
  // refused.
  EXPECT_FALSE(Put1.wait().Failed);
  bridge().vncas_actioncache_put_for_digest_async(Primary.get(), bytes(Key), Key.size(), B, false,
                                                  &Put2, AsyncWaiter::onPut, nullptr);
  AsyncOutcome P2 = Put2.wait();
  EXPECT_TRUE(P2.Failed);
  EXPECT_EQ(P2.Message, "cache poisoned");
  vncas_cancellable_handle C = nullptr;
  // Finding A shows two things: the first put used the right key, and the refused one did not
  // replace its value.
  bridge().vncas_actioncache_get_for_digest_async(Primary.get(), bytes(Key), Key.size(), true,
                                                  &Hit, AsyncWaiter::onGet, &C);
  bridge().vncas_cancellable_dispose(C);
  AsyncOutcome H = Hit.wait();
  EXPECT_EQ(H.Result, VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(H.Value, A.opaque);
  EXPECT_FALSE(H.HasMessage);
  bridge().vncas_actioncache_get_for_digest_async(Primary.get(), bytes("missing"), 7, true, &Miss,
                                                  AsyncWaiter::onGet, nullptr);
  AsyncOutcome M = Miss.wait();
  EXPECT_EQ(M.Result, VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(M.Value, 0u);
  EXPECT_FALSE(M.HasMessage);
}

TEST_F(BridgeAsync, ErrorsReachTheCallbackWithTheirMessage) {
  vncas_objectid Missing = idOf(Primary.get(), objectDigest({}, "not stored"));
  // Root is stored but its one reference is not. With the global flag the put is expected to fail
  // over that gap, whereas the local put in ActionCacheTest.cpp accepts even a value that is not
  // stored.
  vncas_objectid Root = storeObject(Primary.get(), "root", {Missing});
  AsyncWaiter Put, Get, NullStoreGet, NullStorePut, NullStoreLoad;
  bridge().vncas_actioncache_put_for_digest_async(Primary.get(), bytes("k"), 1, Root, true, &Put,
                                                  AsyncWaiter::onPut, nullptr);
  AsyncOutcome P = Put.wait();
  EXPECT_TRUE(P.Failed);
  EXPECT_EQ(P.Message, "node doesn't exist");
  // A null key with size 5 is a bad argument, and it too is reported through the callback.
  bridge().vncas_actioncache_get_for_digest_async(Primary.get(), nullptr, 5, false, &Get,
                                                  AsyncWaiter::onGet, nullptr);
  AsyncOutcome G = Get.wait();
  EXPECT_EQ(G.Result, VNCAS_LOOKUP_ERROR);
  EXPECT_NE(G.Message.find("key pointer is null"), std::string::npos);

  vncas_cancellable_handle C = nullptr;
  bridge().vncas_actioncache_get_for_digest_async(nullptr, bytes("k"), 1, false, &NullStoreGet,
                                                  AsyncWaiter::onGet, &C);
  EXPECT_EQ(NullStoreGet.wait().Result, VNCAS_LOOKUP_ERROR);
  // The handle is set even when the store is null and the request fails, so a caller can cancel
  // and dispose in the same way on every path.
  ASSERT_NE(C, nullptr);
  bridge().vncas_cancellable_cancel(C);
  bridge().vncas_cancellable_dispose(C);
  bridge().vncas_actioncache_put_for_digest_async(nullptr, bytes("k"), 1, Root, false,
                                                  &NullStorePut, AsyncWaiter::onPut, nullptr);
  EXPECT_TRUE(NullStorePut.wait().Failed);
  bridge().vncas_cas_load_object_async(nullptr, Root, &NullStoreLoad, AsyncWaiter::onLoad,
                                       nullptr);
  EXPECT_EQ(NullStoreLoad.wait().Result, VNCAS_LOOKUP_ERROR);
  // Cancelling a null handle must do nothing, which suits callers that never received one.
  bridge().vncas_cancellable_cancel(nullptr);
}

TEST_F(BridgeAsync, NoLoggingSilencesEveryLineAndKeepsOutcomes) {
  Primary.reset();
  Primary = openStoreWithUpstream(Dir / "primary", Dir / "upstream",
                                  {{"no-logging", std::nullopt}});
  // Stored after the reopening, because the ID must come from the store that is now open.
  vncas_objectid Present = storeObject(Primary.get(), "present");
  vncas_objectid Remote = upstreamOnly("remote");
  vncas_objectid Cancelled = upstreamOnly("cancelled");
  StderrCapture Capture;
  AsyncWaiter W1, W2, W3, W4, W5;
  bridge().vncas_cas_load_object_async(Primary.get(), Present, &W1, AsyncWaiter::onLoad, nullptr);
  bridge().vncas_cas_load_object_async(Primary.get(), Remote, &W2, AsyncWaiter::onLoad, nullptr);
  {
    // Only the three calls made while the pool is held get cancelled. The loads of W1 and W2 were
    // started before, so they must still find their objects.
    PoolBlocker Block(Primary.get());
    vncas_cancellable_handle C[3] = {};
    bridge().vncas_cas_load_object_async(Primary.get(), Cancelled, &W3, AsyncWaiter::onLoad, &C[0]);
    bridge().vncas_actioncache_get_for_digest_async(Primary.get(), bytes("k"), 1, false, &W4,
                                                    AsyncWaiter::onGet, &C[1]);
    bridge().vncas_actioncache_put_for_digest_async(Primary.get(), bytes("k"), 1, Present, false,
                                                    &W5, AsyncWaiter::onPut, &C[2]);
    for (vncas_cancellable_handle H : C) {
      bridge().vncas_cancellable_cancel(H);
      bridge().vncas_cancellable_dispose(H);
    }
  }
  EXPECT_EQ(W1.wait().Result, VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(W2.wait().Result, VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(W3.wait().Result, VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(W4.wait().Result, VNCAS_LOOKUP_NOT_FOUND);
  // The cancelled put counts as a success here as well, while the cancelled load and get report a
  // miss.
  EXPECT_FALSE(W5.wait().Failed);
  EXPECT_EQ(Capture.finish(), "");
}

TEST_F(BridgeAsync, PrefixesShowInTheLines) {
  Primary.reset();
  Primary = openStoreWithUpstream(Dir / "primary", Dir / "upstream",
                                  {{"first-prefix", "1:"}, {"second-prefix", "2:"}});
  vncas_objectid ID = storeObject(Primary.get(), "prefixed");
  StderrCapture Capture;
  AsyncWaiter W;
  bridge().vncas_cas_load_object_async(Primary.get(), ID, &W, AsyncWaiter::onLoad, nullptr);
  // Needs no wait before it: the object is present, so the line is written before the call
  // returns.
  EXPECT_EQ(Capture.finish(),
            "load_object_async existing: 1:2:" + casID(Primary.get(), ID) + "\n");
}

TEST_F(BridgeAsync, DisposalWaitsForASleepingLoadAndItsCallback) {
  vncas_objectid ID = upstreamOnly("in flight at disposal");
  StderrCapture Capture;
  AsyncWaiter Load, Get;
  bridge().vncas_cas_load_object_async(Primary.get(), ID, &Load, AsyncWaiter::onLoad, nullptr);
  vncas_cancellable_handle C = nullptr;
  bridge().vncas_actioncache_get_for_digest_async(Primary.get(), bytes("k"), 1, false, &Get,
                                                  AsyncWaiter::onGet, &C);
  // Relies on the delay of an upstream load, at least 100 ms by the test above; this line has to
  // be reached within that time.
  EXPECT_FALSE(Load.done());
  // Closes the store with both calls still outstanding. It must return only after their callbacks
  // have run, since the waiters live on this stack and are gone soon after.
  Primary.reset();
  // done() is used because it does not wait; wait() would hide a callback that came after the
  // disposal.
  EXPECT_TRUE(Load.done());
  EXPECT_TRUE(Get.done());
  EXPECT_EQ(Load.wait().Result, VNCAS_LOOKUP_FOUND);
  // The handle outlives the store.
  bridge().vncas_cancellable_cancel(C);
  bridge().vncas_cancellable_dispose(C);
}

TEST_F(BridgeAsync, ManyThreadsManyCallsEachCallbackOnce) {
  // Makes 8 * 12 = 96 calls of each kind, so 288 callbacks are expected in all.
  constexpr int Threads = 8, PerThread = 12;
  std::vector<vncas_objectid> Remote;
  for (int I = 0; I != PerThread; ++I)
    Remote.push_back(upstreamOnly("remote " + std::to_string(I)));
  // Atomic because callbacks may run on several pool workers and on the calling threads at the
  // same time.
  std::atomic<int> Calls{0}, Found{0}, PutsOK{0}, Poisoned{0};
  struct Counter {
    std::atomic<int> *Calls, *Found, *PutsOK, *Poisoned;
  } Ctx{&Calls, &Found, &PutsOK, &Poisoned};
  // These lambdas capture nothing, which is what lets them convert to the plain function pointers
  // the plug-in takes. The counters therefore arrive through the context pointer.
  auto onLoad = [](void *C, vncas_lookup_result R, vncas_loaded_object, char *M) {
    auto *K = static_cast<Counter *>(C);
    takeString(M);
    ++*K->Calls;
    if (R == VNCAS_LOOKUP_FOUND)
      ++*K->Found;
  };
  auto onPut = [](void *C, bool Failed, char *M) {
    auto *K = static_cast<Counter *>(C);
    std::string Message = takeString(M);
    ++*K->Calls;
    if (!Failed)
      ++*K->PutsOK;
    else if (Message == "cache poisoned")
      ++*K->Poisoned;
  };
  auto onGet = [](void *C, vncas_lookup_result R, vncas_objectid, char *M) {
    auto *K = static_cast<Counter *>(C);
    takeString(M);
    ++*K->Calls;
    if (R == VNCAS_LOOKUP_FOUND)
      ++*K->Found;
  };

  StderrCapture Capture;
  std::vector<std::thread> Workers;
  for (int T = 0; T != Threads; ++T)
    Workers.emplace_back([&, T] {
      vncas_cas_handle S = Primary.get();
      for (int I = 0; I != PerThread; ++I) {
        // Every thread loads the same remote objects: concurrent fault-ins.
        bridge().vncas_cas_load_object_async(S, Remote[I], &Ctx, onLoad, nullptr);
        // Every thread races to put its own value for one shared key.
        std::string Key = "shared " + std::to_string(I);
        // The text differs for every thread, so the eight puts for one key all disagree and at
        // most one can win.
        vncas_objectid Mine = storeObject(S, "value " + std::to_string(T) + "/" + std::to_string(I));
        vncas_cancellable_handle C = nullptr;
        // Odd threads ask for a cancel handle and even ones pass null. For the even ones C stays
        // null, so the dispose below also meets null handles.
        bridge().vncas_actioncache_put_for_digest_async(S, bytes(Key), Key.size(), Mine, true,
                                                        &Ctx, onPut, T % 2 ? &C : nullptr);
        bridge().vncas_cancellable_dispose(C);
        bridge().vncas_actioncache_get_for_digest_async(S, bytes(Key), Key.size(), false, &Ctx,
                                                        onGet, nullptr);
      }
    });
  // Joined first, so that no thread can start another call on the store while it is being closed.
  for (auto &W : Workers)
    W.join();
  // Closing the store waits for the outstanding callbacks. Only then are the counters final and
  // the captured lines complete, and Ctx is no longer needed.
  Primary.reset();
  std::string Lines = Capture.finish();

  EXPECT_EQ(Calls.load(), 3 * Threads * PerThread);
  // Loads always find; gets find whenever their put landed first.
  EXPECT_GE(Found.load(), Threads * PerThread);
  // One put per key wins; every other one is refused.
  EXPECT_EQ(PutsOK.load(), PerThread);
  // With 8 threads and 12 keys that makes 12 accepted puts and 7 * 12 = 84 refused ones.
  EXPECT_EQ(Poisoned.load(), (Threads - 1) * PerThread);
  // Every diagnostic line came out whole.
  const std::regex Line("load_object_async (existing|downstream begin|downstream end): "
                        "vorncas://[0-9a-f]{40}");
  // regex_match needs the whole line to fit, so two lines mixed together would fail. "existing" is
  // allowed because another thread may have copied the object in already.
  for (const std::string &L : splitLines(Lines))
    EXPECT_TRUE(std::regex_match(L, Line)) << L;
}

TEST_F(BridgeAsync, TwoStoresLogAtOnce) {
  // Each store serialises its own lines only; the two must still not share
  // unguarded state on the way to standard error.
  Store Other = openStore(Dir / "other");
  vncas_objectid A = storeObject(Primary.get(), "in the primary");
  vncas_objectid B = storeObject(Other.get(), "in the other");
  StderrCapture Capture;
  // The object is already in its store, so each call is answered at once and writes exactly one
  // line. The waiter can then live inside the loop body.
  auto loadMany = [](vncas_cas_handle S, vncas_objectid ID) {
    for (int I = 0; I != 200; ++I) {
      AsyncWaiter W;
      bridge().vncas_cas_load_object_async(S, ID, &W, AsyncWaiter::onLoad, nullptr);
      EXPECT_EQ(W.wait().Result, VNCAS_LOOKUP_FOUND);
    }
  };
  std::thread T1(loadMany, Primary.get(), A), T2(loadMany, Other.get(), B);
  T1.join();
  T2.join();
  std::vector<std::string> Lines = splitLines(Capture.finish());
  // Two threads with 200 loads each. The order between the stores is open, so each line is only
  // checked against the two possible texts.
  EXPECT_EQ(Lines.size(), 400u);
  for (const std::string &L : Lines)
    EXPECT_TRUE(L == "load_object_async existing: " + casID(Primary.get(), A) ||
                L == "load_object_async existing: " + casID(Other.get(), B))
        << L;
}

TEST_F(BridgeAsync, ConcurrentStoresAndLoadsFromManyThreads) {
  constexpr int Threads = 8, PerThread = 200;
  vncas_cas_handle S = Primary.get();
  // The text depends on the thread only for even I: dataFor(3, 4) gives "thread 3 4", while
  // dataFor(3, 5) and dataFor(6, 5) both give "shared 5".
  auto dataFor = [](int T, int I) {
    // Half the objects are shared by every thread.
    return I % 2 ? "shared " + std::to_string(I)
                 : "thread " + std::to_string(T) + " " + std::to_string(I);
  };
  // Given its full outer size before the threads start. Each worker then changes only IDs[T], so
  // no lock is needed.
  std::vector<std::vector<vncas_objectid>> IDs(Threads);
  std::vector<std::thread> Workers;
  for (int T = 0; T != Threads; ++T)
    Workers.emplace_back([&, T] {
      for (int I = 0; I != PerThread; ++I) {
        std::vector<vncas_objectid> Refs;
        // Links each object to the thread's previous one, which makes a chain; the object at I = 0
        // has no reference.
        if (I > 0)
          Refs.push_back(IDs[T][I - 1]);
        IDs[T].push_back(storeObject(S, dataFor(T, I), Refs));
        // Read back at once, while the other threads are still storing.
        auto L = loadObject(S, IDs[T][I]);
        EXPECT_TRUE(L && L->Data == dataFor(T, I));
      }
    });
  for (auto &W : Workers)
    W.join();
  // Reads everything again after the joins, to show that later stores did not disturb earlier
  // objects or their references.
  for (int T = 0; T != Threads; ++T)
    for (int I = 0; I != PerThread; ++I) {
      auto L = loadObject(S, IDs[T][I]);
      // Stops the test here, because the next line uses L and must not do so when the load failed.
      ASSERT_TRUE(L);
      EXPECT_EQ(L->Data, dataFor(T, I));
      ASSERT_EQ(L->Refs.size(), I > 0 ? 1u : 0u);
    }
}

} // namespace
