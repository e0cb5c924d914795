// tools/prepare as a picture maker runs it: the prepared file is shown by the
// real program exactly as it holds it, the preview's verdict on it is "shows
// exactly", and bad input gets a clear message.

#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <optional>
#include <sys/resource.h>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace harness;
using namespace pictures;
using namespace expectations;

namespace {

using expectations::operator<<;


// Each parameter gets a fixture of its own, so a case starts in an empty folder and cannot see
// files that another case prepared.
class Prepared : public ::testing::TestWithParam<PrepareCase> {
protected:
    TempDir work;
};

// Three witnesses have to agree on one file: its own pixels, a grab of the real program's screen,
// and the preview's verdict. The checks run in that order because the later ones mean little if
// the file itself is already wrong.
TEST_P(Prepared, IsShownExactlyAsItHoldsIt)
{
    // The input is called "in", without an extension, so its name gives prepare no hint of the
    // format.
    GetParam().make(work.path() / "in");
    // The output is named donein.png because the program below is started in this folder with no
    // argument, so the picture has to lie there under the name it looks for.
    const Ran prepared = harness::run({SPLASH_PREPARE, "in", "donein.png"}, work.path());
    ASSERT_EQ(prepared.status.code, 0) << prepared.err;
    // The leading newline ties the match to the start of a line, so the same words in the middle
    // of another sentence would not pass.
    EXPECT_NE(prepared.out.find("\nwrote donein.png: 320x240, 8-bit RGB"), std::string::npos) << prepared.out;

    const Image out = readPng(work.path() / "donein.png");
    // The size is asserted, not just expected: the comparisons that follow are made against a
    // whole screen and would say nothing useful about a picture of another size.
    ASSERT_EQ(out.width, kScreenWidth);
    ASSERT_EQ(out.height, kScreenHeight);
    EXPECT_TRUE(exactOnTheScreen(out));
    // The check is optional. An empty std::function tests as false, and calling one would throw
    // std::bad_function_call.
    if (GetParam().check)
        GetParam().check(out);

    // The real program on a 16-bit display: the screen is the file.
    TempDir logs;
    // The logs have a folder apart from the picture's. The display is declared before the process,
    // so it is destroyed after it, and the program does not lose its screen while still running.
    VirtualDisplay display(logs.path() / "xvfb.log");
    Process splash({{SPLASH_BINARY}, work.path(), {{"DISPLAY", display.name()}}, logs.path() / "stdout",
                    logs.path() / "stderr"});
    // The picture appears some time after the start, so the lambda takes a fresh grab whenever it
    // is called, for up to 60 s, instead of one grab at a guessed moment.
    EXPECT_TRUE(screenBecomes([&] { return display.grab(); }, expectedScreen(out), 60s));

    const Ran verdict = harness::run({SPLASH_PREVIEW, "donein.png", "screen.png"}, work.path());
    EXPECT_EQ(verdict.status.code, 0) << verdict.out << verdict.err;
    EXPECT_NE(verdict.out.find("\nverdict: shows exactly"), std::string::npos) << verdict.out;
}

INSTANTIATE_TEST_SUITE_P(Inputs, Prepared, ::testing::ValuesIn(prepareCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The preview of the untouched file is the control: it has to fail with status 3 first, otherwise
// the success after prepare would prove nothing about what prepare changed.
TEST(GreyWithTransparentColour, ShowsInWrongColoursBeforeAndExactlyAfter)
{
    TempDir work;
    writeGreyPngWithTransparentColour(greyRamp(), 0, work.path() / "grey.png");
    const Ran before = harness::run({SPLASH_PREVIEW, "grey.png", "before.png"}, work.path());
    EXPECT_EQ(before.status.code, 3);
    EXPECT_NE(before.out.find("\nverdict: shows in wrong colours: a grey PNG with a transparent colour"),
              std::string::npos)
        << before.out;
    // The verdict must also name the tool that helps, so that the user is not left with only the
    // bad news.
    EXPECT_NE(before.out.find("tools/prepare"), std::string::npos) << "no way out named: " << before.out;

    ASSERT_EQ(harness::run({SPLASH_PREPARE, "grey.png", "donein.png"}, work.path()).status.code, 0);
    const Ran after = harness::run({SPLASH_PREVIEW, "donein.png", "after.png"}, work.path());
    EXPECT_EQ(after.status.code, 0);
    EXPECT_NE(after.out.find("\nverdict: shows exactly"), std::string::npos) << after.out;
}

// One run of prepare with some options, checked by one line of its output. Only the start of the
// line is given, so a case can stop before a value that depends on the picture, as the one ending
// in "mean " does.
struct OptionCase {
    const char *name;
    std::vector<std::string> options;
    std::string line;  // the start of one printed line
};

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, AreDoneAndSaid)
{
    TempDir work;
    // At 16:9 the picture differs in shape from the 4:3 screen, so fitting and filling give
    // different results. Fitting scales by 320/640 to 320x180 and leaves (240 - 180) / 2 = 30 rows
    // above. Filling scales by 240/360 to 427x240, and (320 - 427) / 2 = -53.5 is expected as -53.
    writePng(gradient(640, 360), work.path() / "wide.png", PngKind::Rgb);
    std::vector<std::string> argv{SPLASH_PREPARE};
    // The options go before the two file names, and an empty list leaves the plain command, which
    // is how the defaults are tested.
    argv.insert(argv.end(), GetParam().options.begin(), GetParam().options.end());
    argv.insert(argv.end(), {"wide.png", "out.png"});
    const Ran ran = harness::run(argv, work.path());
    ASSERT_EQ(ran.status.code, 0) << ran.err;
    // A newline is put before the output so that its very first line can match too; every expected
    // text is thus sought at the start of a line.
    EXPECT_NE(("\n" + ran.out).find("\n" + GetParam().line), std::string::npos) << ran.out;
    EXPECT_TRUE(exactOnTheScreen(readPng(work.path() / "out.png")));
}

// The cases without options pin the defaults: fitting, error diffusion, and a printed colour
// error. A change of default has to be made here as well.
INSTANTIATE_TEST_SUITE_P(
    Each, Options,
    ::testing::Values(
        OptionCase{"fit", {}, "size: 640x360 scaled to 320x180 (Lanczos), fitted and centred at 0,30"},
        OptionCase{"fill", {"--fill"}, "size: 640x360 scaled to 427x240 (Lanczos), filling the screen and centred at -53,0"},
        OptionCase{"crop", {"--crop"}, "size: 640x360, unscaled at the top-left corner on the 320x240 screen, what is over cropped"},
        OptionCase{"dither_none", {"--dither", "none"}, "dither: none"},
        OptionCase{"dither_ordered", {"--dither", "ordered"}, "dither: ordered (8x8 Bayer)"},
        OptionCase{"dither_default", {}, "dither: error diffusion (Floyd-Steinberg)"},
        OptionCase{"error", {}, "colour error against the placed picture: mean "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(KeepAlpha, WritesRgbaInTheScreensColours)
{
    TempDir work;
    writePng(alphaBands(), work.path() / "bands.png", PngKind::Rgba);
    const Ran ran = harness::run({SPLASH_PREPARE, "--keep-alpha", "bands.png", "out.png"}, work.path());
    ASSERT_EQ(ran.status.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("\nalpha: kept"), std::string::npos) << ran.out;
    const Image out = readPng(work.path() / "out.png");
    EXPECT_TRUE(exactOnTheScreen(out));
    // One pixel is sampled in each of three bands. The 96 matters most: it shows that partial
    // transparency survives as it was and is not rounded to clear or opaque.
    EXPECT_EQ(out.at(40, 100).a, 255);
    EXPECT_EQ(out.at(120, 100).a, 0);
    EXPECT_EQ(out.at(200, 100).a, 96);
}

// A GIF of thousands of frames: only the first is decoded, in little memory.
TEST(Prepare, ReadsOnlyTheFirstFrameOfAnAnimation)
{
    TempDir work;
    // At four bytes a pixel a 240x240 frame takes 230,400 bytes, so 4000 of them would need about
    // 920 MB. Decoding them all into memory would break the limit below.
    writeGifFrames(squares(), 4000, work.path() / "many.gif");
    const Ran ran = harness::run({SPLASH_PREPARE, "many.gif", "out.png"}, work.path(), {}, 60s);
    ASSERT_EQ(ran.status.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("GIF 240x240, the first of its frames"), std::string::npos) << ran.out;
    EXPECT_LT(ran.cpu_seconds, 5);
    // This test's only child: the prepare just run.
    rusage children{};
    // RUSAGE_CHILDREN counts only children that have ended and been waited for, so this has to
    // come after the run. It covers all such children since this process began, so the figure
    // belongs to this run only while each test has a process to itself.
    getrusage(RUSAGE_CHILDREN, &children);
    // Linux gives ru_maxrss in kilobytes, so 300 * 1024 is 300 MB.
    EXPECT_LT(children.ru_maxrss, 300 * 1024) << "peak resident kB";
    EXPECT_TRUE(exactOnTheScreen(readPng(work.path() / "out.png")));
}

// Large pictures inside prepare's bounds are prepared within 300 MB and
// 10 s of processor time; a PNG past its own bound is refused by its size.
TEST(Prepare, HoldsItsBoundsForLargePictures)
{
    struct Large {
        const char *name;
        std::function<void(const std::filesystem::path &)> make;
        int status;
        // Text that standard error must contain. An empty string is found in any output, so the
        // cases that succeed demand nothing here.
        const char *said;
    };
    // One colour each: a decoder holds every pixel whatever they hold, and
    // such files are quick to make on a loaded machine.
    const Rgba blue{30, 90, 200, 255};
    // The sizes sit at or near the bounds: 6000x4000 is exactly the 24 million pixels allowed in
    // general, 5600x4100 is just under 23 million, and 4000x3000 is exactly the 12 million allowed
    // for a PNG. The last case has the same dimensions as the JPEG, and is refused only because it
    // is a PNG.
    const Large cases[] = {
        {"big.jpg", [&](const auto &path) { writeJpeg(filled(6000, 4000, blue), path); }, 0, ""},
        {"big.gif", [&](const auto &path) { writeGif(filled(5600, 4100, blue), path); }, 0, ""},
        {"png.png",
         [&](const auto &path) { writePngOfColourType(filled(4000, 3000, blue), PngColour::Rgba, 16, {}, false, path); },
         0, ""},
        {"grey.png",
         [&](const auto &path) { writePngOfColourType(filled(4000, 3000, blue), PngColour::Grey, 8, {}, false, path); },
         0, ""},
        // Refused by its header's size, before any decoding.
        {"bigger.png", [](const auto &path) { writePngClaimingItsSize(6000, 4000, path); }, 1,
         "prepare: cannot read bigger.png: 6000x4000 is more than prepare reads of a PNG: at most 12 million pixels"},
    };
    TempDir work;
    for (const Large &large : cases) {
        SCOPED_TRACE(large.name);
        large.make(work.path() / large.name);
        TempDir logs;
        Process prepare({{SPLASH_PREPARE, large.name, "out.png"}, work.path(), {}, logs.path() / "out",
                         logs.path() / "err"});
        // The 120 s of waiting is only a guard against a hang; speed is judged below by processor
        // time, which a busy machine disturbs far less. The result is empty if the process has not
        // ended, so it is asserted before it is used.
        const std::optional<ExitStatus> status = prepare.waitExit(120s);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code, large.status) << prepare.capturedStderr();
        EXPECT_NE(prepare.capturedStderr().find(large.said), std::string::npos) << prepare.capturedStderr();
        // ImageMagick's raw messages carry " @ " before the source file and function they come
        // from, so its absence shows that prepare put the message in its own words.
        EXPECT_EQ(prepare.capturedStderr().find(" @ "), std::string::npos) << prepare.capturedStderr();
        EXPECT_LT(prepare.cpuSeconds(), 10);
        // Removing each input keeps only one large picture on the disk at a time. The shared
        // out.png stays and is written over by the next case that succeeds.
        std::filesystem::remove(work.path() / large.name);
    }
    // For children ru_maxrss is the largest single peak, not a sum, so one check after the loop
    // bounds every run in it.
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    EXPECT_LT(children.ru_maxrss, 300 * 1024) << "the largest peak resident kB of them";
}

// A PNG whose gAMA says its samples are linear light: a viewer shows it
// brighter than the device would; prepare bakes that into the samples, and
// the screen then shows what the viewer shows.
TEST(Prepare, BakesTheFilesGammaIntoItsSamples)
{
    TempDir work;
    const Image picture = filled(320, 240, {64, 128, 32, 255});
    writePngWithGamma(picture, 1.0, work.path() / "linear.png");
    const Ran ran = harness::run({SPLASH_PREPARE, "linear.png", "out.png"}, work.path(), {}, 60s);
    ASSERT_EQ(ran.status.code, 0) << ran.err;
    EXPECT_NE(ran.out.find("its gAMA 1.00000 baked into the samples"), std::string::npos) << ran.out;
    const Image prepared = readPng(work.path() / "out.png");
    EXPECT_TRUE(exactOnTheScreen(prepared));
    // 64/255 is shown as 255 * (64/255)^(1/2.2) = 136 by a viewer; the rest alike.
    const Rgba &shown = prepared.at(160, 120);
    // The margin leaves room for the screen's coarse colours and for the default dithering, which
    // may give this one pixel a neighbouring level. The other values follow the same formula: 128
    // becomes 186 and 32 becomes 99. Without the gamma step the samples would stay near 64, 128
    // and 32, far outside it.
    EXPECT_NEAR(shown.r, 136, 8);
    EXPECT_NEAR(shown.g, 186, 8);
    EXPECT_NEAR(shown.b, 99, 8);
    const Ran verdict = harness::run({SPLASH_PREVIEW, "out.png", "screen.png"}, work.path(), {}, 60s);
    EXPECT_EQ(verdict.status.code, 0) << verdict.out;
    EXPECT_NE(verdict.out.find("verdict: shows exactly"), std::string::npos) << verdict.out;
}

// What a viewer shows of a PNG, for every colour type and depth, with each
// kind of colour chunk: libpng's own reading, gamma and all, is the truth,
// and prepare's file (no dithering, so each pixel is its nearest screen
// colour) holds it within a step of the 16-bit screen.
struct GammaCase {
    const char *name;
    PngColour colour;
    int depth;
};

// Up to `colours` colours in blocks, each channel apart; some pixels half
// transparent for the types with alpha (a palette keeps them opaque, as
// each index then holds one colour).
Image blocks(int colours, bool some_clear)
{
    Image image{320, 240, std::vector<Rgba>(320 * 240)};
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            // The picture is 16 columns of 20 pixels by 16 rows of 15, so the blocks are numbered
            // 0 to 255. Pixel (45, 20) lies in column 2 of row 1, block 18. With fewer colours the
            // numbers wrap: with 4, block 18 takes colour 2.
            const int i = (x / 20 + 16 * (y / 15)) % colours;
            // The multipliers are odd, so modulo 256 each channel takes a different value for
            // every i from 0 to 255. Colour 18 is 210, 226, 248. A mistake that touches one
            // channel or one range of levels therefore has somewhere to show.
            image.at(x, y) = {static_cast<std::uint8_t>(i * 97 % 256), static_cast<std::uint8_t>((i * 53 + 40) % 256),
                              static_cast<std::uint8_t>((i * 151 + 90) % 256),
                              static_cast<std::uint8_t>(some_clear && y >= 200 ? 128 : 255)};
        }
    return image;
}

// More than a step of the 16-bit screen apart: 8 in red and blue, 4 in green.
bool stepsApart(const Rgba &a, const Rgba &b)
{
    return std::abs(a.r - b.r) > 8 || std::abs(a.g - b.g) > 4 || std::abs(a.b - b.b) > 8;
}

// How many pixels of two pictures of one size are steps apart.
long pixelsStepsApart(const Image &a, const Image &b)
{
    long apart = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        apart += stepsApart(a.pixels[i], b.pixels[i]);
    return apart;
}

TEST(Prepare, ShowsWhatAViewerShowsForEveryColourTypeAndGamma)
{
    const GammaCase kinds[] = {
        {"grey 1-bit", PngColour::Grey, 1},          {"grey 4-bit", PngColour::Grey, 4},
        {"grey 8-bit", PngColour::Grey, 8},          {"grey 16-bit", PngColour::Grey, 16},
        {"grey+alpha 8-bit", PngColour::GreyAlpha, 8}, {"grey+alpha 16-bit", PngColour::GreyAlpha, 16},
        {"palette 2-bit", PngColour::Palette, 2},    {"palette 8-bit", PngColour::Palette, 8},
        {"RGB 8-bit", PngColour::Rgb, 8},            {"RGB 16-bit", PngColour::Rgb, 16},
        {"RGBA 8-bit", PngColour::Rgba, 8},          {"RGBA 16-bit", PngColour::Rgba, 16},
    };
    struct Chunks {
        const char *name;
        std::vector<double> gammas;
        bool srgb;
    };
    const Chunks chunk_sets[] = {
        {"gAMA 1.0", {1.0}, false},
        {"gAMA 0.45455", {0.45455}, false},
        {"gAMA 0.7", {0.7}, false},
        {"gAMA 1.0 and sRGB", {1.0}, true},
        {"sRGB alone", {}, true},
        {"gAMA 1.0, then 0.45455", {1.0, 0.45455}, false},
        {"gAMA 0.45455, then 1.0", {0.45455, 1.0}, false},
    };
    TempDir work;
    for (const GammaCase &kind : kinds)
        for (const Chunks &chunks : chunk_sets) {
            SCOPED_TRACE(std::string(kind.name) + ", " + chunks.name);
            const bool alpha = kind.colour == PngColour::GreyAlpha || kind.colour == PngColour::Rgba;
            const int colours = kind.colour == PngColour::Palette ? 1 << kind.depth : 256;
            writePngOfColourType(blocks(colours, alpha), kind.colour, kind.depth, chunks.gammas, chunks.srgb,
                                 work.path() / "in.png");
            const Ran ran =
                harness::run({SPLASH_PREPARE, "--dither", "none", "in.png", "out.png"}, work.path(), {}, 60s);
            ASSERT_EQ(ran.status.code, 0) << ran.err;
            const Image shown = readPng(work.path() / "in.png");
            const Image prepared = readPng(work.path() / "out.png");
            long wrong = 0;
            std::string first;
            for (std::size_t i = 0; i < shown.pixels.size(); ++i) {
                const Rgba &want = shown.pixels[i], &got = prepared.pixels[i];
                if (want.a != 255)
                    continue;
                if (stepsApart(want, got)) {
                    if (wrong++ == 0)
                        first = "at pixel " + std::to_string(i) + " a viewer shows " + std::to_string(want.r) + "," +
                                std::to_string(want.g) + "," + std::to_string(want.b) + " and prepare wrote " +
                                std::to_string(got.r) + "," + std::to_string(got.g) + "," + std::to_string(got.b);
                }
            }
            EXPECT_EQ(wrong, 0) << first << "\n" << ran.out;
        }
}

// A monochrome PCX comes out as netpbm's pcxtoppm reads it, light where a
// bit is set, as the viewers and the image library show it: ImageMagick
// reads the negative, and prepare wrote that.
TEST(Prepare, WritesAMonochromePcxAsNetpbmReadsIt)
{
    TempDir work;
    writeMonochromePcx(gradient(320, 240), work.path() / "in.pcx");
    const Image shown = netpbmReads("pcxtoppm", work.path() / "in.pcx");
    const std::size_t light = static_cast<std::size_t>(
        std::count_if(shown.pixels.begin(), shown.pixels.end(), [](const Rgba &c) { return c.r == 255; }));
    ASSERT_GT(light, 0u);
    ASSERT_LT(light, shown.pixels.size()) << "the fixture is all one colour";
    const Ran ran = harness::run({SPLASH_PREPARE, "in.pcx", "out.png"}, work.path(), {}, 60s);
    ASSERT_EQ(ran.status.code, 0) << ran.err;
    const Image prepared = readPng(work.path() / "out.png");
    ASSERT_EQ(prepared.pixels.size(), shown.pixels.size());
    long wrong = 0;
    for (std::size_t i = 0; i < shown.pixels.size(); ++i)
        wrong += prepared.pixels[i].r != shown.pixels[i].r || prepared.pixels[i].g != shown.pixels[i].g ||
                 prepared.pixels[i].b != shown.pixels[i].b;
    EXPECT_EQ(wrong, 0) << "of " << shown.pixels.size() << " pixels";
}

// An OS/2 BMP, which the image library and the viewers read, is taken, and
// comes out as netpbm's bmptoppm reads it. prepare refused it ("it is BMP2").
TEST(Prepare, TakesAnOs2Bmp)
{
    TempDir work;
    writeOs2Bmp(gradient(320, 240), work.path() / "in.bmp");
    const Image shown = netpbmReads("bmptoppm", work.path() / "in.bmp");
    const Ran ran = harness::run({SPLASH_PREPARE, "--dither", "none", "in.bmp", "out.png"}, work.path(), {}, 60s);
    ASSERT_EQ(ran.status.code, 0) << ran.err;
    const Image prepared = readPng(work.path() / "out.png");
    ASSERT_EQ(prepared.pixels.size(), shown.pixels.size());
    EXPECT_EQ(pixelsStepsApart(shown, prepared), 0) << "of " << shown.pixels.size() << " pixels";
}

// An XPM's colours given by X11's names, in any case and with spaces, come
// out as the X server's colour database gives them. ImageMagick knows fewer
// names: prepare refused a file with "DarkSlateGrey" as corrupt.
TEST(Prepare, WritesAnXpmsNamedColoursAsX11NamesThem)
{
    const std::vector<std::string> names{"DarkSlateGrey", "dark slate grey", "Red", "LightGoldenrod3", "navajo white",
                                         "MediumPurple4", "#123456"};
    std::string xpm = "/* XPM */\nstatic char *named[] = {\n\"320 240 " + std::to_string(names.size()) + " 1\",\n";
    for (std::size_t i = 0; i < names.size(); ++i)
        xpm += "\"" + std::string(1, static_cast<char>('a' + i)) + " c " + names[i] + "\",\n";
    // A band of each colour, 30 rows deep.
    for (int y = 0; y < 240; ++y)
        xpm += "\"" + std::string(320, static_cast<char>('a' + y / 30 % names.size())) + "\"" + (y < 239 ? ",\n" : "\n");
    xpm += "};\n";
    TempDir work;
    writeText(work.path() / "in.xpm", xpm);
    const Ran ran = harness::run({SPLASH_PREPARE, "--dither", "none", "in.xpm", "out.png"}, work.path(), {}, 60s);
    ASSERT_EQ(ran.status.code, 0) << ran.err;
    const Image prepared = readPng(work.path() / "out.png");
    VirtualDisplay x11(work.path() / "xvfb.log");
    for (std::size_t band = 0; band < names.size(); ++band) {
        const std::string &name = names[band];
        SCOPED_TRACE(name);
        const auto named = x11.namedColour(name);
        ASSERT_TRUE(named) << "the X server knows no such colour";
        const Rgba &got = prepared.at(160, static_cast<int>(band) * 30 + 15);
        EXPECT_LE(std::abs(got.r - (*named)[0]), 8);
        EXPECT_LE(std::abs(got.g - (*named)[1]), 4);
        EXPECT_LE(std::abs(got.b - (*named)[2]), 8);
    }
}

// A picture with an ICC profile that is not sRGB comes out as lcms2
// converts it to sRGB, as a colour-managed viewer shows it; one whose
// profile is sRGB, as it is. Both were taken as sRGB: 16 to 24 steps off.
TEST(Prepare, ConvertsAPictureToSrgbByItsIccProfile)
{
    const std::pair<const char *, IccProfile> profiles[] = {
        {"Adobe RGB", IccProfile::AdobeRgb}, {"linear sRGB", IccProfile::LinearSrgb}, {"sRGB", IccProfile::Srgb}};
    TempDir work;
    const Image picture = gradient(320, 240);
    for (const auto &[name, which] : profiles) {
        SCOPED_TRACE(name);
        const std::string profile = iccProfile(which);
        writePngWithProfile(picture, profile, work.path() / "in.png");
        const Ran ran = harness::run({SPLASH_PREPARE, "--dither", "none", "in.png", "out.png"}, work.path(), {}, 60s);
        ASSERT_EQ(ran.status.code, 0) << ran.err;
        const Image shown = asSrgbFrom(picture, profile);
        const Image prepared = readPng(work.path() / "out.png");
        ASSERT_EQ(prepared.pixels.size(), shown.pixels.size());
        EXPECT_EQ(pixelsStepsApart(shown, prepared), 0) << "of " << shown.pixels.size() << " pixels";
        if (which != IccProfile::Srgb) {
            EXPECT_GT(pixelsStepsApart(shown, picture), 0) << "the profile moves no colour: the case is not made";
        }
    }
}

// An ILBM with a mask plane shows its picture where the mask is set and is
// clear elsewhere, over black on the LCD, as netpbm's ilbmtoppm reads the
// mask: prepare drew the masked-out pixels in their colours.
TEST(Prepare, TakesAnIlbmsMaskPlaneAsTransparency)
{
    TempDir work;
    writePnm(gradient(320, 240), work.path() / "in.ppm");
    // Black (set) where the picture shows: a checkerboard of 16-pixel squares.
    std::string pbm = "P1\n320 240\n";
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            pbm += (x / 16 + y / 16) % 2 ? "1\n" : "0\n";
    writeText(work.path() / "mask.pbm", pbm);
    const Ran made = harness::run({"sh", "-c", "ppmtoilbm -maskfile mask.pbm in.ppm >in.iff"}, work.path());
    ASSERT_EQ(made.status.code, 0) << made.err;
    Image shown = netpbmReads("ilbmtoppm", work.path() / "in.iff");
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            if ((x / 16 + y / 16) % 2 == 0)
                shown.at(x, y) = {0, 0, 0, 255};
    const Ran ran = harness::run({SPLASH_PREPARE, "--dither", "none", "in.iff", "out.png"}, work.path(), {}, 60s);
    ASSERT_EQ(ran.status.code, 0) << ran.err;
    const Image prepared = readPng(work.path() / "out.png");
    ASSERT_EQ(prepared.pixels.size(), shown.pixels.size());
    EXPECT_EQ(pixelsStepsApart(shown, prepared), 0) << "of 76800 pixels";
}

// A JPEG cut short: ImageMagick reads what is there and warns; prepare uses
// it and says so in a sentence, not in the decoder's own words and places.
// A small PNG whose text chunk or ICC profile inflates to 512 MB: both tools
// read it with a peak under 300 MB (they took 529 and 524 MB), and the
// picture is what it is, with the chunk left unread. The peak is the
// largest of this case's processes, the tools and what they start, as the
// kernel counts them once they are reaped: each case runs in a process of
// its own.
TEST(BothTools, ReadAPngWhoseChunkInflatesTo512MbWithin300Mb)
{
    for (const char *type : {"zTXt", "iCCP"}) {
        SCOPED_TRACE(type);
        TempDir work;
        writePngWithAnInflatingChunk(gradient(320, 240), type, 512u << 20, work.path() / "bomb.png");
        ASSERT_LT(std::filesystem::file_size(work.path() / "bomb.png"), 1u << 20);
        for (const char *tool : {SPLASH_PREPARE, SPLASH_PREVIEW}) {
            const Ran ran = harness::run({tool, "bomb.png", "out.png"}, work.path(), {}, 120s);
            EXPECT_EQ(ran.status.code, 0) << tool << ": " << ran.out << ran.err;
            if (std::string(tool) == SPLASH_PREVIEW) {
                EXPECT_NE(ran.out.find("verdict: shows exactly"), std::string::npos) << ran.out;
            }
            rusage children{};
            getrusage(RUSAGE_CHILDREN, &children);
            EXPECT_LT(children.ru_maxrss, 300L << 10) << tool << ": its peak, in KB";
        }
    }
}

// A JPEG cut short: ImageMagick reads what is there and warns; prepare uses
// it and says so in a sentence, not in the decoder's own words and places.
TEST(Prepare, SaysInASentenceWhatADamagedFileLacks)
{
    TempDir work;
    writeJpeg(gradient(320, 240), work.path() / "cut.jpg");
    // Keeping six tenths leaves the headers and part of the picture data, so there is something to
    // decode. Multiplying before dividing matters in integers, where 6 / 10 alone would be 0.
    std::filesystem::resize_file(work.path() / "cut.jpg", std::filesystem::file_size(work.path() / "cut.jpg") * 6 / 10);
    const Ran ran = harness::run({SPLASH_PREPARE, "cut.jpg", "out.png"}, work.path(), {}, 60s);
    ASSERT_EQ(ran.status.code, 0) << ran.err;
    // The whole of standard error is compared, so any further warning or raw decoder line fails
    // the test, even though the status is 0.
    EXPECT_EQ(ran.err, "prepare: cut.jpg is damaged (the decoder says: Premature end of JPEG file); what could be "
                       "read of it is used\n");
    EXPECT_TRUE(exactOnTheScreen(readPng(work.path() / "out.png")));
}

// In the table, status 1 goes with a file that cannot be read or written and 2 with a mistake in
// the command line itself.
struct BadCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message;
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

// Every case gets the full set of files, and its arguments pick the one that matters. The checks
// after the run are the same for all: a quick, orderly refusal, the expected message, ok.png still
// a PNG, and no out.png.
TEST_P(BadInput, GetsAClearMessageAndAFailingStatus)
{
    TempDir work;
    writePng(gradient(10, 10), work.path() / "ok.png");
    writeText(work.path() / "text.png", "not a picture\n");
    writeText(work.path() / "empty.png", "");
    writeText(work.path() / "vector.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\"/>\n");
    std::filesystem::create_directory(work.path() / "folder");
    // Nobody writes to this FIFO, so simply opening it for reading would block. It has to be
    // recognised by its type first.
    ASSERT_EQ(mkfifo((work.path() / "fifo").c_str(), 0600), 0);
    // The link looks like an ordinary PNG by name, but its target never ends, so reading it to the
    // end would not finish.
    std::filesystem::create_symlink("/dev/zero", work.path() / "zero.png");
    writePngClaimingItsSize(11000, 11000, work.path() / "huge.png");
    writePngClaimingItsSize(40000, 40000, work.path() / "huger.png");
    writeXcf(320, 240, {{gradient(320, 240)}}, work.path() / "gimp-2.10.xcf", 11);
    writeXcf(320, 240, {{gradient(320, 240)}}, work.path() / "version-4.xcf", 4);
    // A canvas past the bound, of one small layer: ImageMagick reads each
    // layer at its own size.
    writeXcf(8000, 4000, {{gradient(16, 16)}}, work.path() / "vast.xcf");
    writeGif(squares(), work.path() / "cut.gif");
    // Unlike the shortened JPEG above, this GIF is expected to be refused outright.
    std::filesystem::resize_file(work.path() / "cut.gif", std::filesystem::file_size(work.path() / "cut.gif") / 2);
    std::vector<std::string> argv{SPLASH_PREPARE};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const Ran ran = harness::run(argv, work.path(), {}, 30s);
    EXPECT_LT(ran.cpu_seconds, 5) << "not refused at once";
    EXPECT_FALSE(ran.status.signaled);
    EXPECT_EQ(ran.status.code, GetParam().status);
    // The message is sought anywhere in the output, so most cases fix only its beginning. Those
    // whose text ends in a newline also fix where the sentence stops.
    EXPECT_NE(ran.err.find(GetParam().message), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find(" @ "), std::string::npos) << "a decoder's message printed raw: " << ran.err;
    // These eight bytes are the PNG signature. They matter most in the cases that name ok.png as
    // the output too, where opening it for writing would already have emptied it.
    EXPECT_EQ(readFile(work.path() / "ok.png").substr(0, 8), "\x89PNG\r\n\x1a\n") << "the input was touched";
    EXPECT_FALSE(std::filesystem::exists(work.path() / "out.png")) << "a refusal left out.png behind";
}

INSTANTIATE_TEST_SUITE_P(
    Prepare, BadInput,
    ::testing::Values(
        BadCase{"missing_input", {"none.png", "out.png"}, 1, "prepare: cannot read none.png"},
        BadCase{"input_is_a_folder", {"folder", "out.png"}, 1, "prepare: cannot read folder: it is a folder"},
        BadCase{"not_a_picture", {"text.png", "out.png"}, 1, "prepare: cannot read text.png"},
        BadCase{"vector_picture", {"vector.svg", "out.png"}, 1,
                "prepare: cannot read vector.svg: its first bytes are those of no raster picture prepare takes"},
        BadCase{"empty_file", {"empty.png", "out.png"}, 1, "prepare: cannot read empty.png: it is empty\n"},
        BadCase{"output_is_the_input", {"ok.png", "ok.png"}, 1, "prepare: will not overwrite the input ok.png"},
        BadCase{"output_is_the_input_by_another_name", {"ok.png", "./folder/../ok.png"}, 1,
                "prepare: will not overwrite the input"},
        BadCase{"unwritable_output", {"ok.png", "no/such/dir/out.png"}, 1, "prepare: cannot write no/such/dir/out.png"},
        BadCase{"output_is_a_folder", {"ok.png", "folder"}, 1, "prepare: cannot write folder: it is a folder"},
        BadCase{"unknown_dither", {"--dither", "fancy", "ok.png", "out.png"}, 2, "--dither takes diffusion"},
        BadCase{"fast_with_alpha", {"--fast", "--keep-alpha", "ok.png", "out.png"}, 2,
                "--fast writes a 16-bit picture, which has no alpha"},
        BadCase{"input_is_a_fifo", {"fifo", "out.png"}, 1, "prepare: cannot read fifo: it is a FIFO, not a file"},
        BadCase{"input_links_to_a_device", {"zero.png", "out.png"}, 1,
                "prepare: cannot read zero.png: it is a device, not a file"},
        BadCase{"more_pixels_than_it_reads", {"huge.png", "out.png"}, 1,
                "prepare: cannot read huge.png: 11000x11000 is more than prepare reads: at most 24 million pixels"},
        BadCase{"wider_than_imagemagick_reads", {"huger.png", "out.png"}, 1,
                "prepare: cannot read huger.png: it is 40000x40000, more than 16384 pixels a side: more than prepare "
                "reads\n"},
        // ImageMagick reads XCF versions 0 to 3.
        BadCase{"xcf_as_gimp_2_10_saves_it", {"gimp-2.10.xcf", "out.png"}, 1,
                "prepare: cannot read gimp-2.10.xcf: it is an XCF of version 4 or later (GIMP 2.10 saves version "
                "11), which ImageMagick here does not read; export it from GIMP as PNG\n"},
        BadCase{"xcf_of_version_4", {"version-4.xcf", "out.png"}, 1,
                "prepare: cannot read version-4.xcf: it is an XCF of version 4 or later"},
        BadCase{"xcf_canvas_past_the_bound", {"vast.xcf", "out.png"}, 1,
                "prepare: cannot read vast.xcf: 8000x4000 is more than prepare reads: at most 24 million pixels"},
        BadCase{"damaged_beyond_reading", {"cut.gif", "out.png"}, 1,
                "prepare: cannot read cut.gif: the decoder says: corrupt image\n"},
        BadCase{"no_output", {"ok.png"}, 2, "usage: prepare"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
