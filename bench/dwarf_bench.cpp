// DWARF reader benchmark: parse every DIE (with attribute ranges) and every
// line table of a large gcc -g -O0 object, against
// `readelf --debug-dump=info,line` on the same file with its output discarded.
//
// The object is compiled at run time in a temporary directory from a source
// that includes many standard headers. Relocations are applied once when the
// file is read, outside the timing. Prints
//   RATIO dwarf_parse_vs_readelf <readelf seconds / our seconds>
#include "TestElf.h"

#include "vorn/dwarf/DIECursor.h"
#include "vorn/dwarf/DWARFContext.h"
#include "vorn/dwarf/DWARFDebugLine.h"
#include "vorn/dwarf/DWARFUnit.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace vorn;
using namespace vorn::dwarf;
using Clock = std::chrono::steady_clock;

namespace {

// Being noreturn, it lets callers use a result straight after the check, as parseAll does with
// *More.
[[noreturn]] void fail(const std::string &What) {
  std::fprintf(stderr, "dwarf_bench: %s\n", What.c_str());
  std::exit(1);
}

// This program is only compiled to an object, never linked or run. Its many containers and the
// useMap instantiations are there to produce a large amount of debug information.
const char *const Source = R"SRC(#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

template <typename K, typename V> size_t useMap(const std::vector<K> &Keys) {
  std::map<K, V> M;
  std::unordered_map<K, V> U;
  for (const K &Key : Keys) {
    M[Key] = V();
    U.emplace(Key, V());
  }
  return M.size() + U.size();
}

int main(int argc, char **argv) {
  std::vector<std::string> Args(argv, argv + argc);
  std::regex Re("([a-z]+)=([0-9]+)");
  std::smatch Match;
  size_t N = 0;
  for (const std::string &A : Args)
    if (std::regex_match(A, Match, Re))
      ++N;
  N += useMap<std::string, int>(Args) + useMap<std::string, double>(Args) +
       useMap<int, std::string>({1, 2, 3}) + useMap<long, std::vector<int>>({1, 2});
  std::set<std::string> S(Args.begin(), Args.end());
  std::unordered_set<std::string> US(Args.begin(), Args.end());
  std::list<int> L{3, 1, 2};
  L.sort();
  std::deque<double> D{1.5, 2.5};
  std::sort(Args.begin(), Args.end());
  std::ostringstream OS;
  OS << std::setw(8) << N << std::hex << S.size() << US.size() << D.front();
  std::variant<int, std::string> V = OS.str();
  std::optional<std::tuple<int, std::string>> T = std::make_tuple(1, OS.str());
  std::function<int(int)> F = [&](int X) { return X + static_cast<int>(L.size()); };
  auto P = std::make_shared<std::string>(std::get<std::string>(V));
  auto Start = std::chrono::steady_clock::now();
  std::ofstream Out("/dev/null");
  Out << *P << std::get<1>(*T) << F(2);
  std::cout << std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count()
            << "\n";
  return 0;
}
)SRC";

// Both readers work from this: File is the loaded object for our parser, Object the path handed to
// readelf, and Dir what main removes at the end.
struct Fixture {
  std::string Dir, Object;
  std::unique_ptr<test::ElfFile> File;
};

// Built on the first call and shared afterwards. main calls it before running the benchmarks, so
// compiling and loading stay out of the timings.
Fixture &fixture() {
  static Fixture F = [] {
    Fixture R;
    char Template[] = "/tmp/vorn-dwarf-bench-XXXXXX";
    if (!::mkdtemp(Template))
      fail("cannot make a temporary directory");
    R.Dir = Template;
    std::string Src = R.Dir + "/big.cpp";
    R.Object = R.Dir + "/big.o";
    // The temporary stream closes at the end of this statement, so the source is fully written
    // before the compiler opens it.
    std::ofstream(Src) << Source;
    std::string Cmd = std::string(VORN_BENCH_CXX) + " -std=c++17 -g -O0 -c '" + Src + "' -o '" +
                      R.Object + "'";
    if (std::system(Cmd.c_str()) != 0)
      fail("cannot compile " + Src);
    Expected<std::unique_ptr<test::ElfFile>> E = test::ElfFile::read(R.Object);
    if (!E)
      fail(toString(E.takeError()));
    R.File = std::move(*E);
    // The size is only for the log line below.
    struct stat St;
    ::stat(R.Object.c_str(), &St);
    std::fprintf(stderr, "dwarf_bench: %s is %.1f MB\n", R.Object.c_str(),
                 double(St.st_size) / 1e6);
    return R;
  }();
  return F;
}

// Attributes counts the attribute ranges found, not decoded values.
struct Counts {
  size_t DIEs = 0, Attributes = 0, Rows = 0;
};

/// Every DIE with its attribute ranges, then every line table's rows.
Counts parseAll(const test::ElfFile &File) {
  Counts C;
  // Errors passed to this handler are discarded and parsing goes on. Errors returned by the cursor
  // are different: they end the program.
  auto Drop = [](Error E) { consumeError(std::move(E)); };
  auto Obj = std::make_unique<test::ElfDWARFObject>(File);
  // Taken before Obj is moved from. The move passes on ownership but leaves the object where it
  // is, so View holds as long as the context keeps it.
  const test::ElfDWARFObject &View = *Obj;
  DWARFContext Ctx(std::move(Obj), "", Drop, Drop, false);
  for (const std::unique_ptr<DWARFUnit> &U : Ctx.normal_units()) {
    DWARFDataExtractor Data(View, U->getSection(), true, U->getAddressByteSize());
    DIECursor Cursor(Data, U->getHeader(), U->getAbbreviations());
    // next() has three outcomes: an error, false at the end of the unit, or true with the cursor
    // on an entry.
    while (true) {
      Expected<bool> More = Cursor.next();
      if (!More)
        fail(toString(More.takeError()));
      if (!*More)
        break;
      ++C.DIEs;
      C.Attributes += Cursor.attributes().size();
    }
  }
  // The line section is read as a whole rather than per unit, so the address size is fixed at 8
  // here instead of coming from a unit header.
  DWARFDataExtractor Line(View, View.getLineSection(), true, 8);
  DWARFDebugLine::SectionParser Parser(Line, Ctx, Ctx.normal_units());
  while (!Parser.done())
    C.Rows += Parser.parseNext(Drop, Drop).Rows.size();
  return C;
}

/// The tree form: every entry with decoded attribute values.
size_t buildTrees(const test::ElfFile &File) {
  auto Drop = [](Error E) { consumeError(std::move(E)); };
  DWARFContext Ctx(std::make_unique<test::ElfDWARFObject>(File), "", Drop, Drop, false);
  size_t Entries = 0;
  for (const std::unique_ptr<DWARFUnit> &U : Ctx.normal_units()) {
    // An Error converts to true when it holds a failure, so this branch is the failing case.
    if (Error E = Ctx.extractDIEs(*U))
      fail(toString(std::move(E)));
    Entries += U->getNumEntries();
  }
  return Entries;
}

// Returns the fastest of three runs, so one disturbed run does not count: 1.2, 1.0 and 1.1 s give
// 1.0. Shell and process start-up are included. The redirection drops readelf's warnings as well
// as its listing.
double readelfSeconds(const std::string &Object) {
  std::string Cmd = "readelf --debug-dump=info,line '" + Object + "' > /dev/null 2>&1";
  // Any real run is shorter than this, so the first one replaces it.
  double Best = 1e9;
  for (int I = 0; I < 3; ++I) {
    Clock::time_point Start = Clock::now();
    if (std::system(Cmd.c_str()) != 0)
      fail("readelf failed on " + Object);
    Best = std::min(Best, std::chrono::duration<double>(Clock::now() - Start).count());
  }
  return Best;
}

// Seconds per parse, written by Reporter and read by main. It stays 0 if the parse benchmark never
// ran, for example when a filter on the command line leaves it out.
double OurSeconds = 0;

// The fixture is fetched before the loop, so only parseAll is timed. The counters show the totals
// of the last iteration.
void BM_ParseDIEsAndLineTables(benchmark::State &State) {
  const test::ElfFile &File = *fixture().File;
  Counts C;
  for (auto _ : State) {
    C = parseAll(File);
    benchmark::DoNotOptimize(C);
  }
  State.counters["DIEs"] = double(C.DIEs);
  State.counters["attributes"] = double(C.Attributes);
  State.counters["rows"] = double(C.Rows);
}
BENCHMARK(BM_ParseDIEsAndLineTables)->Unit(benchmark::kMillisecond);

// Reported on the console only; the printed ratio does not use it.
void BM_DecodedDIETrees(benchmark::State &State) {
  const test::ElfFile &File = *fixture().File;
  for (auto _ : State)
    benchmark::DoNotOptimize(buildTrees(File));
}
BENCHMARK(BM_DecodedDIETrees)->Unit(benchmark::kMillisecond);

/// Keeps the console output and notes the real time per iteration.
class Reporter : public benchmark::ConsoleReporter {
public:
  // The accumulated time covers all iterations, so it is divided: 2 s over 40 iterations gives
  // 0.05 s. A later matching run overwrites an earlier one.
  void ReportRuns(const std::vector<Run> &Runs) override {
    for (const Run &R : Runs)
      if (R.run_name.function_name == "BM_ParseDIEsAndLineTables" && R.iterations > 0)
        OurSeconds = R.real_accumulated_time / double(R.iterations);
    // Without this call the usual console table would not appear.
    ConsoleReporter::ReportRuns(Runs);
  }
};

} // namespace

int main(int argc, char **argv) {
  // Runs first so that the library takes its own flags from the command line before any benchmark
  // is selected.
  benchmark::Initialize(&argc, argv);
  Fixture &F = fixture();
  Reporter R;
  benchmark::RunSpecifiedBenchmarks(&R);
  // readelf reads the object from the temporary directory, so this must come before the removal
  // below.
  double Readelf = readelfSeconds(F.Object);
  std::fprintf(stderr, "dwarf_bench: ours %.4f s, readelf %.4f s\n", OurSeconds, Readelf);
  std::string Rm = "rm -rf '" + F.Dir + "'";
  if (std::system(Rm.c_str()) != 0)
    std::fprintf(stderr, "dwarf_bench: cannot remove %s\n", F.Dir.c_str());
  // Checked after the cleanup, so the directory is removed even when there is no timing, and
  // before the division, which needs a positive value.
  if (OurSeconds <= 0)
    fail("no timing for the parse");
  // Above 1 means our parser is faster: 0.9 s for readelf against 0.3 s gives 3.00.
  std::printf("RATIO dwarf_parse_vs_readelf %.2f\n", Readelf / OurSeconds);
  benchmark::Shutdown();
  return 0;
}
