// Turns blocks back into the bytes of the object file they came from.
#pragma once

#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/support/Error.h"
#include "vorn/support/Triple.h"
#include "vorn/support/raw_ostream.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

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
  /// Appends it to Out (see materializeFile).
  Error materializeObjectFile(const MCObjectProxy &Root, std::string &Out);
  /// Appends the object file made of a header block, the blocks of its body
  /// (in file order) and the data its root holds for them to Out. Parts of
  /// the body that depend on the rest of the file (coded symbols,
  /// position-independent section contents) are resolved only here and in
  /// materializeObjectFile. Errors of the whole file name Root (the header
  /// when there is none yet).
  Error materializeFile(const MCObjectProxy &Header, std::span<const MCObjectProxy> Body,
                        std::string_view RootData, std::string &Out,
                        const MCObjectProxy *Root = nullptr);

  /// The abbreviation section a unit block refers to, decoded once per reader.
  Expected<std::string_view> getAbbrevSectionBytes(const MCObjectProxy &Block);

private:
  struct FileState;
  Error append(const MCObjectProxy &Block, std::string &Out, BlockKind Parent, FileState *St);
  Error appendChildren(const MCObjectProxy &Block, std::string &Out, bool FromPayload,
                       FileState *St);
  /// A section's content blocks, each one atom, flattening "mc:atom" runs;
  /// records each atom's start (relative to Base) in Starts.
  Error appendAtoms(const MCObjectProxy &Parent, const std::vector<MCObjectProxy> &Children,
                    std::string &Out, size_t Base, std::vector<uint64_t> &Starts,
                    unsigned Depth, FileState *St);
  /// The concatenated pieces below a block of entry codes, in order.
  Error appendPieces(const MCObjectProxy &Block, std::string &Stream);
  Error appendLoadCommands(const MCObjectProxy &Block, std::string &Out, FileState *St);
  /// An abbreviation section, a line table or location lists (Kind) from its
  /// distinct data and pieces.
  Error appendTable(const MCObjectProxy &Block, std::string &Out, BlockKind Kind,
                    FileState *St);
  Error finishFile(const MCObjectProxy &Named, std::string &Out, FileState &St);

  raw_ostream &OS;
  Triple Target;
  const MCSchema &Schema;
  struct Caches;
  std::unique_ptr<Caches> Cache;
};

} // namespace vorn::mccasformats::v1
