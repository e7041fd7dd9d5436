/*
 * Loads the plug-in library on first use and offers its functions as a table. VNCAS_BIND looks up
 * each export by name and symbol version, and a missing library or symbol aborts the process, so
 * callers need no null checks. bridge() and pluginHandle() share one Loaded object.
 */
#include "BridgeApi.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace vorn::bridgetest {

std::string pluginPath() { return std::string(VORN_TEST_LIB_DIR) + "/libvornbridge.so.21.1"; }

namespace {

struct Loaded {
  void *Handle = nullptr;
  BridgeApi Api;

  Loaded() {
    Handle = dlopen(pluginPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!Handle) {
      std::fprintf(stderr, "cannot load the plug-in: %s\n", dlerror());
      std::abort();
    }
#define VNCAS_BIND(Name)                                                                       \
  Api.Name = reinterpret_cast<decltype(&::Name)>(dlvsym(Handle, #Name, "VORN_21.1"));         \
  if (!Api.Name) {                                                                             \
    std::fprintf(stderr, "the plug-in lacks %s@VORN_21.1\n", #Name);                           \
    std::abort();                                                                              \
  }
    VNCAS_FOR_EACH_EXPORT(VNCAS_BIND)
#undef VNCAS_BIND
  }
};

Loaded &loaded() {
  // Built once, even if several threads call first at the same time. The library is not closed
  // here, so the table stays usable.
  static Loaded L;
  return L;
}

} // namespace

const BridgeApi &bridge() { return loaded().Api; }
void *pluginHandle() { return loaded().Handle; }

} // namespace vorn::bridgetest
