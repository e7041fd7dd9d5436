// Command-line option registry.
//
// Options are objects, normally globals, that register themselves when they
// are constructed and unregister when destroyed:
//
//   cl::opt<std::string> CASPath("cas", cl::desc("Path to CAS."), cl::Required);
//   cl::opt<uint64_t> SizeLimit("size-limit", cl::desc("..."), cl::init(100));
//   cl::list<std::string> Inputs(cl::Positional, cl::desc("..."), cl::ZeroOrMore);
//   cl::opt<FormatType> Fmt("object-stats-format", cl::desc("..."), cl::init(Pretty),
//                           cl::values(clEnumValN(Pretty, "pretty", "..."),
//                                      clEnumValN(CSV, "csv", "...")));
//
// An enumeration option without a name takes each of its literals as a flag of
// its own ("--stress-test"). Accepted spellings: "-name", "--name",
// "-name=value", "--name=value", and "--name value" for options that take a
// value. "--" ends option parsing; "-" alone is a positional argument.
//
// Option values are written only while parsing, so after
// `ParseCommandLineOptions` returns any thread may read them without locking.
#pragma once

#include "vorn/support/Error.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorn {
class raw_ostream;
} // namespace vorn

namespace vorn::cl {

/// How often an option may or must appear.
enum NumOccurrencesFlag { Optional = 0, ZeroOrMore = 1, Required = 2, OneOrMore = 3 };
/// A positional option takes the command-line words that are not options.
enum PositionalFlag { Positional = 1 };
/// Hidden options are parsed but left out of the help listing.
enum OptionHidden { NotHidden = 0, Hidden = 1 };

/// A heading under which `--help` groups options.
class OptionCategory {
public:
  explicit OptionCategory(std::string_view Name, std::string_view Description = "")
      : Name(Name), Description(Description) {}
  const std::string &getName() const { return Name; }
  const std::string &getDescription() const { return Description; }

private:
  std::string Name;
  std::string Description;
};

/// The category every option belongs to unless `cl::cat` says otherwise.
OptionCategory &getGeneralCategory();

// Modifiers given to option constructors.
struct desc {
  explicit desc(std::string_view D) : Desc(D) {}
  std::string_view Desc;
};
/// Placeholder shown for the value in help ("--cas=<dir>").
struct value_desc {
  explicit value_desc(std::string_view D) : Desc(D) {}
  std::string_view Desc;
};
struct cat {
  explicit cat(OptionCategory &C) : Category(C) {}
  OptionCategory &Category;
};
template <typename T> struct initializer {
  T Init;
};
template <typename T> initializer<std::decay_t<const T &>> init(const T &Value) {
  return initializer<std::decay_t<const T &>>{Value};
}

/// One literal of an enumeration option.
struct OptionEnumValue {
  std::string_view Name;
  int Value;
  std::string_view Description;
};
struct ValuesClass {
  std::vector<OptionEnumValue> Values;
};
template <typename... Ts> ValuesClass values(Ts... Vs) {
  return ValuesClass{std::vector<OptionEnumValue>{Vs...}};
}

#define clEnumVal(ENUMVAL, DESC)                                                                   \
  ::vorn::cl::OptionEnumValue { #ENUMVAL, static_cast<int>(ENUMVAL), DESC }
#define clEnumValN(ENUMVAL, FLAGNAME, DESC)                                                        \
  ::vorn::cl::OptionEnumValue { FLAGNAME, static_cast<int>(ENUMVAL), DESC }

/// Common part of every option; registered with the process-wide registry.
class Option {
public:
  Option(const Option &) = delete;
  Option &operator=(const Option &) = delete;
  virtual ~Option();

  const std::string &getName() const { return ArgStr; }
  const std::string &getDescription() const { return HelpStr; }
  int getNumOccurrences() const { return NumOccurrences; }
  bool isPositional() const { return IsPositional; }
  bool isRequired() const {
    return Occurrences == Required || Occurrences == OneOrMore;
  }

  // Registry interface; not for tool code.
  /// False for options that never take a value (flags, enumeration literals).
  virtual bool takesValue() const = 0;
  /// Literal flag names for an enumeration option without a name of its own.
  virtual std::vector<std::string_view> literalFlags() const { return {}; }
  /// One occurrence: Name is how it was spelled (an enumeration literal for
  /// unnamed enumerations); Value is present for "=value" or a separate word.
  virtual Error handleOccurrence(std::string_view Name, std::optional<std::string_view> Value) = 0;
  /// Back to the initial value, no occurrences.
  virtual void resetToDefault() = 0;
  virtual void printOptionHelp(raw_ostream &OS, size_t Column) const = 0;
  /// Width of the left column this option needs in help.
  virtual size_t helpNameWidth() const;
  void addOccurrence() { ++NumOccurrences; }
  void clearOccurrences() { NumOccurrences = 0; }
  OptionCategory &getCategory() const { return *Category; }
  bool isHidden() const { return HiddenFlag == Hidden; }
  bool allowsMultiple() const { return Occurrences == ZeroOrMore || Occurrences == OneOrMore; }
  const std::string &getValueDesc() const { return ValueStr; }

protected:
  Option();
  void apply(std::string_view Name) { ArgStr = Name; }
  void apply(const char *Name) { ArgStr = Name; }
  void apply(const desc &D) { HelpStr = D.Desc; }
  void apply(const value_desc &D) { ValueStr = D.Desc; }
  void apply(const cat &C) { Category = &C.Category; }
  void apply(NumOccurrencesFlag F) { Occurrences = F; }
  void apply(PositionalFlag) { IsPositional = true; }
  void apply(OptionHidden H) { HiddenFlag = H; }
  /// Adds the finished option to the registry.
  void registerOption();
  void printHelpLine(raw_ostream &OS, std::string_view Left, std::string_view Help,
                     size_t Column) const;

  std::string ArgStr;
  std::string HelpStr;
  std::string ValueStr;
  NumOccurrencesFlag Occurrences = Optional;
  bool IsPositional = false;
  OptionHidden HiddenFlag = NotHidden;
  OptionCategory *Category;
  int NumOccurrences = 0;
};

namespace detail {
/// Parses the text of one value. Kind names what the value is ("uint", ...).
Expected<bool> parseBool(std::string_view Text);
Expected<uint64_t> parseUnsigned(std::string_view Text, uint64_t Max);
Expected<int64_t> parseSigned(std::string_view Text, int64_t Min, int64_t Max);
Expected<double> parseDouble(std::string_view Text);
Error enumValueNotFound(std::string_view Text);

template <typename T> constexpr bool IsUnsignedInt =
    std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>;
template <typename T> constexpr bool IsSignedInt = std::is_integral_v<T> && std::is_signed_v<T>;

/// Value type name shown in help ("--size-limit=<ulong>").
template <typename T> std::string_view typeName() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::is_same_v<T, bool>)
    return "";
  else if constexpr (IsUnsignedInt<T>)
    return sizeof(T) > 4 ? "ulong" : "uint";
  else if constexpr (IsSignedInt<T>)
    return sizeof(T) > 4 ? "long" : "int";
  else if constexpr (std::is_floating_point_v<T>)
    return "number";
  else
    return "value";
}

/// Text to value for every supported non-enumeration type.
template <typename T> Expected<T> parseValue(std::string_view Text) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(Text);
  } else if constexpr (std::is_same_v<T, bool>) {
    return parseBool(Text);
  } else if constexpr (IsUnsignedInt<T>) {
    auto V = parseUnsigned(Text, static_cast<uint64_t>(std::numeric_limits<T>::max()));
    if (!V)
      return V.takeError();
    return static_cast<T>(*V);
  } else if constexpr (IsSignedInt<T>) {
    auto V = parseSigned(Text, static_cast<int64_t>(std::numeric_limits<T>::min()),
                         static_cast<int64_t>(std::numeric_limits<T>::max()));
    if (!V)
      return V.takeError();
    return static_cast<T>(*V);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto V = parseDouble(Text);
    if (!V)
      return V.takeError();
    return static_cast<T>(*V);
  } else {
    static_assert(sizeof(T) == 0, "unsupported option value type");
  }
}

/// Value holder: class types are inherited so their members and operators
/// work on the option directly; scalars are held and converted implicitly.
template <typename T, bool IsClass = std::is_class_v<T>> class OptStorage {
public:
  T &getValue() { return Value; }
  const T &getValue() const { return Value; }
  operator T() const { return Value; }

protected:
  void setStored(const T &V) { Value = V; }
  T Value{};
};

template <typename T> class OptStorage<T, true> : public T {
public:
  T &getValue() { return *this; }
  const T &getValue() const { return *this; }

protected:
  void setStored(const T &V) { static_cast<T &>(*this) = V; }
};
} // namespace detail

/// A single-valued option of type T: std::string, bool, an integer, a
/// floating-point type or an enumeration (which needs `cl::values`).
template <typename T> class opt : public Option, public detail::OptStorage<T> {
public:
  template <typename... Mods> explicit opt(const Mods &...Ms) {
    (applyMod(Ms), ...);
    registerOption();
  }

  opt &operator=(const T &V) {
    this->setStored(V);
    return *this;
  }
  void setValue(const T &V) { this->setStored(V); }
  const T &getDefault() const { return Default; }

  bool takesValue() const override {
    if constexpr (std::is_same_v<T, bool>)
      return false;
    else if constexpr (std::is_enum_v<T>)
      return !ArgStr.empty();
    else
      return true;
  }

  std::vector<std::string_view> literalFlags() const override {
    std::vector<std::string_view> Names;
    if constexpr (std::is_enum_v<T>) {
      if (ArgStr.empty())
        for (const OptionEnumValue &V : Literals)
          Names.push_back(V.Name);
    }
    return Names;
  }

  Error handleOccurrence(std::string_view Name, std::optional<std::string_view> Value) override {
    if constexpr (std::is_enum_v<T>) {
      // Unnamed: the literal itself was the flag.
      std::string_view Text = ArgStr.empty() ? Name : Value.value_or("");
      if (ArgStr.empty() && Value)
        return createStringError(std::errc::invalid_argument, "does not take a value");
      for (const OptionEnumValue &V : Literals)
        if (V.Name == Text) {
          this->setStored(static_cast<T>(V.Value));
          return Error::success();
        }
      return detail::enumValueNotFound(Text);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!Value) {
        this->setStored(true);
        return Error::success();
      }
      auto B = detail::parseBool(*Value);
      if (!B)
        return B.takeError();
      this->setStored(*B);
      return Error::success();
    } else {
      auto V = detail::parseValue<T>(Value.value_or(""));
      if (!V)
        return V.takeError();
      this->setStored(*V);
      return Error::success();
    }
  }

  void resetToDefault() override {
    this->setStored(Default);
    clearOccurrences();
  }

  size_t helpNameWidth() const override {
    if constexpr (std::is_enum_v<T>) {
      size_t W = Option::helpNameWidth();
      for (const OptionEnumValue &V : Literals)
        W = std::max(W, V.Name.size() + 8);
      return W;
    } else {
      return Option::helpNameWidth();
    }
  }

  void printOptionHelp(raw_ostream &OS, size_t Column) const override {
    if constexpr (std::is_enum_v<T>) {
      if (ArgStr.empty()) {
        printHelpLine(OS, "", HelpStr, 0);
        for (const OptionEnumValue &V : Literals)
          printHelpLine(OS, "    --" + std::string(V.Name), V.Description, Column);
        return;
      }
      printHelpLine(OS, "--" + ArgStr + "=<" + (ValueStr.empty() ? "value" : ValueStr) + ">",
                    HelpStr, Column);
      for (const OptionEnumValue &V : Literals)
        printHelpLine(OS, "    =" + std::string(V.Name), "  " + std::string(V.Description),
                      Column);
    } else {
      std::string Left = IsPositional ? "<" + (ValueStr.empty() ? ArgStr : ValueStr) + ">"
                                      : "--" + ArgStr;
      std::string_view Type = ValueStr.empty() ? detail::typeName<T>() : ValueStr;
      if (!IsPositional && !Type.empty())
        Left += "=<" + std::string(Type) + ">";
      printHelpLine(OS, Left, HelpStr, Column);
    }
  }

private:
  using Option::apply;
  template <typename M> void applyMod(const M &Mod) {
    if constexpr (std::is_same_v<M, ValuesClass>) {
      static_assert(std::is_enum_v<T>, "cl::values needs an enumeration option");
      Literals = Mod.Values;
    } else if constexpr (requires { Mod.Init; }) {
      Default = static_cast<T>(Mod.Init);
      this->setStored(Default);
    } else {
      apply(Mod);
    }
  }

  T Default{};
  std::vector<OptionEnumValue> Literals;
};

/// An option that may be given many times; each occurrence appends a value.
/// Usually positional: `cl::list<std::string> Inputs(cl::Positional, ...)`.
template <typename T> class list : public Option, public std::vector<T> {
public:
  template <typename... Mods> explicit list(const Mods &...Ms) {
    Occurrences = ZeroOrMore;
    (apply(Ms), ...);
    if (Occurrences == Optional)
      Occurrences = ZeroOrMore;
    else if (Occurrences == Required)
      Occurrences = OneOrMore;
    registerOption();
  }

  bool takesValue() const override { return !std::is_same_v<T, bool>; }

  Error handleOccurrence(std::string_view, std::optional<std::string_view> Value) override {
    if constexpr (std::is_same_v<T, bool>) {
      if (!Value) {
        this->push_back(true);
        return Error::success();
      }
    }
    auto V = detail::parseValue<T>(Value.value_or(""));
    if (!V)
      return V.takeError();
    this->push_back(std::move(*V));
    return Error::success();
  }

  void resetToDefault() override {
    this->clear();
    clearOccurrences();
  }

  void printOptionHelp(raw_ostream &OS, size_t Column) const override {
    std::string Left = IsPositional ? "<" + (ValueStr.empty() ? std::string("input") : ValueStr) +
                                          ">..."
                                    : "--" + ArgStr + "=<" +
                                          std::string(ValueStr.empty() ? detail::typeName<T>()
                                                                       : ValueStr) +
                                          ">";
    printHelpLine(OS, Left, HelpStr, Column);
  }

private:
  using Option::apply;
};

/// What `parseCommandLine` found.
enum class ParseOutcome {
  Parsed,        ///< every option filled; required ones present
  HelpRequested, ///< "--help" or "-h" was given; nothing else was looked at after it
  VersionRequested, ///< "--version" was given (and no option of that name exists)
};

/// The text "--version" prints after the program name, such as
/// "21.1 (store format 1)". Set once before parsing.
void SetVersionText(std::string_view Text);

/// The testable core: fills the registered options from Argv[1..Argc) and
/// returns an error naming the problem (without the program name). Options
/// given before a failure keep what they received.
Expected<ParseOutcome> parseCommandLine(int Argc, const char *const *Argv);

/// Parses the process command line. On "--help" prints the help to standard
/// output and exits 0; on "--version" prints the version text and exits 0. An
/// unknown option is reported with the nearest known one when there is a
/// close one ("Did you mean '--tree'?"). On a bad command line writes "<argv[0]>: <problem>\n"
/// to Errs (standard error when null) and exits 1 when Errs is null, or
/// returns false when a stream was given.
bool ParseCommandLineOptions(int Argc, const char *const *Argv, std::string_view Overview = "",
                             raw_ostream *Errs = nullptr);

/// Writes the overview, a usage line and every visible option with its help.
void PrintHelpMessage(raw_ostream &OS, std::string_view ProgramName, std::string_view Overview);

/// Puts every registered option back to its initial value with no
/// occurrences, so a test can parse again.
void ResetAllOptionOccurrences();

} // namespace vorn::cl
