/*
 * Builds the byte string that stands for a compiler in cache keys. The file's resolved path, size
 * and modification time are hashed into an action key; a hit leads to a node holding the
 * compiler's earlier answers, while a miss runs the compiler twice and stores what it said. Both
 * ways return the same bytes for the same answers, so a caller cannot tell which was taken.
 */
#include "CompilerIdentity.h"

#include "CompilerProcess.h"

#include "vorn/support/SHA256.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace vorn::cc {

namespace {

constexpr std::string_view AnswersMagic = "vorn-cc compiler 1\n";

Expected<std::string> askCompiler(const std::string &Compiler, const char *Question) {
  Expected<CapturedRun> R = runCaptured(Compiler, {Question});
  if (!R)
    return R.takeError();
  // A failed question ends the whole call, so the output of a failing compiler never reaches the
  // store.
  if (R->ExitCode != 0)
    return createStringError(std::errc::invalid_argument,
                             "'" + Compiler + " " + Question + "' failed with exit code " +
                                 std::to_string(R->ExitCode));
  return R->Stdout;
}

} // namespace

Expected<std::string> compilerIdentity(CacheStore &Store, const std::string &CompilerPath) {
  char Buf[PATH_MAX];
  if (!::realpath(CompilerPath.c_str(), Buf))
    return createFileError(CompilerPath, std::error_code(errno, std::generic_category()));
  std::string Resolved = Buf;
  struct stat St;
  if (::stat(Resolved.c_str(), &St) != 0)
    return createFileError(Resolved, std::error_code(errno, std::generic_category()));
  // NUL cannot occur in a path, so the fields never run together: a 900-byte /usr/bin/gcc modified
  // at 5 s and 7 ns gives /usr/bin/gcc, NUL, 900, NUL, 5.7.
  std::string File = Resolved + '\0' + std::to_string(St.st_size) + '\0' +
                     std::to_string(St.st_mtim.tv_sec) + '.' + std::to_string(St.st_mtim.tv_nsec);
  SHA256::Digest Key = SHA256::hash(std::string(AnswersMagic) + File);

  Expected<std::optional<cas::CASID>> Known = Store.Actions->get(Key);
  if (!Known)
    return Known.takeError();
  if (*Known) {
    Expected<cas::ObjectProxy> Node = Store.Objects->getProxy(**Known);
    if (!Node)
      return Node.takeError();
    std::string_view Data = Node->getData();
    if (Data.substr(0, AnswersMagic.size()) != AnswersMagic || Node->getNumReferences() != 0)
      return createStringError(std::errc::illegal_byte_sequence,
                               "cache entry " + (*Known)->toString() +
                                   " is not a compiler description");
    // Must match the return after a miss byte for byte, or the identity would change once the
    // answers are cached; the compiler's output is kept untrimmed for both.
    return File + '\0' + std::string(Data.substr(AnswersMagic.size()));
  }
  Expected<std::string> Machine = askCompiler(CompilerPath, "-dumpmachine");
  if (!Machine)
    return Machine.takeError();
  Expected<std::string> Version = askCompiler(CompilerPath, "-dumpfullversion");
  if (!Version)
    return Version.takeError();
  std::string Answers = *Machine + '\0' + *Version;
  Expected<cas::ObjectRef> Node = Store.Objects->store({}, std::string(AnswersMagic) + Answers);
  if (!Node)
    return Node.takeError();
  // A racing process records the same answers; either value is fine.
  if (Error E = Store.Actions->put(Key, Store.Objects->getID(*Node)))
    consumeError(std::move(E));
  return File + '\0' + Answers;
}

} // namespace vorn::cc
