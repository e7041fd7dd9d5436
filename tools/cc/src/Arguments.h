// Argument classification: whether one compiler invocation can be served from
// the cache, and the pieces of it that the cache keys and outputs need.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::cc {

/// Why an invocation runs the compiler unchanged. The statistics count each.
enum class Uncacheable {
  Linking,
  PreprocessOnly,
  AssemblyOutput,
  DependenciesOnly,
  SeveralSources,
  NoSource,
  StandardInput,
  StandardOutput,
  UnsupportedSource,
  SaveTemps,
  Profile,
  ExtraOutputs,
  SplitDebugInfo,
  DriverOutput,
  ResponseFile,
  PreprocessorPassThrough,
  UnknownOption,
  MissingArgument,
  AssemblerInclude,
};

/// A short name for statistics ("linking") and a text for people.
std::string_view uncacheableName(Uncacheable R);
std::string_view uncacheableText(Uncacheable R);
/// Every reason, in the order of the enumeration.
std::span<const Uncacheable> allUncacheableReasons();

struct Refused {
  Uncacheable Reason;
  std::string Detail; // the option or file concerned; may be empty
};

/// One source compiled with -c to one object.
struct Compilation {
  std::string Source;
  /// Where the object goes: -o's value, else the source's base name with .o.
  std::string Object;
  /// The source needs the preprocessor (C, C++, .S); .i, .ii and .s do not.
  bool Preprocessed = true;
  /// -g in force: the working directory reaches the object.
  bool DebugInfo = false;
  /// The last colour option says always or never (an "auto" one, or none,
  /// leaves colours to the cache: see Diagnostics.h).
  bool CallerChoosesColours = false;
  /// The dependency file the compiler writes (-MD/-MMD), if any.
  std::optional<std::string> DependencyFile;
  /// The target text the compiler puts before the colon, already quoted.
  std::string DependencyTarget;
  /// The arguments that decide the outputs: all of them but the source, the
  /// object and the dependency file's name and targets.
  std::vector<std::string> KeyArguments;
  /// All arguments, in order, but -o, -MF, -MT and -MQ with their values:
  /// the caller adds outputs of its own.
  std::vector<std::string> ArgumentsWithoutOutputs;
  /// The arguments for running the preprocessor alone: the key's without -c,
  /// the dependency options and -P (line markers name the include files and
  /// carry the line numbers into the key); the caller adds "-E" and the
  /// source.
  std::vector<std::string> PreprocessorArguments;
};

using Classification = std::variant<Compilation, Refused>;

/// Classifies the compiler's arguments (without the compiler's name).
Classification classifyArguments(const std::vector<std::string> &Args);

/// The make-quoted form of a target, as the compiler writes -MQ's value.
std::string quoteMakeTarget(std::string_view Target);

} // namespace vorn::cc
