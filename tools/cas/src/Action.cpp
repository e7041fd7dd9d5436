// action get KEY / action put KEY ID: the action cache, the key given as
// hexadecimal bytes or as "@file" (the file's bytes).
#include "Commands.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/Hex.h"
#include "vorn/support/raw_ostream.h"

namespace vorn::cas::tool {

namespace {

// Turns the key argument into raw bytes. The "@" form takes the file's content unchanged, with no
// hexadecimal decoding.
Expected<std::vector<uint8_t>> parseKey(std::string_view Text) {
  if (Text.starts_with("@")) {
    Expected<std::vector<char>> Bytes = sys::fs::readFile(Text.substr(1));
    if (!Bytes)
      return Bytes.takeError();
    return std::vector<uint8_t>(Bytes->begin(), Bytes->end());
  }
  // Two digits make one byte, so "0a1f" gives 0x0a, 0x1f. The odd-length test comes first, so
  // decodeHex never sees text such as "abc" that does not fit the buffer.
  std::vector<uint8_t> Key(Text.size() / 2);
  if (Text.size() % 2 != 0 || !decodeHex(Text, Key))
    return createStringError(std::errc::invalid_argument,
                             "invalid key '" + std::string(Text) +
                                 "' (hexadecimal bytes, or @file for a file's bytes)");
  return Key;
}

} // namespace

// Words must hold the verb and key, and for put also the ID, as they are indexed directly. Any
// verb other than "get" is handled as put.
Expected<int> runAction(Session &S, const CommandArgs &A) {
  if (!S.AC)
    return createStringError(std::errc::not_supported,
                             "store '" + S.Spec + "' has no action cache");
  const std::string &Verb = A.Words[0];
  Expected<std::vector<uint8_t>> Key = parseKey(A.Words[1]);
  if (!Key)
    return Key.takeError();
  if (Verb == "get") {
    Expected<std::optional<CASID>> Value = S.AC->get(*Key);
    if (!Value)
      return Value.takeError();
    // A lookup that worked but found nothing is reported as an error too, so scripts can tell a
    // miss by the exit status.
    if (!*Value)
      return createStringError(std::errc::no_such_file_or_directory,
                               "no action-cache entry for key " + A.Words[1]);
    outs() << **Value << "\n";
    return ExitOK;
  }
  // put: the value must name an object the store holds.
  Expected<CASID> ID = S.CAS->parseID(A.Words[2]);
  if (!ID)
    return ID.takeError();
  // Checked before put, so a refused ID leaves the action cache untouched.
  if (!S.CAS->getReference(*ID))
    return createStringError(std::errc::no_such_file_or_directory,
                             "no object " + ID->toString() + " in '" + S.Spec + "'");
  if (Error E = S.AC->put(*Key, *ID))
    return E;
  return ExitOK;
}

} // namespace vorn::cas::tool
