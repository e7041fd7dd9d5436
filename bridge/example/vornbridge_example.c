/* A small host of libvornbridge: loads the plug-in with dlopen, opens a store,
 * stores a leaf and a root that references it, prints their CAS IDs, loads the
 * root back, and records and looks up an action-cache entry for it.
 *
 * usage: vorn-bridge-example <plug-in library> <store directory>
 */
#include "vornbridge/vornbridge.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The exports this host calls, looked up by name; their types come from the
 * header. */
struct bridge {
  /* These pointers are null until bind_all fills them, and the callers don't test them, so
     bind_all has to run before the first call through api. */
  vncas_get_plugin_version_fn get_plugin_version;
  vncas_string_dispose_fn string_dispose;
  vncas_cas_options_create_fn options_create;
  vncas_cas_options_dispose_fn options_dispose;
  vncas_cas_options_set_ondisk_path_fn options_set_ondisk_path;
  vncas_cas_create_fn cas_create;
  vncas_cas_dispose_fn cas_dispose;
  vncas_cas_get_hash_schema_name_fn get_hash_schema_name;
  vncas_digest_parse_fn digest_parse;
  vncas_digest_print_fn digest_print;
  vncas_objectid_get_digest_fn objectid_get_digest;
  vncas_cas_get_objectid_fn get_objectid;
  vncas_cas_store_object_fn store_object;
  vncas_cas_load_object_fn load_object;
  vncas_loaded_object_get_data_fn loaded_object_get_data;
  vncas_loaded_object_get_refs_fn loaded_object_get_refs;
  vncas_object_refs_get_count_fn object_refs_get_count;
  vncas_object_refs_get_id_fn object_refs_get_id;
  vncas_actioncache_get_for_digest_fn actioncache_get;
  vncas_actioncache_put_for_digest_fn actioncache_put;
};

static void *library;
static struct bridge api;
/* Stays null until cas_create succeeds. fail reads it to decide whether there is a store to
   dispose of. */
static vncas_cas_handle cas;

/* A null symbol counts as a missing export. It exits directly instead of through fail, because
   fail calls through api, which may be only partly bound at this point. */
static void *lookup(const char *name) {
  void *symbol = dlsym(library, name);
  if (!symbol) {
    fprintf(stderr, "vorn-bridge-example: missing export %s\n", name);
    exit(1);
  }
  return symbol;
}

/* dlsym answers an object pointer; the copy turns it into a function pointer
 * without a cast that ISO C leaves undefined. */
#define BIND(field, name)                                                                      \
  do {                                                                                         \
    void *symbol = lookup(name);                                                               \
    memcpy(&api.field, &symbol, sizeof(symbol));                                               \
  } while (0)

/* BIND copies raw bytes, so the compiler can't notice a name paired with the wrong field. A new
   export needs a member in the struct and a line here, and the two must agree in type. */
static void bind_all(void) {
  BIND(get_plugin_version, "vncas_get_plugin_version");
  BIND(string_dispose, "vncas_string_dispose");
  BIND(options_create, "vncas_cas_options_create");
  BIND(options_dispose, "vncas_cas_options_dispose");
  BIND(options_set_ondisk_path, "vncas_cas_options_set_ondisk_path");
  BIND(cas_create, "vncas_cas_create");
  BIND(cas_dispose, "vncas_cas_dispose");
  BIND(get_hash_schema_name, "vncas_cas_get_hash_schema_name");
  BIND(digest_parse, "vncas_digest_parse");
  BIND(digest_print, "vncas_digest_print");
  BIND(objectid_get_digest, "vncas_objectid_get_digest");
  BIND(get_objectid, "vncas_cas_get_objectid");
  BIND(store_object, "vncas_cas_store_object");
  BIND(load_object, "vncas_cas_load_object");
  BIND(loaded_object_get_data, "vncas_loaded_object_get_data");
  BIND(loaded_object_get_refs, "vncas_loaded_object_get_refs");
  BIND(object_refs_get_count, "vncas_object_refs_get_count");
  BIND(object_refs_get_id, "vncas_object_refs_get_id");
  BIND(actioncache_get, "vncas_actioncache_get_for_digest");
  BIND(actioncache_put, "vncas_actioncache_put_for_digest");
}

/* Reports a failed call with the plug-in's message, then ends the run. */
static void fail(const char *what, char *message) {
  /* The message has to be printed before string_dispose releases it. */
  fprintf(stderr, "vorn-bridge-example: %s: %s\n", what, message ? message : "(no message)");
  api.string_dispose(message);
  /* If opening the store is what failed, cas is still null and there is nothing to dispose of. */
  if (cas)
    api.cas_dispose(cas);
  exit(1);
}

/* Prints "<label>: <CAS ID>" for an object of the store. */
static void print_id(const char *label, vncas_objectid id) {
  vncas_digest digest = api.objectid_get_digest(cas, id);
  char *printed = NULL;
  /* A nonzero return means failure. No error pointer is passed, so fail prints "(no message)"
     here. */
  if (api.digest_print(cas, digest.bytes, digest.size, &printed, NULL))
    fail("printing a CAS ID", NULL);
  printf("%s: %s\n", label, printed);
  api.string_dispose(printed);
}

/* Stores the text without its terminating null, so "hello from a leaf" becomes 17 bytes of data.
   With a count of 0, refs may be NULL, as for the leaf. The id is read only after the call reports
   success, since it is uninitialized until then. */
static vncas_objectid store(const char *text, const vncas_objectid *refs, size_t count) {
  vncas_data data = {text, strlen(text)};
  vncas_objectid id;
  char *error = NULL;
  if (api.store_object(cas, data, refs, count, &id, &error))
    fail("storing an object", error);
  return id;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <plug-in library> <store directory>\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW makes unresolved symbols fail here, where dlerror can explain them, rather than in a
     later call. RTLD_LOCAL keeps the plug-in's symbols out of the global scope, so lookup goes
     through this handle. */
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    fprintf(stderr, "vorn-bridge-example: cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  bind_all();

  uint32_t major = 0, minor = 0;
  api.get_plugin_version(&major, &minor);
  printf("plug-in version: %u.%u\n", (unsigned)major, (unsigned)minor);

  char *error = NULL;
  vncas_options_handle options = api.options_create();
  api.options_set_ondisk_path(options, argv[2]);
  cas = api.cas_create(options, &error);
  /* Disposed before the check, so the options are released whether or not the store opened. */
  api.options_dispose(options);
  if (!cas)
    fail("opening the store", error);

  char *schema = api.get_hash_schema_name(cas);
  printf("hash schema name: %s\n", schema);
  api.string_dispose(schema);

  /* The leaf goes first because the root needs its id; &leaf with a count of 1 serves as a
     one-element array. */
  vncas_objectid leaf = store("hello from a leaf", NULL, 0);
  print_id("stored leaf", leaf);
  vncas_objectid root = store("hello from the root", &leaf, 1);
  print_id("stored root", root);

  /* The printed form parses back to the same object. */
  vncas_digest digest = api.objectid_get_digest(cas, root);
  char *printed = NULL;
  api.digest_print(cas, digest.bytes, digest.size, &printed, NULL);
  uint8_t parsed[20];
  /* Success is a return equal to the buffer size, 20; any other value takes the failure path. */
  if (api.digest_parse(cas, printed, parsed, sizeof(parsed), &error) != sizeof(parsed))
    fail("parsing a CAS ID", error);
  api.string_dispose(printed);
  vncas_objectid again;
  if (api.get_objectid(cas, parsed, sizeof(parsed), &again, &error))
    fail("looking up a digest", error);
  printf("parsed back to the same object: %s\n", again.opaque == root.opaque ? "yes" : "no");

  vncas_loaded_object loaded;
  vncas_lookup_result result = api.load_object(cas, root, &loaded, &error);
  if (result == VNCAS_LOOKUP_ERROR)
    fail("loading the root", error);
  if (result == VNCAS_LOOKUP_NOT_FOUND)
    fail("loading the root", NULL);
  vncas_data data = api.loaded_object_get_data(cas, loaded);
  vncas_object_refs refs = api.loaded_object_get_refs(cas, loaded);
  size_t count = api.object_refs_get_count(cas, refs);
  /* The precision bounds the print by data.size, so the bytes need no terminating null. For the
     root stored above this gives 19 bytes and "1 reference", without the plural s. */
  printf("loaded root: \"%.*s\" (%zu bytes, %zu reference%s)\n", (int)data.size,
         (const char *)data.bytes, data.size, count, count == 1 ? "" : "s");
  for (size_t i = 0; i != count; ++i) {
    /* Room for the 10 characters of "reference ", up to 20 digits of a 64-bit index and the null:
       31 bytes. */
    char label[32];
    snprintf(label, sizeof(label), "reference %zu", i);
    print_id(label, api.object_refs_get_id(cas, refs, i));
  }

  static const char key[] = "example-key";
  /* sizeof counts the terminating null, so the key is 12 - 1 = 11 bytes. The lookup below must
     pass the same length to name the same key. */
  if (api.actioncache_put(cas, (const uint8_t *)key, sizeof(key) - 1, root, false, &error))
    fail("recording an action-cache entry", error);
  printf("action cache: recorded \"%s\"\n", key);
  vncas_objectid value;
  result = api.actioncache_get(cas, (const uint8_t *)key, sizeof(key) - 1, &value, false, &error);
  if (result == VNCAS_LOOKUP_ERROR)
    fail("looking up an action-cache entry", error);
  if (result == VNCAS_LOOKUP_NOT_FOUND)
    fail("looking up an action-cache entry", NULL);
  print_id("action cache: found", value);

  /* The store goes before the library, because cas_dispose is code inside the plug-in and its
     pointer is no longer valid after dlclose. */
  api.cas_dispose(cas);
  dlclose(library);
  return 0;
}
