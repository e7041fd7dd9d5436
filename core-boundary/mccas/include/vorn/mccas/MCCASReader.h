// Turns blocks back into the bytes of the object file they came from.
#pragma once

#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/support/Error.h"
#include "vorn/support/Triple.h"
#include "vorn/support/raw_ostream.h"

#include <memory>
#include <string>

namespace vorn::mccasformats::v1 {

class MCSchema;

class MCCASReader {
public:
  MCCASReader(raw_ostream &OS, const Triple &Target, const MCSchema &Schema);
  ~MCCASReader();
  MCCASReader(const MCCASReader &) = delete;
  MCCASReader &operator=(const MCCASReader &) = delete;

  raw_ostream &getStream() const { return OS; }
  const Triple &getTarget() const { return Target; }
  const MCSchema &getSchema() const { return Schema; }
  /// Objects of this schema are always little-endian.
  bool isLittleEndian() const { return true; }

  /// Appends the bytes Block stands for (its part of the object file) to Out.
  Error materialize(const MCObjectProxy &Block, std::string &Out);
  /// Writes the bytes Block stands for to the reader's stream.
  Error materialize(const MCObjectProxy &Block);
  /// Writes the whole object file under an "mc:assembler" root.
  Error materializeObjectFile(const MCObjectProxy &Root);

  /// The abbreviation section a unit block refers to, decoded once per reader.
  Expected<std::string_view> getAbbrevSectionBytes(const MCObjectProxy &Block);

private:
  Error append(const MCObjectProxy &Block, std::string &Out, BlockKind Parent);
  Error appendChildren(const MCObjectProxy &Block, std::string &Out, bool FromPayload);

  raw_ostream &OS;
  Triple Target;
  const MCSchema &Schema;
  struct Caches;
  std::unique_ptr<Caches> Cache;
};

} // namespace vorn::mccasformats::v1
