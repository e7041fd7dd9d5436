/*
 * Turns a compile result into one node of the object store and back. storeResult stores the object
 * and the texts first, then a node whose references list them by position and whose data describes
 * the object in three text lines after the magic. loadResult parses that data strictly, rebuilds
 * the object and compares it with the recorded size and checksum before it returns anything.
 * Writer and parser share the layout, so a change to one needs the same change in the other.
 */
#include "CompileResult.h"

#include "ObjectEncoding.h"

#include "vorn/support/Hex.h"

#include <charconv>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vorn::cc {

namespace {

// loadResult refuses an entry that begins differently, so changing this text makes existing
// entries unreadable.
constexpr std::string_view Magic = "vorn-cc result 2\n";

// The end-to-end check of a rebuilt object. The store checks every record it
// loads and ingest checks the rebuild when the object is stored, so this only
// has to catch a rebuild that went wrong: a fast 64-bit checksum does, where a
// cryptographic digest of the object would cost a hit more than the rest of
// its checks together.
constexpr size_t CheckHexSize = 16;
std::string objectCheck(std::string_view Bytes) {
  uint64_t V = XXH3_64bits(Bytes.data(), Bytes.size());
  uint8_t BigEndian[CheckHexSize / 2];
  // Most significant byte first, so the text does not depend on the host's byte order: I = 0
  // shifts by 56, I = 7 by 0.
  for (size_t I = 0; I < sizeof BigEndian; ++I)
    BigEndian[I] = uint8_t(V >> (8 * (sizeof BigEndian - 1 - I)));
  return toHex(BigEndian);
}

Error damaged(const cas::CASID &ID, std::string_view What) {
  return createStringError(std::errc::illegal_byte_sequence,
                           "cache entry " + ID.toString() + ": " + std::string(What));
}

// Takes "<word> " then a decimal up to the end of the line.
std::optional<uint64_t> takeNumberField(std::string_view &Text, std::string_view Word) {
  // A failed call can leave Text already past the word, so the caller has to give up on the whole
  // entry, as loadResult does.
  std::string Prefix = std::string(Word) + " ";
  if (Text.substr(0, Prefix.size()) != Prefix)
    return std::nullopt;
  Text.remove_prefix(Prefix.size());
  uint64_t V = 0;
  auto [Ptr, EC] = std::from_chars(Text.data(), Text.data() + Text.size(), V);
  // The end is tested before *Ptr is read. "12\n" gives 12, while "12x\n", "12" without a newline
  // and a number too large for 64 bits are refused.
  if (EC != std::errc() || Ptr == Text.data() + Text.size() || *Ptr != '\n')
    return std::nullopt;
  Text.remove_prefix(size_t(Ptr - Text.data()) + 1);
  return V;
}

} // namespace

std::optional<std::string> dependenciesAfterTarget(std::string_view File,
                                                   std::string_view Target) {
  // The strict size comparison guarantees that a character follows the target. For "a.o: a.c\n"
  // and target "a.o" the result is " a.c\n", with its leading blank kept.
  if (File.size() <= Target.size() || File.substr(0, Target.size()) != Target ||
      File[Target.size()] != ':')
    return std::nullopt;
  return std::string(File.substr(Target.size() + 1));
}

Expected<StoredResult> storeResult(CacheStore &Store, const CompileResult &R,
                                 std::string_view ObjectName) {
  cas::ObjectStore &CAS = *Store.Objects;
  Expected<StoredObject> Object = storeObject(CAS, R.Object, ObjectName);
  if (!Object)
    return Object.takeError();
  // The order is part of the format: object, standard output, standard error, then dependencies if
  // present.
  std::vector<cas::ObjectRef> Refs{Object->Ref};
  for (const std::string *Part : {&R.Stdout, &R.Stderr, R.DependenciesAfterTarget
                                                            ? &*R.DependenciesAfterTarget
                                                            : nullptr}) {
    // Null means no dependency text. Empty output is still stored, so the later positions do not
    // shift.
    if (!Part)
      continue;
    Expected<cas::ObjectRef> Ref = CAS.store({}, *Part);
    if (!Ref)
      return Ref.takeError();
    Refs.push_back(*Ref);
  }
  std::string Data(Magic);
  // The checksum covers the object's original bytes, not their encoded form, so one check serves
  // both encodings.
  Data += "object " + std::string(encodingName(Object->Encoding)) + " " +
          objectCheck(R.Object) + "\n";
  Data += "object-size " + std::to_string(R.Object.size()) + "\n";
  Data += "dependencies " + std::to_string(R.DependenciesAfterTarget ? 1 : 0) + "\n";
  Expected<cas::ObjectRef> Node = CAS.store(Refs, Data);
  if (!Node)
    return Node.takeError();
  return StoredResult{CAS.getID(*Node), Object->Encoding == ObjectEncoding::Schema};
}

Expected<CompileResult> loadResult(CacheStore &Store, const cas::CASID &ID) {
  cas::ObjectStore &CAS = *Store.Objects;
  Expected<cas::ObjectProxy> Node = CAS.getProxy(ID);
  if (!Node)
    return Node.takeError();
  std::string_view Text = Node->getData();
  if (Text.substr(0, Magic.size()) != Magic)
    return damaged(ID, "not a vorn-cc result");
  Text.remove_prefix(Magic.size());

  // "object <encoding> <checksum>\n"
  std::optional<ObjectEncoding> Encoding;
  for (ObjectEncoding E : {ObjectEncoding::Schema, ObjectEncoding::Chunks}) {
    std::string Prefix = "object " + std::string(encodingName(E)) + " ";
    if (Text.substr(0, Prefix.size()) == Prefix) {
      Encoding = E;
      Text.remove_prefix(Prefix.size());
    }
  }
  // The length test comes first so that indexing the newline after the 16 digits stays in range.
  if (!Encoding || Text.size() < CheckHexSize + 1 || Text[CheckHexSize] != '\n')
    return damaged(ID, "bad object line");
  std::string Check(Text.substr(0, CheckHexSize));
  Text.remove_prefix(CheckHexSize + 1);
  std::optional<uint64_t> Size = takeNumberField(Text, "object-size");
  std::optional<uint64_t> HasDeps = takeNumberField(Text, "dependencies");
  // Text has to be used up, so trailing bytes make the entry damaged too.
  if (!Size || !HasDeps || *HasDeps > 1 || !Text.empty())
    return damaged(ID, "bad description");
  // Three references without dependencies, four with them; the count is checked before any
  // reference is fetched by index.
  size_t Parts = 3 + size_t(*HasDeps);
  if (Node->getNumReferences() != Parts)
    return damaged(ID, "expected " + std::to_string(Parts) + " references, found " +
                           std::to_string(Node->getNumReferences()));

  CompileResult R;
  Expected<std::string> Object = loadObject(CAS, Node->getReference(0), *Encoding, *Size);
  if (!Object)
    return Object.takeError();
  if (Object->size() != *Size || objectCheck(*Object) != Check)
    return damaged(ID, "the object does not match its recorded size and checksum");
  R.Object = std::move(*Object);
  // The third slot stays null without dependencies, and the loop below then ends at I = 2, which
  // uses slot 1. With them, emplace makes the field present even if its text is empty.
  std::string *Targets[] = {&R.Stdout, &R.Stderr, nullptr};
  if (*HasDeps)
    Targets[2] = &R.DependenciesAfterTarget.emplace();
  for (size_t I = 1; I < Parts; ++I) {
    Expected<cas::ObjectProxy> Part = CAS.getProxy(Node->getReference(I));
    if (!Part)
      return Part.takeError();
    if (Part->getNumReferences() != 0)
      return damaged(ID, "part " + std::to_string(I) + " has references");
    *Targets[I - 1] = std::string(Part->getData());
  }
  return R;
}

} // namespace vorn::cc
