// How a compiled object is kept in the store. The object-file schema's
// ingest comes first: its block graph shares blocks with every other object
// stored that way, and ingest only answers a root after rebuilding the input
// byte for byte. Objects the schema does not take are cut into chunks at
// content-defined boundaries, so unchanged stretches of similar objects are
// still stored once.
#pragma once

#include "vorn/cas/ObjectStore.h"
#include "vorn/support/Error.h"

#include <string>
#include <string_view>

namespace vorn::cc {

enum class ObjectEncoding { Schema, Chunks };

std::string_view encodingName(ObjectEncoding E);

struct StoredObject {
  cas::ObjectRef Ref;
  ObjectEncoding Encoding;
};

/// Stores the object's bytes; Name is for error messages.
Expected<StoredObject> storeObject(cas::ObjectStore &CAS, std::string_view Bytes,
                                   std::string_view Name);

/// Rebuilds the object's bytes from what storeObject answered, into a
/// buffer reserved for ExpectedSize bytes (the size the result recorded):
/// it grows by no copies.
Expected<std::string> loadObject(cas::ObjectStore &CAS, cas::ObjectRef Ref,
                                 ObjectEncoding Encoding, size_t ExpectedSize);

} // namespace vorn::cc
