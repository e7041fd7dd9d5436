// A host process for the multi-process test: stores objects and action-cache
// entries through the plug-in into one store directory.
//
// usage: bridge_store_worker <store directory> <worker number> <count>
// Exit status 0 when every call succeeded; otherwise the failing call's
// message goes to standard error and the status is 1.
#include "BridgeApi.h"
#include "MultiProcessPlan.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace vorn::bridgetest;

namespace {

[[noreturn]] void fail(const std::string &What, char *Message) {
  std::fprintf(stderr, "bridge_store_worker: %s: %s\n", What.c_str(), Message ? Message : "");
  std::exit(1);
}

} // namespace

int main(int Argc, char **Argv) {
  if (Argc != 4) {
    std::fprintf(stderr, "usage: %s <store directory> <worker number> <count>\n", Argv[0]);
    return 2;
  }
  const BridgeApi &B = bridge();
  int Worker = std::atoi(Argv[2]);
  int Count = std::atoi(Argv[3]);

  char *Message = nullptr;
  vncas_options_handle O = B.vncas_cas_options_create();
  B.vncas_cas_options_set_ondisk_path(O, Argv[1]);
  vncas_cas_handle S = B.vncas_cas_create(O, &Message);
  B.vncas_cas_options_dispose(O);
  if (!S)
    fail("opening the store", Message);

  auto store = [&](const std::string &Data, const vncas_objectid *Refs, size_t N) {
    vncas_objectid ID{0};
    if (B.vncas_cas_store_object(S, vncas_data{Data.data(), Data.size()}, Refs, N, &ID, &Message))
      fail("storing '" + Data + "'", Message);
    return ID;
  };
  auto put = [&](const std::string &Key, vncas_objectid Value) {
    if (B.vncas_actioncache_put_for_digest(S, reinterpret_cast<const uint8_t *>(Key.data()),
                                           Key.size(), Value, false, &Message))
      fail("recording '" + Key + "'", Message);
  };

  for (int I = 0; I != Count; ++I) {
    vncas_objectid Shared = store(sharedData(I), nullptr, 0);
    vncas_objectid Own = store(ownData(Worker, I), &Shared, 1);
    put(sharedKey(I), Shared);
    put(ownKey(Worker, I), Own);
  }
  B.vncas_cas_dispose(S);
  return 0;
}
