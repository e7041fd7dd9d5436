/*
 * Tests the command line parser, which works on whatever option objects are alive at the time.
 * Constructing an option registers it, parsing stores values in it, and destroying it removes its
 * name, so a test declares its options first, then parses, then reads them. The parse() helper
 * returns an Expected, which lets tests compare error texts within the process. The death tests go
 * through cl::ParseCommandLineOptions instead, which prints the error or help and exits.
 */
#include "vorn/support/CommandLine.h"

#include "vorn/support/raw_ostream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vorn;

namespace {

enum FormatType { Pretty, CSV };
enum CommandKind { StressTest, GenData, CheckLockFiles };

/// The option set of a typical tool; registered for the life of one test.
struct ToolOptions {
  // Required, so a parse without it fails. That is why cases about other options pass "--cas=a" as
  // well.
  cl::opt<std::string> CASPath{"cas", cl::desc("Path to CAS."), cl::Required};
  cl::opt<bool> HexDump{"hex-dump", cl::desc("Print out a hex dump")};
  cl::opt<unsigned> NumShards{"num-shards", cl::desc("number of shards"), cl::init(0)};
  cl::opt<uint64_t> SizeLimit{"size-limit", cl::desc("CAS size limit (in MB)"), cl::init(100)};
  cl::opt<std::string> Prefix{"output-prefix", cl::desc("output object file prefix"),
                              cl::init(".")};
  // The literal is the value of a named option, as in "--object-stats-format=csv".
  cl::opt<FormatType> Format{"object-stats-format", cl::desc("choose object stats format:"),
                             cl::init(Pretty),
                             cl::values(clEnumValN(Pretty, "pretty", "readable"),
                                        clEnumValN(CSV, "csv", "comma-separated"))};
  // This option has no name, so its literals act as flags themselves: "--gen-data" selects GenData
  // and takes no value.
  cl::opt<CommandKind> Command{
      cl::desc("choose command action:"), cl::init(StressTest),
      cl::values(clEnumValN(StressTest, "stress-test", "stress test CAS"),
                 clEnumValN(GenData, "gen-data", "fill CAS with random data"),
                 clEnumValN(CheckLockFiles, "check-lock-files", "check lock files"))};
  // Collects the words that belong to no option. ZeroOrMore makes an empty list acceptable.
  cl::list<std::string> Inputs{cl::Positional, cl::desc("CAS ID of the object to print"),
                               cl::ZeroOrMore};
};

// Puts "tool" in front as the program name, which is where "tool --help" in the expected messages
// comes from. An empty Args thus still gives an argument count of 1.
Expected<cl::ParseOutcome> parse(std::vector<const char *> Args) {
  Args.insert(Args.begin(), "tool");
  return cl::parseCommandLine(static_cast<int>(Args.size()), Args.data());
}

void expectParsed(std::vector<const char *> Args) {
  auto R = parse(std::move(Args));
  // A failed ASSERT leaves this helper but not the calling test, whose own checks still run.
  ASSERT_TRUE(static_cast<bool>(R)) << toString(R.takeError());
  EXPECT_EQ(*R, cl::ParseOutcome::Parsed);
}

TEST(CommandLineTest, AcceptsEverySpelling) {
  struct Case {
    std::vector<const char *> Args;
    std::string Cas;
    unsigned Shards;
  };
  // One dash or two, and "=" or the next word, are equivalent. Only the first "=" splits, so
  // "--cas=x=y" stores "x=y", and "--cas=" stores an empty value rather than failing. "0x10" is
  // read as hexadecimal 16, 4294967295 is the largest 32-bit value, and a repeated option keeps
  // the last value given.
  const Case Cases[] = {
      {{"-cas=a"}, "a", 0},
      {{"--cas=a"}, "a", 0},
      {{"-cas", "a"}, "a", 0},
      {{"--cas", "a"}, "a", 0},
      {{"--cas="}, "", 0},
      {{"--cas", "-"}, "-", 0},
      {{"--cas=x=y"}, "x=y", 0},
      {{"--cas=a", "--num-shards=7"}, "a", 7},
      {{"--cas=a", "-num-shards", "7"}, "a", 7},
      {{"--cas=a", "--num-shards=0x10"}, "a", 16},
      {{"--cas=a", "--num-shards=4294967295"}, "a", 4294967295u},
      {{"--cas=first", "--cas=last"}, "last", 0},
  };
  for (const Case &C : Cases) {
    // Fresh options per case keep values and occurrence counts from leaking. The previous set is
    // destroyed at the end of its iteration, so names never register twice.
    ToolOptions O;
    expectParsed(C.Args);
    EXPECT_EQ(O.CASPath, C.Cas) << C.Args[0];
    EXPECT_EQ(O.NumShards, C.Shards) << C.Args[0];
  }
}

TEST(CommandLineTest, DefaultsAndTypedValues) {
  ToolOptions O;
  expectParsed({"--cas=/s"});
  EXPECT_FALSE(O.HexDump);
  EXPECT_EQ(O.SizeLimit, 100u);
  EXPECT_EQ(O.Prefix, ".");
  EXPECT_EQ(O.Format, Pretty);
  EXPECT_EQ(O.Command, StressTest);
  EXPECT_TRUE(O.Inputs.empty());
  // The count tells an option that was given from one that just holds its default.
  EXPECT_EQ(O.CASPath.getNumOccurrences(), 1);
  EXPECT_EQ(O.HexDump.getNumOccurrences(), 0);

  // The same objects are parsed again below, so the values and counts of the first parse are
  // cleared.
  cl::ResetAllOptionOccurrences();
  // The size is the largest 64-bit value, the format literal arrives as a separate word, and
  // "--gen-data" sets Command.
  expectParsed({"--cas=/s", "--size-limit=18446744073709551615", "--hex-dump",
                "--object-stats-format", "csv", "--gen-data"});
  EXPECT_TRUE(O.HexDump);
  EXPECT_EQ(O.SizeLimit, UINT64_MAX);
  EXPECT_EQ(O.Format, CSV);
  EXPECT_EQ(O.Command, GenData);
}

TEST(CommandLineTest, FlagValues) {
  struct Case {
    const char *Arg;
    bool Want;
  };
  for (const Case &C : {Case{"-hex-dump", true}, Case{"--hex-dump", true},
                        Case{"--hex-dump=true", true}, Case{"--hex-dump=1", true},
                        Case{"--hex-dump=false", false}, Case{"--hex-dump=0", false}}) {
    ToolOptions O;
    expectParsed({"--cas=a", C.Arg});
    EXPECT_EQ(static_cast<bool>(O.HexDump), C.Want) << C.Arg;
  }
  // A flag never takes the next word: it stays positional.
  ToolOptions O;
  expectParsed({"--cas=a", "--hex-dump", "false"});
  EXPECT_TRUE(O.HexDump);
  ASSERT_EQ(O.Inputs.size(), 1u);
  EXPECT_EQ(O.Inputs[0], "false");
}

TEST(CommandLineTest, PositionalWordsInOrder) {
  ToolOptions O;
  // Options may stand between positional words. A lone "-" is a word, while "--" is dropped and
  // turns all that follows into words, so the "--hex-dump" after it lands in Inputs and leaves the
  // flag false.
  expectParsed({"id1", "--cas=a", "id2", "-", "--", "--hex-dump", "-x"});
  EXPECT_EQ(O.Inputs, (std::vector<std::string>{"id1", "id2", "-", "--hex-dump", "-x"}));
  EXPECT_FALSE(O.HexDump);
}

TEST(CommandLineTest, ErrorTexts) {
  struct Case {
    std::vector<const char *> Args;
    std::string Message;
  };
  // Unknown arguments are quoted as typed, but a suggestion leaves out the value: "--num-shard=2"
  // proposes "--num-shards". "--versoin" shows that built-in options are suggested too. 4294967296
  // and 18446744073709551616 lie one past the 32-bit and 64-bit limits, and "12MB" fails because
  // the whole text must be a number. The last two cases are well formed but lack the required
  // "--cas".
  const Case Cases[] = {
      {{"--cas=a", "--bogus"}, "Unknown command line argument '--bogus'.  Try: 'tool --help'"},
      {{"--cas=a", "-bogus=3"}, "Unknown command line argument '-bogus=3'.  Try: 'tool --help'"},
      // A near miss names the option meant, named or an enumeration literal.
      {{"--cas=a", "--hex-dmp"}, "Unknown command line argument '--hex-dmp'.  Did you mean "
                                 "'--hex-dump'?"},
      {{"--cas=a", "--num-shard=2"}, "Unknown command line argument '--num-shard=2'.  Did you "
                                     "mean '--num-shards'?"},
      {{"--cas=a", "--gen-dta"}, "Unknown command line argument '--gen-dta'.  Did you mean "
                                 "'--gen-data'?"},
      {{"--cas=a", "--versoin"}, "Unknown command line argument '--versoin'.  Did you mean "
                                 "'--version'?"},
      {{"--cas=a", "-x"}, "Unknown command line argument '-x'.  Try: 'tool --help'"},
      {{"--cas"}, "for the --cas option: requires a value!"},
      {{"--cas=a", "--num-shards"}, "for the --num-shards option: requires a value!"},
      {{"--cas=a", "--num-shards=abc"},
       "for the --num-shards option: 'abc' value invalid for uint argument!"},
      {{"--cas=a", "--num-shards=-1"},
       "for the --num-shards option: '-1' value invalid for uint argument!"},
      {{"--cas=a", "--num-shards=4294967296"},
       "for the --num-shards option: '4294967296' value invalid for uint argument!"},
      {{"--cas=a", "--num-shards="},
       "for the --num-shards option: '' value invalid for uint argument!"},
      {{"--cas=a", "--size-limit=12MB"},
       "for the --size-limit option: '12MB' value invalid for ulong argument!"},
      {{"--cas=a", "--size-limit=18446744073709551616"},
       "for the --size-limit option: '18446744073709551616' value invalid for ulong argument!"},
      {{"--cas=a", "--object-stats-format=xml"},
       "for the --object-stats-format option: Cannot find option named 'xml'!"},
      {{"--cas=a", "--object-stats-format="},
       "for the --object-stats-format option: Cannot find option named ''!"},
      {{"--cas=a", "--hex-dump=yes"},
       "for the --hex-dump option: 'yes' is invalid value for boolean argument! Try 0 or 1"},
      {{"--cas=a", "--gen-data=1"}, "for the --gen-data option: does not take a value"},
      {{"id"}, "for the --cas option: must be specified at least once!"},
      {{}, "for the --cas option: must be specified at least once!"},
  };
  for (const Case &C : Cases) {
    ToolOptions O;
    auto R = parse(C.Args);
    // The message labels the case because Args can be empty, so Args[0] could not be used here.
    ASSERT_FALSE(static_cast<bool>(R)) << C.Message;
    EXPECT_EQ(toString(R.takeError()), C.Message);
  }
}

TEST(CommandLineTest, PositionalLimits) {
  {
    // No positional option exists in this block, so the limit is 0 and one stray word is too many.
    // The blocks keep the option sets apart, as each set unregisters at its closing brace.
    cl::opt<bool> Flag("flag", cl::desc("a flag"));
    auto R = parse({"stray"});
    ASSERT_FALSE(static_cast<bool>(R));
    EXPECT_EQ(toString(R.takeError()), "Too many positional arguments specified! Can specify at "
                                       "most 0 positional arguments: See: tool --help");
  }
  {
    // One required and one optional positional give a minimum of 1, the number in the message.
    cl::opt<std::string> Input(cl::Positional, cl::desc("input"), cl::Required);
    cl::opt<std::string> Output(cl::Positional, cl::desc("output"));
    auto R = parse({});
    ASSERT_FALSE(static_cast<bool>(R));
    EXPECT_EQ(toString(R.takeError()), "Not enough positional command line arguments specified! "
                                       "Must specify at least 1 positional argument: See: tool "
                                       "--help");
    // The options that just failed to parse are used again. Words fill the positionals in order of
    // declaration.
    expectParsed({"in", "out"});
    EXPECT_EQ(Input, "in");
    EXPECT_EQ(Output, "out");
  }
  {
    // OneOrMore rejects an empty list. The text is not compared, so the error is consumed
    // explicitly.
    cl::list<std::string> Some(cl::Positional, cl::desc("inputs"), cl::OneOrMore);
    auto R = parse({});
    ASSERT_FALSE(static_cast<bool>(R));
    consumeError(R.takeError());
  }
}

TEST(CommandLineTest, DuplicateNamesAreReported) {
  // Constructing the second option with the same name raises nothing; the clash is reported by the
  // next parse.
  cl::opt<bool> A("dup", cl::desc("first"));
  cl::opt<bool> B("dup", cl::desc("second"));
  auto R = parse({"--dup"});
  ASSERT_FALSE(static_cast<bool>(R));
  EXPECT_EQ(toString(R.takeError()), "option 'dup' registered more than once!");
}

TEST(CommandLineTest, OptionsUnregisterWhenDestroyed) {
  { cl::opt<bool> Gone("gone", cl::desc("temporary")); }
  // The name was valid until the inner scope closed, and now counts as unknown.
  auto R = parse({"--gone"});
  ASSERT_FALSE(static_cast<bool>(R));
  // An error that nobody handles aborts the process when destroyed, so it is consumed even though
  // its text does not matter.
  consumeError(R.takeError());
}

TEST(CommandLineTest, ResetRestoresInitialValues) {
  ToolOptions O;
  expectParsed({"--cas=a", "--num-shards=9", "--hex-dump", "--output-prefix=out", "--object-stats-format=csv",
                "--check-lock-files", "id"});
  // Values return to what cl::init gave, not to zero: Prefix is "." again, and CASPath, which has
  // no initial value, is empty.
  cl::ResetAllOptionOccurrences();
  EXPECT_EQ(O.CASPath, "");
  EXPECT_EQ(O.NumShards, 0u);
  EXPECT_FALSE(O.HexDump);
  EXPECT_EQ(O.Prefix, ".");
  EXPECT_EQ(O.Command, StressTest);
  EXPECT_EQ(O.Format, Pretty);
  EXPECT_TRUE(O.Inputs.empty());
  EXPECT_EQ(O.CASPath.getNumOccurrences(), 0);
  // The required option counts as missing again.
  auto R = parse({});
  ASSERT_FALSE(static_cast<bool>(R));
  consumeError(R.takeError());
}

TEST(CommandLineTest, HelpStopsParsing) {
  ToolOptions O;
  for (const char *Help : {"--help", "-help", "-h"}) {
    // "--bogus" is unknown and "--cas" is missing, yet neither is reported, since the help request
    // ends parsing first.
    auto R = parse({Help, "--bogus"});
    ASSERT_TRUE(static_cast<bool>(R)) << Help;
    EXPECT_EQ(*R, cl::ParseOutcome::HelpRequested) << Help;
  }
  auto V = parse({"--version", "--bogus"});
  ASSERT_TRUE(static_cast<bool>(V));
  EXPECT_EQ(*V, cl::ParseOutcome::VersionRequested);
  {
    // A tool's own "--version" option wins over the built-in one.
    cl::opt<unsigned> Version("version", cl::desc("format version"));
    // With its own option registered, "--version=3" is parsed like any other, so parsing runs to
    // the end and "--cas" is needed again.
    auto Own = parse({"--cas=a", "--version=3"});
    ASSERT_TRUE(static_cast<bool>(Own));
    EXPECT_EQ(*Own, cl::ParseOutcome::Parsed);
    EXPECT_EQ(Version.getValue(), 3u);
  }

  std::string Help;
  raw_string_ostream OS(Help);
  // The usage line shows "vorn-stress" without the directory, and the overview text's newline is
  // followed by one blank line.
  cl::PrintHelpMessage(OS, "/bin/vorn-stress", "vorn-stress CAS testing tool\n");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(Help.rfind("OVERVIEW: vorn-stress CAS testing tool\n\nUSAGE: vorn-stress [options]", 0),
            0u)
      << Help;
  // Looks for fragments only, so column widths and the order of options can change without
  // breaking the test.
  for (const char *Want :
       {"--cas=<string>", "- Path to CAS.", "--size-limit=<ulong>", "- CAS size limit (in MB)",
        "=csv", "comma-separated", "choose command action:", "--gen-data",
        "- fill CAS with random data", "- CAS ID of the object to print", "--help"})
    EXPECT_NE(Help.find(Want), std::string::npos) << Want << "\n" << Help;
}

TEST(CommandLineDeathTest, BadCommandLineExitsWithOneLine) {
  // In this style the child runs the test binary afresh up to the death statement, rather than
  // continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char *Argv[] = {"/path/tool", "--cas=a", "--num-shards=x"};
  // The options are built inside the statement, so they exist only in the child. The program name
  // is printed with its full path here, and the anchors at both ends allow no output beyond this
  // one line.
  EXPECT_EXIT(
      {
        ToolOptions O;
        cl::ParseCommandLineOptions(3, Argv, "");
      },
      testing::ExitedWithCode(1),
      "^/path/tool: for the --num-shards option: 'x' value invalid for uint argument!\n$");
  const char *Missing[] = {"tool"};
  EXPECT_EXIT(
      {
        ToolOptions O;
        cl::ParseCommandLineOptions(1, Missing, "");
      },
      testing::ExitedWithCode(1), "^tool: for the --cas option: must be specified at least once!\n$");
}

TEST(CommandLineDeathTest, HelpExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char *Argv[] = {"tool", "--help"};
  // The empty pattern matches whatever is written to standard error; the exit status of 0 is what
  // counts.
  EXPECT_EXIT(
      {
        ToolOptions O;
        cl::ParseCommandLineOptions(2, Argv, "overview");
      },
      testing::ExitedWithCode(0), "");
}

TEST(CommandLineTest, ErrorStreamInsteadOfExit) {
  ToolOptions O;
  const char *Argv[] = {"tool", "--object-stats-format=json", "--cas=a"};
  std::string Err;
  raw_string_ostream OS(Err);
  // Given a stream, the function writes the message there and returns false instead of ending the
  // process. The valid "--cas=a" after the bad value does not rescue the parse.
  EXPECT_FALSE(cl::ParseCommandLineOptions(3, Argv, "", &OS));
  EXPECT_EQ(Err, "tool: for the --object-stats-format option: Cannot find option named 'json'!\n");
}

} // namespace
