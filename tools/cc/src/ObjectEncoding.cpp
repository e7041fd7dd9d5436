#include "ObjectEncoding.h"

#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace vorn::cc {

namespace {

// Content-defined chunking: a rolling "gear" hash over the bytes; a chunk
// ends where its low bits are zero, between the minimum and maximum size.
// The table is fixed (a seeded generator): boundaries, and so the stored
// chunks, must be the same in every process and every version.
constexpr size_t MinChunk = 2048;
constexpr size_t MaxChunk = 65536;
constexpr uint64_t BoundaryMask = (uint64_t(1) << 13) - 1; // about 8 KiB on average

constexpr std::array<uint64_t, 256> GearTable = [] {
  std::array<uint64_t, 256> T{};
  uint64_t S = 0x766f726e2d636321; // fixed seed
  for (uint64_t &V : T) {
    S += 0x9e3779b97f4a7c15;
    uint64_t Z = S;
    Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9;
    Z = (Z ^ (Z >> 27)) * 0x94d049bb133111eb;
    V = Z ^ (Z >> 31);
  }
  return T;
}();

size_t chunkLength(std::string_view Bytes) {
  if (Bytes.size() <= MinChunk)
    return Bytes.size();
  size_t Limit = std::min(Bytes.size(), MaxChunk);
  uint64_t H = 0;
  for (size_t I = 0; I < Limit; ++I) {
    H = (H << 1) + GearTable[uint8_t(Bytes[I])];
    if (I >= MinChunk && (H & BoundaryMask) == 0)
      return I + 1;
  }
  return Limit;
}

Expected<cas::ObjectRef> storeChunks(cas::ObjectStore &CAS, std::string_view Bytes) {
  std::vector<cas::ObjectRef> Chunks;
  while (!Bytes.empty()) {
    size_t N = chunkLength(Bytes);
    Expected<cas::ObjectRef> Chunk = CAS.store({}, Bytes.substr(0, N));
    if (!Chunk)
      return Chunk.takeError();
    Chunks.push_back(*Chunk);
    Bytes.remove_prefix(N);
  }
  return CAS.store(Chunks, "");
}

Expected<std::string> loadChunks(cas::ObjectStore &CAS, cas::ObjectRef Ref, std::string Out) {
  Expected<cas::ObjectProxy> List = CAS.getProxy(Ref);
  if (!List)
    return List.takeError();
  if (!List->getData().empty())
    return createStringError(std::errc::illegal_byte_sequence,
                             "object " + List->getID().toString() + " is not a chunk list");
  Error E = List->forEachReference([&](cas::ObjectRef C) -> Error {
    Expected<cas::ObjectProxy> Chunk = CAS.getProxy(C);
    if (!Chunk)
      return Chunk.takeError();
    if (Chunk->getNumReferences() != 0)
      return createStringError(std::errc::illegal_byte_sequence,
                               "chunk " + Chunk->getID().toString() + " has references");
    Out.append(Chunk->getData());
    return Error::success();
  });
  if (E)
    return E;
  return Out;
}

} // namespace

std::string_view encodingName(ObjectEncoding E) {
  return E == ObjectEncoding::Schema ? "schema" : "chunks";
}

Expected<StoredObject> storeObject(cas::ObjectStore &CAS, std::string_view Bytes,
                                   std::string_view Name) {
  mccasformats::v1::MCSchema Schema(CAS);
  if (Error Unusable = Schema.checkUsable()) {
    consumeError(std::move(Unusable));
  } else {
    Expected<cas::ObjectProxy> Root = mccasformats::v1::ingestObjectFile(Schema, Bytes, Name);
    if (Root)
      return StoredObject{Root->getRef(), ObjectEncoding::Schema};
    // Not an object the schema takes: kept as chunks below.
    consumeError(Root.takeError());
  }
  Expected<cas::ObjectRef> Ref = storeChunks(CAS, Bytes);
  if (!Ref)
    return Ref.takeError();
  return StoredObject{*Ref, ObjectEncoding::Chunks};
}

Expected<std::string> loadObject(cas::ObjectStore &CAS, cas::ObjectRef Ref,
                                 ObjectEncoding Encoding, size_t ExpectedSize) {
  std::string Out;
  // A damaged entry's size is only a hint: it is checked after the rebuild.
  Out.reserve(std::min<size_t>(ExpectedSize, size_t(1) << 30));
  if (Encoding == ObjectEncoding::Chunks)
    return loadChunks(CAS, Ref, std::move(Out));
  mccasformats::v1::MCSchema Schema(CAS);
  if (Error E = Schema.checkUsable())
    return E;
  Expected<cas::ObjectProxy> Root = CAS.getProxy(Ref);
  if (!Root)
    return Root.takeError();
  if (!Schema.isRootNode(*Root))
    return createStringError(std::errc::illegal_byte_sequence,
                             "object " + Root->getID().toString() + " is not an object-file root");
  if (Error E = Schema.serializeObjectFile(*Root, Out))
    return E;
  return Out;
}

} // namespace vorn::cc
