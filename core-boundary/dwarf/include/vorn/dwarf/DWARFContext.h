// The DWARF context: owns a DWARFObject and what has been parsed from it
// (units, abbreviation sets), and routes diagnostics to its handlers.
#pragma once

#include "vorn/dwarf/DWARFAbbreviationDeclaration.h"
#include "vorn/dwarf/DWARFObject.h"
#include "vorn/support/Error.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

namespace vorn::dwarf {

class DWARFUnit;

/// Writes "error: " + message + "\n" to standard error; consumes the error.
void defaultErrorHandler(Error E);
/// Writes "warning: " + message + "\n" to standard error; consumes the error.
void defaultWarningHandler(Error E);

class DWARFContext {
public:
  using unit_range = std::span<const std::unique_ptr<DWARFUnit>>;

  /// ThreadSafe makes the lazily parsed parts (units, abbreviation sets) safe
  /// to reach from several threads at once; without it the context must be
  /// used by one thread at a time.
  DWARFContext(std::unique_ptr<const DWARFObject> DObj, std::string DWPName = "",
               std::function<void(Error)> RecoverableErrorHandler = defaultErrorHandler,
               std::function<void(Error)> WarningHandler = defaultWarningHandler,
               bool ThreadSafe = false);
  DWARFContext(const DWARFContext &) = delete;
  DWARFContext &operator=(const DWARFContext &) = delete;
  ~DWARFContext();

  const DWARFObject &getDWARFObj() const { return *DObj; }
  const std::string &getDWPName() const { return DWPName; }
  bool isThreadSafe() const { return ThreadSafe; }
  bool isLittleEndian() const { return DObj->isLittleEndian(); }

  const std::function<void(Error)> &getRecoverableErrorHandler() const {
    return RecoverableErrorHandler;
  }
  const std::function<void(Error)> &getWarningHandler() const { return WarningHandler; }
  void reportRecoverableError(Error E) const { RecoverableErrorHandler(std::move(E)); }
  void reportWarning(Error E) const { WarningHandler(std::move(E)); }

  /// The units of .debug_info followed by those of .debug_types, headers and
  /// abbreviations read on first use (DIEs are read by DWARFUnit::extractDIEs).
  /// A damaged unit header or abbreviation table is reported through the
  /// recoverable-error handler and ends the list at that unit. Empty when the
  /// object has no such sections.
  unit_range normal_units() const;
  size_t getNumNormalUnits() const { return normal_units().size(); }
  /// The unit whose bytes contain this .debug_info offset, or null.
  const DWARFUnit *getUnitForOffset(uint64_t Offset) const;
  /// Reads every DIE of the unit (under the context's lock when thread-safe).
  Error extractDIEs(const DWARFUnit &U) const;

  /// The abbreviation set at this .debug_abbrev offset, read once and kept.
  Expected<const DWARFAbbreviationDeclarationSet *> getAbbreviationSet(uint64_t Offset) const;

  /// The address size of the first unit, or the object's when there is none.
  uint8_t getCUAddrSize() const;

private:
  void parseUnits() const;

  std::unique_ptr<const DWARFObject> DObj;
  std::string DWPName;
  std::function<void(Error)> RecoverableErrorHandler;
  std::function<void(Error)> WarningHandler;
  bool ThreadSafe;

  mutable std::recursive_mutex Lock;
  mutable bool UnitsParsed = false;
  mutable std::vector<std::unique_ptr<DWARFUnit>> Units;
  mutable std::map<uint64_t, std::unique_ptr<DWARFAbbreviationDeclarationSet>> AbbrevSets;
};

} // namespace vorn::dwarf

namespace vorn {
using dwarf::defaultErrorHandler;
using dwarf::defaultWarningHandler;
using dwarf::DWARFContext;
} // namespace vorn
