/*
 * Opens the store that a specification names and looks objects up in it. openSession chooses
 * between Redis, another identifier with a scheme, and a directory, and fills only the members
 * that kind of store has. Commands then go through loadObject, or through requireDisk when they
 * need the directory instance.
 */
#include "Session.h"

#include "vorn/cas/remote/RemoteCAS.h"

namespace vorn::cas::tool {

Expected<ondisk::UnifiedOnDiskCache *> Session::requireDisk(std::string_view Command) const {
  // Disk is set only by the directory branch of openSession, so Redis and other identifiers end
  // here.
  if (!Disk)
    return createStringError(std::errc::not_supported,
                             "'" + std::string(Command) + "' needs an on-disk store, not '" +
                                 Spec + "'");
  return Disk.get();
}

Expected<ObjectProxy> Session::loadObject(std::string_view Text) const {
  Expected<CASID> ID = CAS->parseID(Text);
  if (!ID)
    return ID.takeError();
  // Text that parses may still name nothing stored; that gets its own error, apart from a
  // malformed ID.
  std::optional<ObjectRef> Ref = CAS->getReference(*ID);
  if (!Ref)
    return createStringError(std::errc::no_such_file_or_directory,
                             "no object " + ID->toString() + " in '" + Spec + "'");
  return CAS->getProxy(*Ref);
}

Expected<Session> openSession(std::string_view Spec, OpenMode Mode) {
  Session S;
  S.Spec = std::string(Spec);
  if (Spec.empty())
    return createStringError(std::errc::invalid_argument, "no store given (--cas=<dir>)");
  if (remote::isRedisIdentifier(Spec)) {
    Expected<remote::RemoteDatabases> D = remote::openRemoteDatabases(Spec);
    if (!D)
      return D.takeError();
    // Shown in place of the identifier, which may hold a password.
    S.Spec = D->Remote->describe();
    S.Remote = std::move(D->Remote);
    S.CAS = std::move(D->CAS);
    S.AC = std::move(D->AC);
    return S;
  }
  if (Spec.find("://") != std::string_view::npos) {
    // Other kinds of store answer through their object store alone.
    Expected<std::shared_ptr<ObjectStore>> CAS = createCASFromIdentifier(Spec, Mode);
    if (!CAS)
      return CAS.takeError();
    S.CAS = std::move(*CAS);
    return S;
  }
  Expected<OnDiskDatabases> D = openOnDiskDatabases(Spec, Mode);
  if (!D)
    return D.takeError();
  S.Disk = std::move(D->Cache);
  S.CAS = std::move(D->CAS);
  S.AC = std::move(D->AC);
  return S;
}

} // namespace vorn::cas::tool
