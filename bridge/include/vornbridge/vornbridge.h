/* The exported interface of libvornbridge, for hosts in C and C++.
 *
 * A host loads libvornbridge.so.21.1 at run time and calls only these
 * functions. Every export has the symbol version VORN_21.1.
 *
 * Ownership:
 *   - Every string the library hands out (error messages, printed CAS IDs, the
 *     hash schema name, error texts given to callbacks) is a new malloc buffer
 *     that the receiver frees with vncas_string_dispose.
 *   - Digest and data views, loaded-object handles and reference ranges point
 *     into the store and stay valid while the store is open.
 *   - Options, store and cancellation handles belong to the host until their
 *     dispose call.
 *
 * Errors: a function that can fail takes a last parameter `error` (may be
 * null); on failure it stores a new copy of the message there and leaves it
 * untouched on success. Functions without a lookup answer return true on
 * failure; lookups return a vncas_lookup_result.
 *
 * What a host must know:
 *   - Concurrency: every call on one store handle may run from many threads at
 *     once, except vncas_cas_dispose, which must come after all other calls on
 *     that handle have returned (and never from a callback). An options handle
 *     is used by one thread at a time. Many processes may open one directory.
 *   - Digests are SHA-1: 20 bytes (vncas_cas_get_hash_schema_name names the
 *     schema); vncas_digest_parse needs room for 20 bytes.
 *   - "globally" matters only with an upstream store ("upstream-path"): a
 *     lookup that misses the primary store asks the upstream one and copies
 *     what it finds in; a put also pushes the object's whole graph upstream.
 *     Without an upstream store it changes nothing.
 *   - Asynchronous loads of objects the primary store lacks are served from
 *     the upstream store on a pool thread after a 100 ms delay, during which
 *     vncas_cancellable_cancel still stops them; cancellable action-cache calls
 *     wait 50 ms the same way. An object already stored is answered at once,
 *     on the calling thread.
 *   - The option "no-logging" silences the diagnostic lines the plug-in
 *     otherwise writes to standard error (one whole line at a time).
 *   - The store's size limit recorded in its directory (`vorn-cas limit`)
 *     applies at opening; vncas_cas_set_ondisk_size_limit rules this handle.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The symbol version of every export (VORN_<major>.<minor>), which is also
 * the library's soname version (libvornbridge.so.21.1). */
#define VNCAS_SYMBOL_VERSION_MAJOR 21
#define VNCAS_SYMBOL_VERSION_MINOR 1
#define VNCAS_SYMBOL_VERSION "VORN_21.1"
#define VNCAS_LIBRARY_NAME "libvornbridge.so.21.1"
/* What vncas_get_plugin_version reports: the interface version. */
#define VNCAS_PLUGIN_VERSION_MAJOR 0
#define VNCAS_PLUGIN_VERSION_MINOR 1

#if defined(__GNUC__)
#define VNCAS_API __attribute__((visibility("default")))
#else
#define VNCAS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vncas_options_record *vncas_options_handle;
typedef struct vncas_store_record *vncas_cas_handle;
typedef struct vncas_cancellable_record *vncas_cancellable_handle;

/* An object of the open store; meaningful only while that store is open. */
typedef struct {
  uint64_t opaque;
} vncas_objectid;

/* A loaded object; readable while the store is open. */
typedef struct {
  uint64_t opaque;
} vncas_loaded_object;

/* The references of a loaded object, read in place. */
typedef struct {
  uint64_t opaque_begin;
  uint64_t opaque_end;
} vncas_object_refs;

typedef struct {
  const uint8_t *bytes;
  size_t size;
} vncas_digest;

typedef struct {
  const void *bytes;
  size_t size;
} vncas_data;

typedef enum {
  VNCAS_LOOKUP_FOUND = 0,
  VNCAS_LOOKUP_NOT_FOUND = 1,
  VNCAS_LOOKUP_ERROR = 2
} vncas_lookup_result;

/* Callbacks run exactly once per asynchronous call, on a pool thread, or on the
 * calling thread before the call returns when a load is served at once. The
 * error string is non-null only with VNCAS_LOOKUP_ERROR (or failed == true)
 * and belongs to the callback's receiver. */
typedef void (*vncas_load_object_callback)(void *context, vncas_lookup_result result,
                                           vncas_loaded_object object, char *error);
typedef void (*vncas_actioncache_get_callback)(void *context, vncas_lookup_result result,
                                               vncas_objectid value, char *error);
typedef void (*vncas_actioncache_put_callback)(void *context, bool failed, char *error);

/* Version, strings, options, store lifecycle. */
VNCAS_API void vncas_get_plugin_version(uint32_t *major, uint32_t *minor);
VNCAS_API void vncas_string_dispose(char *string);

VNCAS_API vncas_options_handle vncas_cas_options_create(void);
VNCAS_API void vncas_cas_options_dispose(vncas_options_handle options);
VNCAS_API void vncas_cas_options_set_ondisk_path(vncas_options_handle options, const char *path);
/* Options: "upstream-path", "first-prefix", "second-prefix" take a value;
 * "no-logging" and "simulate-missing-objects" ignore it. */
VNCAS_API bool vncas_cas_options_set_option(vncas_options_handle options, const char *name,
                                            const char *value, char **error);
/* Accepted for compatibility; ignores its arguments. */
VNCAS_API void vncas_cas_options_set_client_version(vncas_options_handle options,
                                                    uint32_t major, uint32_t minor);

VNCAS_API vncas_cas_handle vncas_cas_create(vncas_options_handle options, char **error);
/* Lets queued and running asynchronous calls finish (callbacks included),
 * then closes the stores. */
VNCAS_API void vncas_cas_dispose(vncas_cas_handle cas);

/* Digest text form and object identifiers. */
VNCAS_API char *vncas_cas_get_hash_schema_name(vncas_cas_handle cas);
/* Returns 20 on success or when size is below 20 (nothing parsed), 0 on a
 * parse failure. */
VNCAS_API size_t vncas_digest_parse(vncas_cas_handle cas, const char *printed_digest,
                                    uint8_t *bytes, size_t size, char **error);
/* The error slot is never written. */
VNCAS_API bool vncas_digest_print(vncas_cas_handle cas, const uint8_t *digest, size_t size,
                                  char **printed_digest, char **error);
VNCAS_API bool vncas_cas_get_objectid(vncas_cas_handle cas, const uint8_t *digest, size_t size,
                                      vncas_objectid *id, char **error);
VNCAS_API vncas_digest vncas_objectid_get_digest(vncas_cas_handle cas, vncas_objectid id);

/* Objects. */
/* Yields FOUND or NOT_FOUND only; the error slot is never written. */
VNCAS_API vncas_lookup_result vncas_cas_contains_object(vncas_cas_handle cas, vncas_objectid id,
                                                        bool globally, char **error);
VNCAS_API vncas_lookup_result vncas_cas_load_object(vncas_cas_handle cas, vncas_objectid id,
                                                    vncas_loaded_object *object, char **error);
VNCAS_API bool vncas_cas_store_object(vncas_cas_handle cas, vncas_data data,
                                      const vncas_objectid *refs, size_t refs_count,
                                      vncas_objectid *id, char **error);
VNCAS_API vncas_data vncas_loaded_object_get_data(vncas_cas_handle cas,
                                                  vncas_loaded_object object);
VNCAS_API vncas_object_refs vncas_loaded_object_get_refs(vncas_cas_handle cas,
                                                         vncas_loaded_object object);
VNCAS_API size_t vncas_object_refs_get_count(vncas_cas_handle cas, vncas_object_refs refs);
/* An index at or past the count gives the zero identifier. */
VNCAS_API vncas_objectid vncas_object_refs_get_id(vncas_cas_handle cas, vncas_object_refs refs,
                                                  size_t index);

/* Action cache. */
VNCAS_API vncas_lookup_result vncas_actioncache_get_for_digest(vncas_cas_handle cas,
                                                               const uint8_t *key, size_t size,
                                                               vncas_objectid *value,
                                                               bool globally, char **error);
VNCAS_API bool vncas_actioncache_put_for_digest(vncas_cas_handle cas, const uint8_t *key,
                                                size_t size, vncas_objectid value,
                                                bool globally, char **error);

/* Asynchronous calls and cancellation. `cancellable` may be null. */
VNCAS_API void vncas_cas_load_object_async(vncas_cas_handle cas, vncas_objectid id,
                                           void *context, vncas_load_object_callback callback,
                                           vncas_cancellable_handle *cancellable);
VNCAS_API void vncas_actioncache_get_for_digest_async(vncas_cas_handle cas, const uint8_t *key,
                                                      size_t size, bool globally, void *context,
                                                      vncas_actioncache_get_callback callback,
                                                      vncas_cancellable_handle *cancellable);
VNCAS_API void vncas_actioncache_put_for_digest_async(vncas_cas_handle cas, const uint8_t *key,
                                                      size_t size, vncas_objectid value,
                                                      bool globally, void *context,
                                                      vncas_actioncache_put_callback callback,
                                                      vncas_cancellable_handle *cancellable);
VNCAS_API void vncas_cancellable_cancel(vncas_cancellable_handle cancellable);
VNCAS_API void vncas_cancellable_dispose(vncas_cancellable_handle cancellable);

/* Size limit and pruning of the primary store. */
/* The error slot is never written. */
VNCAS_API int64_t vncas_cas_get_ondisk_size(vncas_cas_handle cas, char **error);
/* 0 removes the limit; a negative limit is refused. */
VNCAS_API bool vncas_cas_set_ondisk_size_limit(vncas_cas_handle cas, int64_t size_limit,
                                               char **error);
VNCAS_API bool vncas_cas_prune_ondisk_data(vncas_cas_handle cas, char **error);

/* One function-pointer type per export, named after it with "_fn", for a
 * host that looks the exports up with dlsym:
 *
 *   vncas_cas_create_fn create = (vncas_cas_create_fn)dlsym(lib, "vncas_cas_create");
 */
typedef void (*vncas_get_plugin_version_fn)(uint32_t *major, uint32_t *minor);
typedef void (*vncas_string_dispose_fn)(char *string);
typedef vncas_options_handle (*vncas_cas_options_create_fn)(void);
typedef void (*vncas_cas_options_dispose_fn)(vncas_options_handle options);
typedef void (*vncas_cas_options_set_ondisk_path_fn)(vncas_options_handle options,
                                                     const char *path);
typedef bool (*vncas_cas_options_set_option_fn)(vncas_options_handle options, const char *name,
                                                const char *value, char **error);
typedef void (*vncas_cas_options_set_client_version_fn)(vncas_options_handle options,
                                                        uint32_t major, uint32_t minor);
typedef vncas_cas_handle (*vncas_cas_create_fn)(vncas_options_handle options, char **error);
typedef void (*vncas_cas_dispose_fn)(vncas_cas_handle cas);
typedef char *(*vncas_cas_get_hash_schema_name_fn)(vncas_cas_handle cas);
typedef size_t (*vncas_digest_parse_fn)(vncas_cas_handle cas, const char *printed_digest,
                                        uint8_t *bytes, size_t size, char **error);
typedef bool (*vncas_digest_print_fn)(vncas_cas_handle cas, const uint8_t *digest, size_t size,
                                      char **printed_digest, char **error);
typedef bool (*vncas_cas_get_objectid_fn)(vncas_cas_handle cas, const uint8_t *digest, size_t size,
                                          vncas_objectid *id, char **error);
typedef vncas_digest (*vncas_objectid_get_digest_fn)(vncas_cas_handle cas, vncas_objectid id);
typedef vncas_lookup_result (*vncas_cas_contains_object_fn)(vncas_cas_handle cas, vncas_objectid id,
                                                            bool globally, char **error);
typedef vncas_lookup_result (*vncas_cas_load_object_fn)(vncas_cas_handle cas, vncas_objectid id,
                                                        vncas_loaded_object *object, char **error);
typedef bool (*vncas_cas_store_object_fn)(vncas_cas_handle cas, vncas_data data,
                                          const vncas_objectid *refs, size_t refs_count,
                                          vncas_objectid *id, char **error);
typedef vncas_data (*vncas_loaded_object_get_data_fn)(vncas_cas_handle cas,
                                                      vncas_loaded_object object);
typedef vncas_object_refs (*vncas_loaded_object_get_refs_fn)(vncas_cas_handle cas,
                                                             vncas_loaded_object object);
typedef size_t (*vncas_object_refs_get_count_fn)(vncas_cas_handle cas, vncas_object_refs refs);
typedef vncas_objectid (*vncas_object_refs_get_id_fn)(vncas_cas_handle cas, vncas_object_refs refs,
                                                      size_t index);
typedef vncas_lookup_result (*vncas_actioncache_get_for_digest_fn)(vncas_cas_handle cas,
                                                                   const uint8_t *key, size_t size,
                                                                   vncas_objectid *value,
                                                                   bool globally, char **error);
typedef bool (*vncas_actioncache_put_for_digest_fn)(vncas_cas_handle cas, const uint8_t *key,
                                                    size_t size, vncas_objectid value,
                                                    bool globally, char **error);
typedef void (*vncas_cas_load_object_async_fn)(vncas_cas_handle cas, vncas_objectid id,
                                               void *context, vncas_load_object_callback callback,
                                               vncas_cancellable_handle *cancellable);
typedef void (*vncas_actioncache_get_for_digest_async_fn)(vncas_cas_handle cas, const uint8_t *key,
                                                          size_t size, bool globally, void *context,
                                                          vncas_actioncache_get_callback callback,
                                                          vncas_cancellable_handle *cancellable);
typedef void (*vncas_actioncache_put_for_digest_async_fn)(vncas_cas_handle cas, const uint8_t *key,
                                                          size_t size, vncas_objectid value,
                                                          bool globally, void *context,
                                                          vncas_actioncache_put_callback callback,
                                                          vncas_cancellable_handle *cancellable);
typedef void (*vncas_cancellable_cancel_fn)(vncas_cancellable_handle cancellable);
typedef void (*vncas_cancellable_dispose_fn)(vncas_cancellable_handle cancellable);
typedef int64_t (*vncas_cas_get_ondisk_size_fn)(vncas_cas_handle cas, char **error);
typedef bool (*vncas_cas_set_ondisk_size_limit_fn)(vncas_cas_handle cas, int64_t size_limit,
                                                   char **error);
typedef bool (*vncas_cas_prune_ondisk_data_fn)(vncas_cas_handle cas, char **error);

#ifdef __cplusplus
} /* extern "C" */
#endif
