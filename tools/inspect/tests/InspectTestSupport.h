// Helpers for the vorn-inspect tests: building blocks of the object-file
// schema by hand, a store that can be damaged on purpose, and running the
// built programs.
#pragma once

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/mccas/BlockKinds.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/VBR8.h"
#include "vorn/support/Error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace vorn::inspect::testing {

using mccasformats::v1::BlockKind;

/// Data of a block: its kind byte, then the payload.
inline std::string blockData(BlockKind Kind, std::string_view Payload = {}) {
  std::string D(1, static_cast<char>(Kind));
  D.append(Payload);
  return D;
}

/// A payload listing reference indices, as the payload-reference kinds keep it.
inline std::string indexPayload(std::initializer_list<uint32_t> Indices) {
  std::string P;
  for (uint32_t I : Indices)
    mccasformats::v1::encodeVBR8(I, P);
  return P;
}

inline cas::ObjectRef storeOrDie(cas::ObjectStore &CAS, std::string_view Data,
                                 std::vector<cas::ObjectRef> Refs = {}) {
  Expected<cas::ObjectRef> R = CAS.store(Refs, Data);
  if (!R) {
    ADD_FAILURE() << toString(R.takeError());
    std::abort();
  }
  return *R;
}

inline cas::ObjectRef storeBlock(cas::ObjectStore &CAS, BlockKind Kind,
                                 std::string_view Payload = {},
                                 std::vector<cas::ObjectRef> Refs = {}) {
  return storeOrDie(CAS, blockData(Kind, Payload), std::move(Refs));
}

/// An "mc:assembler" root: the root-type node first, then Children.
inline cas::ObjectRef storeRoot(cas::ObjectStore &CAS, const mccasformats::v1::MCSchema &Schema,
                                std::string_view Triple, std::vector<cas::ObjectRef> Children) {
  std::string Payload;
  mccasformats::v1::encodeVBR8(static_cast<uint32_t>(Triple.size()), Payload);
  Payload.append(Triple);
  std::vector<cas::ObjectRef> Refs{Schema.getRootNodeTypeRef()};
  Refs.insert(Refs.end(), Children.begin(), Children.end());
  return storeBlock(CAS, BlockKind::Assembler, Payload, Refs);
}

inline std::string idOf(cas::ObjectStore &CAS, cas::ObjectRef Ref) {
  return CAS.getID(Ref).toString();
}

/// A store over an in-memory one whose objects can be made unloadable or
/// given other references than they were stored with (a cycle, say): the
/// damage a broken store directory can show, which digests rule out in a
/// sound one.
class DamagedStore final : public cas::ObjectStore {
public:
  DamagedStore() : ObjectStore(cas::HashSchema{"SHA256", 32}), Inner(cas::createInMemoryCAS()) {}

  void failLoad(cas::ObjectRef Ref) { Unloadable.insert(Ref.getInternalRef()); }
  void rewire(cas::ObjectRef Ref, std::vector<cas::ObjectRef> Refs) {
    Rewired[Ref.getInternalRef()] = std::move(Refs);
  }

  std::optional<cas::ObjectRef> getReference(const cas::CASID &ID) const override {
    return Inner->getReference(ID);
  }
  cas::CASID getID(cas::ObjectRef Ref) const override { return Inner->getID(Ref); }
  Expected<cas::ObjectRef> store(std::span<const cas::ObjectRef> Refs,
                                 std::string_view Data) override {
    return Inner->store(Refs, Data);
  }
  Expected<std::optional<cas::ObjectHandle>> loadIfExists(cas::ObjectRef Ref) override {
    if (Unloadable.count(Ref.getInternalRef()))
      return createStringError(std::errc::io_error,
                               "damaged record of " + getID(Ref).toString());
    Expected<std::optional<cas::ObjectHandle>> H = Inner->loadIfExists(Ref);
    if (H && *H)
      HandleToRef[(*H)->getInternalRef()] = Ref.getInternalRef();
    return H;
  }
  std::string_view getData(cas::ObjectHandle H, bool NT) const override {
    return Inner->getData(H, NT);
  }
  size_t getNumRefs(cas::ObjectHandle H) const override {
    if (const auto *R = rewired(H))
      return R->size();
    return Inner->getNumRefs(H);
  }
  cas::ObjectRef readRef(cas::ObjectHandle H, size_t I) const override {
    if (const auto *R = rewired(H))
      return (*R)[I];
    return Inner->readRef(H, I);
  }
  Error forEachRef(cas::ObjectHandle H, function_ref<Error(cas::ObjectRef)> Fn) const override {
    if (const auto *R = rewired(H)) {
      for (cas::ObjectRef Ref : *R)
        if (Error E = Fn(Ref))
          return E;
      return Error::success();
    }
    return Inner->forEachRef(H, Fn);
  }
  Error setSizeLimit(std::optional<uint64_t>) override { return Error::success(); }
  Expected<std::optional<uint64_t>> getStorageSize() const override {
    return std::optional<uint64_t>();
  }
  Error validate(bool) const override { return Error::success(); }
  Error pruneStorageData() override { return Error::success(); }

private:
  const std::vector<cas::ObjectRef> *rewired(cas::ObjectHandle H) const {
    auto It = HandleToRef.find(H.getInternalRef());
    if (It == HandleToRef.end())
      return nullptr;
    auto R = Rewired.find(It->second);
    return R == Rewired.end() ? nullptr : &R->second;
  }

  std::unique_ptr<cas::ObjectStore> Inner;
  std::set<uint64_t> Unloadable;
  std::map<uint64_t, std::vector<cas::ObjectRef>> Rewired;
  std::map<uint64_t, uint64_t> HandleToRef;
};

/// Splits text into lines without their newlines; a final newline ends the
/// last line and adds none.
inline std::vector<std::string> splitLines(std::string_view Text) {
  std::vector<std::string> Lines;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string_view::npos)
      End = Text.size();
    Lines.emplace_back(Text.substr(Start, End - Start));
    Start = End + 1;
  }
  return Lines;
}

/// A fresh directory under TMPDIR, removed with its contents.
class ScratchDir {
public:
  ScratchDir() {
    const char *Tmp = std::getenv("TMPDIR");
    std::string Templ = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/vorn-inspect-test.XXXXXX";
    if (!::mkdtemp(Templ.data()))
      ADD_FAILURE() << "mkdtemp failed";
    Path = Templ;
  }
  ~ScratchDir() {
    std::string Cmd = "rm -rf '" + Path + "'";
    (void)std::system(Cmd.c_str());
  }
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return Path; }
  std::string operator/(const std::string &Rel) const { return Path + "/" + Rel; }

private:
  std::string Path;
};

inline std::string readFileBytes(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::string &Path, std::string_view Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  ASSERT_TRUE(Out.good()) << "cannot write " << Path;
}

struct RunResult {
  int Status = -1; ///< exit status, or 128 + signal number
  std::string Out;
  std::string Err;
};

/// Runs Program with Args in Cwd (empty: this process's); standard input is
/// /dev/null, output and error are captured through files in Scratch.
inline RunResult runProgram(const std::string &Program, const std::vector<std::string> &Args,
                            const ScratchDir &Scratch, const std::string &Cwd = "") {
  static int Counter = 0;
  std::string Base = Scratch / (".run" + std::to_string(Counter++));
  std::string OutPath = Base + ".out", ErrPath = Base + ".err";
  std::vector<char *> Argv{const_cast<char *>(Program.c_str())};
  for (const std::string &A : Args)
    Argv.push_back(const_cast<char *>(A.c_str()));
  Argv.push_back(nullptr);

  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&Actions, 2, ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (!Cwd.empty())
    posix_spawn_file_actions_addchdir_np(&Actions, Cwd.c_str());
  RunResult R;
  pid_t Pid;
  int RC = posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (RC != 0) {
    ADD_FAILURE() << "cannot start " << Program << ": " << std::strerror(RC);
    return R;
  }
  int WS = 0;
  while (::waitpid(Pid, &WS, 0) < 0 && errno == EINTR) {
  }
  R.Status = WIFEXITED(WS) ? WEXITSTATUS(WS) : 128 + WTERMSIG(WS);
  R.Out = readFileBytes(OutPath);
  R.Err = readFileBytes(ErrPath);
  ::unlink(OutPath.c_str());
  ::unlink(ErrPath.c_str());
  return R;
}

} // namespace vorn::inspect::testing
