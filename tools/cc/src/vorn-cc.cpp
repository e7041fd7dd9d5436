// vorn-cc: a compile cache for GCC whose results live in a Vorn store.
//
//   vorn-cc [--cas=DIR] [--remote=REDIS] COMPILER ARGS...   compile through the cache
//   gcc ARGS...                            (a link to vorn-cc named like a compiler)
//   vorn-cc [--cas=DIR] -s | -z | -C | -M SIZE | --version | --help
#include "CachedCompile.h"
#include "CacheStore.h"
#include "CompilerLookup.h"
#include "Maintenance.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/HashAlgorithm.h"
#include "vorn/support/Path.h"
#include "vorn/support/SizeText.h"

#include <cstdio>
#include <malloc.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace vorn;

namespace {

// A string_view carries its own length, so it is printed with "%.*s" and an explicit size.
constexpr std::string_view Usage =
    "usage: vorn-cc [--cas=DIR] [--remote=REDIS] COMPILER ARGS...\n"
    "       vorn-cc [--cas=DIR] -s | -z | -C | -M SIZE\n"
    "       vorn-cc --version | --help\n"
    "  (or through a link named gcc, g++, cc, c++ or <triple>-gcc / -g++)\n"
    "\n"
    "  --cas=DIR   the store (default: $VORN_CAS_DIR, $XDG_CACHE_HOME/vorn, ~/.cache/vorn)\n"
    "  --remote=REDIS  a shared store behind it (default: $VORN_REMOTE): redis://host:port[/db]\n"
    "              or redis+cluster://host:port,...; password also from $VORN_REDIS_PASSWORD\n"
    "  -s          show statistics          -z   zero statistics\n"
    "  -C          clear the cache          -M SIZE   set the store's size limit\n"
    "              (SIZE: bytes, with K, M or G for binary multiples; 0 for no limit)\n";

// Failed commands exit with 1; mistakes in the command line exit with 2 in main.
int failWith(Error E) {
  std::fprintf(stderr, "vorn-cc: %s\n", toString(std::move(E)).c_str());
  return 1;
}

} // namespace

// Called under a compiler's name, hands every argument to the cache. Otherwise it reads its own
// options up to the first argument that is not one, then either compiles with what follows or runs
// a single store command on the cache directory.
int main(int Argc, char **Argv) {
  // A hit rebuilds an object of up to megabytes in buffers that grow by
  // doubling: from the heap, not a fresh mapping per step, each freed step
  // is reused by the next instead of faulting in new pages.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  ::mallopt(M_TOP_PAD, 4 << 20);
  std::string Self = sys::fs::getMainExecutable(Argv[0], reinterpret_cast<void *>(&main));
  std::vector<std::string> Args(Argv + 1, Argv + Argc);

  // The name used for the call decides, so a link /opt/bin/gcc gives "gcc". In that mode even
  // "--version" belongs to the compiler, and no store or remote can be given by option.
  std::string_view Base = sys::path::filename(Argv[0]);
  if (cc::isCompilerName(Base))
    return cc::runThroughCache({std::nullopt, std::nullopt, std::string(Base), Args, Self});

  std::optional<std::string> Cas, Remote;
  // A later command replaces an earlier one: "-s -z" only zeroes.
  enum class Command { Compile, Show, Zero, Clear, Limit } Cmd = Command::Compile;
  std::string LimitText;
  // Outlives the loop: it ends at the compiler's position, or at Args.size() when only options
  // were given. An empty argument also ends the loop, before its first character is looked at.
  size_t I = 0;
  for (; I < Args.size() && !Args[I].empty() && Args[I][0] == '-'; ++I) {
    const std::string &A = Args[I];
    // rfind with position 0 is a prefix test, and 6 is the length of "--cas=". A repeated option
    // overrides the earlier value.
    if (A.rfind("--cas=", 0) == 0) {
      Cas = A.substr(6);
    } else if (A.rfind("--remote=", 0) == 0) {
      Remote = A.substr(9);
    } else if (A == "-s" || A == "--show-stats") {
      Cmd = Command::Show;
    } else if (A == "-z" || A == "--zero-stats") {
      Cmd = Command::Zero;
    } else if (A == "-C" || A == "--clear") {
      Cmd = Command::Clear;
    } else if (A == "-M" || A == "--max-size") {
      if (I + 1 == Args.size()) {
        std::fprintf(stderr, "vorn-cc: %s needs a size\n%.*s", A.c_str(), int(Usage.size()),
                     Usage.data());
        return 2;
      }
      Cmd = Command::Limit;
      // Steps over the size so the loop does not read it as an option or as the compiler. The text
      // is parsed only once the command runs, so a malformed size exits with 1, not 2.
      LimitText = Args[++I];
    } else if (A == "--version") {
      std::printf("vorn-cc 21.1\n");
      return 0;
    } else if (A == "--help") {
      std::printf("%.*s", int(Usage.size()), Usage.data());
      return 0;
    } else {
      std::fprintf(stderr, "vorn-cc: unknown option '%s'\n%.*s", A.c_str(), int(Usage.size()),
                   Usage.data());
      return 2;
    }
  }

  if (Cmd == Command::Compile) {
    if (I == Args.size()) {
      std::fprintf(stderr, "vorn-cc: no compiler given\n%.*s", int(Usage.size()), Usage.data());
      return 2;
    }
    std::vector<std::string> CompilerArgs(Args.begin() + long(I) + 1, Args.end());
    return cc::runThroughCache({Cas, Remote, Args[I], CompilerArgs, Self});
  }
  // Store commands take no operands, so a leftover argument is refused before anything is zeroed
  // or cleared.
  if (I != Args.size()) {
    std::fprintf(stderr, "vorn-cc: unexpected '%s' after the command\n", Args[I].c_str());
    return 2;
  }
  // Store commands use only the directory; a --remote value is read by the compile path alone.
  Expected<std::string> Dir = cc::cacheDirectory(Cas);
  if (!Dir)
    return failWith(Dir.takeError());
  switch (Cmd) {
  case Command::Show:
    if (Error E = cc::showStatistics(*Dir))
      return failWith(std::move(E));
    return 0;
  case Command::Zero:
    if (Error E = cc::zeroStatistics(*Dir))
      return failWith(std::move(E));
    return 0;
  case Command::Clear:
    if (Error E = cc::clearCache(*Dir))
      return failWith(std::move(E));
    return 0;
  case Command::Limit: {
    Expected<uint64_t> Limit = parseSize(LimitText);
    if (!Limit)
      return failWith(Limit.takeError());
    // A size of 0 is turned into no limit at all, which the statistics then show as "none".
    if (Error E = cc::setSizeLimit(*Dir, *Limit ? std::optional(*Limit) : std::nullopt))
      return failWith(std::move(E));
    return 0;
  }
  // Compilation has already returned above; the case keeps the switch complete over Command.
  case Command::Compile:
    break;
  }
  return 0;
}
