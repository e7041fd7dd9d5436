/*
 * Decides from the arguments alone whether a compiler call can be cached. One pass over the
 * arguments either stops at the first one that rules caching out, with a reason, or sorts them
 * into lists: those for the key, those to run the compiler with, and names of outputs, which are
 * kept out of both. Checks that need the whole command line, such as a missing -c or a second
 * source, follow the pass. Then the object, dependency file and make target are worked out, with
 * defaults where the caller named none.
 */
#include "Arguments.h"

#include "vorn/support/Path.h"

#include <array>

namespace vorn::cc {

namespace {

struct ReasonInfo {
  Uncacheable Reason;
  std::string_view Name;
  std::string_view Text;
};

// Rows must stand in the order of the enumerators, because the name and text are looked up with
// the enumerator's value as index. Raise the size along with a new row; a size too large would
// leave empty rows at the end without an error.
constexpr std::array<ReasonInfo, 19> Reasons{{
    {Uncacheable::Linking, "linking", "linking (no -c)"},
    {Uncacheable::PreprocessOnly, "preprocess-only", "preprocessing only (-E)"},
    {Uncacheable::AssemblyOutput, "assembly-output", "assembly output (-S)"},
    {Uncacheable::DependenciesOnly, "dependencies-only", "dependencies only (-M, -MM)"},
    {Uncacheable::SeveralSources, "several-sources", "several source files"},
    {Uncacheable::NoSource, "no-source", "no source file"},
    {Uncacheable::StandardInput, "standard-input", "source from standard input"},
    {Uncacheable::StandardOutput, "standard-output", "output to standard output"},
    {Uncacheable::UnsupportedSource, "unsupported-source", "not a C, C++ or assembler source"},
    {Uncacheable::SaveTemps, "save-temps", "-save-temps"},
    {Uncacheable::Profile, "profile", "profile generation or use"},
    {Uncacheable::ExtraOutputs, "extra-outputs", "option or variable writing further files"},
    {Uncacheable::SplitDebugInfo, "split-debug-info", "split debug info (-gsplit-dwarf)"},
    {Uncacheable::DriverOutput, "driver-output", "driver information (-v, --version, ...)"},
    {Uncacheable::ResponseFile, "response-file", "response file (@file)"},
    {Uncacheable::PreprocessorPassThrough, "preprocessor-pass-through",
     "options passed to the preprocessor (-Wp, -Xpreprocessor)"},
    {Uncacheable::UnknownOption, "unknown-option", "unknown option"},
    {Uncacheable::MissingArgument, "missing-argument", "option without its argument"},
    {Uncacheable::AssemblerInclude, "assembler-include",
     "assembler .include or .incbin (files outside the key)"},
}};

// Built from the table at compile time, so the list of reasons cannot drift away from it.
constexpr std::array<Uncacheable, Reasons.size()> AllReasons = [] {
  std::array<Uncacheable, Reasons.size()> A{};
  for (size_t I = 0; I < Reasons.size(); ++I)
    A[I] = Reasons[I].Reason;
  return A;
}();

// Options whose value may follow as the next argument or be joined to the
// name ("-DX", "-D X"). Longer names come before their prefixes.
constexpr std::array<std::string_view, 20> ValueOptions{
    "-iwithprefixbefore", "-iwithprefix", "-idirafter", "-isysroot", "-isystem", "-imacros",
    "-iprefix",           "-include",     "-iquote",    "-Xassembler", "-Xlinker", "-MF",
    "-MT",                "-MQ",          "-D",          "-U",         "-I",       "-L",
    "-l",                 "-x"};

// Options of the listed families that a cached object cannot reproduce.
struct PrefixRule {
  std::string_view Prefix;
  Uncacheable Reason;
};
// Tested before the accepted families, which would otherwise let many of these through:
// -fprofile-use also begins with -f, and -Wp, with -W.
constexpr std::array<PrefixRule, 16> RefusedPrefixes{{
    {"-fprofile-generate", Uncacheable::Profile},
    {"-fprofile-use", Uncacheable::Profile},
    {"-fprofile-arcs", Uncacheable::Profile},
    {"-fauto-profile", Uncacheable::Profile},
    {"-fbranch-probabilities", Uncacheable::Profile},
    {"--coverage", Uncacheable::Profile},
    {"-ftest-coverage", Uncacheable::ExtraOutputs},
    {"-fdump-", Uncacheable::ExtraOutputs},
    {"-fstack-usage", Uncacheable::ExtraOutputs},
    {"-fcallgraph-info", Uncacheable::ExtraOutputs},
    {"-fsave-optimization-record", Uncacheable::ExtraOutputs},
    {"-fopt-info", Uncacheable::ExtraOutputs},
    {"-gsplit-dwarf", Uncacheable::SplitDebugInfo},
    {"-save-temps", Uncacheable::SaveTemps},
    {"-Wp,", Uncacheable::PreprocessorPassThrough},
    {"-Xpreprocessor", Uncacheable::PreprocessorPassThrough},
}};

// Options accepted as they are, by family or by exact name. They go into
// the key unchanged.
constexpr std::array<std::string_view, 7> AcceptedPrefixes{"-g", "-O", "-f", "-m", "-W",
                                                           "-std=", "--sysroot="};
// Compared whole, unlike the families: -P is accepted, but -Pfoo is an unknown option.
constexpr std::array<std::string_view, 16> AcceptedExact{
    "-w",        "-pedantic", "-pedantic-errors", "-ansi", "-pthread", "-pipe",
    "-nostdinc", "-nostdinc++", "-undef",         "-trigraphs", "-H",  "-C",
    "-CC",       "-P",        "-MP",              "-MG"};

constexpr std::array<std::string_view, 6> DriverInfo{"-v", "-###", "--version", "--help",
                                                     "-dumpversion", "-dumpmachine"};

// substr shortens the length to what S has, so an S shorter than P simply compares unequal.
bool startsWith(std::string_view S, std::string_view P) { return S.substr(0, P.size()) == P; }

// The language of a source by -x or, for "none" or no -x, by its extension:
// nothing when the file is not a C, C++ or assembler source. Preprocessed
// tells whether it still needs the preprocessor.
std::optional<bool> sourceNeedsPreprocessor(std::string_view Path, std::string_view Language) {
  // An explicit language overrides the extension. One not listed here yields nothing, so a.c after
  // "-x objective-c" is refused.
  if (!Language.empty() && Language != "none") {
    if (Language == "c" || Language == "c++" || Language == "assembler-with-cpp")
      return true;
    if (Language == "cpp-output" || Language == "c++-cpp-output" || Language == "assembler")
      return false;
    return std::nullopt;
  }
  std::string_view Ext = sys::path::extension(Path);
  // Case matters: .S needs the preprocessor, while .s in the next list does not.
  static constexpr std::array<std::string_view, 10> NeedCpp{
      ".c", ".cc", ".cp", ".cxx", ".cpp", ".CPP", ".c++", ".C", ".S", ".sx"};
  static constexpr std::array<std::string_view, 3> NoCpp{".i", ".ii", ".s"};
  for (std::string_view E : NeedCpp)
    if (Ext == E)
      return true;
  for (std::string_view E : NoCpp)
    if (Ext == E)
      return false;
  return std::nullopt;
}

std::string withExtension(std::string_view Path, std::string_view Ext) {
  std::string P(Path);
  sys::path::replace_extension(P, Ext);
  return P;
}

} // namespace

std::string_view uncacheableName(Uncacheable R) { return Reasons[size_t(R)].Name; }
std::string_view uncacheableText(Uncacheable R) { return Reasons[size_t(R)].Text; }
// The array has static storage, so the span stays valid for the whole run.
std::span<const Uncacheable> allUncacheableReasons() { return AllReasons; }

std::string quoteMakeTarget(std::string_view Target) {
  std::string Out;
  for (size_t I = 0; I < Target.size(); ++I) {
    char C = Target[I];
    if (C == ' ' || C == '\t') {
      // Backslashes just before a blank are doubled, then the blank escaped.
      for (size_t J = I; J > 0 && Target[J - 1] == '\\'; --J)
        Out += '\\';
      Out += '\\';
    } else if (C == '$') {
      Out += '$';
    } else if (C == '#') {
      Out += '\\';
    }
    Out += C;
  }
  return Out;
}

// The first refusal met decides the reason, so the order of the tests matters when several apply.
// The detail is the offending argument, or empty when something is absent from the call.
Classification classifyArguments(const std::vector<std::string> &Args) {
  Compilation C;
  bool CompileOnly = false, WantsDependencies = false;
  std::optional<std::string> Output, DependencyName;
  std::vector<std::string> Targets;
  std::vector<std::string> Sources;
  // The value of the latest -x. It applies to sources after it, which is why each source is judged
  // when it is met and not at the end.
  std::string Language;
  std::optional<bool> SourcePreprocessed;
  // For arguments that belong to both lists. The source goes only into ArgumentsWithoutOutputs, so
  // its path is not among the key arguments.
  auto Keep = [&](const std::string &A) {
    C.KeyArguments.push_back(A);
    C.ArgumentsWithoutOutputs.push_back(A);
  };

  for (size_t I = 0; I < Args.size(); ++I) {
    const std::string &A = Args[I];
    if (A.empty())
      return Refused{Uncacheable::UnknownOption, "empty argument"};
    if (A == "-")
      return Refused{Uncacheable::StandardInput, A};
    if (A[0] == '@')
      return Refused{Uncacheable::ResponseFile, A};
    if (A[0] != '-') {
      std::optional<bool> NeedsCpp = sourceNeedsPreprocessor(A, Language);
      if (!NeedsCpp)
        return Refused{Uncacheable::UnsupportedSource, A};
      Sources.push_back(A);
      C.ArgumentsWithoutOutputs.push_back(A);
      SourcePreprocessed = NeedsCpp;
      continue;
    }
    for (const PrefixRule &R : RefusedPrefixes)
      if (startsWith(A, R.Prefix))
        return Refused{R.Reason, A};
    for (std::string_view D : DriverInfo)
      if (A == D)
        return Refused{Uncacheable::DriverOutput, A};
    if (A == "-E")
      return Refused{Uncacheable::PreprocessOnly, A};
    if (A == "-S")
      return Refused{Uncacheable::AssemblyOutput, A};
    if (A == "-M" || A == "-MM")
      return Refused{Uncacheable::DependenciesOnly, A};
    if (A == "-c") {
      CompileOnly = true;
      Keep(A);
      continue;
    }
    if (A == "-MD" || A == "-MMD") {
      WantsDependencies = true;
      Keep(A);
      continue;
    }
    // Takes "-o x.o" and "-ox.o" alike. The name goes into neither list, so calls that differ only
    // in it have equal key arguments; a later -o replaces an earlier one.
    if (startsWith(A, "-o")) {
      if (A.size() == 2 && I + 1 == Args.size())
        return Refused{Uncacheable::MissingArgument, A};
      Output = A.size() == 2 ? Args[++I] : A.substr(2);
      if (*Output == "-")
        return Refused{Uncacheable::StandardOutput, A};
      continue;
    }
    std::optional<std::string_view> ValueName;
    for (std::string_view V : ValueOptions)
      if (startsWith(A, V)) {
        ValueName = V;
        break;
      }
    if (ValueName) {
      // An argument as long as the option's name has its value in the next one: "-D" "X=1" is
      // separate, while "-DX=1" is joined with the value "X=1".
      bool Separate = A.size() == ValueName->size();
      if (Separate && I + 1 == Args.size())
        return Refused{Uncacheable::MissingArgument, A};
      std::string Value = Separate ? Args[I + 1] : A.substr(ValueName->size());
      // The names for the dependency file and its targets are noted but not kept, like the
      // object's name.
      if (*ValueName == "-MF") {
        DependencyName = Value;
      } else if (*ValueName == "-MT") {
        Targets.push_back(Value);
      } else if (*ValueName == "-MQ") {
        // -MQ asks for quoting, whereas the value of -MT is used as written.
        Targets.push_back(quoteMakeTarget(Value));
      } else {
        if (*ValueName == "-x")
          Language = Value;
        // Kept in the form it was given, so "-DX" and "-D X" produce different key arguments.
        Keep(A);
        if (Separate)
          Keep(Value);
      }
      // Steps over the value; without this it would be read again as a source or an option.
      if (Separate)
        ++I;
      continue;
    }
    bool Accepted = false;
    for (std::string_view P : AcceptedPrefixes)
      Accepted = Accepted || startsWith(A, P);
    for (std::string_view E : AcceptedExact)
      Accepted = Accepted || A == E;
    // Refusing what is not known keeps an option with unforeseen effects from being cached.
    if (!Accepted)
      return Refused{Uncacheable::UnknownOption, A};
    // -g0 asks for no debug information, though it belongs to the same family.
    if (startsWith(A, "-g") && A != "-g0")
      C.DebugInfo = true;
    // The last such option counts: -fdiagnostics-color=never sets the flag, and a later =auto
    // clears it, because auto leaves the choice open.
    if (startsWith(A, "-fdiagnostics-color") || A == "-fno-diagnostics-color")
      C.CallerChoosesColours = A != "-fdiagnostics-color=auto";
    Keep(A);
  }

  // Tested after the pass, since -c may stand anywhere. A call with neither -c nor a source is
  // therefore reported as linking.
  if (!CompileOnly)
    return Refused{Uncacheable::Linking, ""};
  if (Sources.empty())
    return Refused{Uncacheable::NoSource, ""};
  if (Sources.size() > 1)
    return Refused{Uncacheable::SeveralSources, Sources[1]};

  C.Source = Sources[0];
  C.Preprocessed = *SourcePreprocessed;
  // Without -o the object lands in the current directory: src/a.c gives a.o, not src/a.o.
  C.Object = Output ? *Output : withExtension(sys::path::filename(C.Source), ".o");
  if (WantsDependencies) {
    // -MF wins, then the -o name, then the source's: "-o out/a.o" gives out/a.d, and src/a.c alone
    // gives a.d. A -MF without -MD or -MMD has no effect.
    C.DependencyFile = DependencyName ? *DependencyName
                       : Output       ? withExtension(*Output, ".d")
                                      : withExtension(sys::path::filename(C.Source), ".d");
    if (Targets.empty()) {
      // The default target is the object's name, quoted because it will stand in a makefile rule.
      C.DependencyTarget = quoteMakeTarget(C.Object);
    } else {
      // Several targets form one text with spaces between them: "-MT a -MT b" gives "a b". They
      // were quoted, where asked for, during the pass.
      for (const std::string &T : Targets)
        C.DependencyTarget += (C.DependencyTarget.empty() ? "" : " ") + T;
    }
  }
  // From -c -MD -O2 -DX this leaves -O2 -DX. The values of -MF, -MT and -MQ need no test here, as
  // they never entered KeyArguments.
  for (const std::string &A : C.KeyArguments)
    if (A != "-c" && A != "-MD" && A != "-MMD" && A != "-MP" && A != "-MG" && A != "-P")
      C.PreprocessorArguments.push_back(A);
  return C;
}

} // namespace vorn::cc
