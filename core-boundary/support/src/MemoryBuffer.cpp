/*
 * Creates heap-allocated MemoryBuffer objects that hold their contents as a string together with a
 * name, either by reading a whole file or by copying memory.
 */
#include "vorn/support/MemoryBuffer.h"

#include "ReadWholeFile.h"

namespace vorn {

// The three flags have no effect: the file is read into a string either way. A read failure is
// passed on as the Error, and no buffer is made.
Expected<std::unique_ptr<MemoryBuffer>> MemoryBuffer::getFile(std::string_view Path, bool IsText,
                                                              bool RequiresNullTerminator,
                                                              bool IsVolatile) {
  (void)IsText;
  (void)RequiresNullTerminator;
  (void)IsVolatile;
  std::string Data;
  if (Error E = detail::readWholeFile(Path, Data))
    return E;
  return std::unique_ptr<MemoryBuffer>(new MemoryBuffer(std::move(Data), std::string(Path)));
}

std::unique_ptr<MemoryBuffer> MemoryBuffer::getMemBufferCopy(std::string_view Data,
                                                             std::string_view Identifier) {
  return std::unique_ptr<MemoryBuffer>(
      new MemoryBuffer(std::string(Data), std::string(Identifier)));
}

} // namespace vorn
