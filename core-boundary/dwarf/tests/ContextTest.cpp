// The context: default handlers, lazily parsed units and abbreviation sets,
// and the same from many threads at once on a thread-safe context.
#include "TestDwarfBuilder.h"

#include "vorn/dwarf/DWARFContext.h"
#include "vorn/dwarf/DWARFUnit.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vorn;
using namespace vorn::dwarf;
using namespace vorn::dwarf::test;

namespace {

TEST(DWARFContext, DefaultHandlersWriteOneLinePerError) {
  // Capture has to start before the handlers run; GetCapturedStderr ends it and returns the text.
  testing::internal::CaptureStderr();
  defaultErrorHandler(createStringError(std::errc::invalid_argument, "bad unit"));
  // One joined error holding two messages gives two lines, each with its own prefix.
  defaultWarningHandler(joinErrors(createStringError(std::errc::invalid_argument, "first"),
                                   createStringError(std::errc::invalid_argument, "second")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: bad unit\nwarning: first\nwarning: second\n");
}

TEST(DWARFContext, NoSectionsMeansNoUnits) {
  DWARFContext Ctx(std::make_unique<MemoryDWARFObject>(), "", nullptr, nullptr, false);
  EXPECT_TRUE(Ctx.normal_units().empty());
  EXPECT_EQ(Ctx.getUnitForOffset(0), nullptr);
  // With no unit to take an address size from, the context answers 8.
  EXPECT_EQ(Ctx.getCUAddrSize(), 8u);
  EXPECT_EQ(Ctx.getDWARFObj().getFileName(), "memory");
}

/// Units of one DIE tree each, sharing one abbreviation table.
std::unique_ptr<MemoryDWARFObject> manyUnits(unsigned Count) {
  auto Obj = std::make_unique<MemoryDWARFObject>();
  ByteWriter A;
  A.uleb(1).uleb(DW_TAG_compile_unit).u8(1).uleb(DW_AT_stmt_list).uleb(DW_FORM_sec_offset);
  A.uleb(0).uleb(0);
  A.uleb(2).uleb(DW_TAG_variable).u8(0).uleb(DW_AT_name).uleb(DW_FORM_string);
  A.uleb(0).uleb(0).uleb(0);
  Obj->AbbrevBytes = A.take();
  ByteWriter W;
  for (unsigned I = 0; I < Count; ++I) {
    UnitOptions O;
    // Versions alternate from 4, so units with different header layouts share the one table.
    O.Version = I % 2 ? 5 : 4;
    size_t Len = beginUnit(W, O);
    // The stmt_list value is 0x10 times the index, which lets a test tell which unit it is
    // reading: unit 2 holds 0x20.
    W.uleb(1).u32(I * 0x10);
    for (unsigned V = 0; V < 50; ++V)
      W.uleb(2).str("v");
    W.u8(0);
    endLength(W, Len, O.Format);
  }
  Obj->InfoBytes = W.take();
  return Obj;
}

TEST(DWARFContext, UnitsAndAbbreviationsAreReadOnce) {
  std::vector<std::string> Problems;
  auto Collect = [&](Error E) { Problems.push_back(toString(std::move(E))); };
  DWARFContext Ctx(manyUnits(3), "", Collect, Collect, false);
  DWARFContext::unit_range Units = Ctx.normal_units();
  ASSERT_EQ(Units.size(), 3u);
  // The same data pointer shows that the second call returned the existing units and did not parse
  // them again.
  EXPECT_EQ(Ctx.normal_units().data(), Units.data());
  // All units share one abbreviation set object.
  EXPECT_EQ(&Units[0]->getAbbreviations(), &Units[2]->getAbbreviations());
  Expected<const DWARFAbbreviationDeclarationSet *> Set = Ctx.getAbbreviationSet(0);
  ASSERT_TRUE(!!Set);
  EXPECT_EQ(*Set, &Units[1]->getAbbreviations());
  // Twenty bytes in is past the header but well inside the unit, so the lookup has to match a
  // range and not just a start.
  EXPECT_EQ(Ctx.getUnitForOffset(Units[1]->getOffset() + 20), Units[1].get());
  EXPECT_EQ(Units[2]->getStmtListOffset(), 0x20u);
  EXPECT_TRUE(Problems.empty());
}

TEST(DWARFContext, ThreadSafeContextFromManyThreads) {
  const unsigned NumUnits = 16, NumThreads = 8;
  DWARFContext Ctx(manyUnits(NumUnits), "", nullptr, nullptr, true);
  std::vector<size_t> Entries(NumThreads);
  std::vector<std::thread> Threads;
  for (unsigned T = 0; T < NumThreads; ++T) {
    // T is captured by value because the loop changes it; the other captures are references to
    // locals that outlive the threads, which are joined below.
    Threads.emplace_back([&, T] {
      size_t N = 0;
      DWARFContext::unit_range Units = Ctx.normal_units();
      for (unsigned I = 0; I < Units.size(); ++I) {
        // Threads walk the units in different orders.
        const DWARFUnit &U = *Units[(I + T * 3) % Units.size()];
        (void)U.getStmtListOffset();
        // A failed extraction is skipped, not asserted here; it lowers N and so fails the count
        // after the join.
        if (Error E = Ctx.extractDIEs(U)) {
          consumeError(std::move(E));
          continue;
        }
        N += U.getNumEntries();
        Expected<const DWARFAbbreviationDeclarationSet *> S = Ctx.getAbbreviationSet(0);
        if (!S)
          consumeError(S.takeError());
      }
      // The vector already has its full size and a thread writes just its own slot, so no lock is
      // needed.
      Entries[T] = N;
    });
  }
  for (std::thread &Th : Threads)
    Th.join();
  // A unit has 1 unit DIE, 50 variables and 1 null entry, 52 in total, so a thread should count 16
  // * 52 = 832.
  for (size_t N : Entries)
    EXPECT_EQ(N, NumUnits * 52u);
}

} // namespace
