// The plug-in as a host sees it: loaded with dlopen from the build's lib
// directory, every export looked up by name at its symbol version.
#pragma once

#include "vornbridge/vornbridge.h"

#include <string>

// Keeps the names of the plug-in's exports in one list, so that the pointer table below and the
// tests that walk the exports work from the same set. A user defines a macro with one parameter,
// passes it as X and undefines it again; BridgeApi turns the names into fields, and the export
// tests turn them into strings and type checks. Tests reach the functions through bridge(), and
// use pluginHandle() when they need a raw symbol lookup.
#define VNCAS_FOR_EACH_EXPORT(X)                                                               \
  X(vncas_get_plugin_version)                                                                  \
  X(vncas_string_dispose)                                                                      \
  X(vncas_cas_options_create)                                                                  \
  X(vncas_cas_options_dispose)                                                                 \
  X(vncas_cas_options_set_ondisk_path)                                                         \
  X(vncas_cas_options_set_option)                                                              \
  X(vncas_cas_options_set_client_version)                                                      \
  X(vncas_cas_create)                                                                          \
  X(vncas_cas_dispose)                                                                         \
  X(vncas_cas_get_hash_schema_name)                                                            \
  X(vncas_digest_parse)                                                                        \
  X(vncas_digest_print)                                                                        \
  X(vncas_cas_get_objectid)                                                                    \
  X(vncas_objectid_get_digest)                                                                 \
  X(vncas_cas_contains_object)                                                                 \
  X(vncas_cas_load_object)                                                                     \
  X(vncas_cas_store_object)                                                                    \
  X(vncas_loaded_object_get_data)                                                              \
  X(vncas_loaded_object_get_refs)                                                              \
  X(vncas_object_refs_get_count)                                                               \
  X(vncas_object_refs_get_id)                                                                  \
  X(vncas_actioncache_get_for_digest)                                                          \
  X(vncas_actioncache_put_for_digest)                                                          \
  X(vncas_cas_load_object_async)                                                               \
  X(vncas_actioncache_get_for_digest_async)                                                    \
  X(vncas_actioncache_put_for_digest_async)                                                    \
  X(vncas_cancellable_cancel)                                                                  \
  X(vncas_cancellable_dispose)                                                                 \
  X(vncas_cas_get_ondisk_size)                                                                 \
  X(vncas_cas_set_ondisk_size_limit)                                                           \
  X(vncas_cas_prune_ondisk_data)

namespace vorn::bridgetest {

// Calls made through this table, such as bridge().vncas_cas_create(O, &Message), go to the library
// opened at run time, not to one bound by the linker. The table is handed out as a const
// reference, so a test cannot swap a pointer for the tests after it.
struct BridgeApi {
// The operand of decltype is not evaluated, so the header supplies the type without making the
// test program link against the function. For vncas_cas_create the macro gives
// "decltype(&::vncas_cas_create) vncas_cas_create = nullptr;". The leading :: is needed because
// the field has the same name as the global function.
#define VNCAS_DECLARE_FIELD(Name) decltype(&::Name) Name = nullptr;
  // A listed name that the header does not declare stops the build here.
  VNCAS_FOR_EACH_EXPORT(VNCAS_DECLARE_FIELD)
#undef VNCAS_DECLARE_FIELD
};

/// The real file of the plug-in in the build tree.
std::string pluginPath();

/// The plug-in, loaded on first use; a failure to load or to find an export
/// ends the test program with a message.
const BridgeApi &bridge();

/// The dlopen handle behind bridge().
void *pluginHandle();

} // namespace vorn::bridgetest
