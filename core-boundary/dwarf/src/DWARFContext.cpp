/*
 * Holds the units and abbreviation tables of one object and parses them on first use.
 * normal_units() walks the info section and then the types section, taking the abbreviation set
 * each header names from a cache keyed by offset. The search by offset and the address size query
 * build on that list. The caches are filled from const methods, so thread-safe contexts guard them
 * with one recursive lock.
 */
#include "vorn/dwarf/DWARFContext.h"

#include "vorn/dwarf/DWARFDataExtractor.h"
#include "vorn/dwarf/DWARFUnit.h"
#include "vorn/dwarf/DWARFUnitHeader.h"
#include "vorn/support/raw_ostream.h"

#include <algorithm>

namespace vorn::dwarf {

namespace {
void writeLines(std::string_view Prefix, Error E) {
  handleAllErrors(std::move(E), [&](const ErrorInfoBase &Info) {
    errs() << Prefix << Info.message() << "\n";
  });
}

/// Holds the lock only for thread-safe contexts.
class OptionalLock {
public:
  // A null pointer stands for no locking, so constructor and destructor both test it. The mutex
  // has to be recursive: normal_units() holds it while parseUnits() calls getAbbreviationSet(),
  // which locks again.
  OptionalLock(std::recursive_mutex &M, bool Enabled) : M(Enabled ? &M : nullptr) {
    if (this->M)
      this->M->lock();
  }
  ~OptionalLock() {
    if (M)
      M->unlock();
  }
  OptionalLock(const OptionalLock &) = delete;
  OptionalLock &operator=(const OptionalLock &) = delete;

private:
  std::recursive_mutex *M;
};
} // namespace

void defaultErrorHandler(Error E) { writeLines("error: ", std::move(E)); }
void defaultWarningHandler(Error E) { writeLines("warning: ", std::move(E)); }

DWARFContext::DWARFContext(std::unique_ptr<const DWARFObject> DObj, std::string DWPName,
                           std::function<void(Error)> RecoverableErrorHandler,
                           std::function<void(Error)> WarningHandler, bool ThreadSafe)
    : DObj(std::move(DObj)), DWPName(std::move(DWPName)),
      RecoverableErrorHandler(RecoverableErrorHandler ? std::move(RecoverableErrorHandler)
                                                      : defaultErrorHandler),
      WarningHandler(WarningHandler ? std::move(WarningHandler) : defaultWarningHandler),
      ThreadSafe(ThreadSafe) {}

DWARFContext::~DWARFContext() = default;

// Failures are not cached, so a bad offset is parsed again on the next call. The returned pointer
// survives growth of the map, because each set is owned through a unique_ptr.
Expected<const DWARFAbbreviationDeclarationSet *>
DWARFContext::getAbbreviationSet(uint64_t Offset) const {
  OptionalLock L(Lock, ThreadSafe);
  auto It = AbbrevSets.find(Offset);
  if (It != AbbrevSets.end())
    return It->second.get();
  Expected<DWARFAbbreviationDeclarationSet> Set =
      DWARFAbbreviationDeclarationSet::parse(DObj->getAbbrevSection(), Offset);
  if (!Set)
    return Set.takeError();
  auto Owned = std::make_unique<DWARFAbbreviationDeclarationSet>(std::move(*Set));
  const DWARFAbbreviationDeclarationSet *Ptr = Owned.get();
  AbbrevSets.emplace(Offset, std::move(Owned));
  return Ptr;
}

// An error ends the walk of its section but keeps the units found so far. A failure in the info
// section does not stop the types section from being read.
void DWARFContext::parseUnits() const {
  auto parseSection = [&](const DWARFSection &Section, bool IsTypes) {
    DWARFDataExtractor Data(*DObj, Section, DObj->isLittleEndian(), DObj->getAddressSize());
    uint64_t Offset = 0;
    while (Data.isValidOffset(Offset)) {
      Expected<DWARFUnitHeader> H = DWARFUnitHeader::extract(Data, &Offset, IsTypes);
      if (!H) {
        reportRecoverableError(H.takeError());
        return;
      }
      Expected<const DWARFAbbreviationDeclarationSet *> Abbrevs =
          getAbbreviationSet(H->getAbbrOffset());
      if (!Abbrevs) {
        reportRecoverableError(joinErrors(
            createStringError(std::errc::illegal_byte_sequence,
                              "unit at offset 0x%llx: cannot read its abbreviations",
                              static_cast<unsigned long long>(H->getOffset())),
            Abbrevs.takeError()));
        return;
      }
      Units.push_back(std::make_unique<DWARFUnit>(*this, Section, *H, **Abbrevs));
      Offset = H->getNextUnitOffset();
    }
  };
  parseSection(DObj->getInfoSection(), false);
  parseSection(DObj->getTypesSection(), true);
}

DWARFContext::unit_range DWARFContext::normal_units() const {
  OptionalLock L(Lock, ThreadSafe);
  if (!UnitsParsed) {
    // Set before parsing, so that an error handler which asks for the units does not start a
    // second parse on the same thread.
    UnitsParsed = true;
    parseUnits();
  }
  return unit_range(Units);
}

const DWARFUnit *DWARFContext::getUnitForOffset(uint64_t Offset) const {
  for (const std::unique_ptr<DWARFUnit> &U : normal_units()) {
    // Offsets here count from the start of the info section, and units of the types section can
    // cover the same numbers.
    if (U->getHeader().isFromTypesSection())
      continue;
    if (Offset >= U->getOffset() && Offset < U->getNextUnitOffset())
      return U.get();
  }
  return nullptr;
}

Error DWARFContext::extractDIEs(const DWARFUnit &U) const {
  OptionalLock L(Lock, ThreadSafe);
  return U.extractDIEs();
}

uint8_t DWARFContext::getCUAddrSize() const {
  unit_range Us = normal_units();
  if (!Us.empty())
    return Us.front()->getAddressByteSize();
  return DObj->getAddressSize();
}

} // namespace vorn::dwarf
