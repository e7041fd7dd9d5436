// An ObjectStore that passes every call to another store. Wrappers that count,
// record or alter a few calls (tests, diagnostics) derive from it and override
// only those.
#pragma once

#include "vorn/cas/ObjectStore.h"

namespace vorn::cas {

// Lets a wrapper stand in for another store while holding no objects itself: references, handles
// and data views are the inner store's own values, handed through unchanged, so they mean the same
// on either side.
class ForwardingObjectStore : public ObjectStore {
public:
  // The base keeps its own copy of the schema because getHashSchema() is not virtual and so cannot
  // be forwarded.
  explicit ForwardingObjectStore(ObjectStore &Inner)
      : ObjectStore(Inner.getHashSchema()), Inner(Inner) {}

  std::optional<ObjectRef> getReference(const CASID &ID) const override {
    return Inner.getReference(ID);
  }
  CASID getID(ObjectRef Ref) const override { return Inner.getID(Ref); }
  Expected<ObjectRef> store(std::span<const ObjectRef> Refs, std::string_view Data) override {
    return Inner.store(Refs, Data);
  }
  Expected<std::optional<ObjectHandle>> loadIfExists(ObjectRef Ref) override {
    return Inner.loadIfExists(Ref);
  }
  // The base has a do-nothing default, so without this override the hint would be dropped with no
  // compile error.
  void prefetch(std::span<const ObjectRef> Refs) const override { Inner.prefetch(Refs); }
  std::string_view getData(ObjectHandle H, bool RequiresNullTerminator = false) const override {
    return Inner.getData(H, RequiresNullTerminator);
  }
  size_t getNumRefs(ObjectHandle H) const override { return Inner.getNumRefs(H); }
  ObjectRef readRef(ObjectHandle H, size_t I) const override { return Inner.readRef(H, I); }
  // The inner store runs the loop, so a derived class's readRef() override is not consulted here.
  Error forEachRef(ObjectHandle H, function_ref<Error(ObjectRef)> Fn) const override {
    return Inner.forEachRef(H, Fn);
  }
  Error setSizeLimit(std::optional<uint64_t> Limit) override { return Inner.setSizeLimit(Limit); }
  Expected<std::optional<uint64_t>> getStorageSize() const override {
    return Inner.getStorageSize();
  }
  // Also has a base default; without forwarding, the answer would be nothing even when the inner
  // store counts its records.
  Expected<std::optional<uint64_t>> getRecordBytes() const override {
    return Inner.getRecordBytes();
  }
  Error validate(bool CheckHash) const override { return Inner.validate(CheckHash); }
  Error pruneStorageData() override { return Inner.pruneStorageData(); }

protected:
  ObjectStore &getInner() const { return Inner; }

private:
  // Not owned; must outlive this wrapper.
  ObjectStore &Inner;
};

} // namespace vorn::cas
