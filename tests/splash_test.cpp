// End-to-end cases: the real program on a private 320x240x16 display, judged
// by the pixels the display holds.

#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>

using namespace harness;
using namespace pictures;
using namespace expectations;

namespace {

// The first frame comes right after the mode is set; a picture that has not
// appeared this long after the window did never will.
constexpr auto kPastFirstCycle = 1500ms;
// Generous: the emulated device build starts several times slower.
constexpr auto kStartTimeout = 15s;

using expectations::operator<<;

class SplashTest : public ::testing::Test {
protected:
    TempDir work;
    TempDir logs;
    VirtualDisplay display{logs.path() / "xvfb.log"};
    std::unique_ptr<Process> splash;

    std::filesystem::path picturePath() const { return work.path() / "donein.png"; }

    void start(const std::vector<std::string> &args = {}, std::map<std::string, std::string> env = {})
    {
        std::vector<std::string> argv = splashCommand();
        argv.insert(argv.end(), args.begin(), args.end());
        env.emplace("DISPLAY", display.name());
        splash = std::make_unique<Process>(Process::Options{
            argv, work.path(), env, logs.path() / "stdout", logs.path() / "stderr"});
    }

    // Waits until the program has set its mode, then past the first cycle.
    void waitPastFirstCycle()
    {
        ASSERT_TRUE(waitUntil([&] { return display.hasMappedWindow(); }, kStartTimeout))
            << "no window appeared; stderr: " << splash->capturedStderr();
        sleepFor(kPastFirstCycle);
    }

    ::testing::AssertionResult screenBecomes(const Screen &expected, Clock::duration timeout = kStartTimeout)
    {
        return expectations::screenBecomes([&] { return display.grab(); }, expected, timeout);
    }

    ::testing::AssertionResult staysBlack() { return screenBecomes(Screen(kScreenWidth * kScreenHeight, 0), 0s); }
};

// Placement: no scaling, no centring, the top-left corner on the screen's.

struct PlacementCase {
    const char *name;
    int width, height;
};

class Placement : public SplashTest, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, ShowsThePictureAtTheTopLeftClippedToTheScreen)
{
    const Image image = gradient(GetParam().width, GetParam().height);
    writePng(image, picturePath());
    start();
    EXPECT_TRUE(screenBecomes(expectedScreen(image)));
    EXPECT_TRUE(splash->running());
}

INSTANTIATE_TEST_SUITE_P(Sizes, Placement,
                         ::testing::Values(PlacementCase{"exact", 320, 240}, PlacementCase{"smaller", 100, 60},
                                           PlacementCase{"larger", 400, 300}, PlacementCase{"wide", 500, 7},
                                           PlacementCase{"tall", 3, 600}, PlacementCase{"one_pixel", 1, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

// Content is recognised by its signature, whatever the name says.

class Format : public SplashTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Format, IsShownWhenItsSignatureIsKnown)
{
    const Image image = GetParam().make();
    GetParam().write(image, picturePath());
    start();
    const Screen expected = expectedScreen(image);
    switch (GetParam().shown) {
    case Shown::Exactly:
        EXPECT_TRUE(screenBecomes(expected));
        break;
    case Shown::WithinJpegError:
        EXPECT_TRUE(screenNear([&] { return display.grab(); }, expected, kStartTimeout));
        break;
    case Shown::Never:
        waitPastFirstCycle();
        EXPECT_TRUE(staysBlack());
        break;
    }
    EXPECT_TRUE(splash->running());
    EXPECT_EQ(splash->capturedStdout(), "");
}

INSTANTIATE_TEST_SUITE_P(Signatures, Format, ::testing::ValuesIn(formatCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Files that are not a picture: black, still running, nothing on stdout.

std::string pngBytes()
{
    TempDir scratch;
    writePng(gradient(64, 64), scratch.path() / "p.png");
    return readFile(scratch.path() / "p.png");
}

struct JunkCase {
    const char *name;
    std::function<void(const std::filesystem::path &)> make;
};

class Junk : public SplashTest, public ::testing::WithParamInterface<JunkCase> {};

TEST_P(Junk, LeavesTheScreenBlackAndTheProgramRunning)
{
    GetParam().make(picturePath());
    start();
    waitPastFirstCycle();
    EXPECT_TRUE(staysBlack());
    EXPECT_TRUE(splash->running());
    EXPECT_EQ(splash->capturedStdout(), "");
}

INSTANTIATE_TEST_SUITE_P(
    NotAPicture, Junk,
    ::testing::Values(JunkCase{"empty", [](const auto &path) { writeText(path, ""); }},
                      JunkCase{"text", [](const auto &path) { writeText(path, "this is not a picture\n"); }},
                      JunkCase{"truncated_png",
                               [](const auto &path) {
                                   const std::string png = pngBytes();
                                   writeText(path, png.substr(0, png.size() / 2));
                               }},
                      JunkCase{"broken_checksum",
                               [](const auto &path) {
                                   // The last byte of the header chunk's CRC.
                                   std::string png = pngBytes();
                                   png[8 + 8 + 13 + 3] ^= 0x55;
                                   writeText(path, png);
                               }},
                      JunkCase{"folder", [](const auto &path) { std::filesystem::create_directory(path); }}),
    [](const auto &info) { return std::string(info.param.name); });

// The picture is read once, at start-up.

TEST_F(SplashTest, MissingPictureGivesBlackForGoodAndSaysNothing)
{
    start();
    waitPastFirstCycle();
    EXPECT_TRUE(staysBlack());
    writePng(gradient(320, 240), picturePath());
    sleepFor(2500ms);
    EXPECT_TRUE(staysBlack()) << "a picture made after start-up was shown";
    EXPECT_TRUE(splash->running());
    EXPECT_EQ(splash->capturedStdout(), "");
    EXPECT_EQ(splash->capturedStderr(), "");
}

struct ChangeCase {
    const char *name;
    std::function<void(const std::filesystem::path &)> change;
};

class ChangeAfterStart : public SplashTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeAfterStart, KeepsThePictureReadAtStart)
{
    const Image image = gradient(320, 240);
    writePng(image, picturePath());
    start();
    ASSERT_TRUE(screenBecomes(expectedScreen(image)));
    GetParam().change(picturePath());
    sleepFor(2500ms);
    EXPECT_TRUE(screenBecomes(expectedScreen(image), 0s));
    EXPECT_TRUE(splash->running());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeAfterStart,
    ::testing::Values(ChangeCase{"deleted", [](const auto &path) { std::filesystem::remove(path); }},
                      ChangeCase{"replaced",
                                 [](const auto &path) {
                                     writePng(filled(320, 240, {255, 255, 255, 255}), path.string() + ".new");
                                     std::filesystem::rename(path.string() + ".new", path);
                                 }},
                      ChangeCase{"overwritten",
                                 [](const auto &path) { writePng(filled(320, 240, {255, 0, 0, 255}), path); }}),
    [](const auto &info) { return std::string(info.param.name); });

// Alpha is blended over the last frame; a colour key is never drawn.

TEST_F(SplashTest, AlphaBuildsUpOverTheCyclesAndNeverOvershoots)
{
    writePng(alphaBands(), picturePath(), PngKind::Rgba);
    start();
    expectAlphaBuildUp([&] { return display.grab(); }, kStartTimeout);
}

TEST_F(SplashTest, ColourKeyPixelsAreNeverDrawn)
{
    const Rgba key{255, 0, 255, 255};
    const Image image = squaresWithKeyedBand(key);
    writePngWithKey(image, key, picturePath());
    start();

    const Screen expected = expectedScreenOfKeyedBand(image);
    EXPECT_TRUE(screenBecomes(expected));
    sleepFor(1200ms);
    EXPECT_TRUE(screenBecomes(expected, 0s)) << "a later cycle drew the key colour";
}

// The screen itself.

TEST_F(SplashTest, PointerIsHiddenOverThePicture)
{
    ASSERT_FALSE(display.pointerInvisible()) << "the bare display should show a pointer";
    const Image image = gradient(320, 240);
    writePng(image, picturePath());
    start();
    ASSERT_TRUE(screenBecomes(expectedScreen(image)));
    EXPECT_TRUE(display.pointerInvisible());
}

TEST_F(SplashTest, PaintingOverThePictureIsRepairedWithinASecond)
{
    const Image image = gradient(320, 240);
    writePng(image, picturePath());
    start();
    ASSERT_TRUE(screenBecomes(expectedScreen(image)));
    display.paintRect(50, 50, 200, 100, 0xffff);
    ASSERT_EQ(display.grab()[100 * kScreenWidth + 100], 0xffff) << "the paint did not land";
    EXPECT_TRUE(screenBecomes(expectedScreen(image), 1300ms));
}

TEST_F(SplashTest, ArgumentsMakeNoDifference)
{
    const Image image = gradient(320, 240);
    writePng(image, picturePath());
    start({"--help", "-v", "other.png", ""});
    EXPECT_TRUE(screenBecomes(expectedScreen(image)));
    EXPECT_EQ(splash->capturedStdout(), "");
}

// Signals: only SIGQUIT, SIGKILL and the like end it.

// The same cases run against libsdl1.2-compat, SDL 1.2's interface over
// SDL2 (the compat.* tests), where a few things go otherwise.
bool onTheCompatibilityLibrary()
{
    const char *library = std::getenv("SPLASH_SDL");
    return library != nullptr && std::string(library) == "compat";
}

struct SignalCase {
    const char *name;
    int signo;
    bool ends_it;
    bool ends_it_on_compat;  // SDL2 leaves SIGALRM at its default: it ends the program
};

class Signals : public SplashTest, public ::testing::WithParamInterface<SignalCase> {};

// For a process that does not end when it should: its state and where each
// of its threads waits in the kernel.
std::string whereItWaits(int pid)
{
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    const std::string status = readFile(proc / "status");
    const auto state = status.find("State:");
    std::string said = state == std::string::npos ? "no status" : status.substr(state, status.find('\n', state) - state);
    std::error_code ignored;
    for (const auto &thread : std::filesystem::directory_iterator(proc / "task", ignored))
        said += "; thread " + thread.path().filename().string() + " in " + readFile(thread.path() / "wchan");
    return said;
}

TEST_P(Signals, EndTheProgramOnlyWhenTheyShould)
{
    const Image image = gradient(320, 240);
    writePng(image, picturePath());
    start();
    ASSERT_TRUE(screenBecomes(expectedScreen(image)));
    splash->signal(GetParam().signo);
    const bool ends_it = onTheCompatibilityLibrary() ? GetParam().ends_it_on_compat : GetParam().ends_it;
    const std::optional<ExitStatus> status = splash->waitExit(ends_it ? 5s : 1500ms);
    if (ends_it) {
        ASSERT_TRUE(status.has_value()) << "still running: " << whereItWaits(splash->pid());
        EXPECT_TRUE(status->signaled);
        EXPECT_EQ(status->code, GetParam().signo);
    } else {
        EXPECT_FALSE(status.has_value()) << "ended with " << status->code;
        EXPECT_TRUE(screenBecomes(expectedScreen(image), 0s));
    }
}

// SIGQUIT while a flip waits for the X server: the library's shutdown from
// inside the signal would wait for the lock the flip holds, for ever. The
// server is held so that the next flip waits; SIGQUIT lands in that wait.
TEST_F(SplashTest, SigquitDuringAFlipStillEndsIt)
{
    const Image image = gradient(320, 240);
    writePng(image, picturePath());
    start();
    ASSERT_TRUE(screenBecomes(expectedScreen(image)));
    display.holdServer(true);
    sleepFor(1500ms);  // past the next flip, which now waits for the server
    splash->signal(SIGQUIT);
    sleepFor(300ms);
    display.holdServer(false);
    const std::optional<ExitStatus> status = splash->waitExit(10s);
    ASSERT_TRUE(status.has_value()) << "still running: " << whereItWaits(splash->pid());
    EXPECT_TRUE(status->signaled);
    EXPECT_EQ(status->code, SIGQUIT);
}

// Once the library has taken SIGTERM (its handler is in the kernel's list of
// caught signals), no SIGTERM ends the program, whatever the set-up is doing:
// one every few milliseconds from then until the picture is up, and after.
bool catchesSigterm(int pid)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigCgt:\t");
    if (at == std::string::npos)
        return false;
    const unsigned long long caught = std::stoull(status.substr(at + 8, 16), nullptr, 16);
    return (caught >> (SIGTERM - 1)) & 1;
}

TEST_F(SplashTest, SigtermsThroughoutTheSetUpLeaveThePictureUp)
{
    if (splashCommand()[0].find("qemu") != std::string::npos)
        GTEST_SKIP() << "under qemu-arm the emulator catches every signal, so the guest's own handler can't be seen";
    const Image image = gradient(320, 240);
    writePng(image, picturePath());
    start();
    ASSERT_TRUE(waitUntil([&] { return catchesSigterm(splash->pid()) || !splash->running(); }, kStartTimeout, 1ms))
        << "the library never took SIGTERM";
    const Screen expected = expectedScreen(image);
    int sent = 0;
    const auto deadline = Clock::now() + kStartTimeout;
    while (Clock::now() < deadline && splash->running() && display.grab() != expected) {
        splash->signal(SIGTERM);
        ++sent;
        sleepFor(3ms);
    }
    for (int i = 0; i < 20; ++i, ++sent) {
        splash->signal(SIGTERM);
        sleepFor(50ms);
    }
    const std::optional<ExitStatus> status = splash->waitExit(500ms);
    ASSERT_FALSE(status.has_value()) << "after " << sent << " SIGTERMs it ended with "
                                     << (status->signaled ? "signal " : "status ") << status->code
                                     << "; stderr: " << splash->capturedStderr();
    EXPECT_TRUE(screenBecomes(expected, 0s));
}

// One thread: the library starts neither its event thread nor audio or
// timers. SDL2 under the compatibility library starts threads of its own.
TEST_F(SplashTest, ShowsThePictureFromOneThread)
{
    if (splashCommand()[0].find("qemu") != std::string::npos)
        GTEST_SKIP() << "under qemu-arm the process is the emulator's, with threads of its own";
    const Image image = gradient(320, 240);
    writePng(image, picturePath());
    start();
    ASSERT_TRUE(screenBecomes(expectedScreen(image)));
    const std::string status = readFile("/proc/" + std::to_string(splash->pid()) + "/status");
    const auto at = status.find("Threads:\t");
    ASSERT_NE(at, std::string::npos);
    const int threads = std::stoi(status.substr(at + 9));
    if (onTheCompatibilityLibrary())
        EXPECT_GT(threads, 1);
    else
        EXPECT_EQ(threads, 1);
}

INSTANTIATE_TEST_SUITE_P(Each, Signals,
                         ::testing::Values(SignalCase{"term", SIGTERM, false, false},
                                           SignalCase{"int", SIGINT, false, false},
                                           SignalCase{"alrm", SIGALRM, false, true},
                                           SignalCase{"quit", SIGQUIT, true, true},
                                           SignalCase{"hup", SIGHUP, true, true},
                                           SignalCase{"kill", SIGKILL, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// No usable display. Where the driver is named (SDL_VIDEODRIVER=x11 or
// fbcon, as a start script or unit names it) and cannot be had, the mode is
// refused: the one failure that is reported. Where none is named, Debian's
// SDL goes on to its text-terminal driver, libcaca, which either ends the
// program through ncurses (no TERM) or draws the picture as text for ever.

// SDL2 under the compatibility library falls back to its offscreen driver
// instead: the mode is set and the program runs, drawing nowhere.
enum class NoDisplayEnd { OneLine, NcursesExit, TextForEver, DrawsNowhereForEver };

struct NoDisplayCase {
    const char *name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    NoDisplayEnd end, end_on_compat;
};

class NoUsableDisplay : public SplashTest, public ::testing::WithParamInterface<NoDisplayCase> {};

TEST_P(NoUsableDisplay, EndsAsTheDriverRoadSays)
{
    std::vector<std::string> argv = splashCommand();
    splash = std::make_unique<Process>(Process::Options{argv, work.path(), GetParam().env, logs.path() / "stdout",
                                                        logs.path() / "stderr", false, 0, GetParam().unset});
    const NoDisplayEnd end = onTheCompatibilityLibrary() ? GetParam().end_on_compat : GetParam().end;
    const bool for_ever = end == NoDisplayEnd::TextForEver || end == NoDisplayEnd::DrawsNowhereForEver;
    const std::optional<ExitStatus> status = splash->waitExit(for_ever ? 3s : 8s);
    const std::string message = splash->capturedStderr();
    switch (end) {
    case NoDisplayEnd::OneLine: {
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_FALSE(status->signaled);
        EXPECT_EQ(status->code, 1);
        const std::string prefix = "splash: cannot set the 320x240x16 video mode: ";
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        EXPECT_GT(message.size(), prefix.size() + 1) << "the library's reason is missing";
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        EXPECT_EQ(splash->capturedStdout(), "");
        break;
    }
    case NoDisplayEnd::NcursesExit:
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(status->code, 1);
        EXPECT_NE(message.find("Error opening terminal"), std::string::npos) << message;
        EXPECT_EQ(message.find("splash:"), std::string::npos) << message;
        break;
    case NoDisplayEnd::TextForEver:
        EXPECT_FALSE(status.has_value()) << "ended with " << status->code;
        // libcaca's terminal set-up and its text picture, on standard output.
        EXPECT_NE(splash->capturedStdout().find("caca for ncurses"), std::string::npos);
        break;
    case NoDisplayEnd::DrawsNowhereForEver:
        EXPECT_FALSE(status.has_value()) << "ended with " << status->code;
        EXPECT_EQ(splash->capturedStdout(), "");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, NoUsableDisplay,
    ::testing::Values(
        NoDisplayCase{"x11_named_without_x", {{"SDL_VIDEODRIVER", "x11"}, {"DISPLAY", ":nosuchdisplay"}}, {},
                      NoDisplayEnd::OneLine, NoDisplayEnd::OneLine},
        NoDisplayCase{"fbcon_named_without_a_framebuffer",
                      {{"SDL_VIDEODRIVER", "fbcon"}, {"SDL_FBDEV", "/nonexistent/fb0"}},
                      {},
                      NoDisplayEnd::OneLine,
                      NoDisplayEnd::OneLine},
        NoDisplayCase{"a_driver_that_does_not_exist", {{"SDL_VIDEODRIVER", "no-such-driver"}}, {},
                      NoDisplayEnd::OneLine, NoDisplayEnd::OneLine},
        NoDisplayCase{"none_named_no_x_no_term", {}, {"DISPLAY", "TERM", "SDL_VIDEODRIVER"}, NoDisplayEnd::NcursesExit,
                      NoDisplayEnd::DrawsNowhereForEver},
        NoDisplayCase{"none_named_no_x_with_term", {{"TERM", "xterm"}}, {"DISPLAY", "SDL_VIDEODRIVER"},
                      NoDisplayEnd::TextForEver, NoDisplayEnd::DrawsNowhereForEver}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
