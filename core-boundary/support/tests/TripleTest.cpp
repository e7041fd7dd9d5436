/*
 * Checks how a target triple is split into architecture, vendor, operating system and environment,
 * and which properties such as pointer size follow from them. The table runs each text through all
 * the getters; the second test looks at the component names, the static name lookups and equality.
 * Text that is not recognised gives Unknown values and no error.
 */
#include "vorn/support/Triple.h"

#include <gtest/gtest.h>

using namespace vorn;

namespace {

TEST(TripleTest, Table) {
  struct Case {
    const char *Text;
    Triple::ArchType Arch;
    Triple::VendorType Vendor;
    Triple::OSType OS;
    Triple::EnvironmentType Env;
    bool Is64;
    // Also false for an unknown architecture, so false alone does not mean big-endian.
    bool Little;
    // In bytes; 0 when the architecture is unknown.
    unsigned PtrSize;
  };
  // Several spellings lead to one value: arm64 to aarch64, i386 and i686 to x86, macos to MacOSX.
  // A version suffix does not affect the OS, as in "freebsd13.2". The vendor may be left out: in
  // "aarch64-linux-gnu" the second part is recognised as the OS, and "gnu" moves up to be the
  // environment.
  const Case Cases[] = {
      {"x86_64-apple-macosx13.0.0", Triple::x86_64, Triple::Apple, Triple::MacOSX,
       Triple::UnknownEnvironment, true, true, 8},
      {"arm64-apple-macos", Triple::aarch64, Triple::Apple, Triple::MacOSX,
       Triple::UnknownEnvironment, true, true, 8},
      {"arm64-apple-ios16.0", Triple::aarch64, Triple::Apple, Triple::IOS,
       Triple::UnknownEnvironment, true, true, 8},
      {"aarch64-unknown-linux-gnu", Triple::aarch64, Triple::UnknownVendor, Triple::Linux,
       Triple::GNU, true, true, 8},
      {"aarch64-linux-gnu", Triple::aarch64, Triple::UnknownVendor, Triple::Linux, Triple::GNU,
       true, true, 8},
      {"x86_64-pc-linux-gnu", Triple::x86_64, Triple::PC, Triple::Linux, Triple::GNU, true, true,
       8},
      {"x86_64-unknown-freebsd13.2", Triple::x86_64, Triple::UnknownVendor, Triple::FreeBSD,
       Triple::UnknownEnvironment, true, true, 8},
      {"i386-apple-darwin", Triple::x86, Triple::Apple, Triple::Darwin,
       Triple::UnknownEnvironment, false, true, 4},
      {"i686-pc-linux-gnu", Triple::x86, Triple::PC, Triple::Linux, Triple::GNU, false, true, 4},
      {"armv7-unknown-linux-gnueabihf", Triple::arm, Triple::UnknownVendor, Triple::Linux,
       Triple::GNUEABIHF, false, true, 4},
      {"powerpc64-unknown-linux-gnu", Triple::ppc64, Triple::UnknownVendor, Triple::Linux,
       Triple::GNU, true, false, 8},
      {"x86_64-apple-macosx-macho", Triple::x86_64, Triple::Apple, Triple::MacOSX, Triple::MachO,
       true, true, 8},
      {"", Triple::UnknownArch, Triple::UnknownVendor, Triple::UnknownOS,
       Triple::UnknownEnvironment, false, false, 0},
      {"sparc-sun-solaris", Triple::UnknownArch, Triple::UnknownVendor, Triple::UnknownOS,
       Triple::UnknownEnvironment, false, false, 0},
  };
  for (const Case &C : Cases) {
    Triple T(C.Text);
    // The text is kept as given: "arm64-apple-macos" stays so even though its parsed architecture
    // is aarch64.
    EXPECT_EQ(T.str(), C.Text);
    EXPECT_EQ(T.getArch(), C.Arch) << C.Text;
    EXPECT_EQ(T.getVendor(), C.Vendor) << C.Text;
    EXPECT_EQ(T.getOS(), C.OS) << C.Text;
    EXPECT_EQ(T.getEnvironment(), C.Env) << C.Text;
    EXPECT_EQ(T.isArch64Bit(), C.Is64) << C.Text;
    EXPECT_EQ(T.isLittleEndian(), C.Little) << C.Text;
    EXPECT_EQ(T.getPointerSize(), C.PtrSize) << C.Text;
  }
}

TEST(TripleTest, ComponentsAndNames) {
  Triple T("x86_64-apple-macosx13.0.0");
  EXPECT_EQ(T.getArchName(), "x86_64");
  EXPECT_EQ(T.getVendorName(), "apple");
  // The component name keeps the version suffix that getOS() leaves out.
  EXPECT_EQ(T.getOSName(), "macosx13.0.0");
  EXPECT_EQ(T.getEnvironmentName(), "");
  EXPECT_TRUE(T.isOSDarwin());
  EXPECT_EQ(Triple::getArchTypeName(Triple::aarch64), "aarch64");
  EXPECT_EQ(Triple::getArchTypeForName("arm64"), Triple::aarch64);
  EXPECT_TRUE(Triple().empty());
  // The texts differ in both architecture and OS spelling, so equality has to go by the parsed
  // values.
  EXPECT_EQ(Triple("arm64-apple-macos"), Triple("aarch64-apple-macosx"));
}

} // namespace
