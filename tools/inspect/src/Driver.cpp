/*
 * Parses the options, opens the store and takes the inputs in command-line order. Without a
 * statistics path each input is listed at once through a shared BlockPrinter. With one, the loop
 * only gathers references, and a single report over all of them follows. Most failures end the
 * process inside an ExitOnError; an ID the store does not hold instead ends the loop and is
 * carried out in the status.
 */
#include "vorn/inspect/Driver.h"

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/HierarchicalTreeBuilder.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/TreeSchema.h"
#include "vorn/inspect/BlockPrinter.h"
#include "vorn/inspect/StatsCollector.h"
#include "vorn/cas/Version.h"
#include "vorn/support/CommandLine.h"
#include "vorn/support/Error.h"
#include "vorn/support/MemoryBuffer.h"
#include "vorn/support/raw_ostream.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::inspect {

using cas::StatsCollector;

namespace {

/// The option table, registered in this order when the tool starts.
struct InspectOptions {
  cl::opt<std::string> CASPath{"cas", cl::desc("Path to CAS."), cl::Required};
  cl::list<std::string> Inputs{cl::Positional, cl::desc("CAS ID of the object to print"),
                               cl::ZeroOrMore};
  cl::opt<bool> CASIDFile{"casid-file", cl::desc("Treat inputs as CASID files")};
  cl::opt<bool> DwarfSectionsOnly{"dwarf-sections-only",
                                  cl::desc("Only print DWARF related sections")};
  cl::opt<bool> DwarfDump{"dwarf-dump", cl::desc("Print the contents of DWARF sections")};
  cl::opt<bool> HexDump{"hex-dump", cl::desc("Print out a hex dump of every cas blocks contents")};
  cl::opt<bool> HexDumpOneLine{"hex-dump-one-line", cl::desc("Print out the hex dump in one line")};
  cl::opt<bool> Verbose{"v", cl::desc("Enable verbse output in the dwarfdump")};
  cl::opt<bool> DIERefs{"die-refs", cl::desc("Print out the DIERef block structure")};
  cl::opt<std::string> ObjectStats{
      "object-stats",
      cl::desc("Compute and print out stats. Use '-' to print to stdout, otherwise provide path")};
  cl::opt<StatsCollector::FormatType> ObjectStatsFormat{
      "object-stats-format", cl::desc("choose object stats format:"),
      cl::values(clEnumValN(StatsCollector::Pretty, "pretty",
                            "object stats formatted in a readable format (default)"),
                 clEnumValN(StatsCollector::CSV, "csv", "object stats formatted in a CSV format")),
      cl::init(StatsCollector::Pretty)};
  cl::opt<bool> AnalysisOnly{"analysis-only",
                             cl::desc("analyze converted objects from cas tree")};
};

/// The CAS ID an input names: its text, or with casid-file the contents of
/// the file it names.
Expected<cas::CASID> resolveInput(const cas::ObjectStore &CAS, const std::string &Input,
                                  bool IsCASIDFile) {
  if (!IsCASIDFile)
    return CAS.parseID(Input);
  Expected<std::unique_ptr<MemoryBuffer>> Buffer =
      MemoryBuffer::getFile(Input, /*IsText=*/false, /*RequiresNullTerminator=*/true,
                            /*IsVolatile=*/false);
  if (!Buffer)
    return Buffer.takeError();
  return cas::readCASIDBuffer(CAS, (*Buffer)->getBuffer());
}

} // namespace

int runInspectTool(int Argc, const char *const *Argv) {
  ExitOnError ExitOnErr(std::string(Argc > 0 && Argv[0] ? Argv[0] : "vorn-inspect") + ": ", 1);
  // Constructing the options registers them, so this has to come before ParseCommandLineOptions.
  InspectOptions Opts;
  cl::SetVersionText(cas::getVersionText());
  cl::ParseCommandLineOptions(Argc, Argv, "");

  PrintFlags Flags;
  Flags.DwarfSectionsOnly = Opts.DwarfSectionsOnly;
  Flags.DwarfDump = Opts.DwarfDump;
  Flags.HexDump = Opts.HexDump;
  Flags.HexDumpOneLine = Opts.HexDumpOneLine;
  Flags.Verbose = Opts.Verbose;
  Flags.DIERefs = Opts.DIERefs;

  // Held outside the inner scope so that the store outlives Printer, whose schema is built on it.
  std::shared_ptr<cas::ObjectStore> CAS =
      ExitOnErr(cas::createCASFromIdentifier(Opts.CASPath.getValue(), cas::OpenMode::ExistingOnly));
  int Status = 0;
  {
    // Its end writes the listing's final newline, also after statistics.
    BlockPrinter Printer(Flags, *CAS, outs());
    const std::string &StatsPath = Opts.ObjectStats.getValue();
    // An empty path, the default, selects the listing; "-" or a file name selects statistics.
    bool WantStats = !StatsPath.empty();
    std::vector<cas::ObjectProxy> TopLevel;
    TopLevel.reserve(2);
    // Input text to reference; a repeated input keeps its first entry.
    std::map<std::string, cas::ObjectRef> SummaryIDs;

    for (const std::string &Input : Opts.Inputs) {
      if (!WantStats)
        outs() << "CASID File Name: " << Input << "\n";
      // Puts the input's own text in front of an error, so a bad ID among several can be told
      // apart.
      ExitOnError InputErr(Input + ": ", 1);
      cas::CASID ID = InputErr(resolveInput(*CAS, Input, Opts.CASIDFile));
      // These objects become the roots of the statistics themselves, with no summary tree above
      // them. A failed load is fatal here and does not reach the check below.
      if (Opts.AnalysisOnly) {
        TopLevel.push_back(ExitOnErr(CAS->getProxy(ID)));
        continue;
      }
      std::optional<cas::ObjectRef> Ref = CAS->getReference(ID);
      if (!Ref) {
        errs() << "ID is invalid for this CAS\n";
        // Inputs after this one are not looked at, and the nonzero status also skips the
        // statistics. The listings already printed stay.
        Status = 1;
        break;
      }
      if (WantStats) {
        // The key is the input as typed, which is a file path under casid-file. The map sorts by
        // it, so inputs "b a b" give the tree two entries, a and then b.
        SummaryIDs.emplace(Input, *Ref);
        continue;
      }
      CASDWARFObject View = ExitOnErr(Printer.collectDwarfSections(*Ref));
      // The null context lets the printer make one from this input's View when dwarf-dump is on,
      // so no context is carried from one input to the next.
      ExitOnErr(Printer.printObject(*Ref, View, nullptr));
    }

    if (WantStats && Status == 0) {
      // Empty under analysis-only, where the loop fills TopLevel directly, and also when there
      // were no inputs.
      if (!SummaryIDs.empty()) {
        errs() << "Making summary object...\n";
        cas::HierarchicalTreeBuilder Builder;
        for (const auto &[Input, Ref] : SummaryIDs)
          Builder.push(Ref, cas::TreeEntryKind::Regular, Input);
        cas::ObjectProxy Tree = ExitOnErr(Builder.create(*CAS));
        // One root that refers to every input, so objects shared between inputs are counted once.
        // The tree is itself part of the walk.
        TopLevel.push_back(Tree);
        // The label goes to standard error and the ID to standard output, so redirected output
        // holds the ID without the label.
        errs() << "summary tree: ";
        outs() << Tree.getID() << "\n";
      }

      std::unique_ptr<raw_fd_ostream> File;
      // Only borrowed: it points at standard output or at the stream File owns, so File must live
      // until the report is written.
      raw_ostream *StatsOS = &outs();
      if (StatsPath != "-") {
        std::error_code EC;
        File = std::make_unique<raw_fd_ostream>(StatsPath, EC, raw_fd_ostream::OF_None);
        // Checked before the walk, so a path that cannot be opened fails before any statistics are
        // computed.
        if (EC)
          ExitOnErr(createFileError(StatsPath, EC));
        StatsOS = File.get();
      }
      cas::computeStats(*CAS, TopLevel, Opts.ObjectStatsFormat, *StatsOS);
      if (File) {
        // Closing writes out what is still buffered, so the error check has to come after it.
        File->close();
        // A report cut short by a full disk must not pass for a whole one.
        if (std::error_code EC = File->error())
          ExitOnErr(createFileError(StatsPath, EC));
      }
    }
  }
  // A listing cut short by a full disk must not end with status 0.
  outs().flush();
  if (auto *Out = dynamic_cast<raw_fd_ostream *>(&outs()))
    if (std::error_code EC = Out->error())
      ExitOnErr(createStringError(EC, "cannot write standard output: " + EC.message()));
  return Status;
}

} // namespace vorn::inspect
