// vorn-cas: looks after a store from the shell. `vorn-cas --cas=DIR COMMAND
// [ARGS]`; each command lives in a file of its own (Commands.h). Exit status:
// 0 success, 1 failure or problems found, 2 usage error.
#include "Commands.h"

#include "vorn/cas/Version.h"
#include "vorn/support/CommandLine.h"
#include "vorn/support/raw_ostream.h"

#include <cstdlib>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::tool;

namespace {

cl::opt<std::string> CASPath("cas",
                             cl::desc("Store directory, or a Redis store (redis://host:port, "
                                      "redis+cluster://host:port,...): stats, cat, refs, type, "
                                      "size, ls, put, action."),
                             cl::value_desc("dir"));
// Holds the command name first and its arguments after it. ZeroOrMore lets an empty line through
// the parser, so that main can answer it with its own message.
cl::list<std::string> Words(cl::Positional, cl::desc("command and its arguments"),
                            cl::value_desc("command"), cl::ZeroOrMore);
cl::opt<bool> Json("json", cl::desc("stats: as one JSON object"));
cl::opt<bool> Kinds("kinds", cl::desc("stats: also count the primary generation's objects by "
                                      "kind (walks every object)"));
cl::opt<bool> Quick("quick", cl::desc("stats: only the figures the store files' headers "
                                      "keep (no walk: O(1) in the object count)"));
cl::opt<bool> Deep("deep", cl::desc("validate: also recompute every object's digest"));
cl::opt<bool> Recursive("r", cl::desc("ls: list every entry below the tree"));
cl::opt<bool> Tree("tree", cl::desc("put: store a directory as one tree"));

constexpr const char *Overview =
    "Looks after a store.\n\n"
    "COMMANDS:\n"
    "  stats [--json] [--kinds|--quick]\n"
    "                             objects, action entries, generations, size limit, bytes\n"
    "  validate [--deep]          one line per problem; exit 1 if any\n"
    "  gc                         delete generations no process holds\n"
    "  limit [SIZE|none]          show or set the size limit (K, M, G suffixes)\n"
    "  cat ID                     the object's data\n"
    "  refs ID                    its references, one CAS ID a line\n"
    "  type ID                    tree, object-file graph, object-file block or node\n"
    "  size ID                    data bytes and reference count\n"
    "  ls ID [-r]                 a tree's entries: kind, CAS ID, name\n"
    "  put FILE... | --tree DIR   store files as nodes, or a directory as a tree\n"
    "  hash FILE...               the CAS ID put would give, storing nothing\n"
    "  action get KEY             the action-cache entry (KEY: hex bytes or @file)\n"
    "  action put KEY ID\n";

// How main opens the store: ExistingStore fails if there is none, AnyStore creates it, and NoStore
// skips opening, which leaves the session's CAS null.
enum class Needs { ExistingStore, AnyStore, NoStore };

// One row of the command table. main checks the word count against it before calling Run, so a
// command may index Words up to MinWords without a check of its own.
struct CommandSpec {
  const char *Name;
  size_t MinWords, MaxWords; // after the command name
  Needs Store;
  Expected<int> (*Run)(Session &, const CommandArgs &);
  const char *Usage;
};

// A new command needs a row here, and any switch of its own also needs an entry in
// misplacedSwitch. SIZE_MAX means no upper bound. The range for action spans both of its forms;
// main checks the exact count for each.
const CommandSpec Commands[] = {
    {"stats", 0, 0, Needs::ExistingStore, runStats, "stats [--json] [--kinds|--quick]"},
    {"validate", 0, 0, Needs::ExistingStore, runValidate, "validate [--deep]"},
    {"gc", 0, 0, Needs::ExistingStore, runCollect, "gc"},
    {"limit", 0, 1, Needs::ExistingStore, runLimit, "limit [SIZE|none]"},
    {"cat", 1, 1, Needs::ExistingStore, runCat, "cat ID"},
    {"refs", 1, 1, Needs::ExistingStore, runRefs, "refs ID"},
    {"type", 1, 1, Needs::ExistingStore, runType, "type ID"},
    {"size", 1, 1, Needs::ExistingStore, runSize, "size ID"},
    {"ls", 1, 1, Needs::ExistingStore, runList, "ls ID [-r]"},
    {"put", 1, SIZE_MAX, Needs::AnyStore, runPut, "put FILE... | put --tree DIR"},
    {"hash", 1, SIZE_MAX, Needs::NoStore, runHash, "hash FILE..."},
    {"action", 2, 3, Needs::ExistingStore, runAction, "action get KEY | action put KEY ID"},
};

// Returns the exit status so that callers can report and leave in one statement.
int usageError(const std::string &Message) {
  errs() << "vorn-cas: " << Message << "\n";
  errs().flush();
  return ExitUsage;
}

/// The switches that belong to another command than Name, as given.
std::string misplacedSwitch(std::string_view Name) {
  struct Switch {
    const cl::opt<bool> &Opt;
    const char *Spelled;
    std::string_view Command;
  };
  // Each switch belongs to exactly one command. The entries refer to the global options, so they
  // see the values parsed from the command line.
  const Switch Switches[] = {{Json, "--json", "stats"},   {Kinds, "--kinds", "stats"},
                             {Quick, "--quick", "stats"},
                             {Deep, "--deep", "validate"}, {Recursive, "-r", "ls"},
                             {Tree, "--tree", "put"}};
  // Reports the first misplaced switch in table order. For "ls --json x", Json is set and "stats"
  // differs from "ls", so the answer is "--json"; an empty string means every switch fits.
  for (const Switch &S : Switches)
    if (S.Opt.getValue() && S.Command != Name)
      return S.Spelled;
  return "";
}

} // namespace

// Parses, finds the command, checks its words and switches, and only then opens the store. Keeping
// all usage errors ahead of openSession means that a mistyped put cannot create a store.
int main(int argc, char **argv) {
  cl::SetVersionText(getVersionText());
  if (!cl::ParseCommandLineOptions(argc, argv, Overview, &errs()))
    return ExitUsage;
  if (Words.empty())
    return usageError("no command given; try 'vorn-cas --help'");

  const std::string &Name = Words.front();
  // Stays null when no row matches, which is how an unknown command is told apart.
  const CommandSpec *Spec = nullptr;
  for (const CommandSpec &C : Commands)
    if (Name == C.Name)
      Spec = &C;
  if (!Spec)
    return usageError("unknown command '" + Name + "'; try 'vorn-cas --help'");

  CommandArgs Args;
  // Skipping the first word is valid because an empty list has already been turned away.
  Args.Words.assign(Words.begin() + 1, Words.end());
  Args.Json = Json;
  Args.Kinds = Kinds;
  Args.Quick = Quick;
  // The two contradict each other: one asks for a visit to every object, the other for no walk at
  // all.
  if (Kinds && Quick)
    return usageError("--kinds walks every object; it does not go with --quick");
  Args.Deep = Deep;
  Args.Recursive = Recursive;
  Args.Tree = Tree;
  size_t MaxWords = Spec->MaxWords;
  // With --tree, put takes a single directory, so "put --tree a b" fails the count below although
  // put otherwise has no upper bound.
  if (Args.Tree)
    MaxWords = 1;
  if (Args.Words.size() < Spec->MinWords || Args.Words.size() > MaxWords)
    return usageError(std::string("usage: vorn-cas --cas=<dir> ") + Spec->Usage);
  if (std::string Misplaced = misplacedSwitch(Name); !Misplaced.empty())
    return usageError(Misplaced + " does not apply to '" + Name + "'; usage: vorn-cas " +
                      "--cas=<dir> " + Spec->Usage);
  // Reading Words[0] relies on the count check above, which guarantees action two words. "action
  // put 00" passes that range but has two words where put needs three, and "action drop 00"
  // matches neither form.
  if (Name == "action" && !((Args.Words[0] == "get" && Args.Words.size() == 2) ||
                            (Args.Words[0] == "put" && Args.Words.size() == 3)))
    return usageError(std::string("usage: vorn-cas --cas=<dir> ") + Spec->Usage);
  // Applies to every command, including those that never open the store.
  if (CASPath.getValue().empty())
    return usageError("no store given; use --cas=<dir>");

  // From here on an error is printed after the command's name and exits with 1, keeping 2 for
  // usage errors.
  ExitOnError ExitOnErr("vorn-cas: " + Name + ": ", ExitFailed);
  Session S;
  // For NoStore commands this is the only member set; otherwise openSession's result replaces the
  // whole session.
  S.Spec = CASPath.getValue();
  if (Spec->Store != Needs::NoStore)
    S = ExitOnErr(openSession(CASPath.getValue(), Spec->Store == Needs::AnyStore
                                                       ? OpenMode::CreateIfMissing
                                                       : OpenMode::ExistingOnly));
  // A command can also return a failing status without an error, as validate does once it has
  // printed the problems it found.
  int Status = ExitOnErr(Spec->Run(S, Args));
  outs().flush();
  return Status;
}
