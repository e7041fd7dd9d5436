/*
 * Checks the path helpers through tables of input and expected text: joining components, splitting
 * a path into its parts, and editing one in place. The results are compared as strings, so none of
 * the named files has to exist. The edit test runs all its steps on one string, so each
 * expectation rests on the step before it.
 */
#include "vorn/support/Path.h"

#include <gtest/gtest.h>

#include <string>

using namespace vorn;
using namespace vorn::sys;

namespace {

TEST(PathTest, Append) {
  struct Case {
    std::string Start;
    std::string_view A, B, C;
    std::string Want;
  };
  // An empty component adds no separator, so "a" with "" and "b" gives "a/b". A join ends up with
  // one separator whichever side brings it: "a/" and "/b" give "a/b" too.
  const Case Cases[] = {
      {"", "a", "", "", "a"},
      {"a", "b", "", "", "a/b"},
      {"a/", "b", "", "", "a/b"},
      {"a/", "/b", "", "", "a/b"},
      {"a", "/b", "", "", "a/b"},
      {".", "x.o", "", "", "./x.o"},
      {"out", "dir/sub", "f.o", "", "out/dir/sub/f.o"},
      {"/", "v1.1/v9.data", "", "", "/v1.1/v9.data"},
      {"/cas", "v1.log", "", "", "/cas/v1.log"},
      {"a", "", "b", "", "a/b"},
      {"", "", "", "", ""},
  };
  for (const Case &C : Cases) {
    std::string P = C.Start;
    path::append(P, C.A, C.B, C.C);
    EXPECT_EQ(P, C.Want) << C.Start << " + " << C.A;
    // append changes its first argument, so the overload that takes a style needs a fresh copy of
    // Start.
    std::string Q = C.Start;
    path::append(Q, path::Style::native, C.A, C.B, C.C);
    EXPECT_EQ(Q, C.Want);
  }
}

TEST(PathTest, Decomposition) {
  struct Case {
    std::string_view Path, Filename, Parent, Stem, Extension;
  };
  // A trailing slash stands for the directory itself: "a/" has the filename "." and the parent
  // "a". A leading dot starts no extension, so ".hidden" is all stem.
  const Case Cases[] = {
      {"a/b.o", "b.o", "a", "b", ".o"},
      {"/usr/lib/x.tar.gz", "x.tar.gz", "/usr/lib", "x.tar", ".gz"},
      {"/a", "a", "/", "a", ""},
      {"a", "a", "", "a", ""},
      {"a/", ".", "a", ".", ""},
      {"/", "/", "", "/", ""},
      {"", "", "", "", ""},
      {"dir/.hidden", ".hidden", "dir", ".hidden", ""},
      {"a//b", "b", "a", "b", ""},
      {"x.o.casid", "x.o.casid", "", "x.o", ".casid"},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(path::filename(C.Path), C.Filename) << C.Path;
    EXPECT_EQ(path::parent_path(C.Path), C.Parent) << C.Path;
    EXPECT_EQ(path::stem(C.Path), C.Stem) << C.Path;
    EXPECT_EQ(path::extension(C.Path), C.Extension) << C.Path;
    EXPECT_EQ(path::has_parent_path(C.Path), !C.Parent.empty()) << C.Path;
  }
  EXPECT_TRUE(path::is_absolute("/x"));
  EXPECT_FALSE(path::is_absolute("x/y"));
  EXPECT_FALSE(path::is_absolute(""));
}

TEST(PathTest, Edits) {
  std::string P = "dir/file.o";
  path::replace_extension(P, "casid");
  EXPECT_EQ(P, "dir/file.casid");
  path::replace_extension(P, ".o");
  EXPECT_EQ(P, "dir/file.o");
  path::replace_extension(P, "");
  EXPECT_EQ(P, "dir/file");
  path::remove_filename(P);
  EXPECT_EQ(P, "dir");
  path::remove_filename(P);
  EXPECT_EQ(P, "");
}

} // namespace
