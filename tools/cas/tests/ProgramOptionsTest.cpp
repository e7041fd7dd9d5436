// What every program answers the same way: --version, -h, and a near miss of
// one of its options.
#include "ToolRunner.h"

#include <gtest/gtest.h>

using namespace vorn::testing;

namespace {

// Name also serves as the first word that the program's --version output must print.
struct ProgramCase {
  const char *Name;
  const char *NearMiss; // an option misspelt
  const char *Meant;
};

TEST(ProgramOptions, VersionHelpAndNearMisses) {
  const ProgramCase Cases[] = {
      {"vorn-cas", "--jsn", "--json"},
      {"vorn-ingest", "--tre", "--tree"},
      {"vorn-inspect", "--hex-dmp", "--hex-dump"},
      {"vorn-stress", "--size-limt", "--size-limit"},
      {"vorn-materialize", "--output-prefx", "--output-prefix"},
  };
  ScratchDir Dir;
  for (const ProgramCase &C : Cases) {
    // Expectations let the loop go on after a failure, so the trace tells which program a failure
    // belongs to.
    SCOPED_TRACE(C.Name);
    std::string Program = binPath(C.Name);
    RunResult Version = runProgram(Program, {"--version"}, Dir);
    EXPECT_EQ(Version.Status, 0);
    // rfind with position 0 can match only at the very start, which makes this a prefix test; what
    // follows the opening bracket is left open.
    EXPECT_EQ(Version.Out.rfind(std::string(C.Name) + " 21.1 (store format ", 0), 0u)
        << Version.Out;
    RunResult Help = runProgram(Program, {"-h"}, Dir);
    EXPECT_EQ(Help.Status, 0);
    EXPECT_EQ(Help.Out, runProgram(Program, {"--help"}, Dir).Out);
    EXPECT_NE(Help.Out.find("USAGE: "), std::string::npos);
    // The misspelt option is the sole argument, and the suggestion must arrive on standard error
    // together with a failing status.
    RunResult Miss = runProgram(Program, {C.NearMiss}, Dir);
    EXPECT_NE(Miss.Status, 0);
    EXPECT_NE(Miss.Err.find(std::string("Did you mean '") + C.Meant + "'?"), std::string::npos)
        << Miss.Err;
  }
  EXPECT_TRUE(Dir.path().size() > 0);
}

} // namespace
