// Shared pieces of the vorn-stress tests: a scratch directory, running a
// built program with its output captured, and a full check of a store.
#pragma once

#include "vorn/cas/ActionCache.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/support/Error.h"
#include "vorn/support/FileSystem.h"
#include "vorn/support/Program.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vorn::stress::testing {

inline std::string programPath(std::string_view Name) {
  return std::string(VORN_TEST_BIN_DIR) + "/" + std::string(Name);
}
inline std::string helperPath(std::string_view Name) {
  return std::string(VORN_TEST_TESTS_DIR) + "/" + std::string(Name);
}

/// A private directory under /tmp, removed with its contents.
class ScratchDir {
public:
  ScratchDir() {
    if (sys::fs::createUniqueDirectory("vorn-stress-test", Path))
      ADD_FAILURE() << "cannot create a scratch directory";
  }
  ~ScratchDir() { (void)sys::fs::remove_directories(Path, true); }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return Path; }
  std::string operator/(std::string_view Rel) const { return Path + "/" + std::string(Rel); }

private:
  std::string Path;
};

inline std::string readText(const std::string &Path) {
  Expected<std::vector<char>> Bytes = sys::fs::readFile(Path);
  if (!Bytes) {
    consumeError(Bytes.takeError());
    return "";
  }
  return std::string(Bytes->begin(), Bytes->end());
}

struct RunResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};

/// Runs Program with Args (not counting the program name itself); standard
/// output and error go to files in Dir and are read back. A run that takes
/// longer than TimeoutSeconds is ended and reported as killed.
inline RunResult runProgram(const std::string &Program, const std::vector<std::string> &Args,
                            const ScratchDir &Dir, unsigned TimeoutSeconds = 120) {
  std::vector<std::string_view> Argv{Program};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  std::string OutPath = Dir / "run.out", ErrPath = Dir / "run.err";
  std::optional<std::string_view> Redirects[] = {std::string_view(""), std::string_view(OutPath),
                                                 std::string_view(ErrPath)};
  std::string ErrMsg;
  sys::ProcessInfo PI =
      sys::ExecuteNoWait(Program, Argv, std::nullopt, Redirects, 0, &ErrMsg);
  RunResult R;
  if (PI.Pid == 0) {
    ADD_FAILURE() << "cannot start " << Program << ": " << ErrMsg;
    return R;
  }
  R.Status = sys::Wait(PI, TimeoutSeconds).ReturnCode;
  R.Out = readText(OutPath);
  R.Err = readText(ErrPath);
  return R;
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
