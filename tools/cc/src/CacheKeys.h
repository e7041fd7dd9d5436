// The action-cache keys of a compilation (SHA-256). Both share the inputs
// that decide the outputs apart from the source text: the compiler's
// identity, the key arguments, the source path, the working directory when
// -g records it, and the environment variables the compiler reads. The
// direct key adds the source file's bytes (include files are added by the
// manifest, see DirectMode.h); the preprocessed key adds the preprocessor's
// output instead.
#pragma once

#include "Arguments.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::cc {

using Key = std::array<uint8_t, 32>;

Key directKey(std::string_view Identity, const Compilation &C, std::string_view WorkingDirectory,
              std::string_view SourceBytes);
Key preprocessedKey(std::string_view Identity, const Compilation &C,
                    std::string_view WorkingDirectory, std::string_view PreprocessedBytes);

/// True when Text (a source the compiler gets without preprocessing, or the
/// preprocessor's output) holds an assembler .include or .incbin directive,
/// on its own or in an asm statement: the assembler reads that file, which
/// no key covers.
bool readsFilesOutsideTheKey(std::string_view Text);

/// A key for a named purpose under a parent key, with further fields.
class KeyBuilder {
public:
  explicit KeyBuilder(std::string_view Purpose);
  /// Adds one field, framed by its length so that fields never run together.
  KeyBuilder &add(std::string_view Field);
  KeyBuilder &add(const Key &Field);
  Key final();

private:
  std::string Buffer;
};

} // namespace vorn::cc
