// The plug-in as a host loads it: dlopen'd from the build's lib/ directory,
// its exports bound by their versioned names. Shared by the benchmarks that
// measure through the plug-in.
#pragma once

#include "vornbridge/vornbridge.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>

namespace vorn::bench {

struct Plugin {
  decltype(&vncas_cas_options_create) optionsCreate;
  decltype(&vncas_cas_options_set_ondisk_path) setPath;
  decltype(&vncas_cas_options_dispose) optionsDispose;
  decltype(&vncas_cas_create) create;
  decltype(&vncas_cas_dispose) dispose;
  decltype(&vncas_cas_get_objectid) getObjectID;
  decltype(&vncas_cas_store_object) store;
  decltype(&vncas_cas_load_object) load;
  decltype(&vncas_loaded_object_get_data) getData;
  decltype(&vncas_string_dispose) stringDispose;
  decltype(&vncas_cas_options_set_option) setOption;
  decltype(&vncas_actioncache_get_for_digest) actionGet;
  decltype(&vncas_actioncache_put_for_digest) actionPut;
  decltype(&vncas_loaded_object_get_refs) getRefs;
  decltype(&vncas_object_refs_get_count) refCount;
  decltype(&vncas_object_refs_get_id) refID;
};

namespace detail {
template <typename T> void bindExport(void *H, T &Field, const char *Name) {
  Field = reinterpret_cast<T>(dlvsym(H, Name, "VORN_21.1"));
  if (!Field) {
    std::fprintf(stderr, "benchmark: the plug-in lacks %s\n", Name);
    std::exit(1);
  }
}
} // namespace detail

/// The plug-in in LibDir, loaded on first use.
inline const Plugin &plugin(const char *LibDir) {
  static Plugin P = [LibDir] {
    std::string Path = std::string(LibDir) + "/libvornbridge.so.21.1";
    void *H = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!H) {
      std::fprintf(stderr, "benchmark: cannot load %s: %s\n", Path.c_str(), dlerror());
      std::exit(1);
    }
    Plugin R{};
    detail::bindExport(H, R.optionsCreate, "vncas_cas_options_create");
    detail::bindExport(H, R.setPath, "vncas_cas_options_set_ondisk_path");
    detail::bindExport(H, R.optionsDispose, "vncas_cas_options_dispose");
    detail::bindExport(H, R.create, "vncas_cas_create");
    detail::bindExport(H, R.dispose, "vncas_cas_dispose");
    detail::bindExport(H, R.getObjectID, "vncas_cas_get_objectid");
    detail::bindExport(H, R.store, "vncas_cas_store_object");
    detail::bindExport(H, R.load, "vncas_cas_load_object");
    detail::bindExport(H, R.getData, "vncas_loaded_object_get_data");
    detail::bindExport(H, R.stringDispose, "vncas_string_dispose");
    detail::bindExport(H, R.setOption, "vncas_cas_options_set_option");
    detail::bindExport(H, R.actionGet, "vncas_actioncache_get_for_digest");
    detail::bindExport(H, R.actionPut, "vncas_actioncache_put_for_digest");
    detail::bindExport(H, R.getRefs, "vncas_loaded_object_get_refs");
    detail::bindExport(H, R.refCount, "vncas_object_refs_get_count");
    detail::bindExport(H, R.refID, "vncas_object_refs_get_id");
    return R;
  }();
  return P;
}

/// A store opened through the plug-in on Path (with an upstream store when
/// Upstream is not empty); on failure Fail (which does not return) is called
/// with the message, or the process exits.
inline vncas_cas_handle openPluginStore(const Plugin &P, const std::string &Path,
                                        const std::string &Upstream = "",
                                        void (*Fail)(const std::string &) = nullptr) {
  vncas_options_handle O = P.optionsCreate();
  P.setPath(O, Path.c_str());
  if (!Upstream.empty())
    P.setOption(O, "upstream-path", Upstream.c_str(), nullptr);
  char *Message = nullptr;
  vncas_cas_handle H = P.create(O, &Message);
  P.optionsDispose(O);
  if (!H) {
    std::string What = "cannot open " + Path + ": " + (Message ? Message : "");
    if (Fail)
      Fail(What);
    std::fprintf(stderr, "benchmark: %s\n", What.c_str());
    std::exit(1);
  }
  return H;
}

} // namespace vorn::bench
