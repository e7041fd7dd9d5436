// Several host processes storing through the plug-in into one directory at
// once: afterwards every object and entry is there, intact.
#include "MultiProcessPlan.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

// Starts four worker processes that write to one store directory at the same time, waits for all
// of them, and then opens the store to look for every object and entry they should have left. The
// expected digests are computed here from the plan's strings, so the workers need to send nothing
// back. The environment declared here is passed on to each worker.
extern char **environ;

using namespace vorn::bridgetest;

namespace {

TEST(BridgeMultiProcess, ConcurrentWritersLoseNothing) {
  // This gives 1500 shared objects, written by all four workers, and 4 * 1500 = 6000 own ones.
  constexpr int Workers = 4, Count = 1500;
  ScratchDir Dir;
  std::string StorePath = Dir / "store";
  std::string Program = std::string(VORN_TEST_TESTS_DIR) + "/bridge_store_worker";

  std::vector<pid_t> Pids;
  for (int W = 0; W != Workers; ++W) {
    std::string Index = std::to_string(W), N = std::to_string(Count);
    char *Args[] = {Program.data(), StorePath.data(), Index.data(), N.data(), nullptr};
    pid_t Pid = 0;
    ASSERT_EQ(posix_spawn(&Pid, Program.c_str(), nullptr, nullptr, Args, environ), 0) << Program;
    Pids.push_back(Pid);
  }
  // Waiting has its own loop so that the workers overlap; waiting right after each start would run
  // them one by one.
  for (pid_t Pid : Pids) {
    int Status = 0;
    ASSERT_EQ(waitpid(Pid, &Status, 0), Pid);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "worker status " << Status;
  }

  Store S = openStore(StorePath);
  ASSERT_TRUE(S);
  auto lookup = [&](const std::string &Key) {
    vncas_objectid V{0};
    char *Message = nullptr;
    EXPECT_EQ(bridge().vncas_actioncache_get_for_digest(
                  S.get(), reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), &V, false,
                  &Message),
              VNCAS_LOOKUP_FOUND)
        << Key << ": " << takeString(Message);
    return V;
  };
  for (int I = 0; I != Count; ++I) {
    Digest Shared = objectDigest({}, sharedData(I));
    vncas_objectid SharedID = idOf(S.get(), Shared);
    auto L = loadObject(S.get(), SharedID);
    ASSERT_TRUE(L) << sharedData(I);
    EXPECT_EQ(L->Data, sharedData(I));
    EXPECT_EQ(lookup(sharedKey(I)).opaque, SharedID.opaque);
    for (int W = 0; W != Workers; ++W) {
      // The digest covers the reference as well as the data, so a lost reference would give a
      // different object.
      vncas_objectid Own = idOf(S.get(), objectDigest({Shared}, ownData(W, I)));
      auto O = loadObject(S.get(), Own);
      ASSERT_TRUE(O) << ownData(W, I);
      EXPECT_EQ(O->Data, ownData(W, I));
      ASSERT_EQ(O->Refs.size(), 1u);
      EXPECT_EQ(O->Refs[0].opaque, SharedID.opaque);
      EXPECT_EQ(lookup(ownKey(W, I)).opaque, Own.opaque);
    }
  }
}

} // namespace
