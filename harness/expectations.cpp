/*
 * Checks what a screen shows against pictures made in code, and supplies the tables of pictures to
 * check with. The polling checks take a `read` function instead of a screen, so one check serves
 * whatever can hand over a frame. RGB565 frames are compared through channelDistance(), 8-bit
 * pictures through distance(), and the two scales must not be mixed. The case tables hold
 * functions, so a picture is made and written only when a test calls its case. The netpbm helpers
 * at the end run outside programs through harness::run and throw where one fails.
 */
#include "expectations.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace expectations {

using namespace harness;
using namespace pictures;

namespace {

const Rgba kBandColour{250, 180, 90, 255};
// Indexed by x / kBandWidth, so the entries times the band width must cover the screen: 4 * 80 =
// 320. Bands 2 and 3, the partly transparent ones, are named by number in expectAlphaBuildUp().
constexpr std::uint8_t kBandAlpha[] = {255, 0, 96, 200};
constexpr int kBandWidth = 80;

std::uint16_t bandSample(const Screen &screen, int band)
{
    // The middle column of the band on row 120, well away from the neighbouring bands: band 2
    // gives column 2 * 80 + 40 = 200.
    return screen[120 * kScreenWidth + band * kBandWidth + kBandWidth / 2];
}

}  // namespace

std::string describeDifference(const Screen &actual, const Screen &expected)
{
    int differing = 0;
    std::string first;
    // Stops at the end of the shorter screen, so a difference in size is not counted.
    for (std::size_t i = 0; i < actual.size() && i < expected.size(); ++i) {
        if (actual[i] == expected[i])
            continue;
        // The count goes up for each difference, but only the first is formatted. Index 650 on a
        // 320-pixel row reads as (10,2).
        if (differing++ == 0) {
            char text[96];
            std::snprintf(text, sizeof text, " first at (%zu,%zu): 0x%04x, expected 0x%04x", i % kScreenWidth,
                          i / kScreenWidth, actual[i], expected[i]);
            first = text;
        }
    }
    return std::to_string(differing) + " pixels differ;" + first;
}

int channelDistance(std::uint16_t a, std::uint16_t b)
{
    // The operands are promoted to int, so a negative difference survives until abs(). Green has 6
    // bits against 5 for red and blue: 0x8410 is (16,32,16) and 0x8c30 is (17,33,16), which makes
    // the distance 1.
    const int dr = std::abs((a >> 11) - (b >> 11));
    const int dg = std::abs(((a >> 5) & 63) - ((b >> 5) & 63));
    const int db = std::abs((a & 31) - (b & 31));
    return std::max({dr, dg, db});
}

::testing::AssertionResult screenBecomes(const std::function<Screen()> &read, const Screen &expected,
                                         Clock::duration timeout)
{
    // Keeps the frame that was compared last, so that a failure describes that very frame and not
    // a later read.
    Screen last;
    if (waitUntil([&] { return (last = read()) == expected; }, timeout))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describeDifference(last, expected);
}

Image alphaBands()
{
    Image image = filled(kScreenWidth, kScreenHeight, kBandColour);
    // Only alpha changes: the clear band keeps the full colour underneath, so a reader that
    // ignores alpha shows it and fails the check for black.
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x)
            image.at(x, y).a = kBandAlpha[x / kBandWidth];
    return image;
}

// `cycles` must be at least 2: the last check wants the final frame strictly nearer to the colour
// than the first, and with a single frame they are the same one.
void expectAlphaBuildUp(const std::function<Screen()> &read, Clock::duration start_timeout, int cycles)
{
    const std::uint16_t target = rgb565(kBandColour);
    // A failed ASSERT returns from this function only; the calling test goes on.
    ASSERT_TRUE(waitUntil([&] { return bandSample(read(), 0) == target; }, start_timeout))
        << "opaque pixels are not right from the first cycle";

    // Reads half-way through each cycle, clear of the next draw (on a
    // framebuffer the blit lands on the screen as it goes). A read a second
    // apart lands in the next cycle, or at worst in the same one again;
    // either way the checks below hold.
    std::vector<Screen> frames;
    // All frames are taken before any is checked, so the checks cannot shift the reads. With 5
    // cycles they fall about 0.5, 1.5, 2.5, 3.5 and 4.5 seconds after the opaque band came right.
    for (int cycle = 0; cycle < cycles; ++cycle) {
        sleepFor(cycle == 0 ? 500ms : 1000ms);
        frames.push_back(read());
    }
    for (const Screen &s : frames) {
        EXPECT_EQ(bandSample(s, 0), target);
        EXPECT_EQ(bandSample(s, 1), 0) << "fully transparent pixels must stay black";
    }
    for (int band : {2, 3}) {
        const int first = channelDistance(bandSample(frames.front(), band), target);
        EXPECT_GT(first, 0) << "band " << band << " reached its colour in one cycle";
        for (std::size_t i = 1; i < frames.size(); ++i) {
            const std::uint16_t before = bandSample(frames[i - 1], band), now = bandSample(frames[i], band);
            // Equal is allowed, as two reads may land in the same cycle. The distance has no sign
            // and would accept a small overshoot, which is why each channel is also compared with
            // the target's.
            EXPECT_LE(channelDistance(now, target), channelDistance(before, target)) << "band " << band;
            // Never past the colour: every channel stays at or below it.
            EXPECT_LE(now >> 11, target >> 11);
            EXPECT_LE((now >> 5) & 63, (target >> 5) & 63);
            EXPECT_LE(now & 31, target & 31);
        }
        // The comparisons between neighbouring frames also pass on a picture that stands still;
        // this one demands progress over the whole run.
        EXPECT_LT(channelDistance(bandSample(frames.back(), band), target), first)
            << "band " << band << " did not move toward its colour";
    }
    // Every pixel of a band is blended alike.
    for (int x = 0; x < kScreenWidth; ++x)
        EXPECT_EQ(frames.back()[239 * kScreenWidth + x], bandSample(frames.back(), x / kBandWidth)) << "column " << x;
}

namespace {

Image fullGradient()
{
    return gradient(320, 240);
}

auto writePngAs(PngKind kind)
{
    // Binds the kind so that the three-argument writePng() fits the two-argument `write` of a
    // FormatCase. The kind is captured by value because the lambda outlives this call.
    return [kind](const Image &image, const std::filesystem::path &path) { writePng(image, path, kind); };
}

}  // namespace

const std::vector<FormatCase> &formatCases()
{
    // Built on the first call and kept until the program ends, so references to the cases stay
    // valid. A trailing `false` overrides the default of on_the_device.
    static const std::vector<FormatCase> all{
        {"png_rgb", fullGradient, writePngAs(PngKind::Rgb), Shown::Exactly},
        {"png_rgb_16_bit", fullGradient, writePngAs(PngKind::Rgb16), Shown::Exactly},
        {"png_opaque_rgba", fullGradient, writePngAs(PngKind::Rgba), Shown::Exactly},
        {"png_grey", greyRamp, writePngAs(PngKind::Grey), Shown::Exactly},
        {"png_grey_opaque_alpha", greyRamp, writePngAs(PngKind::GreyAlpha), Shown::Exactly},
        {"png_palette", squares, writePngAs(PngKind::Palette), Shown::Exactly},
        {"bmp", fullGradient, writeBmp, Shown::Exactly},
        {"gif", squares, writeGif, Shown::Exactly},
        {"pnm", fullGradient, writePnm, Shown::Exactly},
        {"pcx", fullGradient, writePcx, Shown::Exactly},
        {"xpm", squares, writeXpm, Shown::Exactly},
        {"ilbm", squares, writeIlbm, Shown::Exactly},
        {"jpeg", squares, writeJpeg, Shown::WithinJpegError},
        // TGA has no signature; the ".png" name never hints at it.
        {"tga", fullGradient, writeTga, Shown::Never},
        // Beyond the device's formats.
        {"tiff", fullGradient, writeTiff, Shown::Exactly, false},
        {"webp", [] { return filled(320, 240, {200, 120, 40, 255}); }, writeWebp, Shown::WithinJpegError, false},
        {"ico", [] { return gradient(64, 48); }, writeIco, Shown::Exactly, false},
        {"cur", [] { return gradient(64, 48); }, writeCur, Shown::Exactly, false},
        {"xv", [] { return saturatedBands(320, 240); }, writeXv, Shown::Exactly, false},
    };
    return all;
}

::testing::AssertionResult screenNear(const std::function<Screen()> &read, const Screen &expected,
                                      Clock::duration timeout)
{
    Screen last;
    const bool close = waitUntil(
        [&] {
            last = read();
            // `expected` is indexed by the size of the frame read, so it must be at least as
            // large. A distance of 2 passes; 3 anywhere rejects the frame and the polling goes on.
            for (std::size_t i = 0; i < last.size(); ++i)
                if (channelDistance(last[i], expected[i]) > 2)
                    return false;
            return true;
        },
        timeout);
    if (close)
        return ::testing::AssertionSuccess();
    // The description counts every pixel that is not equal, including those within the tolerance,
    // so its first one need not be the one that failed.
    return ::testing::AssertionFailure() << "not within JPEG's error: " << describeDifference(last, expected);
}

namespace {

int distance(const Rgba &a, const Rgba &b)
{
    // On the 8-bit scale, 0 to 255, unlike channelDistance(). Alpha is left out, so the checks
    // built on this say nothing about it.
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

// A picture with a mark that shows where its top-left corner went.
Image marked(int width, int height)
{
    // The mark takes 30x30 pixels, so the picture must be at least that large both ways.
    Image image = gradient(width, height);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x)
            image.at(x, y) = {255, 0, 0, 255};
    return image;
}

void expectBlack(const Image &image, int x, int y)
{
    EXPECT_EQ(distance(image.at(x, y), Rgba{0, 0, 0, 255}), 0) << "not black at " << x << "," << y;
}

void expectNear(const Image &image, int x, int y, Rgba colour, int tolerance)
{
    EXPECT_LE(distance(image.at(x, y), colour), tolerance) << "at " << x << "," << y;
}

}  // namespace

::testing::AssertionResult exactOnTheScreen(const Image &image)
{
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // Converts to RGB565 and back; a colour passes only if it returns unchanged. The `&`
            // belongs to `c` alone: `shown` is a value.
            const Rgba &c = image.at(x, y), shown = lcdColour(rgb565(c));
            if (c.r != shown.r || c.g != shown.g || c.b != shown.b)
                return ::testing::AssertionFailure() << "RGB " << int(c.r) << "," << int(c.g) << "," << int(c.b)
                                                     << " at " << x << "," << y
                                                     << " is not a colour the screen shows as it is";
        }
    return ::testing::AssertionSuccess();
}

namespace {

// squares() fitted: 240x240 centred at 40,0 with black on both sides.
void expectSquaresFitted(const Image &out)
{
    expectBlack(out, 20, 120);
    expectBlack(out, 300, 120);
    // The fitted square covers columns 40 to 279, so these two points lie 8 pixels in from
    // opposite corners; a shifted or mirrored picture would miss them.
    expectNear(out, 48, 8, {0, 0, 255, 255}, 12);
    expectNear(out, 272, 232, {238, 238, 31, 255}, 12);
}

}  // namespace

std::vector<XcfLayer> xcfLayers()
{
    // The hidden red layer covers the whole canvas above the gradient, so showing it by mistake
    // changes every pixel. The prepare case both writes these layers and computes its expected
    // picture from them.
    return {{filled(100, 80, {0, 0, 255, 255}), 60, 40, true, 128},
            {filled(320, 240, {255, 0, 0, 255}), 0, 0, false, 255},
            {gradient(320, 240), 0, 0, true, 255}};
}

const std::vector<PrepareCase> &prepareCases()
{
    // A nullptr `check` means the case has nothing of its own to look at. It must be tested before
    // the call, since calling an empty std::function throws.
    static const std::vector<PrepareCase> all{
        {"rgba",
         [](const auto &path) { writePng(alphaBands(), path, PngKind::Rgba); },
         [](const Image &out) {
             // Flattened over black: the clear band black, the opaque one its colour.
             expectBlack(out, 120, 120);
             expectNear(out, 40, 120, {250, 180, 90, 255}, 8);
         }},
        {"grey_transparent_colour",
         [](const auto &path) { writeGreyPngWithTransparentColour(greyRamp(), 0, path); },
         [](const Image &out) {
             // Grey stays grey; the ramp's first column, the transparent colour, is black.
             for (const int x : {100, 200, 280}) {
                 // Compares the channels with each other, not with the ramp, so this proves the
                 // absence of a tint and not the right brightness.
                 const Rgba &c = out.at(x, 120);
                 EXPECT_LE(std::max({std::abs(c.r - c.b), std::abs(c.r - c.g)}), 8) << "not grey at " << x;
             }
         }},
        // A GIF frame at 100,60 of its logical screen: placed there, as
        // viewers show it, black around it.
        {"gif_frame_at_an_offset",
         [](const auto &path) {
             Image frame = filled(120, 80, {40, 80, 160, 255});
             for (int y = 0; y < 30; ++y)
                 for (int x = 0; x < 30; ++x)
                     frame.at(x, y) = {255, 0, 0, 255};
             writeGifFrameOnAScreen(frame, 1, 320, 240, 100, 60, path);
         },
         [](const Image &out) {
             expectBlack(out, 10, 10);
             // The frame covers columns 100 to 219 and rows 60 to 139, so this is its pixel
             // (10,10), inside the red mark; the two black points lie outside it.
             expectNear(out, 110, 70, {255, 0, 0, 255}, 8);
             expectBlack(out, 250, 200);
         }},
        // A 32-bit BMP whose fourth bytes are all 0: opaque, as viewers show it.
        {"bmp_32_bit_all_zero_fourth_byte",
         [](const auto &path) { writeBmp32WithAZeroFourthByte(marked(320, 240), path); },
         [](const Image &out) { expectNear(out, 10, 10, {255, 0, 0, 255}, 8); }},
        {"palette", [](const auto &path) { writePng(squares(), path, PngKind::Palette); }, nullptr},
        {"rgb_16_bit", [](const auto &path) { writePng(gradient(320, 240), path, PngKind::Rgb16); }, nullptr},
        {"interlaced", [](const auto &path) { writePng(gradient(320, 240), path, PngKind::RgbInterlaced); }, nullptr},
        {"cmyk_jpeg",
         [](const auto &path) { writeCmykJpeg(marked(320, 240), path); },
         [](const Image &out) { expectNear(out, 10, 10, {255, 0, 0, 255}, 24); }},
        {"larger",
         [](const auto &path) { writePng(marked(800, 500), path); },
         [](const Image &out) {
             // 800x500 fits as 320x200, centred: black bands of 20 rows.
             expectBlack(out, 160, 5);
             expectBlack(out, 160, 234);
             // Scaled by 0.4, the 30-pixel mark becomes 12 pixels, at columns 0 to 11 and rows 20
             // to 31.
             expectNear(out, 3, 23, {255, 0, 0, 255}, 24);
         }},
        {"smaller",
         [](const auto &path) { writePng(marked(100, 60), path); },
         [](const Image &out) {
             // Not enlarged: 100x60 in the middle of black.
             expectBlack(out, 105, 120);
             // The picture starts at (320 - 100) / 2 = 110 and (240 - 60) / 2 = 90, so this is its
             // pixel (5,5). Columns 105 and 215 lie just outside it.
             expectNear(out, 115, 95, {255, 0, 0, 255}, 8);
             expectBlack(out, 215, 120);
         }},
        // The other formats the splash shows, and ICO, CUR and XV, which
        // ImageMagick is told of (or, for XV and ILBM, handed decoded).
        {"ilbm", [](const auto &path) { writeIlbm(squares(), path); }, expectSquaresFitted},
        {"xpm", [](const auto &path) { writeXpm(squares(), path); }, expectSquaresFitted},
        {"pcx",
         [](const auto &path) { writePcx(marked(320, 240), path); },
         [](const Image &out) { expectNear(out, 10, 10, {255, 0, 0, 255}, 8); }},
        {"ico",
         [](const auto &path) { writeIco(marked(64, 48), path); },
         [](const Image &out) {
             // 64x48 centred starts at 128,96, so this is pixel (3,3), inside the mark.
             expectNear(out, 131, 99, {255, 0, 0, 255}, 8);
             expectBlack(out, 100, 120);
         }},
        {"cur",
         [](const auto &path) { writeCur(marked(64, 48), path); },
         [](const Image &out) { expectNear(out, 131, 99, {255, 0, 0, 255}, 8); }},
        {"xv",
         [](const auto &path) { writeXv(saturatedBands(64, 48), path); },
         [](const Image &out) {
             // The picture starts at column 128, so these are its columns 60, 4 and 32: white at
             // the right, black at the left and red between, which also catches a mirrored
             // picture.
             expectNear(out, 188, 100, {255, 255, 255, 255}, 8);
             expectNear(out, 132, 100, {0, 0, 0, 255}, 8);
             expectNear(out, 160, 100, {255, 0, 0, 255}, 8);
         }},
        // TGA, which no signature tells: prepare tries it last.
        {"tga",
         [](const auto &path) { writeTga(marked(320, 240), path); },
         [](const Image &out) { expectNear(out, 10, 10, {255, 0, 0, 255}, 8); }},
        // Layers as GIMP shows them: a hidden red one left out, the top one
        // at an offset and half opaque over the bottom one.
        {"xcf_of_layers",
         [](const auto &path) { writeXcf(320, 240, xcfLayers(), path); },
         [](const Image &out) {
             const Image viewed = flattened(320, 240, xcfLayers());
             // The blue layer covers columns 60 to 159 and rows 40 to 119: the two middle points
             // lie in it, the outer two show the gradient alone.
             for (const auto &[x, y] : {std::pair{10, 200}, {100, 60}, {150, 110}, {300, 10}})
                 expectNear(out, x, y, viewed.at(x, y), 10);
         }},
        {"exif_rotated_jpeg",
         [](const auto &path) { writeJpegWithOrientation(marked(240, 320), 6, path); },
         [](const Image &out) {
             // Stored 240x320 with its mark top-left; upright it is 320x240
             // with the mark top-right.
             expectNear(out, 310, 10, {255, 0, 0, 255}, 24);
             // The corner that held the mark before turning must now be far from red, so a picture
             // left unrotated, or one red all over, fails.
             EXPECT_GT(distance(out.at(10, 10), Rgba{255, 0, 0, 255}), 100);
         }},
        // The same by a PNG's eXIf, which ImageMagick ignores.
        {"exif_rotated_png",
         [](const auto &path) { writePngWithExifOrientation(marked(240, 320), 6, path); },
         [](const Image &out) {
             // A tighter tolerance than the JPEG case's 24, since PNG loses nothing.
             expectNear(out, 310, 10, {255, 0, 0, 255}, 8);
             EXPECT_GT(distance(out.at(10, 10), Rgba{255, 0, 0, 255}), 100);
         }},
    };
    return all;
}

Image netpbmReads(const std::string &reader, const std::filesystem::path &path)
{
    // Runs in the current folder, so a relative `path` still means the same file.
    const Ran read = harness::run({reader, path.string()}, ".");
    // Also catches a reader killed by a signal, whose code is the signal's number, and one that
    // could not be started, which ends with 127.
    if (read.status.code != 0)
        throw std::runtime_error(reader + " cannot read " + path.string() + ": " + read.err);
    std::istringstream in(read.out);
    std::string magic;
    int width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    // Takes the single whitespace byte between the header and the pixels; left in, it would become
    // the first red value and shift every channel by one.
    in.get();
    // A maxval of 255 guarantees one byte a sample, which the loop below relies on.
    if (magic != "P6" || maxval != 255)
        throw std::runtime_error(reader + " wrote no 8-bit P6 for " + path.string());
    Image image{width, height, std::vector<Rgba>(static_cast<std::size_t>(width) * height)};
    for (Rgba &c : image.pixels) {
        c.r = static_cast<std::uint8_t>(in.get());
        c.g = static_cast<std::uint8_t>(in.get());
        c.b = static_cast<std::uint8_t>(in.get());
        // P6 carries no alpha, so every pixel is opaque.
        c.a = 255;
    }
    return image;
}

void writeIlbmByNetpbm(const Image &image, const std::vector<std::string> &options, const std::filesystem::path &path,
                       const std::string &mask)
{
    // Holds the input files and goes away with them when the function ends, also by an exception.
    TempDir scratch;
    pictures::writePnm(image, scratch.path() / "picture.ppm");
    std::vector<std::string> command{"ppmtoilbm"};
    command.insert(command.end(), options.begin(), options.end());
    if (!mask.empty()) {
        pictures::writeText(scratch.path() / "mask.pbm", mask);
        // The bare file names work because the command runs inside the scratch folder.
        command.insert(command.end(), {"-maskfile", "mask.pbm"});
    }
    command.push_back("picture.ppm");
    const Ran written = harness::run(command, scratch.path());
    if (written.status.code != 0)
        throw std::runtime_error("ppmtoilbm cannot write " + path.string() + ": " + written.err);
    // ppmtoilbm writes to its standard output. `path` is written here, after the status check, so
    // a failed run does not touch it, and a relative one is resolved from the harness's folder and
    // not the scratch one.
    pictures::writeText(path, written.out);
}

std::string checkerboardMask(int width, int height)
{
    std::string pbm = "P1\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    // A square is set where its column and row numbers add up to an odd number: (8,0) gives 1 + 0,
    // set; (8,8) gives 1 + 1, clear, as is the top-left square.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pbm += (x / 8 + y / 8) % 2 ? "1\n" : "0\n";
    return pbm;
}

}  // namespace expectations
