// Argument classification: what reaches the key, where the outputs go, and
// the dependency-file target the compiler writes.
#include "Arguments.h"

#include <gtest/gtest.h>

using namespace vorn::cc;

namespace {

Compilation cacheable(std::vector<std::string> Args) {
  Classification K = classifyArguments(Args);
  if (const Refused *R = std::get_if<Refused>(&K)) {
    ADD_FAILURE() << "refused: " << uncacheableText(R->Reason) << " " << R->Detail;
    return {};
  }
  return std::get<Compilation>(K);
}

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
    EXPECT_EQ(Got.DependencyFile.value_or(""), C.DependencyFile) << C.Args[1];
    EXPECT_EQ(Got.DependencyTarget, C.Target) << C.Args[1];
  }
}

TEST(Arguments, KeyLeavesOutNamesButKeepsWhatDecidesTheOutput) {
  Compilation A = cacheable({"-O2", "-c", "a.c", "-o", "x.o", "-MD", "-MF", "x.d", "-DX=1",
                             "-I", "inc", "-MT", "t"});
  Compilation B = cacheable({"-O2", "-c", "a.c", "-o", "y.o", "-MD", "-MF", "y.d", "-DX=1",
                             "-I", "inc", "-MT", "u"});
  EXPECT_EQ(A.KeyArguments, B.KeyArguments);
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

TEST(Arguments, SourcesThatNeedNoPreprocessor) {
  EXPECT_TRUE(cacheable({"-c", "a.S"}).Preprocessed);
  EXPECT_FALSE(cacheable({"-c", "a.s"}).Preprocessed);
  EXPECT_FALSE(cacheable({"-c", "a.ii"}).Preprocessed);
  EXPECT_FALSE(cacheable({"-c", "-x", "cpp-output", "a.txt"}).Preprocessed);
  EXPECT_TRUE(cacheable({"-c", "-xc", "a.txt"}).Preprocessed);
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
    ASSERT_NE(R, nullptr) << uncacheableName(C.Reason);
    EXPECT_EQ(uncacheableName(R->Reason), uncacheableName(C.Reason));
  }
}

} // namespace
