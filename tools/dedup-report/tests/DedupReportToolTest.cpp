// vorn-mccas-dedup-report run as a program: its report of what a group adds,
// a rebuilt group that adds nothing, and its options.
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <regex>

using namespace vorn::testing;

namespace {

// The scratch directory is static: made on the first call, then shared by all runs until the
// process ends.
RunResult report(const std::vector<std::string> &Args) {
  static ScratchDir Scratch;
  return runProgram(binPath("vorn-mccas-dedup-report"), Args, Scratch);
}

/// The "TOTAL" line's new-block count of each group, in order.
std::vector<unsigned long> totals(const std::string &Out) {
  std::vector<unsigned long> T;
  // regex_match must cover the whole line, so headers and the rows of single kinds are passed
  // over. In "TOTAL   12   3456 ..." the captured number is 12, the "new" column.
  const std::regex Total(R"(TOTAL +(\d+) .*)");
  for (const std::string &L : splitLines(Out)) {
    std::smatch M;
    if (std::regex_match(L, M, Total))
      T.push_back(std::stoul(M[1]));
  }
  return T;
}

// The second group names the same files in reverse order, so the count must be 0 whatever the
// order of ingestion.
TEST(DedupReportTool, ASecondCopyOfAGroupAddsNothing) {
  std::vector<std::string> Objects = fixtureObjects();
  ASSERT_GE(Objects.size(), 2u);
  RunResult R = report({Objects[0], Objects[1], "--", Objects[1], Objects[0]});
  ASSERT_EQ(R.Status, 0) << R.Err;
  std::vector<unsigned long> T = totals(R.Out);
  ASSERT_EQ(T.size(), 2u) << R.Out;
  // Guards against a report that shows 0 for everything, which would satisfy the next check too.
  EXPECT_GT(T[0], 0u);
  EXPECT_EQ(T[1], 0u) << R.Out;
  EXPECT_NE(R.Out.find("group 2:"), std::string::npos);
}

TEST(DedupReportTool, HelpAndBadArguments) {
  RunResult Help = report({"--help"});
  EXPECT_EQ(Help.Status, 0);
  for (const char *Option : {"--dump=KIND", "--list", "--time=N", "--version", "--help"})
    EXPECT_NE(Help.Out.find(Option), std::string::npos) << Option;
  RunResult Version = report({"--version"});
  EXPECT_EQ(Version.Status, 0);
  EXPECT_NE(Version.Out.find("store format"), std::string::npos) << Version.Out;

  // The option errors end the run while arguments are parsed, so x.o need not exist. Only the last
  // case gets as far as opening a file.
  struct Case {
    std::vector<std::string> Args;
    const char *Message;
  } Cases[] = {
      {{}, "usage:"},
      {{"--frobnicate", "x.o"}, "unknown option '--frobnicate'"},
      {{"--time=many", "x.o"}, "--time: 'many' is not a count"},
      {{"--dump=mc:nothing", "x.o"}, "unknown block kind 'mc:nothing'"},
      {{"/no/such/file.o"}, "/no/such/file.o: cannot read"},
  };
  for (const Case &C : Cases) {
    RunResult R = report(C.Args);
    EXPECT_EQ(R.Status, 1) << C.Message;
    EXPECT_NE(R.Err.find(C.Message), std::string::npos) << R.Err;
  }
}

} // namespace
