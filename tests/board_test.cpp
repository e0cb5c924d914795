// The device build on the emulated board, drawing through the display
// library's framebuffer driver onto a 320x240 LCD at 16 bits per pixel, judged
// by the LCD's pixels. One boot serves all the cases of a run: the guest runs
// them in turn as the cases ask over the serial line. With
// SPLASH_BOARD_INTERFACE=linux-2.4 the board stands for Linux 2.4: an ARM926
// board whose kernel takes old-ABI calls only and has no user helpers,
// old-ABI busybox, and splash-oabi under a tracer that lets through only
// 2.4.27's calls.

#include "board.h"
#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

using namespace harness;
using namespace pictures;
using namespace expectations;

namespace {

using expectations::operator<<;

// Generous: the emulated processor is slow, and slower still on a busy machine.
constexpr auto kStartTimeout = 20s;

struct Fixture {
    const char *name;
    Image picture;
    PngKind kind;
};

const std::vector<Fixture> &fixtures()
{
    static const std::vector<Fixture> all{
        {"exact", gradient(320, 240), PngKind::Rgb},
        {"smaller", gradient(100, 60), PngKind::Rgb},
        {"larger", gradient(400, 300), PngKind::Rgb},
        {"alpha", alphaBands(), PngKind::Rgba},
    };
    return all;
}

const Image &fixture(const std::string &name)
{
    for (const Fixture &f : fixtures())
        if (name == f.name)
            return f.picture;
    throw std::logic_error("no fixture " + name);
}

// A palette PNG whose transparent colour covers a band: the library draws
// every pixel but those, which keep what was under them (black).
const Rgba kKey{255, 0, 255, 255};

// The board, booted once for the whole run.
// ILBMs of the kinds netpbm's ppmtoilbm writes and the device's library
// 1.2.4 read: 1 to 8 planes, HAM6 and HAM8, 24 planes, compressed or not. Each is
// judged against netpbm's ilbmtoppm, a decoder that shares no code with
// SDL_image.
struct IlbmCase {
    const char *name;
    std::vector<std::string> options;  // ppmtoilbm's
    int colours;                       // in the source picture; 0: a gradient
};

std::vector<IlbmCase> ilbmCases()
{
    static const char *const planes[] = {"planes_1", "planes_2", "planes_3", "planes_4",
                                         "planes_5", "planes_6", "planes_7", "planes_8"};
    std::vector<IlbmCase> cases;
    for (int n = 1; n <= 8; ++n)
        cases.push_back({planes[n - 1], {"-fixplanes", std::to_string(n)}, 1 << n});
    cases.push_back({"ham6", {"-hamforce", "-ham6"}, 0});
    cases.push_back({"ham8", {"-hamforce", "-ham8"}, 0});
    cases.push_back({"planes_24", {"-24force"}, 0});
    cases.push_back({"planes_8_compressed", {"-fixplanes", "8", "-compress"}, 256});
    return cases;
}

// ILBMs with a mask plane: a palette under 8 planes (a colour key), of 8
// planes, 24 planes and HAM (alpha).
struct MaskedIlbmCase {
    const char *name;
    std::vector<std::string> options;  // ppmtoilbm's
    int colours;
};

std::vector<MaskedIlbmCase> maskedIlbmCases()
{
    return {{"planes_4", {"-fixplanes", "4"}, 16},
            {"planes_8", {"-fixplanes", "8"}, 256},
            {"planes_24", {"-24force"}, 0},
            {"ham8", {"-hamforce", "-ham8"}, 0}};
}


class BoardEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char *folder = std::getenv("SPLASH_BOARD_DIR");
        ASSERT_NE(folder, nullptr) << "SPLASH_BOARD_DIR names the folder that board/make-image fills";
        std::map<std::string, std::filesystem::path> pictures;
        pictures_folder_ = pictures_.path();
        for (const Fixture &f : fixtures()) {
            writePng(f.picture, pictures_.path() / f.name, f.kind);
            pictures[f.name] = pictures_.path() / f.name;
        }
        writePngWithKey(squaresWithKeyedBand(kKey), kKey, pictures_.path() / "keyed");
        writePnm(gradient(1200, 1200), pictures_.path() / "past_four_megabytes");
        pictures["past_four_megabytes"] = pictures_.path() / "past_four_megabytes";
        pictures["keyed"] = pictures_.path() / "keyed";
        for (const FormatCase &format : formatCases()) {
            const std::string name = std::string("format_") + format.name;
            format.write(format.make(), pictures_.path() / name);
            pictures[name] = pictures_.path() / name;
        }
        for (const IlbmCase &ilbm : ilbmCases()) {
            const std::string name = std::string("ilbm_") + ilbm.name;
            expectations::writeIlbmByNetpbm(pictureOfColours(ilbm.colours), ilbm.options, pictures_.path() / name);
            pictures[name] = pictures_.path() / name;
        }
        writeExtraHalfBriteIlbm(pictures_.path() / "ilbm_extra_half_brite");
        pictures["ilbm_extra_half_brite"] = pictures_.path() / "ilbm_extra_half_brite";
        // Each masked kind with a mask plane: a checkerboard of 8-pixel
        // squares set where the picture shows.
        for (const MaskedIlbmCase &masked : maskedIlbmCases()) {
            const std::string name = std::string("ilbm_masked_") + masked.name;
            expectations::writeIlbmByNetpbm(pictureOfColours(masked.colours), masked.options, pictures_.path() / name,
                                            expectations::checkerboardMask(64, 32));
            pictures[name] = pictures_.path() / name;
        }
        for (const PrepareCase &input : prepareCases()) {
            const std::string name = std::string("prepared_") + input.name;
            input.make(pictures_.path() / (name + ".in"));
            TempDir logs;
            Process prepare({{SPLASH_PREPARE, name + ".in", name}, pictures_.path(), {}, logs.path() / "out",
                             logs.path() / "err"});
            const std::optional<ExitStatus> status = prepare.waitExit(60s);
            ASSERT_TRUE(status && !status->signaled && status->code == 0)
                << "tools/prepare failed on " << input.name << ": " << prepare.capturedStderr();
            pictures[name] = pictures_.path() / name;
        }
        Board::Options options;
        const Board::Files files = linux24() ? Board::Files::speakingLinux24(folder) : Board::Files::in(folder);
        std::vector<const char *> helpers{"keymap-dump-debian", "keymap-dump-port", "old-kernel", "splash-oabi",
                                          "eabi-probe"};
        if (linux24())
            helpers = {"libc-check-oabi", "splash-eabi", "eabi-probe"};
        for (const char *helper : helpers)
            options.files[std::string("extras/") + helper] = files.extras / helper;
        if (linux24())
            options.kernel_arguments = "board.old-abi";
        board_ = std::make_unique<Board>(files, pictures, options);
        ASSERT_EQ(board_->framebuffer(), "320,240,16") << "the LCD is not 320x240 at 16 bpp";
    }
    void TearDown() override { board_.reset(); }
    static Board &board() { return *board_; }
    static bool linux24()
    {
        const char *interface = std::getenv("SPLASH_BOARD_INTERFACE");
        return interface && std::string(interface) == "linux-2.4";
    }
    static std::filesystem::path folder() { return pictures_folder_; }

private:
    TempDir pictures_;
    static inline std::unique_ptr<Board> board_;
    static inline std::filesystem::path pictures_folder_;
};

class OnTheBoard : public ::testing::Test {
protected:
    Board &board = BoardEnvironment::board();

    static std::filesystem::path preparedPath(const std::string &name) { return BoardEnvironment::folder() / name; }

    void start(const std::string &picture)
    {
        ASSERT_EQ(board.command("start " + picture), "started");
    }

    ::testing::AssertionResult lcdBecomes(const Screen &expected, Clock::duration timeout = kStartTimeout)
    {
        return screenBecomes([&] { return board.screendump(); }, expected, timeout);
    }
};

struct PlacementCase {
    const char *name;
};

class Placement : public OnTheBoard, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, LcdHoldsThePictureAtTheTopLeftClipped)
{
    start(GetParam().name);
    EXPECT_TRUE(lcdBecomes(expectedScreen(fixture(GetParam().name))));
    EXPECT_EQ(board.command("status"), "running");
}

INSTANTIATE_TEST_SUITE_P(Sizes, Placement,
                         ::testing::Values(PlacementCase{"exact"}, PlacementCase{"smaller"}, PlacementCase{"larger"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A file of megabytes is read through the library's window from its start,
// as a small one is (when small files were read whole, a larger one was read
// from its end, and never shown).
TEST_F(OnTheBoard, APictureFilePastFourMegabytesIsShown)
{
    ASSERT_GT(std::filesystem::file_size(BoardEnvironment::folder() / "past_four_megabytes"), 4u << 20);
    start("past_four_megabytes");
    EXPECT_TRUE(lcdBecomes(expectedScreen(gradient(1200, 1200))));
    EXPECT_EQ(board.command("status"), "running");
}

TEST_F(OnTheBoard, MissingPictureLeavesTheLcdBlackAndTheProgramRunning)
{
    // After a picture, so that black means the program cleared the screen.
    start("exact");
    ASSERT_TRUE(lcdBecomes(expectedScreen(fixture("exact"))));
    start("none");
    EXPECT_TRUE(lcdBecomes(Screen(kScreenWidth * kScreenHeight, 0)));
    sleepFor(1500ms);
    EXPECT_TRUE(lcdBecomes(Screen(kScreenWidth * kScreenHeight, 0), 0s));
    EXPECT_EQ(board.command("status"), "running");
}

TEST_F(OnTheBoard, AlphaBuildsUpOverTheCycles)
{
    // Over black: the last case's screen is cleared by the new mode.
    start("alpha");
    expectAlphaBuildUp([&] { return board.screendump(); }, kStartTimeout);
}

TEST_F(OnTheBoard, ColourKeyPixelsAreNeverDrawn)
{
    start("keyed");
    const Screen expected = expectedScreenOfKeyedBand(squaresWithKeyedBand(kKey));
    EXPECT_TRUE(lcdBecomes(expected));
    sleepFor(1200ms);
    EXPECT_TRUE(lcdBecomes(expected, 0s)) << "a later cycle drew the key colour";
}

TEST_F(OnTheBoard, WritingStraightIntoTheFramebufferIsRepairedWithinASecond)
{
    start("exact");
    const Screen expected = expectedScreen(fixture("exact"));
    ASSERT_TRUE(lcdBecomes(expected));
    ASSERT_EQ(board.command("scribble"), "scribbled 0") << "the paint did not land in /dev/fb0";
    EXPECT_TRUE(lcdBecomes(expected, 1300ms));
}

class Formats : public OnTheBoard, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Formats, AreShownWhenTheirSignatureIsKnown)
{
    start(std::string("format_") + GetParam().name);
    const Screen expected = expectedScreen(GetParam().make());
    const auto lcd = [&] { return board.screendump(); };
    switch (GetParam().on_the_device ? GetParam().shown : Shown::Never) {
    case Shown::Exactly:
        EXPECT_TRUE(lcdBecomes(expected));
        break;
    case Shown::WithinJpegError:
        EXPECT_TRUE(screenNear(lcd, expected, kStartTimeout));
        break;
    case Shown::Never:
        // Started means the first cycle is drawn: black now, and a cycle on.
        EXPECT_TRUE(lcdBecomes(Screen(kScreenWidth * kScreenHeight, 0), 0s));
        sleepFor(1200ms);
        EXPECT_TRUE(lcdBecomes(Screen(kScreenWidth * kScreenHeight, 0), 0s));
        break;
    }
    EXPECT_EQ(board.command("status"), "running");
}

INSTANTIATE_TEST_SUITE_P(Signatures, Formats, ::testing::ValuesIn(formatCases()),
                         [](const auto &info) { return std::string(info.param.name); });

class Ilbms : public OnTheBoard, public ::testing::WithParamInterface<IlbmCase> {};

TEST_P(Ilbms, AreShownAsNetpbmReadsThem)
{
    const std::string name = std::string("ilbm_") + GetParam().name;
    const Screen expected = expectedScreen(netpbmReads("ilbmtoppm", BoardEnvironment::folder() / name));
    start(name);
    EXPECT_TRUE(lcdBecomes(expected));
    EXPECT_EQ(board.command("status"), "running");
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ilbms, ::testing::ValuesIn(ilbmCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(OnTheBoard, ExtraHalfBriteIlbmIsShownAsNetpbmReadsIt)
{
    const Screen expected = expectedScreen(netpbmReads("ilbmtoppm", BoardEnvironment::folder() / "ilbm_extra_half_brite"));
    start("ilbm_extra_half_brite");
    EXPECT_TRUE(lcdBecomes(expected));
}

// A mask plane's clear pixels are clear, as ilbmtoppm reads the mask: black
// on the LCD under them. The library drew them in their colours, and with a
// palette the others black.
class MaskedIlbms : public OnTheBoard, public ::testing::WithParamInterface<MaskedIlbmCase> {};

TEST_P(MaskedIlbms, AreClearWhereTheirMaskIsAsNetpbmReadsIt)
{
    const std::string name = std::string("ilbm_masked_") + GetParam().name;
    const std::filesystem::path file = BoardEnvironment::folder() / name;
    Image shown = netpbmReads("ilbmtoppm", file);
    TempDir work;
    const Ran mask = harness::run({"sh", "-c", "ilbmtoppm -maskfile mask.pbm \"$1\" >/dev/null && pnmtoplainpnm mask.pbm",
                                   "sh", file.string()},
                                  work.path());
    ASSERT_EQ(mask.status.code, 0) << mask.err;
    std::istringstream bits(mask.out);
    std::string magic;
    int width = 0, height = 0;
    bits >> magic >> width >> height;
    ASSERT_EQ(magic + " " + std::to_string(width) + "x" + std::to_string(height), "P1 64x32");
    int clear = 0;
    for (Rgba &pixel : shown.pixels) {
        char bit = 0;
        bits >> bit;
        if (bit == '0') {
            pixel = {0, 0, 0, 255};
            ++clear;
        }
    }
    ASSERT_EQ(clear, 64 * 32 / 2);
    start(name);
    EXPECT_TRUE(lcdBecomes(expectedScreen(shown)));
    EXPECT_EQ(board.command("status"), "running");
}

INSTANTIATE_TEST_SUITE_P(Kinds, MaskedIlbms, ::testing::ValuesIn(maskedIlbmCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// What tools/prepare writes is what the LCD holds, pixel for pixel.
class Prepared : public OnTheBoard, public ::testing::WithParamInterface<PrepareCase> {};

TEST_P(Prepared, LcdHoldsThePreparedPictureExactly)
{
    const std::string name = std::string("prepared_") + GetParam().name;
    start(name);
    EXPECT_TRUE(lcdBecomes(expectedScreen(readPng(preparedPath(name)))));
    EXPECT_EQ(board.command("status"), "running");
}

INSTANTIATE_TEST_SUITE_P(Inputs, Prepared, ::testing::ValuesIn(prepareCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The port's framebuffer driver asks the kernel only for the keyboard maps it
// holds. Its key tables must come out as Debian's SDL fills them with all
// 65,536 KDGKBENT ioctls: the same driver source, read in the guest.
struct KeyTables {
    long ioctls = -1, kept = -1;
    std::string hash;
};

KeyTables keyTablesFrom(const std::string &answer)
{
    KeyTables tables;
    char hash[32] = {};
    if (std::sscanf(answer.c_str(), "ran kdgkbent %ld kept %ld table %31[0-9a-f]", &tables.ioctls, &tables.kept,
                    hash) != 3)
        ADD_FAILURE() << "a key-table dump said: " << answer;
    tables.hash = hash;
    return tables;
}

TEST_F(OnTheBoard, PortFillsTheSameKeyTablesWithAFewThousandIoctls)
{
    const KeyTables debian = keyTablesFrom(board.command("run /extras/keymap-dump-debian"));
    const KeyTables port = keyTablesFrom(board.command("run /extras/keymap-dump-port"));
    EXPECT_EQ(debian.ioctls, 256 * 256);
    EXPECT_GT(port.ioctls, 256) << "the plain map alone has 256 keys";
    EXPECT_LT(port.ioctls, 5000);
    EXPECT_GT(debian.kept, 100) << "the kernel's maps gave next to nothing: the comparison would prove nothing";
    EXPECT_EQ(port.kept, debian.kept);
    EXPECT_EQ(port.hash, debian.hash);
}

// The oldest kernel it runs on: under a tracer of the project's own that
// answers ENOSYS to every system call newer than Linux 2.6.16's ARM EABI
// table (the last, unshare, is 337; EABI begins in 2.6.16) and says 2.6.16
// to uname, the static executable still draws the picture exactly.
TEST_F(OnTheBoard, DrawsThePictureWithTheSystemCallsOfLinux2616)
{
    // Started as board/init starts the program, with default dispositions.
    const std::string traced = board.command(
        "run rm -rf /run/case /run/old-kernel; mkdir -p /run/case; cp /pictures/exact /run/case/donein.png; "
        "cd /run/case && start-stop-daemon -S -b -p /run/no-such.pid -x /bin/sh -- -c "
        "'exec /extras/old-kernel 2.6.16 337 /splash >/run/old-kernel 2>&1'; "
        "while [ ! -s /run/old-kernel ]; do sleep 0.1; done; cat /run/old-kernel");
    EXPECT_EQ(traced.rfind("ran old-kernel 2.6.16 denied ", 0), 0u) << traced;
    EXPECT_TRUE(lcdBecomes(expectedScreen(fixture("exact"))));
    // Ended by SIGQUIT, which gives the console back for the next case.
    EXPECT_EQ(board.command("run kill -QUIT $(pidof splash) && sleep 1; pidof splash || echo ended"), "ran ended|");
    // Traced for its whole life: its redraws and its shutdown were refused
    // no call that its start was not (the numbers after the colon).
    const std::string whole = board.command("run sed -n 2p /run/old-kernel");
    ASSERT_EQ(whole.rfind("ran old-kernel 2.6.16 denied ", 0), 0u) << whole;
    ASSERT_NE(whole.find(" calls in all:"), std::string::npos) << whole;
    const auto numbers = [](const std::string &line) { return line.substr(line.find(':')); };
    EXPECT_EQ(numbers(whole), numbers(traced)) << whole << " against " << traced;
}

// A kernel without the old ABI (Debian's) refuses splash-oabi's first system
// call with SIGILL, before anything is drawn.
TEST_F(OnTheBoard, RefusesTheOldAbiExecutableWithoutTheOldAbi)
{
    if (BoardEnvironment::linux24())
        GTEST_SKIP() << "for the board with Debian's kernel";
    const std::string ran = board.command(
        "run rm -rf /run/case && mkdir -p /run/case && cp /pictures/exact /run/case/donein.png && cd /run/case && "
        "/extras/splash-oabi; echo status $?");
    EXPECT_NE(ran.find("status 132"), std::string::npos) << ran;
    EXPECT_EQ(board.command("run pidof splash-oabi || echo none"), "ran none|");
}

// The board that stands for Linux 2.4: its kernel takes old-ABI calls only,
// and the program's go through a tracer that refuses every call 2.4.27's
// table lacks.
class OnLinux24 : public OnTheBoard {
protected:
    void SetUp() override
    {
        if (!BoardEnvironment::linux24())
            GTEST_SKIP() << "for the board that stands for Linux 2.4 (SPLASH_BOARD_INTERFACE=linux-2.4)";
    }

    struct Trace {
        long calls = -1, sleeps = -1, denied = -1;
        std::string said;
    };

    Trace trace(const std::string &answer)
    {
        Trace t;
        t.said = answer;
        const std::size_t at = answer.find("traced ");
        if (at != std::string::npos)
            std::sscanf(answer.c_str() + at, "traced %ld calls (%ld nanosleep), denied %ld", &t.calls, &t.sleeps,
                        &t.denied);
        return t;
    }
};

TEST_F(OnLinux24, TheProgramLivesOnTheCallsOfLinux2427AndEndsBySigquit)
{
    start("exact");
    ASSERT_TRUE(lcdBecomes(expectedScreen(fixture("exact"))));
    sleepFor(3s);
    ASSERT_EQ(board.command("signal QUIT"), "signalled");
    std::string status;
    waitUntil([&] { return (status = board.command("status")) != "running"; }, 10s, 100ms);
    EXPECT_EQ(status, "signal 3");
    const Trace traced = trace(board.command("trace"));
    EXPECT_EQ(traced.denied, 0) << traced.said;
    EXPECT_GE(traced.sleeps, 3) << "the redraws were not traced: " << traced.said;
    EXPECT_GT(traced.calls, 3 * traced.sleeps) << traced.said;
}

TEST_F(OnLinux24, TheCLibraryKeepsTheOldAbisLayouts)
{
    const std::string checked = board.command("run rm -rf /run/libc && mkdir /run/libc && /extras/libc-check-oabi /run/libc");
    EXPECT_EQ(checked.find("FAIL"), std::string::npos) << checked;
    EXPECT_NE(checked.find(" 0 failed"), std::string::npos) << checked;
}

// The probe of the kernel's ABI makes EABI calls (swi 0) and nothing else.
// Debian's kernel takes them. The Linux 2.4 board's kernel takes the old
// ABI's only, as 2.4's did: the first is an illegal instruction there, with
// no tracer in the way.
TEST_F(OnTheBoard, AnEabiCallIsTakenOnlyByAKernelWithTheEabi)
{
    const std::string ran = board.command("run /extras/eabi-probe; echo status $?");
    EXPECT_EQ(ran, BoardEnvironment::linux24() ? "ran Illegal instruction|status 132|" : "ran alive|status 42|");
}

// The EABI executable cannot start there: its C library reads the kernel's
// user helpers before its first call, and that kernel, like 2.4, has none.
TEST_F(OnLinux24, TheEabiExecutableDiesBeforeItsFirstCall)
{
    const std::string ran = board.command(
        "run rm -rf /run/case && mkdir -p /run/case && cp /pictures/exact /run/case/donein.png && cd /run/case && "
        "/extras/old-abi-kernel /extras/linux-2.4.27-arm-calls.txt 2.4.27 /run/eabi-trace /extras/splash-eabi; "
        "echo status $?; cat /run/eabi-trace");
    EXPECT_NE(ran.find("status 139|"), std::string::npos) << "not SIGSEGV: " << ran;
    const Trace traced = trace(ran);
    EXPECT_EQ(traced.calls, 0) << ran;
    EXPECT_EQ(board.command("run pidof splash-eabi || echo none"), "ran none|");
}

// The proof can fail: under the tracer each EABI call is refused, so the
// probe says nothing, and its exit comes back.
TEST_F(OnLinux24, TheTracerRefusesEveryEabiCall)
{
    const std::string ran = board.command(
        "run /extras/old-abi-kernel /extras/linux-2.4.27-arm-calls.txt 2.4.27 /run/eabi-trace /extras/eabi-probe; "
        "echo status $?; cat /run/eabi-trace");
    EXPECT_EQ(ran.rfind("ran Illegal instruction|status 132|", 0), 0u) << ran;
    const Trace traced = trace(ran);
    EXPECT_EQ(traced.calls, 2) << ran;
    EXPECT_EQ(traced.denied, 2) << ran;
    EXPECT_NE(ran.find("denied 2: eabi:4 eabi:1"), std::string::npos) << ran;
}

struct SignalCase {
    const char *name;
    std::string answer_after;  // the program's status a moment after the signal
};

class Signals : public OnTheBoard, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, EndTheProgramOnlyWhenTheyShould)
{
    start("exact");
    const Screen expected = expectedScreen(fixture("exact"));
    ASSERT_TRUE(lcdBecomes(expected));
    ASSERT_EQ(board.command(std::string("signal ") + GetParam().name), "signalled");
    const bool ends = GetParam().answer_after != "running";
    std::string status;
    waitUntil([&] { return (status = board.command("status")) != "running"; }, ends ? 10s : 1500ms, 100ms);
    EXPECT_EQ(status, GetParam().answer_after);
    if (!ends) {
        EXPECT_TRUE(lcdBecomes(expected, 0s));
    }
}

INSTANTIATE_TEST_SUITE_P(Each, Signals,
                         ::testing::Values(SignalCase{"TERM", "running"}, SignalCase{"INT", "running"},
                                           SignalCase{"QUIT", "signal 3"}, SignalCase{"HUP", "signal 1"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new BoardEnvironment);
    return RUN_ALL_TESTS();
}
