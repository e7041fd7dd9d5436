/*
 * Supplies the parts of ObjectStore that are built on the operations of a concrete store. The
 * getProxy overloads lead into one another, from digest to ref to load(), which turns the empty
 * result of loadIfExists() into a "missing object" error. Callers that accept absence should use
 * loadIfExists() instead.
 */
#include "vorn/cas/ObjectStore.h"

namespace vorn::cas {

ObjectStore::~ObjectStore() = default;

Expected<CASID> ObjectStore::parseID(std::string_view Text) const {
  return CASID::parse(Text, Schema.DigestSize);
}

// Yields a default CASID when the store cannot name the object behind the handle.
CASID ObjectStore::getID(ObjectHandle H) const {
  if (std::optional<ObjectRef> Ref = getRefOfHandle(H))
    return getID(*Ref);
  return CASID();
}

Expected<ObjectHandle> ObjectStore::load(ObjectRef Ref) {
  Expected<std::optional<ObjectHandle>> H = loadIfExists(Ref);
  if (!H)
    return H.takeError();
  if (!*H)
    return createStringError(std::errc::no_such_file_or_directory,
                             "missing object: " + getID(Ref).toString());
  return **H;
}

Expected<ObjectProxy> ObjectStore::getProxy(const CASID &ID) {
  std::optional<ObjectRef> Ref = getReference(ID);
  if (!Ref)
    return createStringError(std::errc::no_such_file_or_directory,
                             "missing object: " + ID.toString());
  return getProxy(*Ref);
}

Expected<ObjectProxy> ObjectStore::getProxy(ObjectRef Ref) {
  Expected<ObjectHandle> H = load(Ref);
  if (!H)
    return H.takeError();
  return ObjectProxy(*this, Ref, *H);
}

Expected<ObjectProxy> ObjectStore::getProxy(Expected<ObjectRef> Ref) {
  if (!Ref)
    return Ref.takeError();
  return getProxy(*Ref);
}

Expected<CASID> readCASIDBuffer(const ObjectStore &CAS, std::string_view Buffer) {
  std::string_view Text = Buffer;
  // Removes one newline at most; a second one stays in the text given to parseID().
  if (!Text.empty() && Text.back() == '\n')
    Text.remove_suffix(1);
  return CAS.parseID(Text);
}

} // namespace vorn::cas
