// Lexical path operations on '/'-separated paths. Nothing here touches the
// file system.
#pragma once

#include <string>
#include <string_view>

namespace vorn::sys::path {

/// Only POSIX paths exist here; `native` is accepted for callers that name it.
enum class Style { native, posix };

inline bool is_separator(char C, Style = Style::native) { return C == '/'; }
inline std::string_view get_separator(Style = Style::native) { return "/"; }

/// Appends each non-empty component to Path with exactly one '/' between
/// them: "a" + "b" gives "a/b", "a/" + "/b" gives "a/b". An absolute
/// component does not reset Path.
void append(std::string &Path, std::string_view A, std::string_view B = {},
            std::string_view C = {}, std::string_view D = {});
void append(std::string &Path, Style S, std::string_view A, std::string_view B = {},
            std::string_view C = {}, std::string_view D = {});

/// The last component: "a/b.o" -> "b.o", "a/" -> ".", "/" -> "/", "" -> "".
std::string_view filename(std::string_view Path, Style S = Style::native);
/// Everything before the last component, without trailing separators:
/// "a/b/c" -> "a/b", "/a" -> "/", "a" -> "".
std::string_view parent_path(std::string_view Path, Style S = Style::native);
/// filename without its extension: "a/b.tar.gz" -> "b.tar"; "." and ".."
/// and names starting with their only dot are kept whole.
std::string_view stem(std::string_view Path, Style S = Style::native);
/// The extension with its dot: "b.tar.gz" -> ".gz"; "" when there is none.
std::string_view extension(std::string_view Path, Style S = Style::native);

bool is_absolute(std::string_view Path, Style S = Style::native);
bool has_parent_path(std::string_view Path, Style S = Style::native);

/// Drops the last component (and the separator before it).
void remove_filename(std::string &Path, Style S = Style::native);
/// Replaces (or adds) the extension; Ext may start with a dot or not, and
/// may be empty to remove the extension.
void replace_extension(std::string &Path, std::string_view Ext, Style S = Style::native);

} // namespace vorn::sys::path
