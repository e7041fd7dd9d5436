/*
 * Checks the text and the byte counts that the output streams produce when they write to strings,
 * byte vectors, files or nowhere. Many cases go through capture, which hands a fresh string stream
 * to a lambda and returns what was written. The file test writes, appends and then fails to open,
 * with block scopes that destroy each writing stream before its file is read back.
 */
#include "vorn/support/raw_ostream.h"

#include "vorn/support/FileSystem.h"
#include "vorn/support/Path.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace vorn;

namespace {

// The return value is formed before OS is destroyed, so the stream has to pass text on to S
// without relying on its destructor.
template <typename Fn> std::string capture(Fn F) {
  std::string S;
  raw_string_ostream OS(S);
  F(OS);
  return S;
}

TEST(RawOstreamTest, Numbers) {
  EXPECT_EQ(capture([](raw_ostream &OS) { OS << 0 << ' ' << -1 << ' ' << 42u; }), "0 -1 42");
  EXPECT_EQ(capture([](raw_ostream &OS) { OS << UINT64_MAX << ' ' << INT64_MIN; }),
            "18446744073709551615 -9223372036854775808");
  EXPECT_EQ(capture([](raw_ostream &OS) { OS << static_cast<unsigned char>('A') << 'b'; }), "Ab");
  EXPECT_EQ(capture([](raw_ostream &OS) { OS << 1.5; }), "1.500000e+00");
}

TEST(RawOstreamTest, IndentAndEscapes) {
  EXPECT_EQ(capture([](raw_ostream &OS) { OS.indent(0) << "|"; }), "|");
  EXPECT_EQ(capture([](raw_ostream &OS) { OS.indent(150); }), std::string(150, ' '));
  // The length counts 12 bytes: nine up to the 'e' and three unprintable ones. Those three come
  // out as octal by default, 0x7f as \177, and as hex when the flag is true.
  std::string_view Raw("a\"b\\c\td\ne\x01\x7f\xff", 12);
  EXPECT_EQ(capture([&](raw_ostream &OS) { OS.write_escaped(Raw); }),
            "a\\\"b\\\\c\\td\\ne\\001\\177\\377");
  EXPECT_EQ(capture([&](raw_ostream &OS) { OS.write_escaped(Raw, true); }),
            "a\\\"b\\\\c\\td\\ne\\x01\\x7f\\xff");
}

TEST(RawOstreamTest, VectorAndNullStreams) {
  std::vector<char> Bytes;
  raw_svector_ostream OS(Bytes);
  OS << "abc" << 12;
  EXPECT_EQ(OS.str(), "abc12");
  EXPECT_EQ(OS.tell(), 5u);
  EXPECT_EQ(std::string(Bytes.begin(), Bytes.end()), "abc12");
  nulls() << "dropped";
  EXPECT_EQ(nulls().tell(), 0u);
}

TEST(RawOstreamTest, FileStream) {
  std::string Dir;
  ASSERT_FALSE(sys::fs::createUniqueDirectory("vorn-ostream", Dir));
  std::string File = Dir;
  sys::path::append(File, "report.txt");
  {
    std::error_code EC;
    raw_fd_ostream OS(File, EC);
    ASSERT_FALSE(EC);
    // More than one buffer's worth, to cross a flush.
    for (int I = 0; I < 2000; ++I)
      OS << "line " << I << "\n";
    // The 2000 lines make 12000 bytes of fixed text and 6890 digits, 18890 in all.
    EXPECT_GT(OS.tell(), 8192u);
  }
  auto Data = sys::fs::readFile(File);
  ASSERT_TRUE(static_cast<bool>(Data));
  std::string Text(Data->begin(), Data->end());
  EXPECT_EQ(Text.rfind("line 0\nline 1\n", 0), 0u);
  EXPECT_EQ(Text.substr(Text.size() - 10), "line 1999\n");

  {
    std::error_code EC;
    raw_fd_ostream OS(File, EC, raw_fd_ostream::OF_Append);
    ASSERT_FALSE(EC);
    OS << "tail\n";
  }
  Data = sys::fs::readFile(File);
  ASSERT_TRUE(static_cast<bool>(Data));
  EXPECT_EQ(Data->size(), Text.size() + 5);

  std::error_code EC;
  std::string Bad = Dir + "/no/such/dir/file";
  raw_fd_ostream OS(Bad, EC);
  EXPECT_EQ(EC, std::errc::no_such_file_or_directory);
  // A failed open is reported through EC alone, so writing to the stream and destroying it
  // afterwards must not end the process.
  OS << "ignored";
  sys::fs::remove_directories(Dir);
}

} // namespace
