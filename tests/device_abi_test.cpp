// The device builds are for the handheld: 32-bit ARM, software floating
// point. The deployable ones are single static, stripped executables on
// musl: splash for today's kernels (EABI) and splash-oabi for Linux 2.4 (the
// old ABI's system calls); the one qemu-arm runs on X11 uses Debian's shared
// libraries. The static ones run on every ARM core since ARMv4T.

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
#include <map>
#include <set>
#include <sstream>
#include <thread>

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

// The program under qemu-arm with the dummy driver, ARGS before it (a
// processor, -strace), in WORK with its output in LOGS.
Process::Options emulated(const std::vector<std::string> &args, const std::string &executable, const TempDir &work,
                 const TempDir &logs)
{
    std::vector<std::string> argv{"qemu-arm"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(executable);
    return {argv, work.path(), {{"SDL_VIDEODRIVER", "dummy"}}, logs.path() / "stdout", logs.path() / "stderr"};
}

// Every library of the static executables is built for ARMv4T: they run on
// the oldest core of the family (qemu-arm's ti925t, which traps every ARMv5
// instruction) as on later ones, each to its pause between redraws.
struct ProcessorCase {
    const char *name;
    const char *cpu;  // as qemu-arm -cpu names it
    const char *executable;
};

class Processor : public ::testing::TestWithParam<ProcessorCase> {};

TEST_P(Processor, RunsTheDeployableExecutableToItsRedraws)
{
    TempDir work, logs;
    pictures::writePng(pictures::gradient(320, 240), work.path() / "donein.png");
    Process splash(emulated({"-cpu", GetParam().cpu}, GetParam().executable, work, logs));
    EXPECT_TRUE(waitUntil([&] { return splash.asleep(); }, 60s))
        << "never reached its pause; stderr: " << splash.capturedStderr();
    EXPECT_TRUE(splash.running()) << "ended on " << GetParam().cpu;
    EXPECT_EQ(splash.capturedStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Cpus, Processor,
                         ::testing::Values(ProcessorCase{"ti925t_v4t", "ti925t", SPLASH_DEVICE_STATIC},
                                           ProcessorCase{"arm926_v5te", "arm926", SPLASH_DEVICE_STATIC},
                                           ProcessorCase{"arm1136_v6", "arm1136", SPLASH_DEVICE_STATIC},
                                           ProcessorCase{"ti925t_v4t_old_abi", "ti925t", SPLASH_DEVICE_OLD_ABI},
                                           ProcessorCase{"arm926_v5te_old_abi", "arm926", SPLASH_DEVICE_OLD_ABI}),
                         [](const auto &info) { return std::string(info.param.name); });

// On ARMv4T every decoder runs, and SIGQUIT's way out through the library's
// shutdown: a path the gradient does not take could still hold an ARMv5
// instruction that only this picture's format reaches.
struct FormatOnArmV4tCase {
    std::string name;
    void (*write)(const pictures::Image &, const std::filesystem::path &);
    const char *executable;
};

void writeRgbPng(const pictures::Image &image, const std::filesystem::path &path) { pictures::writePng(image, path); }
void writeRgbaPng(const pictures::Image &image, const std::filesystem::path &path)
{
    pictures::writePng(image, path, pictures::PngKind::Rgba);
}

class FormatOnArmV4t : public ::testing::TestWithParam<FormatOnArmV4tCase> {};

TEST_P(FormatOnArmV4t, LoadsRedrawsAndEndsBySigquit)
{
    TempDir work, logs;
    GetParam().write(pictures::squares(), work.path() / "donein.png");
    Process splash(emulated({"-cpu", "ti925t"}, GetParam().executable, work, logs));
    ASSERT_TRUE(waitUntil([&] { return splash.asleep(); }, 60s))
        << "never reached its pause; stderr: " << splash.capturedStderr();
    EXPECT_EQ(splash.capturedStderr(), "") << "the picture did not load";
    splash.signal(SIGQUIT);
    const std::optional<ExitStatus> status = splash.waitExit(30s);
    ASSERT_TRUE(status) << "SIGQUIT did not end it";
    EXPECT_FALSE(status->signaled && status->code == SIGILL) << "an illegal instruction on its way out";
    EXPECT_TRUE(status->signaled && status->code == SIGQUIT) << "signaled " << status->signaled << " code "
                                                              << status->code;
}

std::vector<FormatOnArmV4tCase> formatsOnArmV4t()
{
    const std::vector<std::pair<const char *, void (*)(const pictures::Image &, const std::filesystem::path &)>>
        formats = {{"png", writeRgbPng},          {"png_alpha", writeRgbaPng},  {"bmp", pictures::writeBmp},
                   {"gif", pictures::writeGif},   {"jpeg", pictures::writeJpeg}, {"pnm", pictures::writePnm},
                   {"pcx", pictures::writePcx},   {"xpm", pictures::writeXpm},   {"ilbm", pictures::writeIlbm},
                   {"bmp565", pictures::writeBmp565}};
    std::vector<FormatOnArmV4tCase> cases;
    for (const auto &[format, write] : formats) {
        cases.push_back({format, write, SPLASH_DEVICE_STATIC});
        cases.push_back({std::string(format) + "_old_abi", write, SPLASH_DEVICE_OLD_ABI});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatOnArmV4t, ::testing::ValuesIn(formatsOnArmV4t()),
                         [](const auto &info) { return info.param.name; });

// The code itself, instruction by instruction: what an ARMv4T core lacks
// (ARMv5's blx, clz, bkpt and the coprocessor "2" forms; ARMv5TE's ldrd,
// strd, pld, mcrr, mrrc, saturating and halfword multiplies; ARMv6's and
// ARMv7's additions) found in the unstripped link, whose mapping symbols
// tell code from the literal pools that a stripped file would have decoded
// as instructions too.
struct Beyond {
    std::string function, mnemonic;
    bool operator==(const Beyond &other) const { return function == other.function && mnemonic == other.mnemonic; }
};

std::ostream &operator<<(std::ostream &out, const Beyond &found)
{
    return out << found.mnemonic << " in " << found.function;
}

bool pastArmV4t(const std::string &mnemonic)
{
    static const std::set<std::string> added = {
        // ARMv5T, ARMv5TE, ARMv5TEJ
        "blx", "clz", "bkpt", "ldc2", "ldc2l", "stc2", "stc2l", "mcr2", "mrc2", "cdp2", "ldrd", "strd", "pld",
        "mcrr", "mrrc", "qadd", "qsub", "qdadd", "qdsub", "smlabb", "smlabt", "smlatb", "smlatt", "smlawb",
        "smlawt", "smlalbb", "smlalbt", "smlaltb", "smlaltt", "smulbb", "smulbt", "smultb", "smultt", "smulwb",
        "smulwt", "bxj",
        // ARMv6 and ARMv6K
        "ldrex", "ldrexb", "ldrexh", "ldrexd", "strex", "strexb", "strexh", "strexd", "clrex", "rev", "rev16",
        "revsh", "sxtb", "sxth", "sxtb16", "sxtab", "sxtah", "sxtab16", "uxtb", "uxth", "uxtb16", "uxtab", "uxtah",
        "uxtab16", "pkhbt", "pkhtb", "sel", "ssat", "ssat16", "usat", "usat16", "usad8", "usada8", "umaal", "cps",
        "cpsie", "cpsid", "srs", "rfe", "setend", "smlad", "smladx", "smlsd", "smlsdx", "smlald", "smlaldx",
        "smlsld", "smlsldx", "smmla", "smmlar", "smmls", "smmlsr", "smmul", "smmulr", "smuad", "smuadx", "smusd",
        "smusdx", "sadd8", "sadd16", "ssub8", "ssub16", "uadd8", "uadd16", "usub8", "usub16", "qadd8", "qadd16",
        "qsub8", "qsub16", "uqadd8", "uqadd16", "uqsub8", "uqsub16", "shadd8", "shadd16", "uhadd8", "uhadd16",
        "sasx", "ssax", "uasx", "usax", "qasx", "qsax", "shasx", "shsax", "uhasx", "uhsax", "uqasx", "uqsax",
        // ARMv6T2 and ARMv7
        "movw", "movt", "bfc", "bfi", "sbfx", "ubfx", "rbit", "mls", "ldrht", "ldrsht", "ldrsbt", "strht", "dmb",
        "dsb", "isb", "pli", "sdiv", "udiv"};
    static const std::set<std::string> conditions = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs",
                                                     "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};
    if (added.count(mnemonic))
        return true;
    return mnemonic.size() > 2 && conditions.count(mnemonic.substr(mnemonic.size() - 2)) &&
           added.count(mnemonic.substr(0, mnemonic.size() - 2));
}

std::vector<Beyond> instructionsPastArmV4t(const std::string &file)
{
    const Ran dumped = harness::run({"arm-linux-gnueabi-objdump", "-d", file}, ".", {}, 120s);
    if (dumped.status.code != 0)
        throw std::runtime_error("objdump failed: " + dumped.err);
    if (dumped.out.find(">:\n") == std::string::npos)
        throw std::runtime_error(file + " disassembles to nothing");
    std::vector<Beyond> found;
    std::string function = "?";
    std::istringstream lines(dumped.out);
    for (std::string line; std::getline(lines, line);) {
        // "00064468 <__setjmp>:", then "   6446c:\te8ac0ff0 \tstmia\tip!, {r4, ...}"
        if (line.size() > 3 && line.back() == ':' && line[line.size() - 2] == '>') {
            const std::size_t open = line.find('<');
            function = line.substr(open + 1, line.size() - open - 3);
            continue;
        }
        std::istringstream fields(line);
        std::string address, word, mnemonic;
        if (!(fields >> address >> word >> mnemonic) || address.back() != ':')
            continue;
        if (pastArmV4t(mnemonic))
            found.push_back({function, mnemonic});
    }
    return found;
}

// musl's compare-and-swap and barrier for ARMv6 and ARMv7, which it calls
// only where the kernel's hwcap says the core has them (the EABI build;
// the old-ABI C library keeps one thread and no such call).
bool chosenAtRunTime(const Beyond &found)
{
    return found.function == "__a_cas_v6" || found.function == "__a_cas_v7" || found.function == "__a_barrier_v7";
}

TEST(DeviceCode, ReadingFindsPlantedArmV5InstructionsAndNotTheLiteralPoolsWords)
{
    TempDir work;
    std::ofstream(work.path() / "planted.s") <<
              ".arch armv5te\n.arm\n.text\n.global planted\n.type planted, %function\nplanted:\n"
              "  clz r0, r1\n  blxne r3\n  ldrd r0, r1, [r2]\n  smulbb r0, r1, r2\n  mov r0, r0\n  bx lr\n"
              "  .word 0xe16f0f11\n"  // clz r0, r1 as a literal: data
              ".global __a_cas_v7\n.type __a_cas_v7, %function\n__a_cas_v7:\n  .arch armv7-a\n"
              "  ldrex r0, [r1]\n  bx lr\n";
    const Ran assembled = harness::run({"arm-linux-gnueabi-as", "-o", "planted.o", "planted.s"}, work.path());
    ASSERT_EQ(assembled.status.code, 0) << assembled.err;
    const std::vector<Beyond> found = instructionsPastArmV4t((work.path() / "planted.o").string());
    EXPECT_EQ(found, (std::vector<Beyond>{{"planted", "clz"},
                                          {"planted", "blxne"},
                                          {"planted", "ldrd"},
                                          {"planted", "smulbb"},
                                          {"__a_cas_v7", "ldrex"}}));
    ASSERT_EQ(found.size(), 5u);
    EXPECT_TRUE(chosenAtRunTime(found[4]));
    EXPECT_FALSE(chosenAtRunTime(found[0]));
}

class DeviceCode : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(DeviceCode, HoldsNoInstructionPastArmV4tButTheAtomicsChosenAtRunTime)
{
    const std::string unstripped = std::string(GetParam().path) + ".unstripped";
    ASSERT_TRUE(std::filesystem::exists(unstripped)) << unstripped << " is missing: run make device";
    std::vector<Beyond> beyond, chosen;
    for (const Beyond &found : instructionsPastArmV4t(unstripped))
        (chosenAtRunTime(found) ? chosen : beyond).push_back(found);
    EXPECT_EQ(beyond, std::vector<Beyond>{});
    if (GetParam().path == std::string(SPLASH_DEVICE_OLD_ABI))
        EXPECT_EQ(chosen, std::vector<Beyond>{});
    else
        EXPECT_FALSE(chosen.empty()) << "musl's atomics are not where the reading looks";
    // The twin is the shipped program with its symbols: the same code.
    const Ran sections = harness::run({"bash", "-c",
                                       "cmp <(arm-linux-gnueabi-objcopy -O binary -j .text \"$0\" /dev/stdout) "
                                       "<(arm-linux-gnueabi-objcopy -O binary -j .text \"$1\" /dev/stdout)",
                                       unstripped, GetParam().path},
                                      ".");
    EXPECT_EQ(sections.status.code, 0) << "the unstripped twin's code differs from the program's: " << sections.out
                                       << sections.err;
}

INSTANTIATE_TEST_SUITE_P(Builds, DeviceCode,
                         ::testing::Values(BinaryCase{"eabi", SPLASH_DEVICE_STATIC, true},
                                           BinaryCase{"old_abi", SPLASH_DEVICE_OLD_ABI, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The picture is read in a few large reads: the loaders read a file in
// small pieces, a 320x240 16-bit BMP in 122 reads and 10 seeks, each a
// system call on a slow processor. Now each read but the last takes most of
// 16 KB, and nothing is read twice. Counted by qemu-arm's -strace, from the
// picture's open to the first pause.
class PictureReads : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(PictureReads, AreFewForTheFastPicture)
{
    TempDir work, logs;
    pictures::writeBmp565(pictures::gradient(320, 240), work.path() / "donein.png");
    const auto size = static_cast<long>(std::filesystem::file_size(work.path() / "donein.png"));
    Process splash(emulated({"-strace"}, GetParam().path, work, logs));
    ASSERT_TRUE(waitUntil([&] { return splash.asleep(); }, 60s)) << "never reached its pause";
    splash.signal(SIGKILL);
    splash.waitExit(30s);
    const std::string calls = readFile(logs.path() / "stderr");
    const std::size_t opened = calls.find("open(\"donein.png\"");
    ASSERT_NE(opened, std::string::npos) << calls.substr(0, 2000);
    const std::size_t equals = calls.find(") = ", opened);
    const std::string fd = calls.substr(equals + 4, calls.find('\n', equals) - equals - 4);
    int reads = 0, seeks = 0;
    long bytes = 0;
    std::istringstream lines(calls.substr(opened));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t call = line.find(' ');
        if (call == std::string::npos)
            continue;
        const std::string what = line.substr(call + 1);
        seeks += what.rfind("_llseek(" + fd + ",", 0) == 0;
        if (what.rfind("read(" + fd + ",", 0) != 0 && what.rfind("readv(" + fd + ",", 0) != 0)
            continue;
        ++reads;
        const std::size_t result = what.rfind(" = ");
        const long got = result == std::string::npos ? -1 : std::atol(what.c_str() + result + 3);
        bytes += got;
        if (bytes < size) {
            EXPECT_GE(got, 15 * 1024) << "a small read of the picture: " << what;
        }
    }
    EXPECT_EQ(bytes, size) << "bytes read of the picture (fd " << fd << ")";
    EXPECT_LE(reads, size / (15 * 1024) + 2) << "reads of the picture";
    EXPECT_LE(seeks, 1) << "seeks in the picture";
}

INSTANTIATE_TEST_SUITE_P(Builds, PictureReads,
                         ::testing::Values(BinaryCase{"eabi", SPLASH_DEVICE_STATIC, true},
                                           BinaryCase{"old_abi", SPLASH_DEVICE_OLD_ABI, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Damaged pictures of every class that crashed, spun or bloated the image
// library leave both static executables black, alive and asleep between
// cycles, within 64 MB of what a valid picture takes.
struct DamagedCase {
    pictures::DamagedPicture picture;
    const char *abi;
    const char *executable;
};

void PrintTo(const DamagedCase &damaged, std::ostream *out)
{
    *out << damaged.picture.name << " on " << damaged.abi;
}

long peakKilobytesOf(int pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// The peak of the emulated program with a valid picture, qemu's own memory
// included: what a damaged one is held to.
long validPeakKilobytes(const char *executable)
{
    static std::map<std::string, long> peaks;
    if (!peaks.count(executable)) {
        TempDir work, logs;
        pictures::writePng(pictures::gradient(320, 240), work.path() / "donein.png");
        Process splash(emulated({}, executable, work, logs));
        if (!waitUntil([&] { return splash.asleep(); }, 60s))
            throw std::runtime_error("a valid picture never reached its pause");
        peaks[executable] = peakKilobytesOf(splash.pid());
    }
    return peaks[executable];
}

class DamagedOnTheDevice : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedOnTheDevice, LeavesTheProgramBlackAliveAndSleeping)
{
    const long valid_peak = validPeakKilobytes(GetParam().executable);
    TempDir work, logs;
    pictures::writeDamagedPicture(GetParam().picture, work.path() / "donein.png");
    Process splash(emulated({"-cpu", "ti925t"}, GetParam().executable, work, logs));
    ASSERT_TRUE(waitUntil([&] { return !splash.running() || splash.asleep(); }, 60s))
        << "never reached its pause: it spins in the loader";
    ASSERT_TRUE(splash.running()) << "died; stderr: " << splash.capturedStderr();
    const double cpu_at_pause = splash.cpuSeconds();
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(splash.running()) << "died after its first cycle";
    EXPECT_LT(splash.cpuSeconds() - cpu_at_pause, 0.5) << "does not sleep between cycles";
    EXPECT_LT(peakKilobytesOf(splash.pid()), valid_peak + 64 * 1024) << "against " << valid_peak << " kB";
}

std::vector<DamagedCase> damagedCases()
{
    std::vector<DamagedCase> cases;
    for (const pictures::DamagedPicture &picture : pictures::damagedPictures()) {
        cases.push_back({picture, "eabi", SPLASH_DEVICE_STATIC});
        cases.push_back({picture, "old_abi", SPLASH_DEVICE_OLD_ABI});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Pictures, DamagedOnTheDevice, ::testing::ValuesIn(damagedCases()),
                         [](const auto &info) { return info.param.picture.name + "_" + info.param.abi; });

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
    EXPECT_LE(std::filesystem::file_size(GetParam().path), 448u * 1024);

    // SDL_image is configured without TIFF, WebP, XCF and XV, whose entry
    // points are then two-instruction stubs, and ICO and CUR are out of its
    // table, so their loader is not linked at all.
    const Ran symbols = harness::run(
        {"arm-linux-gnueabi-nm", "-S", "--defined-only", std::string(GetParam().path) + ".unstripped"}, ".");
    ASSERT_EQ(symbols.status.code, 0) << symbols.err;
    std::map<std::string, unsigned long> sizes;
    std::istringstream lines(symbols.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, size, type, name;
        if (fields >> address >> size >> type >> name)
            sizes[name] = std::stoul(size, nullptr, 16);
    }
    ASSERT_GT(sizes["IMG_LoadPNG_RW"], 256u) << "the reading of sizes works";
    for (const char *format : {"TIF", "WEBP", "XCF", "XV"}) {
        EXPECT_LE(sizes[std::string("IMG_Load") + format + "_RW"], 16u) << format;
        EXPECT_LE(sizes[std::string("IMG_is") + format], 16u) << format;
    }
    for (const char *name : {"IMG_LoadICO_RW", "IMG_LoadCUR_RW", "IMG_isICO", "IMG_isCUR"})
        EXPECT_EQ(sizes.count(name), 0u) << name;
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
