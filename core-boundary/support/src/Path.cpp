/*
 * Edits and splits paths purely as text, with '/' as the only separator whatever Style is passed;
 * the file system is never consulted. The query functions return views into the given path or
 * string literals, so the path must outlive them. stem and extension build on filename, while
 * remove_filename and replace_extension shorten the string by the lengths those queries report.
 */
#include "vorn/support/Path.h"

namespace vorn::sys::path {

namespace {
std::string_view stripTrailingSeparators(std::string_view P) {
  // Stops at one character so that a root "/" survives.
  while (P.size() > 1 && P.back() == '/')
    P.remove_suffix(1);
  return P;
}
} // namespace

void append(std::string &Path, Style S, std::string_view A, std::string_view B,
            std::string_view C, std::string_view D) {
  (void)S;
  for (std::string_view Component : {A, B, C, D}) {
    if (Component.empty())
      continue;
    bool PathEndsWithSep = !Path.empty() && Path.back() == '/';
    bool StartsWithSep = Component.front() == '/';
    // Exactly one separator joins the pieces here: "a/" plus "//b" gives "a/b". When only one side
    // has a slash, the component is appended unchanged, so "a" plus "/b" also gives "a/b".
    if (PathEndsWithSep && StartsWithSep) {
      while (!Component.empty() && Component.front() == '/')
        Component.remove_prefix(1);
    } else if (!Path.empty() && !PathEndsWithSep && !StartsWithSep) {
      Path += '/';
    }
    Path += Component;
  }
}

void append(std::string &Path, std::string_view A, std::string_view B, std::string_view C,
            std::string_view D) {
  append(Path, Style::native, A, B, C, D);
}

std::string_view filename(std::string_view Path, Style) {
  if (Path.empty())
    return Path;
  if (Path.find_first_not_of('/') == std::string_view::npos)
    return "/";
  // A trailing slash names the directory itself: "a/b/" gives ".", while parent_path gives "a/b".
  if (Path.back() == '/')
    return ".";
  size_t Sep = Path.rfind('/');
  return Sep == std::string_view::npos ? Path : Path.substr(Sep + 1);
}

std::string_view parent_path(std::string_view Path, Style) {
  size_t Sep = Path.rfind('/');
  if (Sep == std::string_view::npos)
    return {};
  if (Path.find_first_not_of('/') == std::string_view::npos)
    return {};
  std::string_view Parent = Path.substr(0, Sep);
  // Only slashes precede the last component, so the parent is the root: "/a" and "//a" both give
  // "/".
  if (Parent.empty() || Parent.find_first_not_of('/') == std::string_view::npos)
    return Path.substr(0, 1);
  return stripTrailingSeparators(Parent);
}

std::string_view stem(std::string_view Path, Style S) {
  std::string_view Name = filename(Path, S);
  if (Name == "." || Name == "..")
    return Name;
  size_t Dot = Name.rfind('.');
  // A leading dot starts a hidden name, not an extension: ".profile" is all stem, while "a.tar.gz"
  // splits into "a.tar" and ".gz".
  if (Dot == std::string_view::npos || Dot == 0)
    return Name;
  return Name.substr(0, Dot);
}

std::string_view extension(std::string_view Path, Style S) {
  std::string_view Name = filename(Path, S);
  if (Name == "." || Name == "..")
    return {};
  size_t Dot = Name.rfind('.');
  if (Dot == std::string_view::npos || Dot == 0)
    return {};
  return Name.substr(Dot);
}

bool is_absolute(std::string_view Path, Style) { return !Path.empty() && Path.front() == '/'; }

bool has_parent_path(std::string_view Path, Style S) { return !parent_path(Path, S).empty(); }

void remove_filename(std::string &Path, Style S) {
  // Resizing works because parent_path returns a prefix of Path or nothing. "a/b.txt" becomes "a",
  // without the slash.
  Path.resize(parent_path(Path, S).size());
}

void replace_extension(std::string &Path, std::string_view Ext, Style S) {
  std::string_view Old = extension(Path, S);
  // A non-empty extension is the tail of Path, so cutting its length removes just that: "a/b.txt"
  // with "o" becomes "a/b.o".
  if (!Old.empty())
    Path.resize(Path.size() - Old.size());
  if (Ext.empty())
    return;
  if (Ext.front() != '.')
    Path += '.';
  Path += Ext;
}

} // namespace vorn::sys::path
