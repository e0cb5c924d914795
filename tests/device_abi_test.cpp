// The device builds are for the handheld's ABI: 32-bit ARM, EABI version 5,
// software floating point. The deployable one is a single static, stripped
// executable; the one qemu-arm runs on X11 uses Debian's shared libraries.
// The static one runs on an ARMv5TE processor and on nothing older.

#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

using namespace harness;

namespace {

struct Elf {
    Elf32_Ehdr header{};
    std::vector<Elf32_Phdr> segments;
    std::vector<Elf32_Shdr> sections;
    std::string bytes;

    explicit Elf(const std::filesystem::path &path)
    {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            throw std::runtime_error(path.string() + " is missing: run make device");
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        if (bytes.size() < sizeof header)
            throw std::runtime_error(path.string() + " is too short for an ELF file");
        std::memcpy(&header, bytes.data(), sizeof header);
        segments = table<Elf32_Phdr>(header.e_phoff, header.e_phnum);
        sections = table<Elf32_Shdr>(header.e_shoff, header.e_shnum);
    }

    template <class Entry>
    std::vector<Entry> table(std::size_t offset, std::size_t count) const
    {
        if (offset + count * sizeof(Entry) > bytes.size())
            throw std::runtime_error("an ELF table runs past the end of the file");
        std::vector<Entry> entries(count);
        std::memcpy(entries.data(), bytes.data() + offset, count * sizeof(Entry));
        return entries;
    }

    bool hasSegment(Elf32_Word type) const
    {
        for (const Elf32_Phdr &segment : segments)
            if (segment.p_type == type)
                return true;
        return false;
    }

    bool hasSection(Elf32_Word type) const
    {
        for (const Elf32_Shdr &section : sections)
            if (section.sh_type == type)
                return true;
        return false;
    }
};

using expectations::operator<<;

struct BinaryCase {
    const char *name;
    const char *path;
    bool deployable;  // static and stripped, or dynamic with Debian's loader
};

class DeviceBinary : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(DeviceBinary, IsArmEabi5SoftFloatAndLinkedAsItShouldBe)
{
    const Elf elf(GetParam().path);
    ASSERT_EQ(std::string(reinterpret_cast<const char *>(elf.header.e_ident), SELFMAG), ELFMAG);
    EXPECT_EQ(elf.header.e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(elf.header.e_ident[EI_DATA], ELFDATA2LSB);
    EXPECT_EQ(elf.header.e_machine, EM_ARM);
    EXPECT_EQ(EF_ARM_EABI_VERSION(elf.header.e_flags), EF_ARM_EABI_VER5);
    EXPECT_TRUE(elf.header.e_flags & EF_ARM_ABI_FLOAT_SOFT) << std::hex << elf.header.e_flags;
    EXPECT_FALSE(elf.header.e_flags & EF_ARM_ABI_FLOAT_HARD) << std::hex << elf.header.e_flags;

    const bool deployable = GetParam().deployable;
    EXPECT_EQ(elf.hasSegment(PT_INTERP), !deployable) << "a program interpreter";
    EXPECT_EQ(elf.hasSegment(PT_DYNAMIC), !deployable) << "a dynamic segment";
    EXPECT_EQ(elf.hasSection(SHT_DYNAMIC), !deployable) << "a dynamic section";
    if (deployable) {
        EXPECT_FALSE(elf.hasSection(SHT_SYMTAB)) << "a symbol table: not stripped";
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, DeviceBinary,
                         ::testing::Values(BinaryCase{"deployable", SPLASH_DEVICE_STATIC, true},
                                           BinaryCase{"emulated_on_x11", SPLASH_DEVICE_DYNAMIC, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Debian's armel C library is built for ARMv5TE: on an ARMv4T processor the
// static executable dies of an illegal instruction in the C library's own
// start-up, before main.
struct ProcessorCase {
    const char *name;
    const char *cpu;  // as qemu-arm -cpu names it
    bool runs;
};

class Processor : public ::testing::TestWithParam<ProcessorCase> {};

TEST_P(Processor, RunsTheDeployableExecutableOnlyFromArmV5te)
{
    TempDir work, logs;
    pictures::writePng(pictures::gradient(320, 240), work.path() / "donein.png");
    Process splash({{"qemu-arm", "-cpu", GetParam().cpu, SPLASH_DEVICE_STATIC},
                    work.path(),
                    {{"SDL_VIDEODRIVER", "dummy"}},
                    logs.path() / "stdout",
                    logs.path() / "stderr"});
    if (GetParam().runs) {
        EXPECT_TRUE(waitUntil([&] { return splash.asleep(); }, 20s))
            << "never reached its pause; stderr: " << splash.capturedStderr();
        EXPECT_TRUE(splash.running());
        EXPECT_EQ(splash.capturedStderr(), "");
    } else {
        const std::optional<ExitStatus> status = splash.waitExit(20s);
        ASSERT_TRUE(status) << "still running on " << GetParam().cpu;
        EXPECT_TRUE(status->signaled);
        EXPECT_EQ(status->code, SIGILL);
    }
}

INSTANTIATE_TEST_SUITE_P(Cpus, Processor,
                         ::testing::Values(ProcessorCase{"arm926_v5te", "arm926", true},
                                           ProcessorCase{"arm1136_v6", "arm1136", true},
                                           ProcessorCase{"ti925t_v4t", "ti925t", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The static executable holds the device's decoders only: the link map
// (make device writes it beside the executable) names every archive member
// that went in.
TEST(DeviceLink, HoldsNoDecoderBeyondTheDevicesFormats)
{
    const std::string map = readFile(std::string(SPLASH_DEVICE_STATIC) + ".map");
    ASSERT_FALSE(map.empty()) << "no link map beside " << SPLASH_DEVICE_STATIC << ": run make device";
    for (const char *library : {"libtiff.a(", "libwebp.a(", "libLerc.a(", "libjbig.a(", "libzstd.a(", "liblzma.a(",
                                "libdeflate.a(", "libstdc++.a("})
        EXPECT_EQ(map.find(library), std::string::npos) << library << " is linked in";
    for (const char *library : {"libpng16.a(", "libjpeg.a(", "libz.a(", "libSDL_image.a(", "libSDL.a("})
        EXPECT_NE(map.find(library), std::string::npos) << library << " is missing";
    for (const char *member : {"IMG_tif.o", "IMG_webp.o", "IMG_xcf.o", "IMG_xv.o"})
        EXPECT_EQ(map.find(std::string("libSDL_image.a(") + member + ")"), std::string::npos) << member;
    // Under a megabyte, stripped.
    EXPECT_LE(std::filesystem::file_size(SPLASH_DEVICE_STATIC), 1048576u);
}

// The port's fast blitters against the generic ones they replace: the same
// program, linked once with the port and once with the port without its
// blit patch, blits every 24-bit colour from RGB and BGR into RGB565 and
// BGR565, every (screen value, alpha) pair with three colours each from
// 32-bit RGBA and BGRA, and odd rectangles, offsets and pitches; what both
// write must be the same, byte for byte, and each must have used the
// blitter it is meant to.
TEST(DeviceBlits, FastOnesWriteEveryByteAsTheGenericOnes)
{
    const std::string port = std::string(SPLASH_DEVICE_PORT) + "/blit-identity-port";
    const std::string without = std::string(SPLASH_DEVICE_PORT) + "/blit-identity-without-blits";
    TempDir work;
    const Ran compared = harness::run(
        {"bash", "-c",
         "cmp <(qemu-arm \"$0\" /dev/stdout 2>port.log) <(qemu-arm \"$1\" /dev/stdout 2>without.log) && "
         "grep -c ^blit port.log",
         port, without},
        work.path(), {}, 600s);
    ASSERT_EQ(compared.status.code, 0) << compared.out << compared.err;
    const auto symbol = [](const std::string &binary, const std::string &name) {
        const Ran listed = harness::run({"arm-linux-gnueabi-nm", binary}, ".");
        std::istringstream lines(listed.out);
        for (std::string address, type, found; lines >> address >> type >> found;)
            if (found == name)
                return "0x" + address.substr(address.find_first_not_of('0'));
        return std::string("no ") + name;
    };
    const std::string said_port = readFile(work.path() / "port.log"), said_without = readFile(work.path() / "without.log");
    EXPECT_NE(said_port.find("blit 24-rgb-to-rgb565 " + symbol(port, "BlitBGR24toRGB565") + " "), std::string::npos)
        << said_port;
    EXPECT_NE(said_port.find("blit 32-rgb-alpha-to-rgb565-0 " + symbol(port, "BlitABGRtoRGB565PixelAlpha") + " "),
              std::string::npos)
        << said_port;
    EXPECT_NE(said_without.find("blit 24-rgb-to-rgb565 " + symbol(without, "BlitNtoN") + " "), std::string::npos)
        << said_without;
    EXPECT_NE(said_without.find("blit 32-rgb-alpha-to-rgb565-0 " + symbol(without, "BlitNtoNPixelAlpha") + " "),
              std::string::npos)
        << said_without;
    EXPECT_NE(said_port.find("blit odd-rectangles done"), std::string::npos);
}

}  // namespace
