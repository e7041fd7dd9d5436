#include "CompileResult.h"

#include "ObjectEncoding.h"

#include "vorn/support/Hex.h"
#include "vorn/support/SHA256.h"

#include <charconv>
#include <vector>

namespace vorn::cc {

namespace {

constexpr std::string_view Magic = "vorn-cc result 1\n";

std::string objectDigest(std::string_view Bytes) {
  SHA256::Digest D = SHA256::hash(Bytes);
  return toHex(D);
}

Error damaged(const cas::CASID &ID, std::string_view What) {
  return createStringError(std::errc::illegal_byte_sequence,
                           "cache entry " + ID.toString() + ": " + std::string(What));
}

// Takes "<word> " then a decimal up to the end of the line.
std::optional<uint64_t> takeNumberField(std::string_view &Text, std::string_view Word) {
  std::string Prefix = std::string(Word) + " ";
  if (Text.substr(0, Prefix.size()) != Prefix)
    return std::nullopt;
  Text.remove_prefix(Prefix.size());
  uint64_t V = 0;
  auto [Ptr, EC] = std::from_chars(Text.data(), Text.data() + Text.size(), V);
  if (EC != std::errc() || Ptr == Text.data() + Text.size() || *Ptr != '\n')
    return std::nullopt;
  Text.remove_prefix(size_t(Ptr - Text.data()) + 1);
  return V;
}

} // namespace

std::optional<std::string> dependenciesAfterTarget(std::string_view File,
                                                   std::string_view Target) {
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
  std::vector<cas::ObjectRef> Refs{Object->Ref};
  for (const std::string *Part : {&R.Stdout, &R.Stderr, R.DependenciesAfterTarget
                                                            ? &*R.DependenciesAfterTarget
                                                            : nullptr}) {
    if (!Part)
      continue;
    Expected<cas::ObjectRef> Ref = CAS.store({}, *Part);
    if (!Ref)
      return Ref.takeError();
    Refs.push_back(*Ref);
  }
  std::string Data(Magic);
  Data += "object " + std::string(encodingName(Object->Encoding)) + " " +
          objectDigest(R.Object) + "\n";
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

  // "object <encoding> <sha256>\n"
  std::optional<ObjectEncoding> Encoding;
  for (ObjectEncoding E : {ObjectEncoding::Schema, ObjectEncoding::Chunks}) {
    std::string Prefix = "object " + std::string(encodingName(E)) + " ";
    if (Text.substr(0, Prefix.size()) == Prefix) {
      Encoding = E;
      Text.remove_prefix(Prefix.size());
    }
  }
  constexpr size_t HexSize = 2 * SHA256::DigestSize;
  if (!Encoding || Text.size() < HexSize + 1 || Text[HexSize] != '\n')
    return damaged(ID, "bad object line");
  std::string Digest(Text.substr(0, HexSize));
  Text.remove_prefix(HexSize + 1);
  std::optional<uint64_t> Size = takeNumberField(Text, "object-size");
  std::optional<uint64_t> HasDeps = takeNumberField(Text, "dependencies");
  if (!Size || !HasDeps || *HasDeps > 1 || !Text.empty())
    return damaged(ID, "bad description");
  size_t Parts = 3 + size_t(*HasDeps);
  if (Node->getNumReferences() != Parts)
    return damaged(ID, "expected " + std::to_string(Parts) + " references, found " +
                           std::to_string(Node->getNumReferences()));

  CompileResult R;
  Expected<std::string> Object = loadObject(CAS, Node->getReference(0), *Encoding);
  if (!Object)
    return Object.takeError();
  if (Object->size() != *Size || objectDigest(*Object) != Digest)
    return damaged(ID, "the object does not match its recorded size and digest");
  R.Object = std::move(*Object);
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
