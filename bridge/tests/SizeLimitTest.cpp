// On-disk size, size limit and pruning.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace vorn::bridgetest;

namespace {

TEST(BridgeSizeLimit, SizeGrowsWithStoredData) {
  ScratchDir Dir;
  Store S = openStore(Dir / "store");
  char Sentinel = 0;
  // The slot starts out pointing at a local variable instead of null, so that any write to it,
  // even of null, would show in the comparison below.
  char *Slot = &Sentinel;
  int64_t Before = bridge().vncas_cas_get_ondisk_size(S.get(), &Slot);
  EXPECT_GT(Before, 0);
  storeObject(S.get(), std::string(1 << 20, 'z'));
  int64_t After = bridge().vncas_cas_get_ondisk_size(S.get(), &Slot);
  EXPECT_GE(After, Before + (1 << 20));
  // Never written.
  EXPECT_EQ(Slot, &Sentinel);
  EXPECT_EQ(bridge().vncas_cas_get_ondisk_size(nullptr, nullptr), 0);
}

// Fails is also the expected return value, since the call answers true on failure.
struct LimitCase {
  int64_t Limit;
  bool Fails;
};

TEST(BridgeSizeLimit, LimitsAreValidatedAndForwarded) {
  ScratchDir Dir;
  Store S = openStore(Dir / "store");
  // The cases run in this order on one open store, so each limit replaces the one before. The
  // final 0 follows 1, which means the store and load after the loop run with a limit of 0 and not
  // of one byte.
  const LimitCase Cases[] = {
      {1 << 30, false},
      {-1, true},
      {0, false},
      {std::numeric_limits<int64_t>::max(), false},
      {std::numeric_limits<int64_t>::min(), true},
      {1, false},
      {0, false},
  };
  for (const LimitCase &C : Cases) {
    char *Message = nullptr;
    EXPECT_EQ(bridge().vncas_cas_set_ondisk_size_limit(S.get(), C.Limit, &Message), C.Fails)
        << C.Limit;
    EXPECT_EQ(takeString(Message),
              C.Fails ? "invalid size limit passed to vncas_cas_set_ondisk_size_limit" : "")
        << C.Limit;
  }
  // The store still works after every change of limit.
  vncas_objectid ID = storeObject(S.get(), "after limits");
  EXPECT_TRUE(loadObject(S.get(), ID));
}

TEST(BridgeSizeLimit, PruneSucceedsAndKeepsLiveData) {
  ScratchDir Dir;
  Store S = openStore(Dir / "store");
  vncas_objectid ID = storeObject(S.get(), "live");
  char *Message = nullptr;
  EXPECT_FALSE(bridge().vncas_cas_prune_ondisk_data(S.get(), &Message)) << takeString(Message);
  auto L = loadObject(S.get(), ID);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->Data, "live");
}

TEST(BridgeSizeLimit, NullStoreIsAnError) {
  char *Message = nullptr;
  // The limit 5 is acceptable in itself, so the null handle is the only thing to complain about.
  EXPECT_TRUE(bridge().vncas_cas_set_ondisk_size_limit(nullptr, 5, &Message));
  EXPECT_NE(takeString(Message).find("store handle is null"), std::string::npos);
  EXPECT_TRUE(bridge().vncas_cas_prune_ondisk_data(nullptr, &Message));
  EXPECT_NE(takeString(Message).find("store handle is null"), std::string::npos);
}

TEST(BridgeSizeLimit, SizeIsThePrimaryStoresAlone) {
  ScratchDir Dir;
  {
    Store Up = openStore(Dir / "upstream");
    storeObject(Up.get(), std::string(4 << 20, 'u'));
  }
  Store Alone = openStore(Dir / "primary");
  int64_t AloneSize = bridge().vncas_cas_get_ondisk_size(Alone.get(), nullptr);
  // Closes the store before the same directory is opened again with an upstream.
  Alone.reset();
  Store S = openStoreWithUpstream(Dir / "primary", Dir / "upstream");
  int64_t Size = bridge().vncas_cas_get_ondisk_size(S.get(), nullptr);
  // The upstream holds an object of 4 << 20 = 4,194,304 bytes. Adding the upstream's size would
  // break the equality, and the bound below as well.
  EXPECT_EQ(Size, AloneSize);
  EXPECT_LT(Size, 4 << 20);
}

} // namespace
