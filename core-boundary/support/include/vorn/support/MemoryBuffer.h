// A read-only block of bytes, read from a file or copied from memory, always
// followed by one NUL byte past its end so that text parsers may rely on a
// terminator.
#pragma once

#include "vorn/support/Error.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

class MemoryBuffer {
public:
  MemoryBuffer(const MemoryBuffer &) = delete;
  MemoryBuffer &operator=(const MemoryBuffer &) = delete;

  /// Reads the whole file. IsText, RequiresNullTerminator and IsVolatile are
  /// accepted for callers that state them: the bytes are read as they are,
  /// and a NUL always follows. Errors are FileErrors naming the path.
  static Expected<std::unique_ptr<MemoryBuffer>> getFile(std::string_view Path,
                                                         bool IsText = false,
                                                         bool RequiresNullTerminator = true,
                                                         bool IsVolatile = false);
  /// A copy of Data named Identifier.
  static std::unique_ptr<MemoryBuffer> getMemBufferCopy(std::string_view Data,
                                                        std::string_view Identifier = "");

  const char *getBufferStart() const { return Data.data(); }
  const char *getBufferEnd() const { return Data.data() + Data.size(); }
  size_t getBufferSize() const { return Data.size(); }
  std::string_view getBuffer() const { return Data; }
  /// The path it was read from, or the identifier it was given.
  const std::string &getBufferIdentifier() const { return Identifier; }

private:
  MemoryBuffer(std::string Data, std::string Identifier)
      : Data(std::move(Data)), Identifier(std::move(Identifier)) {}
  // std::string keeps a NUL after its last byte.
  std::string Data;
  std::string Identifier;
};

} // namespace vorn
