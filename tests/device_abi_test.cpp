// The device builds are for the handheld: 32-bit ARM, software floating
// point. The deployable ones are single static, stripped executables on
// musl: splash for today's kernels (EABI) and splash-oabi for Linux 2.4 (the
// old ABI's system calls); the one qemu-arm runs on X11 uses Debian's shared
// libraries. The static ones run on an ARMv5TE processor and nothing older.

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
                                           BinaryCase{"deployable_for_linux_2_4", SPLASH_DEVICE_OLD_ABI, true},
                                           BinaryCase{"emulated_on_x11", SPLASH_DEVICE_DYNAMIC, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Debian's armel libraries are built for ARMv5TE: on an ARMv4T processor the
// static executables die of an illegal instruction before they draw.
struct ProcessorCase {
    const char *name;
    const char *cpu;  // as qemu-arm -cpu names it
    bool runs;
    const char *executable = SPLASH_DEVICE_STATIC;
};

class Processor : public ::testing::TestWithParam<ProcessorCase> {};

TEST_P(Processor, RunsTheDeployableExecutablesOnlyFromArmV5te)
{
    TempDir work, logs;
    pictures::writePng(pictures::gradient(320, 240), work.path() / "donein.png");
    Process splash({{"qemu-arm", "-cpu", GetParam().cpu, GetParam().executable},
                    work.path(),
                    {{"SDL_VIDEODRIVER", "dummy"}},
                    logs.path() / "stdout",
                    logs.path() / "stderr"});
    if (GetParam().runs) {
        EXPECT_TRUE(waitUntil([&] { return splash.asleep(); }, 60s))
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
                                           ProcessorCase{"ti925t_v4t", "ti925t", false},
                                           ProcessorCase{"arm926_v5te_old_abi", "arm926", true, SPLASH_DEVICE_OLD_ABI},
                                           ProcessorCase{"ti925t_v4t_old_abi", "ti925t", false, SPLASH_DEVICE_OLD_ABI}),
                         [](const auto &info) { return std::string(info.param.name); });

// The static executables hold the device's decoders only, on musl: the link
// maps (make device writes them beside the executables) name every archive
// member that went in.
class DeviceLink : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(DeviceLink, HoldsNoDecoderBeyondTheDevicesFormatsAndFitsIn448KiB)
{
    const std::string map = readFile(std::string(GetParam().path) + ".map");
    ASSERT_FALSE(map.empty()) << "no link map beside " << GetParam().path << ": run make device";
    for (const char *library : {"libtiff.a(", "libwebp.a(", "libLerc.a(", "libjbig.a(", "libzstd.a(", "liblzma.a(",
                                "libdeflate.a(", "libstdc++.a("})
        EXPECT_EQ(map.find(library), std::string::npos) << library << " is linked in";
    for (const char *library : {"libpng16.a(", "libjpeg.a(", "libz.a(", "libSDL_image.a(", "libSDL.a(",
                                "/musl/sysroot/usr/lib/arm-linux-gnueabi/libc.a("})
        EXPECT_NE(map.find(library), std::string::npos) << library << " is missing";
    for (const char *member : {"IMG_tif.o", "IMG_webp.o", "IMG_xcf.o", "IMG_xv.o"})
        EXPECT_EQ(map.find(std::string("libSDL_image.a(") + member + ")"), std::string::npos) << member;
    EXPECT_LE(std::filesystem::file_size(GetParam().path), 448u * 1024);
}

INSTANTIATE_TEST_SUITE_P(Builds, DeviceLink,
                         ::testing::Values(BinaryCase{"eabi", SPLASH_DEVICE_STATIC, true},
                                           BinaryCase{"old_abi", SPLASH_DEVICE_OLD_ABI, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// What Linux 2.4 lacks, read off the disassembly: a system call made by
// swi 0 (EABI's), an address of the kernel's user helpers (0xffff0fa0,
// 0xffff0fc0, 0xffff0fe0, and their version word at 0xffff0ffc), or a read
// of the TLS register. The EABI executable has each, so the reading works.
struct Disassembly {
    long eabi_calls = 0, old_abi_calls = 0, helper_addresses = 0, tls_reads = 0;
};

Disassembly disassemble(const std::string &executable)
{
    const Ran dumped = harness::run({"arm-linux-gnueabi-objdump", "-d", executable}, ".", {}, 120s);
    if (dumped.status.code != 0)
        throw std::runtime_error("objdump failed: " + dumped.err);
    Disassembly found;
    std::istringstream lines(dumped.out);
    for (std::string line; std::getline(lines, line);) {
        // "   1f3a4:	ef900014 	svc	0x00900014"
        std::istringstream fields(line);
        std::string address, word, mnemonic, operand;
        if (!(fields >> address >> word >> mnemonic) || address.back() != ':')
            continue;
        fields >> operand;
        if (mnemonic == "svc" || mnemonic == "swi") {
            const unsigned long immediate = std::stoul(operand, nullptr, 0);
            found.eabi_calls += immediate == 0;
            found.old_abi_calls += (immediate & 0xf00000) == 0x900000;
        }
        for (const char *helper : {"ffff0fa0", "ffff0fc0", "ffff0fe0", "ffff0ffc"})
            found.helper_addresses += word == helper;
        found.tls_reads += mnemonic == "mrc" && line.find("cr13, cr0, {3}") != std::string::npos;
    }
    return found;
}

TEST(DeviceOldAbi, MakesOnlyOldAbiCallsWithoutUserHelpersOrTheTlsRegister)
{
    const Disassembly old_abi = disassemble(SPLASH_DEVICE_OLD_ABI);
    EXPECT_EQ(old_abi.eabi_calls, 0);
    EXPECT_GT(old_abi.old_abi_calls, 20);
    EXPECT_EQ(old_abi.helper_addresses, 0);
    EXPECT_EQ(old_abi.tls_reads, 0);

    const Disassembly eabi = disassemble(SPLASH_DEVICE_STATIC);
    EXPECT_GT(eabi.eabi_calls, 20);
    EXPECT_EQ(eabi.old_abi_calls, 0);
    EXPECT_GT(eabi.helper_addresses, 0);
    EXPECT_GT(eabi.tls_reads, 0);
}

// The C library's calls whose form differs between the two ABIs (a 64-bit
// argument's registers, stat64's layout, the signal return, the thread
// pointer behind errno), each checked by board/libc-check under qemu-arm,
// which takes each swi as its immediate says. The board runs it on a
// kernel too.
class DeviceLibc : public ::testing::TestWithParam<const char *> {};

TEST_P(DeviceLibc, PassesItsChecksUnderQemuArm)
{
    TempDir work;
    const Ran checked = harness::run({"qemu-arm", std::string(SPLASH_DEVICE_DIR) + "/libc-check-" + GetParam(),
                                      work.path().string()},
                                     work.path(), {}, 120s);
    EXPECT_EQ(checked.status.code, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out.find("FAIL"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(" 0 failed"), std::string::npos) << checked.out;
}

INSTANTIATE_TEST_SUITE_P(Abis, DeviceLibc, ::testing::Values("eabi", "oabi"));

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
        work.path(), {}, 1500s);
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
