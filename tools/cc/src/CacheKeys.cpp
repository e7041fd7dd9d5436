#include "CacheKeys.h"

#include "vorn/mccas/BlockKinds.h"
#include "vorn/support/SHA256.h"

#include <cstdlib>

namespace vorn::cc {

namespace {

// Variables the compiler driver and preprocessor read: search paths, the
// date that __DATE__ uses, and the language and colours of diagnostics
// (replayed).
constexpr std::string_view CompilerEnvironment[] = {
    "CPATH",       "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "OBJC_INCLUDE_PATH",
    "GCC_EXEC_PREFIX", "COMPILER_PATH", "SOURCE_DATE_EPOCH", "LANG",
    "LC_ALL",      "LC_MESSAGES",   "LC_CTYPE",           "GCC_COMPARE_DEBUG",
    "GCC_COLORS"};

KeyBuilder common(std::string_view Purpose, std::string_view Identity, const Compilation &C,
                  std::string_view WorkingDirectory) {
  KeyBuilder B(Purpose);
  // A result's object is a graph of the schema's blocks: another layout
  // cannot read it, so it keys other entries (a miss, not an unusable hit).
  B.add(mccasformats::v1::RootTypeNodeData);
  B.add(Identity);
  B.add(std::to_string(C.KeyArguments.size()));
  for (const std::string &A : C.KeyArguments)
    B.add(A);
  B.add(C.Source);
  B.add(C.DebugInfo ? WorkingDirectory : "");
  for (std::string_view Name : CompilerEnvironment) {
    const char *V = std::getenv(std::string(Name).c_str());
    B.add(V ? std::string(Name) + "=" + V : std::string());
  }
  return B;
}

// What may follow a directive's name: a blank, or its quoted operand (with
// the quote escaped inside a C string).
bool endsDirectiveName(char C) { return C == ' ' || C == '\t' || C == '"' || C == '\\'; }

} // namespace

bool readsFilesOutsideTheKey(std::string_view Text) {
  // Assembler directives are matched without regard to case.
  for (size_t I = Text.find('.'); I != std::string_view::npos; I = Text.find('.', I + 1)) {
    for (std::string_view Directive : {"include", "incbin"}) {
      if (Text.size() - I - 1 <= Directive.size())
        continue;
      bool Same = true;
      for (size_t K = 0; K < Directive.size() && Same; ++K)
        Same = (Text[I + 1 + K] | 0x20) == Directive[K];
      if (Same && endsDirectiveName(Text[I + 1 + Directive.size()]))
        return true;
    }
  }
  return false;
}

KeyBuilder::KeyBuilder(std::string_view Purpose) { add("vorn-cc 2").add(Purpose); }

KeyBuilder &KeyBuilder::add(std::string_view Field) {
  Buffer += std::to_string(Field.size());
  Buffer += ':';
  Buffer += Field;
  return *this;
}

KeyBuilder &KeyBuilder::add(const Key &Field) {
  return add(std::string_view(reinterpret_cast<const char *>(Field.data()), Field.size()));
}

Key KeyBuilder::final() { return SHA256::hash(Buffer); }

Key directKey(std::string_view Identity, const Compilation &C, std::string_view WorkingDirectory,
              std::string_view SourceBytes) {
  return common("direct", Identity, C, WorkingDirectory).add(SHA256::hash(SourceBytes)).final();
}

Key preprocessedKey(std::string_view Identity, const Compilation &C,
                    std::string_view WorkingDirectory, std::string_view PreprocessedBytes) {
  return common("preprocessed", Identity, C, WorkingDirectory)
      .add(SHA256::hash(PreprocessedBytes))
      .final();
}

} // namespace vorn::cc
