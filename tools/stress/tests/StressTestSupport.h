// Shared pieces of the vorn-stress tests: where the programs are, running one
// with a time-out, and a full check of a store.
#pragma once

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/support/Error.h"
#include "vorn/testing/Files.h"
#include "vorn/testing/RunProgram.h"
#include "vorn/testing/ScratchDir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorn::stress::testing {

using vorn::testing::readText;
using vorn::testing::RunResult;
using vorn::testing::ScratchDir;

inline std::string programPath(std::string_view Name) {
  return std::string(VORN_TEST_BIN_DIR) + "/" + std::string(Name);
}
inline std::string helperPath(std::string_view Name) {
  return std::string(VORN_TEST_TESTS_DIR) + "/" + std::string(Name);
}

/// Runs Program with Args for two minutes at most: a hung child is killed and
/// reports 128 + SIGKILL.
inline RunResult runWithTimeout(const std::string &Program, const std::vector<std::string> &Args,
                                const ScratchDir &Dir) {
  vorn::testing::RunOptions Opts;
  Opts.TimeoutSeconds = 120;
  return vorn::testing::runProgram(Program, Args, Dir, Opts);
}

/// Opens the store at Dir, validates it deeply and checks that every ID in
/// ExpectedEntries is an action-cache entry keyed by itself whose object
/// (and everything below it) loads.
inline void expectHealthyStore(const std::string &Dir,
                               const std::vector<cas::CASID> &ExpectedEntries = {}) {
  auto Opened = cas::createOnDiskUnifiedCASDatabases(Dir);
  ASSERT_TRUE(bool(Opened)) << toString(Opened.takeError());
  auto &[CAS, AC] = *Opened;
  if (Error E = CAS->validate(true))
    ADD_FAILURE() << "validation of " << Dir << ": " << toString(std::move(E));

  std::vector<cas::ObjectRef> Pending;
  std::unordered_set<cas::ObjectRef> Seen;
  for (const cas::CASID &ID : ExpectedEntries) {
    Expected<std::optional<cas::CASID>> Value = AC->get(cas::CacheKey(ID).getKey());
    ASSERT_TRUE(bool(Value)) << toString(Value.takeError());
    ASSERT_TRUE(Value->has_value()) << "no cache entry for " << ID.toString();
    EXPECT_EQ(**Value, ID);
    std::optional<cas::ObjectRef> Ref = CAS->getReference(ID);
    ASSERT_TRUE(Ref.has_value()) << "entry value not stored: " << ID.toString();
    if (Seen.insert(*Ref).second)
      Pending.push_back(*Ref);
  }
  // The windows below the entries overlap: visit each node once.
  while (!Pending.empty()) {
    cas::ObjectRef Ref = Pending.back();
    Pending.pop_back();
    Expected<cas::ObjectHandle> H = CAS->load(Ref);
    ASSERT_TRUE(bool(H)) << toString(H.takeError());
    if (Error E = CAS->forEachRef(*H, [&](cas::ObjectRef Child) {
          if (Seen.insert(Child).second)
            Pending.push_back(Child);
          return Error::success();
        }))
      ADD_FAILURE() << toString(std::move(E));
  }
  AC.reset();
  CAS.reset();
}

} // namespace vorn::stress::testing
