// Where libsdl1.2-compat, SDL 1.2's interface over SDL2, does otherwise than
// the classic library the device carries: each difference README's table
// states, shown by the same host build run on both.

#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <set>

using namespace harness;
using namespace pictures;
using namespace expectations;

namespace {

constexpr auto kStartTimeout = 15s;

enum class Library { Classic, Compat };

// The host build on one library; the compatibility library with Mesa's
// cache where it puts it by default, as a user's machine has it.
std::unique_ptr<Process> startOn(Library library, const std::filesystem::path &folder,
                                 std::map<std::string, std::string> env, std::vector<std::string> unset = {})
{
    if (library == Library::Compat)
        env["LD_LIBRARY_PATH"] = SPLASH_SDL12_COMPAT;
    unset.push_back("MESA_SHADER_CACHE_DISABLE");
    return std::make_unique<Process>(Process::Options{{SPLASH_BINARY}, folder, env, folder / "stdout",
                                                      folder / "stderr", false, 0, unset});
}

// alphaBands' bands, 80 pixels wide: opaque, clear, and two between.
std::uint16_t bandSample(const Screen &screen, int band)
{
    return screen[120 * kScreenWidth + band * 80 + 40];
}

// The half-transparent bands' colours in each of the first few cycles.
std::vector<std::vector<std::uint16_t>> bandsOverCycles(Library library)
{
    TempDir work;
    VirtualDisplay display(work.path() / "xvfb.log");
    writePng(alphaBands(), work.path() / "donein.png", PngKind::Rgba);
    const auto splash = startOn(library, work.path(), {{"DISPLAY", display.name()}, {"HOME", work.path().string()}});
    std::vector<std::vector<std::uint16_t>> cycles;
    const std::uint16_t opaque = bandSample(expectedScreen(alphaBands()), 0);
    if (!waitUntil([&] { return bandSample(display.grab(), 0) == opaque; }, kStartTimeout))
        return cycles;
    sleepFor(500ms);
    for (int cycle = 0; cycle < 4; ++cycle) {
        const Screen screen = display.grab();
        cycles.push_back({bandSample(screen, 2), bandSample(screen, 3)});
        sleepFor(1s);
    }
    return cycles;
}

// SDL2's blend rounds otherwise: the same picture over the same black gives
// other colours in its half-transparent pixels, cycle after cycle, than the
// classic library's, which the device's port shares.
TEST(OnTheCompatibilityLibrary, AlphaIsBlendedBySdl2sFormula)
{
    const auto classic = bandsOverCycles(Library::Classic);
    const auto compat = bandsOverCycles(Library::Compat);
    ASSERT_FALSE(classic.empty());
    ASSERT_FALSE(compat.empty());
    // A read can land a cycle late, so the classic library's colours of
    // every cycle read count, and some of SDL2's are none of them.
    for (int band : {0, 1}) {
        std::set<std::uint16_t> classic_colours, compat_colours;
        for (const auto &cycle : classic)
            classic_colours.insert(cycle[band]);
        for (const auto &cycle : compat)
            if (!classic_colours.count(cycle[band]))
                compat_colours.insert(cycle[band]);
        EXPECT_FALSE(compat_colours.empty()) << "band " << band << ": the compatibility library blends as the classic";
    }
}

// Files: the classic library writes none; SDL2's X11 driver loads Mesa,
// which keeps its shader cache in the user's cache folder (XDG_CACHE_HOME,
// else ~/.cache of the password database's home).
TEST(OnTheCompatibilityLibrary, WritesMesasShaderCache)
{
    for (const Library library : {Library::Classic, Library::Compat}) {
        TempDir cache;
        TempDir work;
        VirtualDisplay display(work.path() / "xvfb.log");
        writePng(gradient(320, 240), work.path() / "donein.png");
        const auto splash = startOn(library, work.path(),
                                    {{"DISPLAY", display.name()}, {"XDG_CACHE_HOME", cache.path().string()}});
        ASSERT_TRUE(screenBecomes([&] { return display.grab(); }, expectedScreen(gradient(320, 240)), kStartTimeout));
        const bool written = waitUntil([&] { return std::filesystem::exists(cache.path() / "mesa_shader_cache"); },
                                       library == Library::Compat ? kStartTimeout : 2s);
        EXPECT_EQ(written, library == Library::Compat) << (library == Library::Compat ? "compat" : "classic");
        if (library == Library::Classic) {
            EXPECT_TRUE(std::filesystem::is_empty(cache.path())) << "the classic library wrote in the cache folder";
        }
    }
}

// No display and no XDG_RUNTIME_DIR: SDL2 says so on stderr, and goes on
// with its offscreen driver for ever.
TEST(OnTheCompatibilityLibrary, SaysALineWithoutADisplayOrARuntimeFolder)
{
    TempDir work;
    writePng(gradient(320, 240), work.path() / "donein.png");
    const auto splash = startOn(Library::Compat, work.path(), {}, {"DISPLAY", "XDG_RUNTIME_DIR", "SDL_VIDEODRIVER"});
    EXPECT_TRUE(waitUntil([&] { return !splash->capturedStderr().empty(); }, kStartTimeout));
    EXPECT_NE(splash->capturedStderr().find("XDG_RUNTIME_DIR"), std::string::npos) << splash->capturedStderr();
    sleepFor(2s);
    EXPECT_TRUE(splash->running()) << splash->capturedStderr();
}

}  // namespace
