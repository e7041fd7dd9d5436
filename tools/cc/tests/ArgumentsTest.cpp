// Argument classification: what reaches the key, where the outputs go, and
// the dependency-file target the compiler writes.
#include "Arguments.h"
#include "CacheKeys.h"
#include "Diagnostics.h"

#include <gtest/gtest.h>

using namespace vorn::cc;

namespace {

// Unwraps the classifier's variant for the tests that expect a cacheable call. ADD_FAILURE records
// a refusal with its reason and detail without ending the test, so the caller goes on with a
// default-constructed Compilation and its own checks run against empty values.
Compilation cacheable(std::vector<std::string> Args) {
  Classification K = classifyArguments(Args);
  if (const Refused *R = std::get_if<Refused>(&K)) {
    ADD_FAILURE() << "refused: " << uncacheableText(R->Reason) << " " << R->Detail;
    return {};
  }
  return std::get<Compilation>(K);
}

// Without -o the object takes the source's base name in the working directory, so src/a.c gives
// a.o. With -MD or -MMD and no -MF the dependency file follows the object, so out/x.o gives
// out/x.d, and the target is the object name as it was passed.
TEST(Arguments, OutputsAndDependencyNames) {
  struct Case {
    std::vector<std::string> Args;
    std::string Object, DependencyFile, Target;
  } Cases[] = {
      {{"-c", "src/a.c"}, "a.o", "", ""},
      {{"-c", "src/a.c", "-o", "out/x.o"}, "out/x.o", "", ""},
      {{"-c", "src/a.c", "-oout/x.o", "-MD"}, "out/x.o", "out/x.d", "out/x.o"},
      {{"-MMD", "-c", "src/a.cpp"}, "a.o", "a.d", "a.o"},
      {{"-c", "a.c", "-MD", "-MF", "deps/a.dep", "-o", "a b$.o"}, "a b$.o", "deps/a.dep",
       "a\\ b$$.o"},
      {{"-c", "a.c", "-MD", "-MT", "one", "-MQ", "t$o", "-MFx.d"}, "a.o", "x.d", "one t$$o"},
  };
  for (const Case &C : Cases) {
    Compilation Got = cacheable(C.Args);
    EXPECT_EQ(Got.Object, C.Object) << C.Args[1];
    // An absent dependency file reads as the empty string here, which is how the table writes
    // "none".
    EXPECT_EQ(Got.DependencyFile.value_or(""), C.DependencyFile) << C.Args[1];
    EXPECT_EQ(Got.DependencyTarget, C.Target) << C.Args[1];
  }
}

// A and B differ in the values of -o, -MF and -MT alone, so equal keys mean a stored result can
// serve a call that names its outputs differently.
TEST(Arguments, KeyLeavesOutNamesButKeepsWhatDecidesTheOutput) {
  Compilation A = cacheable({"-O2", "-c", "a.c", "-o", "x.o", "-MD", "-MF", "x.d", "-DX=1",
                             "-I", "inc", "-MT", "t"});
  Compilation B = cacheable({"-O2", "-c", "a.c", "-o", "y.o", "-MD", "-MF", "y.d", "-DX=1",
                             "-I", "inc", "-MT", "u"});
  EXPECT_EQ(A.KeyArguments, B.KeyArguments);
  // -MD stays although its file name goes, since it decides whether a dependency file is produced
  // at all. The source name a.c is left out as well.
  EXPECT_EQ(A.KeyArguments,
            (std::vector<std::string>{"-O2", "-c", "-MD", "-DX=1", "-I", "inc"}));
  EXPECT_EQ(A.PreprocessorArguments, (std::vector<std::string>{"-O2", "-DX=1", "-I", "inc"}));
  EXPECT_FALSE(A.DebugInfo);
  EXPECT_TRUE(cacheable({"-c", "a.c", "-g3"}).DebugInfo);
  EXPECT_FALSE(cacheable({"-c", "a.c", "-g0"}).DebugInfo);
  // Line markers carry the include files and line numbers: -P never reaches
  // the preprocessor run.
  EXPECT_EQ(cacheable({"-c", "-P", "a.c"}).PreprocessorArguments, std::vector<std::string>{});
}

// True means the source still has to go through the preprocessor. The suffix is case-sensitive, so
// a.S is true and a.s false, and -x overrides it: a.txt is false as cpp-output and true as C.
TEST(Arguments, SourcesThatNeedNoPreprocessor) {
  EXPECT_TRUE(cacheable({"-c", "a.S"}).Preprocessed);
  EXPECT_FALSE(cacheable({"-c", "a.s"}).Preprocessed);
  EXPECT_FALSE(cacheable({"-c", "a.ii"}).Preprocessed);
  EXPECT_FALSE(cacheable({"-c", "-x", "cpp-output", "a.txt"}).Preprocessed);
  EXPECT_TRUE(cacheable({"-c", "-xc", "a.txt"}).Preprocessed);
}

// The last colour option wins: always followed by auto leaves the choice open again.
// colourArguments must return nothing exactly when the caller has chosen, or it would override
// that choice.
TEST(Arguments, ColoursAreTheCallersOnlyWhenAnOptionSaysAlwaysOrNever) {
  struct Case {
    std::vector<std::string> Args;
    bool CallerChooses;
  } Cases[] = {
      {{"-c", "a.c"}, false},
      {{"-c", "a.c", "-fdiagnostics-color=auto"}, false},
      {{"-c", "a.c", "-fdiagnostics-color"}, true},
      {{"-c", "a.c", "-fdiagnostics-color=never"}, true},
      {{"-c", "a.c", "-fno-diagnostics-color"}, true},
      {{"-c", "a.c", "-fdiagnostics-color=always", "-fdiagnostics-color=auto"}, false},
  };
  for (const Case &C : Cases) {
    Compilation Got = cacheable(C.Args);
    EXPECT_EQ(Got.CallerChoosesColours, C.CallerChooses) << C.Args.back();
    EXPECT_EQ(colourArguments(Got).empty(), C.CallerChooses) << C.Args.back();
  }
}

// A sequence opened by escape and [ goes up to its final letter, and a link opened by escape and ]
// goes up to its terminator, either escape with backslash or the bell. One cut off by the end of
// the text is dropped too, while a lone escape or another kind stays.
TEST(Diagnostics, ColourSequencesAreRemovedAndNothingElse) {
  struct Case {
    std::string In, Out;
  } Cases[] = {
      {"plain text\n", "plain text\n"},
      {"\x1b[01m\x1b[Ka.c:1:5:\x1b[m\x1b[K \x1b[01;35m\x1b[Kwarning: \x1b[m\x1b[Kx\n",
       "a.c:1:5: warning: x\n"},
      {"see \x1b]8;;https://gcc.gnu.org/\x1b\\-Wall\x1b]8;;\x1b\\ here",
       "see -Wall here"},
      {"bell-ended \x1b]8;;u\aname\x1b]8;;\a.", "bell-ended name."},
      {"cut short \x1b[01", "cut short "},
      {"lone escape at the end \x1b", "lone escape at the end \x1b"},
      {"other escape \x1b(B kept", "other escape \x1b(B kept"},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(withoutColours(C.In), C.Out) << C.In;
}

// The match ignores case and must cover a whole directive, so .INCBIN counts and .included does
// not. The directive may also sit inside a C string, where an escaped quote follows it instead of
// a blank.
TEST(CacheKeys, AssemblerDirectivesThatReadFilesAreFound) {
  struct Case {
    std::string Text;
    bool ReadsFiles;
  } Cases[] = {
      {"\t.include \"macros.inc\"\n", true},
      {"\t.INCBIN \"blob.bin\"\n", true},
      {"asm(\".incbin\\\"data\\\"\");\n", true},
      {"\t.incbin\t\"x\"\n", true},
      {"\t.text\n\tmovl $1, %eax\n", false},
      {"int includes = 3; // .included elsewhere\n", false},
      {"x.include", false},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(readsFilesOutsideTheKey(C.Text), C.ReadsFiles) << C.Text;
}

TEST(Arguments, RefusedWithTheirReason) {
  struct Case {
    std::vector<std::string> Args;
    Uncacheable Reason;
  } Cases[] = {
      {{"a.c", "-o", "a"}, Uncacheable::Linking},
      {{"-E", "a.c"}, Uncacheable::PreprocessOnly},
      {{"-S", "a.c"}, Uncacheable::AssemblyOutput},
      {{"-M", "a.c"}, Uncacheable::DependenciesOnly},
      {{"-c", "a.c", "b.c"}, Uncacheable::SeveralSources},
      {{"-c"}, Uncacheable::NoSource},
      {{"-c", "-x", "c", "-"}, Uncacheable::StandardInput},
      {{"-c", "a.c", "-o", "-"}, Uncacheable::StandardOutput},
      {{"-c", "a.o"}, Uncacheable::UnsupportedSource},
      {{"-c", "a.c", "-save-temps=obj"}, Uncacheable::SaveTemps},
      {{"-c", "a.c", "-fprofile-generate"}, Uncacheable::Profile},
      {{"-c", "a.c", "-fprofile-use=x.gcda"}, Uncacheable::Profile},
      {{"-c", "a.c", "-fstack-usage"}, Uncacheable::ExtraOutputs},
      {{"-c", "a.c", "-gsplit-dwarf"}, Uncacheable::SplitDebugInfo},
      {{"-c", "a.c", "-v"}, Uncacheable::DriverOutput},
      {{"-c", "@args"}, Uncacheable::ResponseFile},
      {{"-c", "a.c", "-Wp,-MD,x.d"}, Uncacheable::PreprocessorPassThrough},
      {{"-c", "a.c", "--frobnicate"}, Uncacheable::UnknownOption},
      {{"-c", "a.c", "-o"}, Uncacheable::MissingArgument},
  };
  for (const Case &C : Cases) {
    Classification K = classifyArguments(C.Args);
    const Refused *R = std::get_if<Refused>(&K);
    // Stops the test before R is dereferenced below. R points into K, so K has to stay alive as
    // long as R is used.
    ASSERT_NE(R, nullptr) << uncacheableName(C.Reason);
    EXPECT_EQ(uncacheableName(R->Reason), uncacheableName(C.Reason));
  }
}

} // namespace
