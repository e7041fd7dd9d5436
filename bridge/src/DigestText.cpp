// The printed form of digests ("<first prefix><second prefix>vorncas://<hex>"),
// its parser, and the mapping between digests and object identifiers.
#include "BridgeStore.h"
#include "ObjectOps.h"

#include "vorn/support/Hex.h"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace vorn;
using namespace vorn::bridge;

namespace {

constexpr std::string_view Scheme = "vorncas://";
constexpr std::string_view HashSchemaName = "vorn.cas.builtin.v2[BLAKE3]";

bool startsWith(std::string_view Text, std::string_view Prefix) {
  return Text.substr(0, Prefix.size()) == Prefix;
}

/// Decodes the text form into Out; both prefixes are optional and tested once,
/// in order.
Error parsePrintedDigest(const BridgeStore &S, std::string_view Text, Digest &Out) {
  if (startsWith(Text, S.firstPrefix))
    Text.remove_prefix(S.firstPrefix.size());
  if (startsWith(Text, S.secondPrefix))
    Text.remove_prefix(S.secondPrefix.size());
  if (!startsWith(Text, Scheme))
    return createStringError(std::errc::invalid_argument,
                             "invalid cas-id '" + std::string(Text) + "'");
  std::string_view Hash = Text.substr(Scheme.size());
  if (Hash.size() != 2 * DigestSize)
    return createStringError(std::errc::invalid_argument,
                             "wrong size for cas-id hash '" + std::string(Hash) + "'");
  if (!decodeHex(Hash, Out))
    return createStringError(std::errc::invalid_argument,
                             "invalid hash in cas-id '" + std::string(Hash) + "'");
  return Error::success();
}

} // namespace

extern "C" {

VNCAS_API char *vncas_cas_get_hash_schema_name(vncas_cas_handle) {
  return copyToCString(HashSchemaName);
}

VNCAS_API bool vncas_digest_print(vncas_cas_handle Handle, const uint8_t *Bytes, size_t Size,
                                  char **Out, char ** /*never written*/) {
  const BridgeStore *S = unwrap(Handle);
  // This export has no error text to give; a call it cannot serve answers
  // failure and a null string.
  if (!S || !Out || (!Bytes && Size != 0)) {
    if (Out)
      *Out = nullptr;
    return true;
  }
  // The text goes straight into the buffer handed out: no other heap memory.
  size_t Length = S->firstPrefix.size() + S->secondPrefix.size() + Scheme.size() + 2 * Size;
  char *Text = static_cast<char *>(std::malloc(Length + 1));
  if (!Text) {
    *Out = nullptr;
    return true;
  }
  char *P = Text;
  auto put = [&P](std::string_view Piece) {
    if (!Piece.empty())
      std::memcpy(P, Piece.data(), Piece.size());
    P += Piece.size();
  };
  put(S->firstPrefix);
  put(S->secondPrefix);
  put(Scheme);
  P = writeHex(std::span<const uint8_t>(Bytes, Size), P);
  *P = '\0';
  *Out = Text;
  return false;
}

VNCAS_API size_t vncas_digest_parse(vncas_cas_handle Handle, const char *Text, uint8_t *Buffer,
                                    size_t BufferSize, char **ErrorSlot) {
  // Too small a buffer tells the caller the size it needs; nothing else runs.
  if (BufferSize < DigestSize)
    return DigestSize;
  const BridgeStore *S = unwrap(Handle);
  if (!S) {
    reportError(nullStoreError("vncas_digest_parse"), ErrorSlot);
    return 0;
  }
  if (!Buffer) {
    reportError(createStringError(std::errc::invalid_argument,
                                  "vncas_digest_parse: the output buffer is null"),
                ErrorSlot);
    return 0;
  }
  // Decoded into scratch first, so a failure leaves the host's buffer alone.
  Digest Scratch;
  if (Error E = parsePrintedDigest(*S, Text ? std::string_view(Text) : std::string_view(),
                                   Scratch)) {
    reportError(std::move(E), ErrorSlot);
    return 0;
  }
  std::memcpy(Buffer, Scratch.data(), DigestSize);
  return DigestSize;
}

VNCAS_API bool vncas_cas_get_objectid(vncas_cas_handle Handle, const uint8_t *Bytes, size_t Size,
                                      vncas_objectid *Out, char **ErrorSlot) {
  BridgeStore *S = unwrap(Handle);
  if (!S) {
    reportError(nullStoreError("vncas_cas_get_objectid"), ErrorSlot);
    return true;
  }
  if ((!Bytes && Size != 0) || !Out) {
    reportError(createStringError(std::errc::invalid_argument,
                                  std::string("vncas_cas_get_objectid: the ") +
                                      (Out ? "digest" : "output") + " pointer is null"),
                ErrorSlot);
    return true;
  }
  // Most digests asked for are stored already: the lookup that does not
  // insert is the shorter walk.
  std::span<const uint8_t> Digest(Bytes, Size);
  if (std::optional<ObjectID> Existing = S->primaryDB().getExistingReference(Digest)) {
    Out->opaque = Existing->getOpaqueData();
    return false;
  }
  auto ID = S->primaryDB().getReference(Digest);
  if (!ID) {
    reportError(ID.takeError(), ErrorSlot);
    return true;
  }
  Out->opaque = ID->getOpaqueData();
  return false;
}

VNCAS_API vncas_digest vncas_objectid_get_digest(vncas_cas_handle Handle, vncas_objectid Raw) {
  BridgeStore *S = unwrap(Handle);
  if (!S)
    return vncas_digest{nullptr, 0};
  // No error result here: an identifier that names no object gives an empty
  // view.
  auto ID = checkObjectID(*S, Raw.opaque, "vncas_objectid_get_digest");
  if (!ID) {
    consumeError(ID.takeError());
    return vncas_digest{nullptr, 0};
  }
  std::span<const uint8_t> D = S->primaryDB().getDigest(*ID);
  return vncas_digest{D.data(), D.size()};
}

} // extern "C"
