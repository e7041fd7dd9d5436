// A stand-in for the gen-data child of a stress iteration: it takes the same
// command line and runs the same generator, but appends the CAS ID of every
// acknowledged action-cache put to the file named by
// VORN_STRESS_TEST_PUT_LOG, one line per put in one write, so a test can
// check afterwards that each of them resolves. With VORN_STRESS_TEST_REPEAT
// set it generates until it is killed; with VORN_STRESS_TEST_SHRINK set it
// then cuts the file of that path to nothing, as a faulty writer would.
#include "vorn/cas/ActionCache.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/stress/Config.h"
#include "vorn/stress/DataGenerator.h"
#include "vorn/stress/Options.h"
#include "vorn/support/CommandLine.h"
#include "vorn/support/Error.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::stress;

namespace {

class LoggingCache : public ActionCache {
public:
  LoggingCache(ActionCache &Inner, int FD) : Inner(Inner), FD(FD) {}
  Expected<std::optional<CASID>> get(std::span<const uint8_t> Key, bool Globally) const override {
    return Inner.get(Key, Globally);
  }
  Error put(std::span<const uint8_t> Key, const CASID &Value, bool Globally) override {
    if (Error E = Inner.put(Key, Value, Globally))
      return E;
    std::string Line = Value.toString() + "\n";
    // O_APPEND and one write: lines of concurrent writers never interleave,
    // and a kill leaves at most one partial last line.
    if (::write(FD, Line.data(), Line.size()) != static_cast<ssize_t>(Line.size()))
      return createStringError(std::errc::io_error, "cannot log put");
    return Error::success();
  }

private:
  ActionCache &Inner;
  int FD;
};

} // namespace

int main(int Argc, char **Argv) {
  cl::ParseCommandLineOptions(Argc, Argv, "stress test child\n");
  ExitOnError ExitOnErr("recording child: ");
  const char *LogPath = std::getenv("VORN_STRESS_TEST_PUT_LOG");
  if (Command != GenData || !LogPath)
    ExitOnErr(createStringError(std::errc::invalid_argument,
                                "needs --gen-data and VORN_STRESS_TEST_PUT_LOG"));
  int FD = ::open(LogPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (FD < 0)
    ExitOnErr(createStringError(std::errc::io_error, std::string("cannot open ") + LogPath));
  const bool Repeat = std::getenv("VORN_STRESS_TEST_REPEAT") != nullptr;

  Config Cfg = Config::fromValues(NumShards, NumChildren, TreeDepth, DataLength, PrecentFile);
  auto [CAS, AC] = ExitOnErr(createOnDiskUnifiedCASDatabases(CASPath.getValue()));
  LoggingCache Cache(*AC, FD);
  do
    fillData(*CAS, Cache, Cfg);
  while (Repeat);
  AC.reset();
  CAS.reset();
  ::close(FD);
  if (const char *Shrink = std::getenv("VORN_STRESS_TEST_SHRINK"))
    if (::truncate(Shrink, 0) != 0)
      ExitOnErr(createStringError(std::errc::io_error, std::string("cannot cut ") + Shrink));
  return 0;
}
