/*
 * Matches a command line against one process-wide list of options and prints the help drawn from
 * that same list. parseCommandLine walks the words once, giving named options their values as it
 * meets them and setting other words aside; it then deals those words to the positional options
 * and finally checks that required options occurred. Errors travel back as values to
 * ParseCommandLineOptions, which prints them and either returns false or exits. Options must be
 * registered before parsing starts, because the parser works on a copy of the list.
 */
#include "vorn/support/CommandLine.h"

#include "vorn/support/raw_ostream.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace vorn::cl {

namespace {
// Registration order is kept: it is the help order and the order in which
// positional options take their words. Never destroyed, so global options
// may unregister during static destruction in any order.
struct Registry {
  // Guards the list, not the options it points to. Parsing and help copy the list and let go of
  // the lock, so an option must stay alive until they return.
  std::mutex Lock;
  std::vector<Option *> Options;
};

Registry &registry() {
  // Built on the first call, so an option constructed during static initialisation of another
  // source file finds the registry ready.
  static Registry *R = new Registry();
  return *R;
}

// Name is used only for an option without a name of its own, so that the message shows the flag as
// it was typed.
Error optionError(const Option &O, std::string_view Name, Error E) {
  std::string Spelled = O.getName().empty() ? std::string(Name) : O.getName();
  return createStringError(std::errc::invalid_argument,
                           "for the --" + Spelled + " option: " + toString(std::move(E)));
}

/// The option that answers to Name, and whether two options claim it.
struct Match {
  Option *O = nullptr;
  bool Duplicate = false;
};

// Scans the whole list even after a hit, since a second claimant must be noticed; O stays the
// first one found. An option that lists the same literal flag twice still counts once. O is null
// when nothing matches.
Match findOption(const std::vector<Option *> &Options, std::string_view Name) {
  Match M;
  for (Option *O : Options) {
    bool Hit = !O->isPositional() && !O->getName().empty() && O->getName() == Name;
    if (!Hit && O->getName().empty())
      for (std::string_view L : O->literalFlags())
        Hit |= L == Name;
    if (!Hit)
      continue;
    if (M.O)
      M.Duplicate = true;
    else
      M.O = O;
  }
  return M;
}
/// Levenshtein distance; names are short, so one row is enough.
size_t editDistance(std::string_view A, std::string_view B) {
  // Row[J] is the distance from the letters of A handled so far to the first J letters of B. It
  // starts with none of A handled, where J insertions are needed.
  std::vector<size_t> Row(B.size() + 1);
  for (size_t J = 0; J <= B.size(); ++J)
    Row[J] = J;
  for (size_t I = 1; I <= A.size(); ++I) {
    size_t Diagonal = Row[0];
    Row[0] = I;
    for (size_t J = 1; J <= B.size(); ++J) {
      // The old Row[J] is the diagonal neighbour of the next column, so it is saved before being
      // overwritten. For "ab" against "b" the row goes {0,1}, {1,1}, {2,1}, and the distance is 1.
      size_t Above = Row[J];
      Row[J] = std::min({Row[J] + 1, Row[J - 1] + 1, Diagonal + (A[I - 1] != B[J - 1])});
      Diagonal = Above;
    }
  }
  return Row[B.size()];
}

/// The known option name nearest to Name, when it is near enough to be a
/// likely misspelling (at most a third of its letters off, and at least one
/// letter kept).
std::optional<std::string> nearestOption(const std::vector<Option *> &Options,
                                         std::string_view Name) {
  std::optional<std::string> Best;
  size_t BestDistance = SIZE_MAX;
  auto consider = [&](std::string_view Candidate) {
    size_t D = editDistance(Name, Candidate);
    // For a seven-letter candidate up to 2 edits pass (7 / 3), for a two-letter one 1. The strict
    // comparison with BestDistance keeps the earliest candidate on a tie.
    if (D < BestDistance && D <= std::max<size_t>(1, Candidate.size() / 3) &&
        D < Candidate.size()) {
      BestDistance = D;
      Best = std::string(Candidate);
    }
  };
  for (Option *O : Options) {
    if (O->isPositional() || O->isHidden())
      continue;
    if (!O->getName().empty())
      consider(O->getName());
    for (std::string_view L : O->literalFlags())
      consider(L);
  }
  for (std::string_view Builtin : {"help", "version"})
    consider(Builtin);
  return Best;
}

std::string &versionText() {
  static std::string *Text = new std::string();
  return *Text;
}
} // namespace

void SetVersionText(std::string_view Text) { versionText() = std::string(Text); }

OptionCategory &getGeneralCategory() {
  // Never destroyed, because options hold its address from construction on and global ones may
  // still exist during static destruction.
  static OptionCategory *General = new OptionCategory("General options");
  return *General;
}

Option::Option() : Category(&getGeneralCategory()) {}

// An option that was never registered is simply not found, which is fine.
Option::~Option() {
  Registry &R = registry();
  std::lock_guard<std::mutex> G(R.Lock);
  auto It = std::find(R.Options.begin(), R.Options.end(), this);
  if (It != R.Options.end())
    R.Options.erase(It);
}

// Call once for each option: a second entry for the same object would make findOption report a
// duplicate.
void Option::registerOption() {
  Registry &R = registry();
  std::lock_guard<std::mutex> G(R.Lock);
  R.Options.push_back(this);
}

// With ArgStr "out" and ValueStr "file" this is 3 + 4 + 7 = 14. PrintHelpMessage takes the widest
// result as the base of its help column.
size_t Option::helpNameWidth() const {
  size_t Type = ValueStr.empty() ? 8 : ValueStr.size() + 3;
  return ArgStr.size() + 4 + Type;
}

void Option::printHelpLine(raw_ostream &OS, std::string_view Left, std::string_view Help,
                           size_t Column) const {
  OS.indent(2) << Left;
  if (Column == 0) {
    // A heading: the help text stands alone.
    OS << Help << "\n";
    return;
  }
  size_t Used = Left.size() + 2;
  // Used includes the indent of 2. A Left of 10 characters with Column 20 gets 8 spaces; one that
  // reaches or passes the column still gets a single space.
  OS.indent(static_cast<unsigned>(Used < Column ? Column - Used : 1));
  OS << "- " << Help << "\n";
}

namespace detail {

// Only the listed spellings count: "tRUE", "yes" and the empty text are errors.
Expected<bool> parseBool(std::string_view Text) {
  if (Text == "true" || Text == "TRUE" || Text == "True" || Text == "1")
    return true;
  if (Text == "false" || Text == "FALSE" || Text == "False" || Text == "0")
    return false;
  return createStringError(std::errc::invalid_argument,
                           "'" + std::string(Text) +
                               "' is invalid value for boolean argument! Try 0 or 1");
}

namespace {
/// Decimal, or hexadecimal after "0x". Nothing else may follow the digits.
bool parseMagnitude(std::string_view Text, uint64_t &Result) {
  unsigned Base = 10;
  // The size test leaves a bare "0x" to the decimal path, where the 'x' is rejected. A leading
  // zero alone does not mean octal: "010" is ten.
  if (Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X')) {
    Base = 16;
    Text.remove_prefix(2);
  }
  if (Text.empty())
    return false;
  uint64_t V = 0;
  for (char C : Text) {
    unsigned D;
    if (C >= '0' && C <= '9')
      D = static_cast<unsigned>(C - '0');
    else if (Base == 16 && C >= 'a' && C <= 'f')
      D = static_cast<unsigned>(C - 'a' + 10);
    else if (Base == 16 && C >= 'A' && C <= 'F')
      D = static_cast<unsigned>(C - 'A' + 10);
    else
      return false;
    // Tests V * Base + D against the maximum without computing it, as the product could wrap. In
    // decimal, 1844674407370955161 may be followed by 5 but not by 6.
    if (V > (UINT64_MAX - D) / Base)
      return false;
    V = V * Base + D;
  }
  Result = V;
  return true;
}

Error invalidNumber(std::string_view Text, std::string_view Kind) {
  return createStringError(std::errc::invalid_argument,
                           "'" + std::string(Text) + "' value invalid for " + std::string(Kind) +
                               " argument!");
}
} // namespace

Expected<uint64_t> parseUnsigned(std::string_view Text, uint64_t Max) {
  uint64_t V;
  // V is uninitialised until parseMagnitude succeeds, so that call has to come first.
  if (!parseMagnitude(Text, V) || V > Max)
    return invalidNumber(Text, Max > UINT32_MAX ? "ulong" : "uint");
  return V;
}

Expected<int64_t> parseSigned(std::string_view Text, int64_t Min, int64_t Max) {
  std::string_view Digits = Text;
  // One sign is dropped before the digits are read, so "-0x10" gives -16, while "--5" fails on its
  // second dash.
  bool Neg = !Digits.empty() && Digits[0] == '-';
  if (Neg || (!Digits.empty() && Digits[0] == '+'))
    Digits.remove_prefix(1);
  uint64_t Mag;
  std::string_view Kind = Max > INT32_MAX ? "long" : "int";
  if (!parseMagnitude(Digits, Mag))
    return invalidNumber(Text, Kind);
  if (Neg) {
    // Gives the magnitude of Min without negating Min itself, which would overflow for INT64_MIN.
    // For Min -128 it is 127 + 1 = 128.
    if (Mag > static_cast<uint64_t>(-(Min + 1)) + 1)
      return invalidNumber(Text, Kind);
    // Negates in two steps so that a magnitude of 2^63 reaches INT64_MIN without overflow. Zero is
    // handled apart because Mag - 1 would wrap.
    return Mag == 0 ? 0 : -static_cast<int64_t>(Mag - 1) - 1;
  }
  if (Mag > static_cast<uint64_t>(Max))
    return invalidNumber(Text, Kind);
  return static_cast<int64_t>(Mag);
}

Expected<double> parseDouble(std::string_view Text) {
  std::string S(Text);
  char *End = nullptr;
  // strtod sets errno on a range error but never clears it, so an old ERANGE would otherwise
  // reject a good number.
  errno = 0;
  double V = S.empty() ? 0 : std::strtod(S.c_str(), &End);
  // End must reach the end of the text, so "1.5x" fails. Whatever strtod itself takes, such as
  // leading spaces or "inf", is accepted.
  if (S.empty() || End != S.c_str() + S.size() || errno == ERANGE)
    return invalidNumber(Text, "number");
  return V;
}

Error enumValueNotFound(std::string_view Text) {
  return createStringError(std::errc::invalid_argument,
                           "Cannot find option named '" + std::string(Text) + "'!");
}

} // namespace detail

Expected<ParseOutcome> parseCommandLine(int Argc, const char *const *Argv) {
  Registry &R = registry();
  std::vector<Option *> Options;
  {
    std::lock_guard<std::mutex> G(R.Lock);
    // Handlers run on this copy, after the lock is released; the mutex is not recursive, so one
    // that registered an option under the lock would deadlock.
    Options = R.Options;
  }
  std::string Prog = Argc > 0 && Argv[0] ? Argv[0] : "program";

  std::vector<std::string_view> PositionalWords;
  bool OptionsEnded = false;
  for (int I = 1; I < Argc; ++I) {
    std::string_view Arg = Argv[I] ? Argv[I] : "";
    // A lone "-" and an empty word are positional. "-5" is looked up as an option, so a negative
    // number meant as a positional word has to follow "--".
    if (OptionsEnded || Arg.size() < 2 || Arg[0] != '-') {
      PositionalWords.push_back(Arg);
      continue;
    }
    if (Arg == "--") {
      OptionsEnded = true;
      continue;
    }
    std::string_view Body = Arg.substr(Arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> Value;
    // Only the first '=' splits: "--def=a=b" gives the value "a=b". "--def=" gives an empty value,
    // which is not the same as none and does not consume the next word.
    if (size_t Eq = Body.find('='); Eq != std::string_view::npos) {
      Value = Body.substr(Eq + 1);
      Body = Body.substr(0, Eq);
    }
    // Returns at once, so later words and missing required options are not checked, though options
    // before it have already taken their values. Help wins over a registered option named "help",
    // while "version" below gives way to one.
    if ((Body == "help" || Arg == "-h") && !Value)
      return ParseOutcome::HelpRequested;
    if (Body == "version" && !Value && !findOption(Options, Body).O)
      return ParseOutcome::VersionRequested;

    Match M = findOption(Options, Body);
    if (M.Duplicate)
      return createStringError(std::errc::invalid_argument,
                               "option '" + std::string(Body) + "' registered more than once!");
    if (!M.O) {
      std::string Message = "Unknown command line argument '" + std::string(Arg) + "'.  ";
      if (std::optional<std::string> Near = nearestOption(Options, Body))
        Message += "Did you mean '--" + *Near + "'?";
      else
        Message += "Try: '" + Prog + " --help'";
      return createStringError(std::errc::invalid_argument, Message);
    }
    Option &O = *M.O;
    if (!Value && O.takesValue()) {
      if (I + 1 >= Argc)
        return optionError(O, Body,
                           createStringError(std::errc::invalid_argument, "requires a value!"));
      // Advances the loop's own index, so the word is not read again. It is taken even if it
      // starts with a dash: "--out -v" stores "-v" when "out" takes a value.
      Value = Argv[++I] ? Argv[I] : "";
    }
    if (Error E = O.handleOccurrence(Body, Value))
      return optionError(O, Body, std::move(E));
    // Counted only after the value was accepted. On an error, the options handled before it keep
    // their new values.
    O.addOccurrence();
  }

  // Positional words: single positional options first, in registration
  // order, then the first positional list takes the rest.
  size_t Next = 0;
  Option *Sink = nullptr;
  size_t MinWords = 0, MaxWords = 0;
  for (Option *O : Options) {
    if (!O->isPositional())
      continue;
    // A list waits until every single option has had its turn, even if it was registered first.
    // With two single options and a list, the words a b c d give a and b to the singles and c and
    // d to the list.
    if (O->allowsMultiple()) {
      if (!Sink)
        Sink = O;
      MinWords += O->isRequired() ? 1 : 0;
      continue;
    }
    ++MaxWords;
    MinWords += O->isRequired() ? 1 : 0;
    if (Next < PositionalWords.size()) {
      if (Error E = O->handleOccurrence(O->getName(), PositionalWords[Next]))
        return optionError(*O, O->getName(), std::move(E));
      O->addOccurrence();
      ++Next;
    }
  }
  for (; Next < PositionalWords.size(); ++Next) {
    // Without a list, MaxWords is exactly the number of words that can be placed.
    if (!Sink)
      return createStringError(std::errc::invalid_argument,
                               "Too many positional arguments specified! Can specify at most " +
                                   std::to_string(MaxWords) + " positional arguments: See: " +
                                   Prog + " --help");
    if (Error E = Sink->handleOccurrence(Sink->getName(), PositionalWords[Next]))
      return optionError(*Sink, Sink->getName(), std::move(E));
    Sink->addOccurrence();
  }

  // Reports the first unmet option in registration order. Occurrence counts are not cleared at the
  // start of a parse, so one left from an earlier parse would satisfy this check.
  for (Option *O : Options) {
    if (!O->isRequired() || O->getNumOccurrences() > 0)
      continue;
    if (O->isPositional())
      return createStringError(std::errc::invalid_argument,
                               "Not enough positional command line arguments specified! Must "
                               "specify at least " +
                                   std::to_string(MinWords) + " positional argument" +
                                   (MinWords == 1 ? "" : "s") + ": See: " + Prog + " --help");
    return createStringError(std::errc::invalid_argument,
                             "for the --" + O->getName() +
                                 " option: must be specified at least once!");
  }
  return ParseOutcome::Parsed;
}

void PrintHelpMessage(raw_ostream &OS, std::string_view ProgramName, std::string_view Overview) {
  Registry &R = registry();
  std::vector<Option *> Options;
  {
    std::lock_guard<std::mutex> G(R.Lock);
    Options = R.Options;
  }
  if (!Overview.empty()) {
    OS << "OVERVIEW: " << Overview;
    if (Overview.back() != '\n')
      OS << "\n";
    OS << "\n";
  }
  size_t Slash = ProgramName.rfind('/');
  OS << "USAGE: "
     << (Slash == std::string_view::npos ? ProgramName : ProgramName.substr(Slash + 1))
     << " [options]";
  for (Option *O : Options)
    if (O->isPositional()) {
      std::string_view D = !O->getValueDesc().empty() ? O->getValueDesc() : O->getName();
      OS << " <" << (D.empty() ? "input" : D) << ">" << (O->allowsMultiple() ? "..." : "");
    }
  OS << "\n\nOPTIONS:\n";

  // The floor is 6 + 4, and 2 more are added below, so Column is at least 12 and the unsigned
  // subtractions for the generic options cannot wrap.
  size_t Column = std::string_view("--help").size() + 4;
  for (Option *O : Options)
    if (!O->isHidden())
      Column = std::max(Column, O->helpNameWidth());
  Column += 2;

  // Categories in the order their first option was registered.
  std::vector<OptionCategory *> Categories;
  // Categories are told apart by address, not by name. One whose options are all hidden still gets
  // its heading.
  for (Option *O : Options)
    if (std::find(Categories.begin(), Categories.end(), &O->getCategory()) == Categories.end())
      Categories.push_back(&O->getCategory());
  if (Categories.empty())
    Categories.push_back(&getGeneralCategory());
  for (OptionCategory *Cat : Categories) {
    OS << "\n" << Cat->getName() << ":\n";
    if (!Cat->getDescription().empty())
      OS << Cat->getDescription() << "\n";
    OS << "\n";
    for (Option *O : Options)
      if (&O->getCategory() == Cat && !O->isHidden())
        O->printOptionHelp(OS, Column);
  }
  OS << "\nGeneric Options:\n\n";
  OS.indent(2) << "-h, --help";
  // 12 is the indent of 2 plus the ten characters of "-h, --help"; the 11 below is the same sum
  // for "--version". Change them together with the texts.
  OS.indent(static_cast<unsigned>(Column - 12)) << "- Display available options\n";
  OS.indent(2) << "--version";
  OS.indent(static_cast<unsigned>(Column - 11)) << "- Display the version\n";
}

// Errs decides only how errors end: with it they are written there and the result is false,
// without it the process exits with 1. Help and version requests exit with 0 in both cases.
bool ParseCommandLineOptions(int Argc, const char *const *Argv, std::string_view Overview,
                             raw_ostream *Errs) {
  std::string Prog = Argc > 0 && Argv[0] ? Argv[0] : "program";
  Expected<ParseOutcome> Outcome = parseCommandLine(Argc, Argv);
  if (!Outcome) {
    raw_ostream &OS = Errs ? *Errs : errs();
    OS << Prog << ": " << toString(Outcome.takeError()) << "\n";
    OS.flush();
    if (Errs)
      return false;
    outs().flush();
    std::exit(1);
  }
  if (*Outcome == ParseOutcome::HelpRequested) {
    PrintHelpMessage(outs(), Prog, Overview);
    outs().flush();
    std::exit(0);
  }
  if (*Outcome == ParseOutcome::VersionRequested) {
    size_t Slash = Prog.rfind('/');
    outs() << (Slash == std::string::npos ? Prog : Prog.substr(Slash + 1)) << " "
           << (versionText().empty() ? std::string("(no version set)") : versionText()) << "\n";
    outs().flush();
    std::exit(0);
  }
  return true;
}

void ResetAllOptionOccurrences() {
  Registry &R = registry();
  std::lock_guard<std::mutex> G(R.Lock);
  // Runs with the lock held, so resetToDefault must not register or destroy an option.
  for (Option *O : R.Options)
    O->resetToDefault();
}

} // namespace vorn::cl
