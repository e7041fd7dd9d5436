// vorn-stress: puts an on-disk CAS under load. Three commands: timed
// randomized stress iterations (the default), one pass of random data
// generation (what the stress iterations' children run), and a check that
// concurrent openings never shrink any file of the store's primary generation.
#include "vorn/cas/ActionCache.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/stress/Config.h"
#include "vorn/stress/DataGenerator.h"
#include "vorn/stress/LockFileCheck.h"
#include "vorn/stress/Options.h"
#include "vorn/stress/StressTest.h"
#include "vorn/cas/Version.h"
#include "vorn/support/CommandLine.h"
#include "vorn/support/Error.h"

using namespace vorn;
using namespace vorn::stress;

namespace {

void runGenData() {
  ExitOnError ExitOnErr("vorn-stress --gen-data: ");
  Config Cfg = Config::fromValues(NumShards, NumChildren, TreeDepth, DataLength, PrecentFile);
  auto [CAS, AC] = ExitOnErr(cas::createOnDiskUnifiedCASDatabases(CASPath.getValue()));
  fillData(*CAS, *AC, Cfg);
  AC.reset();
  CAS.reset();
}

} // namespace

int main(int Argc, char **Argv) {
  cl::SetVersionText(cas::getVersionText());
  cl::ParseCommandLineOptions(Argc, Argv, "vorn-stress CAS testing tool\n");
  switch (Command) {
  case StressTest:
    runStressTest(Argv[0]);
    break;
  case GenData:
    runGenData();
    break;
  case CheckLockFiles:
    checkLockFiles();
    break;
  }
  return 0;
}
