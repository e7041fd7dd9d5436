// Tree objects.
//
//   references: [type node, target of entry 0, target of entry 1, ...]
//   data:       'T', u32le entry count, then per entry in name order:
//               u8 kind, u32le name length, name bytes
//
// The type node is the object with no references and the data
// "vorn.cas.tree.v1". Names are non-empty, hold no '/' or NUL, are not "."
// or "..", and are strictly increasing byte-wise.
#include "vorn/cas/TreeSchema.h"

#include "vorn/cas/ondisk/ObjectDigest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace vorn::cas {

namespace {

constexpr char TreeMarker = 'T';
// One marker byte plus the four-byte entry count.
constexpr size_t TreeHeaderSize = 5;

// Builds the value from the highest byte down, whatever the host's byte order: 2C 01 00 00 gives
// 0x12C, or 300. The cast stops bytes from 0x80 up from being sign-extended. The caller must make
// sure that four bytes are there.
uint32_t readLE32(const char *P) {
  uint32_t V = 0;
  for (int I = 3; I >= 0; --I)
    V = (V << 8) | static_cast<uint8_t>(P[I]);
  return V;
}

void appendLE32(std::string &S, uint32_t V) {
  for (int I = 0; I < 4; ++I)
    S += static_cast<char>(V >> (8 * I));
}

// Returns the reason a name is refused, or nothing if it is fine. Both create() and scanEntries()
// use it, so a name that can be written can also be read back.
std::optional<std::string> checkName(std::string_view Name) {
  if (Name.empty())
    return "empty entry name";
  if (Name == "." || Name == "..")
    return "entry name '" + std::string(Name) + "' is not allowed";
  if (Name.find('\0') != std::string_view::npos)
    return "entry name holds a NUL byte";
  if (Name.find('/') != std::string_view::npos)
    return "entry name '" + std::string(Name) + "' holds a '/'";
  return std::nullopt;
}

// The digest of the type node in a store with the given hash, if the hash
// is one this library computes.
std::optional<CASID> kindIDFor(const ObjectStore &CAS) {
  const HashSchema &S = CAS.getHashSchema();
  std::optional<ondisk::HashKind> K = ondisk::getHashKind(S.Name, S.DigestSize);
  if (!K)
    return std::nullopt;
  std::array<uint8_t, MaxDigestSize> D;
  std::string_view Data = TreeSchema::KindNodeData;
  // Must hash exactly what the constructor stores, no references and KindNodeData, or trees in
  // that store would not be recognised. With zero references the callback is not called.
  ondisk::hashObject(
      *K, 0, [](size_t) { return std::span<const uint8_t>(); },
      std::span<const char>(Data.data(), Data.size()), D.data());
  return CASID::create(std::span<const uint8_t>(D.data(), S.DigestSize));
}

Error malformed(const ObjectProxy &Obj, const std::string &Why) {
  return createError(ErrorKind::Corrupt,
                     "malformed tree object " + Obj.getID().toString() + ": " + Why);
}

// Walks the entry records, checking everything; Fn (optional) sees each.
using EntryFn = function_ref<Error(size_t, TreeEntryKind, std::string_view)>;

// For callers that want only the checks of scanEntries().
Error noEntryFn(size_t, TreeEntryKind, std::string_view) { return Error::success(); }

// The one parser behind loading, lookup and walking. Fn runs as soon as its entry has passed,
// before later entries are looked at, so it may see entries of a tree that then fails. An error
// from Fn ends the scan and is returned. Count is written only on success.
Error scanEntries(const ObjectProxy &Obj, const CASID &KindID, EntryFn Fn, size_t *Count) {
  size_t NumRefs = Obj.getNumReferences();
  if (NumRefs == 0 || Obj.getCAS().getID(Obj.getReference(0)) != KindID)
    return createStringError(std::errc::invalid_argument,
                             "object " + Obj.getID().toString() + " is not a tree");
  std::string_view Data = Obj.getData();
  if (Data.size() < TreeHeaderSize || Data[0] != TreeMarker)
    return malformed(Obj, "missing tree header");
  size_t N = readLE32(Data.data() + 1);
  // Reference 0 is the type node, so three references must go with two entries. NumRefs is at
  // least 1 here, so the subtraction cannot wrap.
  if (N != NumRefs - 1)
    return malformed(Obj, std::to_string(N) + " entries but " + std::to_string(NumRefs - 1) +
                              " entry references");
  size_t Pos = TreeHeaderSize;
  std::string_view Prev;
  for (size_t I = 0; I < N; ++I) {
    // Pos never exceeds the data size, so the subtraction cannot wrap, whereas adding an untrusted
    // length to Pos could. The 5 bytes are the kind and the name length.
    if (Data.size() - Pos < 5)
      return malformed(Obj, "entry " + std::to_string(I) + " is truncated");
    uint8_t Kind = static_cast<uint8_t>(Data[Pos]);
    // Relies on Tree having the highest value of the enum; a kind added above it would be refused
    // here and in create().
    if (Kind > static_cast<uint8_t>(TreeEntryKind::Tree))
      return malformed(Obj, "entry " + std::to_string(I) + " has unknown kind " +
                                std::to_string(Kind));
    size_t Len = readLE32(Data.data() + Pos + 1);
    Pos += 5;
    if (Data.size() - Pos < Len)
      return malformed(Obj, "name of entry " + std::to_string(I) + " is truncated");
    std::string_view Name = Data.substr(Pos, Len);
    Pos += Len;
    if (std::optional<std::string> Bad = checkName(Name))
      return malformed(Obj, "entry " + std::to_string(I) + ": " + *Bad);
    // One strict comparison catches both wrong order and duplicates: "b" then "a" fails, and so
    // does "a" then "a".
    if (I > 0 && !(Prev < Name))
      return malformed(Obj, "entry names are not sorted and unique at '" + std::string(Name) +
                                "'");
    Prev = Name;
    if (Error E = Fn(I, static_cast<TreeEntryKind>(Kind), Name))
      return E;
  }
  // With the fixed order, refusing extra bytes leaves a single valid encoding for a given set of
  // entries.
  if (Pos != Data.size())
    return malformed(Obj, "trailing bytes after the last entry");
  if (Count)
    *Count = N;
  return Error::success();
}

Expected<TreeProxy> loadTree(const ObjectProxy &Obj, const CASID &KindID) {
  size_t N = 0;
  if (Error E = scanEntries(Obj, KindID, noEntryFn, &N))
    return E;
  return TreeProxy(Obj, N);
}

// Visits depth first, with a directory reported before its contents. Prefix is one buffer shared
// by all levels; it holds the path of the current directory and must be back to that when an entry
// is done.
Error walk(ObjectStore &CAS, const CASID &KindID, const TreeProxy &Tree, std::string &Prefix,
           function_ref<Error(const NamedTreeEntry &, std::optional<TreeProxy>)> Fn) {
  const ObjectProxy &Obj = Tree.getObject();
  return scanEntries(
      Obj, KindID,
      [&](size_t I, TreeEntryKind Kind, std::string_view Name) -> Error {
        size_t Saved = Prefix.size();
        if (!Prefix.empty())
          Prefix += '/';
        Prefix += Name;
        ObjectRef Ref = Obj.getReference(I + 1);
        // The inner lambda gives all outcomes, errors included, one way out through the resize
        // below. With Prefix "a" and entry "b", Fn sees "a/b" and Prefix is cut back to "a".
        Error Result = [&]() -> Error {
          NamedTreeEntry Entry(Ref, Kind, Prefix);
          if (Kind != TreeEntryKind::Tree)
            return Fn(Entry, std::nullopt);
          Expected<ObjectProxy> Sub = CAS.getProxy(Ref);
          if (!Sub)
            return Sub.takeError();
          // Checks the whole subtree before Fn hears of it, so a malformed one is reported as an
          // error instead.
          Expected<TreeProxy> SubTree = loadTree(*Sub, KindID);
          if (!SubTree)
            return SubTree.takeError();
          if (Error E = Fn(Entry, *SubTree))
            return E;
          return walk(CAS, KindID, *SubTree, Prefix, Fn);
        }();
        Prefix.resize(Saved);
        return Result;
      },
      nullptr);
}

} // namespace

// KindRef starts as a placeholder and may be used only once HasKindRef is true. If storing the
// type node fails, its digest is computed instead, so existing trees can still be recognised.
TreeSchema::TreeSchema(ObjectStore &CAS) : CAS(CAS), KindRef(ObjectRef::fromInternal(0)) {
  std::string_view Data = KindNodeData;
  Expected<ObjectRef> Ref = CAS.store({}, Data);
  if (Ref) {
    KindRef = *Ref;
    HasKindRef = true;
    KindID = CAS.getID(*Ref);
    return;
  }
  // Storing fails only on a broken store; create() reports it then.
  consumeError(Ref.takeError());
  if (std::optional<CASID> ID = kindIDFor(CAS))
    KindID = *ID;
}

bool TreeSchema::isNode(const ObjectProxy &Object) const {
  if (Object.getNumReferences() == 0)
    return false;
  // Runs the full scan, so an object with the right type node but malformed data is not a node
  // either.
  if (Error E = scanEntries(Object, KindID, noEntryFn, nullptr)) {
    consumeError(std::move(E));
    return false;
  }
  return true;
}

Expected<TreeProxy> TreeSchema::load(const ObjectProxy &Object) const {
  return loadTree(Object, KindID);
}

Expected<TreeProxy> TreeSchema::load(ObjectRef Ref) const {
  Expected<ObjectProxy> Obj = CAS.getProxy(Ref);
  if (!Obj)
    return Obj.takeError();
  return load(*Obj);
}

Expected<TreeProxy> TreeSchema::create(std::span<const NamedTreeEntry> Entries) {
  // Tries again to store the type node if the constructor could not, and returns the error this
  // time.
  if (!HasKindRef) {
    Expected<ObjectRef> Ref = CAS.store({}, KindNodeData);
    if (!Ref)
      return Ref.takeError();
    KindRef = *Ref;
    KindID = CAS.getID(*Ref);
    HasKindRef = true;
  }
  // Sorting pointers leaves the caller's entries as they are. The order in which they are passed
  // does not affect the digest of the tree.
  std::vector<const NamedTreeEntry *> Sorted;
  Sorted.reserve(Entries.size());
  for (const NamedTreeEntry &E : Entries) {
    if (std::optional<std::string> Bad = checkName(E.getName()))
      return createStringError(std::errc::invalid_argument, "cannot create tree: " + *Bad);
    if (static_cast<uint8_t>(E.getKind()) > static_cast<uint8_t>(TreeEntryKind::Tree))
      return createStringError(std::errc::invalid_argument,
                               "cannot create tree: entry '" + std::string(E.getName()) +
                                   "' has an unknown kind");
    Sorted.push_back(&E);
  }
  std::sort(Sorted.begin(), Sorted.end(),
            [](const NamedTreeEntry *A, const NamedTreeEntry *B) {
              return A->getName() < B->getName();
            });
  std::string Data;
  Data += TreeMarker;
  appendLE32(Data, static_cast<uint32_t>(Sorted.size()));
  std::vector<ObjectRef> Refs{KindRef};
  for (size_t I = 0; I < Sorted.size(); ++I) {
    // After sorting, equal names are neighbours, so comparing with the previous one finds all
    // duplicates.
    if (I > 0 && Sorted[I - 1]->getName() == Sorted[I]->getName())
      return createStringError(std::errc::invalid_argument,
                               "cannot create tree: duplicate entry name '" +
                                   std::string(Sorted[I]->getName()) + "'");
    Data += static_cast<char>(Sorted[I]->getKind());
    appendLE32(Data, static_cast<uint32_t>(Sorted[I]->getName().size()));
    Data += Sorted[I]->getName();
    Refs.push_back(Sorted[I]->getRef());
  }
  // An error from store() passes through the getProxy() overload that takes an Expected.
  Expected<ObjectProxy> Obj = CAS.getProxy(CAS.store(Refs, Data));
  if (!Obj)
    return Obj.takeError();
  return TreeProxy(*Obj, Sorted.size());
}

Expected<NamedTreeEntry> TreeSchema::loadTreeEntry(const TreeProxy &Tree, size_t I) const {
  if (I >= Tree.size())
    return createStringError(std::errc::invalid_argument,
                             "tree " + Tree.getID().toString() + " has no entry " +
                                 std::to_string(I));
  std::optional<NamedTreeEntry> Found;
  const ObjectProxy &Obj = Tree.getObject();
  if (Error E = scanEntries(
          Obj, KindID,
          [&](size_t J, TreeEntryKind Kind, std::string_view Name) -> Error {
            if (J == I)
              Found.emplace(Obj.getReference(J + 1), Kind, Name);
            return Error::success();
          },
          nullptr))
    return E;
  return *Found;
}

Error TreeSchema::forEachTreeEntry(const TreeProxy &Tree,
                                   function_ref<Error(const NamedTreeEntry &)> Fn) const {
  const ObjectProxy &Obj = Tree.getObject();
  return scanEntries(
      Obj, KindID,
      [&](size_t I, TreeEntryKind Kind, std::string_view Name) -> Error {
        return Fn(NamedTreeEntry(Obj.getReference(I + 1), Kind, Name));
      },
      nullptr);
}

// Fn is not called for the root itself. For a root holding directory "a" with file "b", it gets
// "a" and then "a/b".
Error TreeSchema::walkFileTreeRecursively(
    ObjectStore &WalkCAS, ObjectRef Root,
    function_ref<Error(const NamedTreeEntry &, std::optional<TreeProxy>)> Fn) const {
  CASID ID = KindID;
  // Another store may use another hash, which gives the type node a different digest there. If
  // that hash is not one the library computes, this schema's own ID is used.
  if (&WalkCAS != &CAS) {
    if (std::optional<CASID> Other = kindIDFor(WalkCAS))
      ID = *Other;
  }
  Expected<ObjectProxy> Obj = WalkCAS.getProxy(Root);
  if (!Obj)
    return Obj.takeError();
  Expected<TreeProxy> Tree = loadTree(*Obj, ID);
  if (!Tree)
    return Tree.takeError();
  std::string Prefix;
  return walk(WalkCAS, ID, *Tree, Prefix, Fn);
}

} // namespace vorn::cas
