// vorn-mccas-dedup-report: what each group of object files adds to a store.
//
//   vorn-mccas-dedup-report [--dump=KIND] [--list] [--time=N] FILES... [-- FILES...]...
//
// The groups are ingested in turn into one in-memory store. For each group the
// report lists, by block kind, the objects it stored that were not there
// before, their data bytes and what they would cost as on-disk records (data
// record header, reference array and data padded to 8 bytes, plus one index
// record), against the raw bytes of the group's files. A rebuild is measured
// as "first-build files -- rebuilt files". --dump=KIND prints every new block
// of that kind of the last group in hexadecimal, to see what made it new;
// --list lists every new block of the last group (kind, data bytes, refs).
// --time=N ingests all the files N more times, each time into a new store,
// and prints the processor time per file.
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ForwardingObjectStore.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/cas/Version.h"
#include "vorn/mccas/BlockKinds.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/ObjectFileIngest.h"
#include "vorn/support/raw_ostream.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace vorn;
using namespace vorn::mccasformats::v1;

namespace {

struct KindCost {
  uint64_t Count = 0, Data = 0, Refs = 0, Record = 0;
};

/// Forwards to an in-memory store and accounts for every object it did not
/// hold before.
class AccountingStore : public cas::ForwardingObjectStore {
public:
  explicit AccountingStore(cas::ObjectStore &Inner) : cas::ForwardingObjectStore(Inner) {}

  std::map<std::string, KindCost> Costs;
  std::vector<std::pair<std::string, std::string>> NewBlocks; // kind, data
  std::vector<std::string> Listing;
  std::string DumpKind;
  bool List = false;

  Expected<cas::ObjectRef> store(std::span<const cas::ObjectRef> Refs,
                                 std::string_view Data) override {
    Expected<cas::ObjectRef> Ref = cas::ForwardingObjectStore::store(Refs, Data);
    if (!Ref || !Seen.insert(*Ref).second)
      return Ref;
    std::string Kind = "(other)";
    if (!Data.empty() && isValidKindByte(static_cast<uint8_t>(Data[0])))
      Kind = std::string(getKindName(static_cast<BlockKind>(Data[0])));
    KindCost &C = Costs[Kind];
    ++C.Count;
    C.Data += Data.size();
    C.Refs += Refs.size();
    auto Pad8 = [](uint64_t N) { return (N + 7) & ~uint64_t(7); };
    uint64_t IndexRecord = Pad8(8 + getHashSchema().DigestSize);
    C.Record += 24 + Pad8(4 * Refs.size()) + Pad8(Data.size() + 1) + IndexRecord;
    if (Kind == DumpKind)
      NewBlocks.emplace_back(Kind, std::string(Data));
    if (List)
      Listing.push_back(Kind + " data " + std::to_string(Data.size()) + " refs " +
                        std::to_string(Refs.size()));
    return Ref;
  }

private:
  std::set<cas::ObjectRef> Seen;
};

std::string readFile(const std::string &Path, bool &Ok) {
  std::ifstream In(Path, std::ios::binary);
  Ok = static_cast<bool>(In);
  std::stringstream SS;
  SS << In.rdbuf();
  return SS.str();
}

void printReport(const std::map<std::string, KindCost> &Costs, uint64_t Raw, size_t Files) {
  char Line[200];
  std::snprintf(Line, sizeof(Line), "%-30s %8s %10s %8s %10s %7s\n", "kind", "new", "data",
                "refs", "records", "/raw");
  outs() << Line;
  KindCost Total;
  for (const auto &[Kind, C] : Costs) {
    std::snprintf(Line, sizeof(Line), "%-30s %8llu %10llu %8llu %10llu %7.4f\n", Kind.c_str(),
                  (unsigned long long)C.Count, (unsigned long long)C.Data,
                  (unsigned long long)C.Refs, (unsigned long long)C.Record,
                  Raw ? double(C.Record) / double(Raw) : 0.0);
    outs() << Line;
    Total.Count += C.Count;
    Total.Data += C.Data;
    Total.Refs += C.Refs;
    Total.Record += C.Record;
  }
  std::snprintf(Line, sizeof(Line), "%-30s %8llu %10llu %8llu %10llu %7.4f\n", "TOTAL",
                (unsigned long long)Total.Count, (unsigned long long)Total.Data,
                (unsigned long long)Total.Refs, (unsigned long long)Total.Record,
                Raw ? double(Total.Record) / double(Raw) : 0.0);
  outs() << Line;
  std::snprintf(Line, sizeof(Line), "%zu files, %llu raw bytes\n\n", Files,
                (unsigned long long)Raw);
  outs() << Line;
}

const char Usage[] =
    "usage: vorn-mccas-dedup-report [--dump=KIND] [--list] [--time=N] FILES... [-- FILES...]...\n"
    "\n"
    "Ingests each group of object files (groups are separated by --) in turn into one\n"
    "in-memory store and reports, by block kind, what each group adds: new blocks, their\n"
    "data bytes and their cost as on-disk records, against the group's raw bytes.\n"
    "\n"
    "  --dump=KIND  print every new block of that kind of the last group in hexadecimal\n"
    "  --list       list every new block of the last group (kind, data bytes, references)\n"
    "  --time=N     ingest all files N more times, each into a new store, and print the\n"
    "               processor time per file\n"
    "  --version    print the project and store format version\n"
    "  -h, --help   print this text\n";

} // namespace

int main(int argc, char **argv) {
  std::vector<std::vector<std::string>> Groups(1);
  std::string DumpKind;
  bool ListNew = false;
  unsigned Repeat = 0;
  for (int I = 1; I < argc; ++I) {
    std::string_view A = argv[I];
    if (A == "-h" || A == "--help") {
      outs() << Usage;
      return 0;
    }
    if (A == "--version") {
      outs() << "vorn-mccas-dedup-report " << cas::getVersionText() << "\n";
      return 0;
    }
    if (A == "--") {
      Groups.emplace_back();
    } else if (A.starts_with("--dump=")) {
      DumpKind = std::string(A.substr(7));
      if (!getKindForName(DumpKind)) {
        errs() << "vorn-mccas-dedup-report: --dump: unknown block kind '" << DumpKind << "'\n";
        return 1;
      }
    } else if (A == "--list") {
      ListNew = true;
    } else if (A.starts_with("--time=")) {
      std::string_view N = A.substr(7);
      auto [End, EC] = std::from_chars(N.data(), N.data() + N.size(), Repeat);
      if (EC != std::errc() || End != N.data() + N.size()) {
        errs() << "vorn-mccas-dedup-report: --time: '" << N << "' is not a count\n";
        return 1;
      }
    } else if (A.starts_with("-")) {
      errs() << "vorn-mccas-dedup-report: unknown option '" << A << "'\n" << Usage;
      return 1;
    } else {
      Groups.back().emplace_back(A);
    }
  }
  if (Groups.front().empty()) {
    errs() << Usage;
    return 1;
  }
  std::unique_ptr<cas::ObjectStore> Inner = cas::createInMemoryCAS();
  AccountingStore CAS(*Inner);
  MCSchema Schema(CAS);
  int Status = 0;
  for (size_t G = 0; G < Groups.size(); ++G) {
    CAS.Costs.clear();
    CAS.NewBlocks.clear();
    CAS.DumpKind = G + 1 == Groups.size() ? DumpKind : "";
    CAS.List = G + 1 == Groups.size() && ListNew;
    CAS.Listing.clear();
    uint64_t Raw = 0;
    for (const std::string &Path : Groups[G]) {
      bool Ok;
      std::string Bytes = readFile(Path, Ok);
      if (!Ok) {
        errs() << Path << ": cannot read\n";
        Status = 1;
        continue;
      }
      Raw += Bytes.size();
      Expected<cas::ObjectProxy> Root = ingestObjectFile(Schema, Bytes, Path);
      if (!Root) {
        errs() << toString(Root.takeError()) << "\n";
        Status = 1;
      }
    }
    outs() << "group " << G + 1 << ":\n";
    printReport(CAS.Costs, Raw, Groups[G].size());
  }
  for (const std::string &L : CAS.Listing)
    outs() << L << "\n";
  if (Repeat) {
    std::vector<std::string> All;
    for (const auto &G : Groups)
      for (const std::string &Path : G) {
        bool Ok;
        All.push_back(readFile(Path, Ok));
      }
    auto CPU = [] {
      timespec T;
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
      return T.tv_sec * 1e9 + T.tv_nsec;
    };
    double Start = CPU();
    for (unsigned R = 0; R < Repeat; ++R) {
      std::unique_ptr<cas::ObjectStore> Fresh = cas::createInMemoryCAS();
      MCSchema S(*Fresh);
      for (const std::string &Bytes : All)
        if (Expected<cas::ObjectProxy> Root = ingestObjectFile(S, Bytes, "timed"); !Root) {
          errs() << toString(Root.takeError()) << "\n";
          return 1;
        }
    }
    char Line[100];
    std::snprintf(Line, sizeof(Line), "%.1f us of processor time per file\n",
                  (CPU() - Start) / 1e3 / (double(Repeat) * All.size()));
    outs() << Line;
  }
  for (const auto &[Kind, Data] : CAS.NewBlocks) {
    outs() << Kind << " (" << Data.size() << " bytes):";
    for (size_t I = 1; I < Data.size(); ++I) {
      char Hex[4];
      std::snprintf(Hex, sizeof(Hex), " %02x", static_cast<uint8_t>(Data[I]));
      if ((I - 1) % 32 == 0)
        outs() << "\n ";
      outs() << Hex;
    }
    outs() << "\n";
  }
  return Status;
}
