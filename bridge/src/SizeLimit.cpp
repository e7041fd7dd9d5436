// On-disk size, size limit and pruning of the primary store. The limit is
// kept and enforced by the core store; this only validates and forwards it.
#include "BridgeStore.h"

#include <optional>

using namespace vorn;
using namespace vorn::bridge;

extern "C" {

VNCAS_API int64_t vncas_cas_get_ondisk_size(vncas_cas_handle Handle, char ** /*never written*/) {
  const BridgeStore *S = unwrap(Handle);
  if (!S)
    return 0;
  return int64_t(S->primaryStore->getStorageSize());
}

VNCAS_API bool vncas_cas_set_ondisk_size_limit(vncas_cas_handle Handle, int64_t Limit,
                                               char **ErrorSlot) {
  BridgeStore *S = unwrap(Handle);
  if (!S) {
    reportError(nullStoreError("vncas_cas_set_ondisk_size_limit"), ErrorSlot);
    return true;
  }
  if (Limit < 0) {
    reportError(createStringError(inconvertibleErrorCode(),
                                  "invalid size limit passed to vncas_cas_set_ondisk_size_limit"),
                ErrorSlot);
    return true;
  }
  // 0 means no limit.
  S->primaryStore->setSizeLimit(Limit == 0 ? std::nullopt
                                           : std::optional<uint64_t>(uint64_t(Limit)));
  return false;
}

VNCAS_API bool vncas_cas_prune_ondisk_data(vncas_cas_handle Handle, char **ErrorSlot) {
  BridgeStore *S = unwrap(Handle);
  if (!S) {
    reportError(nullStoreError("vncas_cas_prune_ondisk_data"), ErrorSlot);
    return true;
  }
  if (Error E = S->primaryStore->collectGarbage()) {
    reportError(std::move(E), ErrorSlot);
    return true;
  }
  return false;
}

} // extern "C"
