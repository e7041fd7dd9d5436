// Helpers for the vorn-inspect tests: building blocks of the object-file
// schema by hand and a store that can be damaged on purpose; scratch
// directories, files and program runs come from the shared test support.
#pragma once

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/mccas/BlockKinds.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/VBR8.h"
#include "vorn/support/Error.h"

#include <gtest/gtest.h>

#include "vorn/testing/Files.h"
#include "vorn/testing/RunProgram.h"
#include "vorn/testing/ScratchDir.h"

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorn::inspect::testing {

using mccasformats::v1::BlockKind;
using namespace vorn::testing;

/// Data of a block: its kind byte, then the payload.
inline std::string blockData(BlockKind Kind, std::string_view Payload = {}) {
  std::string D(1, static_cast<char>(Kind));
  D.append(Payload);
  return D;
}

/// A payload listing reference indices, as the payload-reference kinds keep it.
inline std::string indexPayload(std::initializer_list<uint32_t> Indices) {
  std::string P;
  for (uint32_t I : Indices)
    mccasformats::v1::encodeVBR8(I, P);
  return P;
}

inline cas::ObjectRef storeOrDie(cas::ObjectStore &CAS, std::string_view Data,
                                 std::vector<cas::ObjectRef> Refs = {}) {
  Expected<cas::ObjectRef> R = CAS.store(Refs, Data);
  if (!R) {
    ADD_FAILURE() << toString(R.takeError());
    std::abort();
  }
  return *R;
}

inline cas::ObjectRef storeBlock(cas::ObjectStore &CAS, BlockKind Kind,
                                 std::string_view Payload = {},
                                 std::vector<cas::ObjectRef> Refs = {}) {
  return storeOrDie(CAS, blockData(Kind, Payload), std::move(Refs));
}

/// An "mc:assembler" root: the root-type node first, then Children.
inline cas::ObjectRef storeRoot(cas::ObjectStore &CAS, const mccasformats::v1::MCSchema &Schema,
                                std::string_view Triple, std::vector<cas::ObjectRef> Children) {
  std::string Payload;
  mccasformats::v1::encodeVBR8(static_cast<uint32_t>(Triple.size()), Payload);
  Payload.append(Triple);
  std::vector<cas::ObjectRef> Refs{Schema.getRootNodeTypeRef()};
  Refs.insert(Refs.end(), Children.begin(), Children.end());
  return storeBlock(CAS, BlockKind::Assembler, Payload, Refs);
}

inline std::string idOf(cas::ObjectStore &CAS, cas::ObjectRef Ref) {
  return CAS.getID(Ref).toString();
}

/// A store over an in-memory one whose objects can be made unloadable or
/// given other references than they were stored with (a cycle, say): the
/// damage a broken store directory can show, which digests rule out in a
/// sound one.
class DamagedStore final : public cas::ObjectStore {
public:
  DamagedStore() : ObjectStore(cas::HashSchema{"SHA256", 32}), Inner(cas::createInMemoryCAS()) {}

  void failLoad(cas::ObjectRef Ref) { Unloadable.insert(Ref.getInternalRef()); }
  void rewire(cas::ObjectRef Ref, std::vector<cas::ObjectRef> Refs) {
    Rewired[Ref.getInternalRef()] = std::move(Refs);
  }

  std::optional<cas::ObjectRef> getReference(const cas::CASID &ID) const override {
    return Inner->getReference(ID);
  }
  cas::CASID getID(cas::ObjectRef Ref) const override { return Inner->getID(Ref); }
  Expected<cas::ObjectRef> store(std::span<const cas::ObjectRef> Refs,
                                 std::string_view Data) override {
    return Inner->store(Refs, Data);
  }
  Expected<std::optional<cas::ObjectHandle>> loadIfExists(cas::ObjectRef Ref) override {
    if (Unloadable.count(Ref.getInternalRef()))
      return createStringError(std::errc::io_error,
                               "damaged record of " + getID(Ref).toString());
    Expected<std::optional<cas::ObjectHandle>> H = Inner->loadIfExists(Ref);
    if (H && *H)
      HandleToRef[(*H)->getInternalRef()] = Ref.getInternalRef();
    return H;
  }
  std::string_view getData(cas::ObjectHandle H, bool NT) const override {
    return Inner->getData(H, NT);
  }
  size_t getNumRefs(cas::ObjectHandle H) const override {
    if (const auto *R = rewired(H))
      return R->size();
    return Inner->getNumRefs(H);
  }
  cas::ObjectRef readRef(cas::ObjectHandle H, size_t I) const override {
    if (const auto *R = rewired(H))
      return (*R)[I];
    return Inner->readRef(H, I);
  }
  Error forEachRef(cas::ObjectHandle H, function_ref<Error(cas::ObjectRef)> Fn) const override {
    if (const auto *R = rewired(H)) {
      for (cas::ObjectRef Ref : *R)
        if (Error E = Fn(Ref))
          return E;
      return Error::success();
    }
    return Inner->forEachRef(H, Fn);
  }
  Error setSizeLimit(std::optional<uint64_t>) override { return Error::success(); }
  Expected<std::optional<uint64_t>> getStorageSize() const override {
    return std::optional<uint64_t>();
  }
  Error validate(bool) const override { return Error::success(); }
  Error pruneStorageData() override { return Error::success(); }

private:
  const std::vector<cas::ObjectRef> *rewired(cas::ObjectHandle H) const {
    auto It = HandleToRef.find(H.getInternalRef());
    if (It == HandleToRef.end())
      return nullptr;
    auto R = Rewired.find(It->second);
    return R == Rewired.end() ? nullptr : &R->second;
  }

  std::unique_ptr<cas::ObjectStore> Inner;
  std::set<uint64_t> Unloadable;
  std::map<uint64_t, std::vector<cas::ObjectRef>> Rewired;
  std::map<uint64_t, uint64_t> HandleToRef;
};

} // namespace vorn::inspect::testing
