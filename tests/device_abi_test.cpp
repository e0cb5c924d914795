// The device build is what the handheld runs: 32-bit ARM, EABI version 5,
// software floating point.

#include <gtest/gtest.h>

#include <elf.h>

#include <cstdlib>
#include <fstream>

namespace {

TEST(DeviceBinary, IsArmEabi5SoftFloat)
{
    const char *path = std::getenv("SPLASH_DEVICE_BINARY");
    ASSERT_NE(path, nullptr) << "SPLASH_DEVICE_BINARY names the device build";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing: run make device";
    Elf32_Ehdr header{};
    in.read(reinterpret_cast<char *>(&header), sizeof header);
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(sizeof header));

    ASSERT_EQ(std::string(reinterpret_cast<const char *>(header.e_ident), SELFMAG), ELFMAG);
    EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(header.e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(header.e_machine, EM_ARM);
    EXPECT_EQ(EF_ARM_EABI_VERSION(header.e_flags), EF_ARM_EABI_VER5);
    EXPECT_TRUE(header.e_flags & EF_ARM_ABI_FLOAT_SOFT) << std::hex << header.e_flags;
    EXPECT_FALSE(header.e_flags & EF_ARM_ABI_FLOAT_HARD) << std::hex << header.e_flags;
}

}  // namespace
