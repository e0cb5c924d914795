// splash-prepare: turns a picture into a donein.png that every SDL_image 1.2
// shows exactly. ImageMagick reads it (any format it knows, EXIF orientation
// and CMYK included), scales it to the 320x240 screen with its Lanczos filter
// and flattens its alpha over black; the colours are then made exact for the
// 16-bit screen, with the rounding spread by dithering, and it is written as a
// plain 8-bit RGB (or RGBA) PNG with no ancillary chunk, the road that every
// SDL_image 1.2 decodes the same way.

#include "harness.h"
#include "pictures.h"
#include "formats.h"
#include "imagemagick.h"
#include "process.h"

#include <Magick++.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using harness::kScreenHeight;
using harness::kScreenWidth;

// Goes to standard output for --help, with exit status 0, and to standard error after a
// UsageError, with status 2.
const char *const kUsage =
    "usage: prepare [--fit | --fill | --crop] [--enlarge] [--keep-alpha | --fast] [--dither diffusion|ordered|none]\n"
    "               IN OUT.png\n"
    "  Writes IN as a 320x240 donein.png whose every pixel the 16-bit screen shows as it is.\n"
    "  --fit         scale to fit the screen, centred on black (the default)\n"
    "  --fill        scale to fill the screen, centred, cropping what is over\n"
    "  --crop        no scaling: the top-left 320x240, as the splash would show IN\n"
    "  --enlarge     scale a picture smaller than the screen up too (it is not, by default)\n"
    "  --keep-alpha  keep the alpha channel (RGBA), for a picture meant to build up cycle\n"
    "                by cycle; by default it is flattened over black, as the first cycle shows it\n"
    "  --fast        write a 16-bit 565 BMP (under the name OUT.png all the same): the splash\n"
    "                loads it with a read and draws it with a copy, several times sooner than\n"
    "                a PNG, for about 150 KB of flash; it has no alpha\n"
    "  --dither      how the rounding to the screen's colours is spread: error diffusion\n"
    "                (the default), an ordered 8x8 pattern, or none\n";

// A mistake on the command line, kept apart from other failures so that main can print the usage
// after the message and return 2 instead of 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Placement { Fit, Fill, Crop };
enum class Dither { Diffusion, Ordered, None };

struct Options {
    Placement placement = Placement::Fit;
    Dither dither = Dither::Diffusion;
    bool enlarge = false;
    bool keep_alpha = false;
    bool fast = false;  // the screen's own 565 layout, as a BMP
    std::filesystem::path in, out;
};

Options parse(int argc, char **argv)
{
    Options options;
    std::vector<std::string> positional;
    // Options may stand before, between or after the two paths, and a later one overrides an
    // earlier one of its kind: "--fit --crop" crops. A "--dither" that ends the line has no value
    // to take, so it falls through to the unknown option error.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fit")
            options.placement = Placement::Fit;
        else if (arg == "--fill")
            options.placement = Placement::Fill;
        else if (arg == "--crop")
            options.placement = Placement::Crop;
        else if (arg == "--enlarge")
            options.enlarge = true;
        else if (arg == "--keep-alpha")
            options.keep_alpha = true;
        else if (arg == "--fast")
            options.fast = true;
        else if (arg == "--dither" && i + 1 < argc) {
            const std::string how = argv[++i];
            if (how == "diffusion")
                options.dither = Dither::Diffusion;
            else if (how == "ordered")
                options.dither = Dither::Ordered;
            else if (how == "none")
                options.dither = Dither::None;
            else
                throw UsageError("--dither takes diffusion, ordered or none, not " + how);
        } else if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            // Leaves in the middle of parsing, so --help works without the two paths and before
            // either file is looked at.
            std::exit(0);
        } else if (arg.rfind("--", 0) == 0)
            throw UsageError("unknown option " + arg);
        else
            positional.push_back(arg);
    }
    // Only a leading "--" marks an unknown option, so a word such as "-x" is counted here as a
    // path.
    if (positional.size() != 2)
        throw UsageError("give one IN picture and one OUT.png");
    // A 565 picture has no alpha, and the blend over the last frame needs it.
    if (options.fast && options.keep_alpha)
        throw UsageError("--fast writes a 16-bit picture, which has no alpha: give --keep-alpha or --fast, not both");
    options.in = positional[0];
    options.out = positional[1];
    return options;
}

void checkFiles(const Options &options)
{
    tools::requireReadableFile(options.in);
    std::error_code ignored;
    // Compares the files themselves and not their names, so a link to IN given as OUT is caught
    // too. Where OUT does not exist yet the call reports an error and returns false, which is the
    // usual case and lets the run go on.
    if (std::filesystem::equivalent(options.in, options.out, ignored))
        throw std::runtime_error("will not overwrite the input " + options.in.string() + ": give another OUT.png");
    tools::requireWritable(options.out);
}

// --- The screen's colours: 5 bits of red and blue, 6 of green, each shown
// as its bits replicated into 8.

struct Levels {
    // Kept sorted because nearest() searches it by halves. Replicated bits make the gaps slightly
    // uneven: 5-bit 1 is shown as 8, 6-bit 1 as 4, and the highest value of either is 255.
    std::vector<double> values;  // the 8-bit values the screen can show, rising
    explicit Levels(int bits)
    {
        const int count = 1 << bits;
        for (int v = 0; v < count; ++v)
            values.push_back(pictures::widened(v, bits));
    }
    // The nearest value the screen shows.
    double nearest(double value) const
    {
        // Finds the first level not below the value, then compares it with the one before it. A
        // tie goes to the lower level: between 0 and 8, a value of 4 gives 0 and 5 gives 8. The
        // two early returns cover values at or beyond the ends, where there is no neighbour on one
        // side to compare with.
        const auto above = std::lower_bound(values.begin(), values.end(), value);
        if (above == values.begin())
            return values.front();
        if (above == values.end())
            return values.back();
        return value - *(above - 1) <= *above - value ? *(above - 1) : *above;
    }
    // The average gap between levels: 255/31, about 8.23, for 5 bits and 255/63, about 4.05, for
    // 6.
    double step() const { return 255.0 / static_cast<double>(values.size() - 1); }
};

const std::array<Levels, 3> &screenLevels()
{
    // Built on the first call and shared afterwards. The order is red, green, blue, so that a
    // channel index c picks its own levels.
    static const std::array<Levels, 3> levels{Levels(5), Levels(6), Levels(5)};
    return levels;
}

// Thresholds from 0 to 63, repeated over the picture by taking x and y modulo 8.
constexpr int kBayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21},
};

// RGB in 0..255, row by row, three values a pixel; made exact in place.
void makeExact(std::vector<double> &rgb, int width, int height, Dither dither)
{
    const auto &levels = screenLevels();
    // Without diffusion a pixel depends only on its own value and position, so one loop serves
    // both remaining kinds; for None the offset is 0 and this is plain rounding to the nearest
    // level.
    if (dither != Dither::Diffusion) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c) {
                    double &value = rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c];
                    const double offset =
                        dither == Dither::Ordered ? ((kBayer8[y % 8][x % 8] + 0.5) / 64.0 - 0.5) * levels[c].step() : 0;
                    value = levels[c].nearest(value + offset);
                }
        return;
    }
    // Floyd-Steinberg, each row in the other direction from the last.
    for (int y = 0; y < height; ++y) {
        const bool leftward = y % 2;
        for (int i = 0; i < width; ++i) {
            // On odd rows x runs from the right edge to the left and `ahead` is -1, which mirrors
            // the spread below. The error must go to pixels not yet visited: with a fixed +1 it
            // would land on finished ones and spoil their exact values.
            const int x = leftward ? width - 1 - i : i, ahead = leftward ? -1 : 1;
            for (int c = 0; c < 3; ++c) {
                // Gives null for a neighbour outside the picture, and the share meant for it is
                // dropped. There is no check for a negative py because errors go only to this row
                // and the next.
                const auto at = [&](int px, int py) -> double * {
                    if (px < 0 || px >= width || py >= height)
                        return nullptr;
                    return &rgb[(static_cast<std::size_t>(py) * width + px) * 3 + c];
                };
                double &value = *at(x, y);
                // Errors received from neighbours can push a value outside 0..255, so it is
                // clamped before the level is chosen. The error is still taken from the unclamped
                // value, so the excess is passed on: 260 becomes 255 and hands on 5.
                const double exact = levels[c].nearest(std::clamp(value, 0.0, 255.0));
                const double error = value - exact;
                value = exact;
                // The shares add up to 1. A red value of 4 becomes 0 and leaves an error of 4,
                // which goes out as 1.75 ahead, 0.75 below and behind, 1.25 straight below and
                // 0.25 below and ahead.
                const std::array<std::pair<std::array<int, 2>, double>, 4> spread{
                    {{{x + ahead, y}, 7 / 16.0}, {{x - ahead, y + 1}, 3 / 16.0}, {{x, y + 1}, 5 / 16.0},
                     {{x + ahead, y + 1}, 1 / 16.0}}};
                for (const auto &[where, share] : spread)
                    if (double *next = at(where[0], where[1]))
                        *next += error * share;
            }
        }
    }
}

// --- Reading, placing and writing.

struct Placed {
    int width = 0, height = 0;        // of the picture before placement
    int scaled_width = 0, scaled_height = 0;
    // Negative where the scaled picture is larger than the screen and centred; always 0 for
    // --crop.
    int x = 0, y = 0;                 // where its top-left corner lands on the screen
    // Counted over the whole scaled picture, including pixels that the placement then cuts off.
    long partly_clear = 0, fully_clear = 0;
};

// Decodes through readAsPrepareDoes, then corrects geometry first and colours after, adding a
// phrase to `what` for each correction made. What is returned has the samples to be scaled and
// dithered; `what` ends up in the "read" line that run() prints.
Magick::Image readPicture(const std::filesystem::path &path, std::string &what)
{
    tools::PrepareRead read = tools::readAsPrepareDoes(path);
    if (!read.damage.empty())
        std::cerr << "prepare: " << path.string() << " is damaged (the decoder says: " << read.damage
                  << "); what could be read of it is used\n";
    const std::string &bytes = read.picture.bytes;
    const std::string &found = read.picture.format;
    Magick::Image &image = read.image;
    // The first two frames' headers: whether there is more than one.
    Magick::ReadOptions first_two;
    // Warnings are kept quiet here because the decoder's complaints were already collected in
    // read.damage.
    first_two.quiet(true);
    first_two.imageInfo()->ping = MagickCore::MagickTrue;
    first_two.imageInfo()->scene = 0;
    // Two headers are enough to tell one frame from several, so a long animation is not gone
    // through to its end.
    first_two.imageInfo()->number_scenes = 2;
    const std::string &coder = read.picture.coder;
    // Names the coder already settled on, so that this second read does not leave ImageMagick to
    // guess one from the content.
    std::snprintf(first_two.imageInfo()->magick, sizeof first_two.imageInfo()->magick, "%s", coder.c_str());
    std::list<Magick::Image> frames;
    // The picture itself is already decoded, so a failure in this extra read must not end the run;
    // at worst the note about further frames is missing.
    try {
        Magick::readImages(&frames, Magick::Blob(bytes.data(), bytes.size()), first_two);
    } catch (const Magick::Exception &) {
    }
    // XV thumbnails and ILBM arrive converted to PPM, so image.magick() would name the converted
    // form and not the file's own. The size is taken before the picture is put on a logical screen
    // or turned.
    what = (found == "XV" ? "XV thumbnail" : found == "ILBM" ? "ILBM" : image.magick()) + " " +
           std::to_string(image.columns()) + "x" + std::to_string(image.rows());
    if (frames.size() > 1)
        what += ", the first of its frames";
    if (const std::optional<tools::FrameOnItsScreen> frame = tools::placeOnItsLogicalScreen(image))
        what += ", placed at " + std::to_string(frame->x) + "," + std::to_string(frame->y) + " on its " +
                std::to_string(frame->screen_width) + "x" + std::to_string(frame->screen_height) +
                " logical screen as viewers show it";
    if (tools::turnUpright(image, bytes) != 0)
        what += ", turned upright as its EXIF orientation says";
    // The colours a viewer shows, as plain samples the device shows as they are.
    if (const std::optional<double> gamma = tools::pngGammaToCorrect(bytes)) {
        // Image::gamma raises each sample to the power of 1 over its argument. A gAMA of 0.45455
        // gives about 1.0 and changes next to nothing; a gAMA of 1.0 gives 2.2, which lifts a
        // sample of 0.5 to about 0.73.
        image.gamma(*gamma * 2.2);
        char said[96];
        std::snprintf(said, sizeof said, ", its gAMA %.5f baked into the samples as a viewer shows them", *gamma);
        what += said;
    }
    if (tools::isBmpWithAnAllZeroFourthByte(bytes)) {
        // Makes the picture opaque before place() reads its alpha; otherwise flattening with an
        // alpha of 0 would turn the whole picture black.
        image.alphaChannel(Magick::OpaqueAlphaChannel);
        what += ", its fourth bytes all 0 and so taken as no alpha, as viewers show it";
    }
    // Has to be asked before asSrgbSamples, which does the conversion and after which the colour
    // space no longer says CMYK.
    if (image.colorSpace() == Magick::CMYKColorspace)
        what += ", CMYK converted to sRGB";
    // The profile describes the samples as stored, so it is applied before asSrgbSamples settles
    // the colour space. A CMYK picture passes through here unchanged and is converted by the call
    // below.
    if (tools::toSrgbByItsProfile(image))
        what += ", converted to sRGB by its ICC profile as a colour-managed viewer shows it";
    tools::asSrgbSamples(image);
    return image;
}

// Scales and places the picture on a black (or, keeping alpha, clear) screen
// and returns it as RGBA in 0..1.
std::vector<float> place(Magick::Image image, const Options &options, Placed &placed)
{
    // The picture was passed by value, so the resize below leaves the caller's copy as it was.
    // These sizes are the ones placementLine reports as the original.
    placed.width = static_cast<int>(image.columns());
    placed.height = static_cast<int>(image.rows());
    // The scale at which each side would just match the screen. For a 640x240 picture they are 0.5
    // and 1: fit takes the smaller and gives 320x120 at 0,60, fill takes the larger and gives
    // 640x240 at -160,0.
    const double across = double(kScreenWidth) / placed.width, down = double(kScreenHeight) / placed.height;
    double scale = options.placement == Placement::Fit ? std::min(across, down)
                   : options.placement == Placement::Fill ? std::max(across, down)
                                                          : 1.0;
    // Only enlarging is held back; shrinking always goes ahead. With --crop the scale is already
    // 1, so --enlarge changes nothing there.
    if (scale > 1 && !options.enlarge)
        scale = 1;
    // A very flat picture could round to no rows at all: 4000x2 fitted has a scale of 0.08 and a
    // height of 0.16. At least one row and one column are kept.
    placed.scaled_width = std::max(1, static_cast<int>(std::lround(placed.width * scale)));
    placed.scaled_height = std::max(1, static_cast<int>(std::lround(placed.height * scale)));
    if (placed.scaled_width != placed.width || placed.scaled_height != placed.height) {
        image.filterType(Magick::LanczosFilter);
        Magick::Geometry size(placed.scaled_width, placed.scaled_height);
        // Takes the size exactly as given instead of fitting the picture's proportions into it.
        // The buffer below is sized from these same numbers, so the image must match them to the
        // pixel.
        size.aspect(true);
        image.resize(size);
    }
    if (options.placement != Placement::Crop) {
        // Whole-number division, so an odd remainder goes to the right or the bottom of a smaller
        // picture: 101 wide starts at 109 and leaves 110 free after it.
        placed.x = (kScreenWidth - placed.scaled_width) / 2;
        placed.y = (kScreenHeight - placed.scaled_height) / 2;
    }

    std::vector<float> rgba(static_cast<std::size_t>(placed.scaled_width) * placed.scaled_height * 4);
    image.write(0, 0, placed.scaled_width, placed.scaled_height, "RGBA", Magick::FloatPixel, rgba.data());
    // Alpha is every fourth value, starting at index 3. Anything at 0 or below counts as fully
    // clear, anything at 1 or above as opaque.
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
        placed.partly_clear += rgba[i] > 0 && rgba[i] < 1;
        placed.fully_clear += rgba[i] <= 0;
    }

    std::vector<float> screen(static_cast<std::size_t>(kScreenWidth) * kScreenHeight * 4, 0.0f);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            float *to = &screen[(static_cast<std::size_t>(y) * kScreenWidth + x) * 4];
            // Maps a screen pixel back into the scaled picture. Walking the screen and not the
            // picture does the cropping as well, since picture pixels off the screen are never
            // asked for.
            const int px = x - placed.x, py = y - placed.y;
            if (px < 0 || py < 0 || px >= placed.scaled_width || py >= placed.scaled_height) {
                // The colour is left at the 0 the buffer was filled with, so only the alpha tells
                // a black border from a clear one.
                to[3] = options.keep_alpha ? 0.0f : 1.0f;
                continue;
            }
            const float *from = &rgba[(static_cast<std::size_t>(py) * placed.scaled_width + px) * 4];
            // Over black, blending comes down to multiplying by alpha: 0.8 at alpha 0.5 becomes
            // 0.4. When alpha is kept the colour is not multiplied, since whatever blends the
            // picture later will do that.
            const float alpha = options.keep_alpha ? 1.0f : from[3];
            for (int c = 0; c < 3; ++c)
                to[c] = from[c] * alpha;
            to[3] = options.keep_alpha ? from[3] : 1.0f;
        }
    return screen;
}

std::string placementLine(const Options &options, const Placed &placed)
{
    std::string line = "size: " + std::to_string(placed.width) + "x" + std::to_string(placed.height);
    const bool scaled = placed.scaled_width != placed.width || placed.scaled_height != placed.height;
    // The note about enlarging is given only where both sides are smaller than the screen.
    if (scaled)
        line += " scaled to " + std::to_string(placed.scaled_width) + "x" + std::to_string(placed.scaled_height) +
                " (Lanczos)";
    else if (options.placement != Placement::Crop &&
             (placed.width < kScreenWidth && placed.height < kScreenHeight) && !options.enlarge)
        line += ", smaller than the screen and not enlarged (--enlarge would)";
    switch (options.placement) {
    case Placement::Fit: line += ", fitted"; break;
    case Placement::Fill: line += ", filling the screen"; break;
    case Placement::Crop: line += ", unscaled at the top-left corner"; break;
    }
    if (options.placement != Placement::Crop)
        line += " and centred at " + std::to_string(placed.x) + "," + std::to_string(placed.y);
    // The picture covers the screen when it starts at or before 0,0 and reaches both far edges;
    // 640x240 at -160,0 does, 320x120 at 0,60 does not.
    const bool covers = placed.x <= 0 && placed.y <= 0 && placed.x + placed.scaled_width >= kScreenWidth &&
                        placed.y + placed.scaled_height >= kScreenHeight;
    line += covers ? " on the 320x240 screen" : " on a black 320x240 screen";
    if (placed.x < 0 || placed.y < 0 || placed.x + placed.scaled_width > kScreenWidth ||
        placed.y + placed.scaled_height > kScreenHeight)
        line += ", what is over cropped";
    return line;
}

int run(const Options &options)
{
    // Comes first so that an unusable IN or OUT is refused before any decoding is done.
    checkFiles(options);
    std::string what;
    const Magick::Image image = readPicture(options.in, what);
    Placed placed;
    std::vector<float> screen = place(image, options, placed);

    std::vector<double> rgb(static_cast<std::size_t>(kScreenWidth) * kScreenHeight * 3);
    // Drops the alpha for dithering and scales to 0..255. Lanczos can overshoot at sharp edges, so
    // values outside the range are cut back here, before they count in the error figures.
    for (std::size_t i = 0; i < rgb.size() / 3; ++i)
        for (int c = 0; c < 3; ++c)
            rgb[i * 3 + c] = std::clamp(screen[i * 4 + c] * 255.0, 0.0, 255.0);
    // makeExact works in place, so the colours as placed are copied first to measure the error
    // against. Dithering therefore counts as error too, not only rounding.
    const std::vector<double> before = rgb;
    makeExact(rgb, kScreenWidth, kScreenHeight, options.dither);

    double total = 0, worst = 0;
    pictures::Image out{kScreenWidth, kScreenHeight,
                        std::vector<pictures::Rgba>(static_cast<std::size_t>(kScreenWidth) * kScreenHeight)};
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        std::uint8_t channel[3];
        for (int c = 0; c < 3; ++c) {
            const double error = std::abs(rgb[i * 3 + c] - before[i * 3 + c]);
            total += error;
            worst = std::max(worst, error);
            // After makeExact the values are whole numbers from Levels, so the cast loses nothing.
            channel[c] = static_cast<std::uint8_t>(rgb[i * 3 + c]);
        }
        // Alpha is rounded to 8 bits without dithering, 0.5 becoming 128; only the colours are
        // matched to the screen's levels.
        const auto alpha = static_cast<std::uint8_t>(std::lround(std::clamp(screen[i * 4 + 3], 0.0f, 1.0f) * 255));
        out.pixels[i] = {channel[0], channel[1], channel[2], options.keep_alpha ? alpha : std::uint8_t{255}};
    }

    // Written beside OUT first, so that a failure never leaves half a file.
    const std::filesystem::path partial = options.out.string() + ".partial";
    try {
        if (options.fast)
            pictures::writeBmp565(out, partial);
        else
            pictures::writePng(out, partial, options.keep_alpha ? pictures::PngKind::Rgba : pictures::PngKind::Rgb);
        // The partial file lies in the same folder as OUT, so this is a rename within one file
        // system and replaces an older OUT in one step.
        std::filesystem::rename(partial, options.out);
    } catch (const std::exception &) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw std::runtime_error("cannot write " + options.out.string());
    }

    std::cout << "read " << options.in.string() << ": " << what << '\n' << placementLine(options, placed) << '\n';
    // These counts come from the scaled picture before flattening, so transparency is reported
    // even when the file written has no alpha.
    if (placed.partly_clear + placed.fully_clear == 0)
        std::cout << "alpha: none\n";
    else
        std::cout << "alpha: " << (options.keep_alpha ? "kept" : "flattened over black, as the first cycle shows it")
                  << "; " << placed.partly_clear << " partly and " << placed.fully_clear
                  << " fully transparent pixels\n";
    std::cout << "dither: "
              << (options.dither == Dither::Diffusion ? "error diffusion (Floyd-Steinberg)"
                  : options.dither == Dither::Ordered ? "ordered (8x8 Bayer)"
                                                      : "none (each colour to the nearest the screen shows)")
              << '\n';
    char error_line[160];
    // The mean is per channel, not per pixel: the total is divided by 320 x 240 x 3 = 230400
    // values.
    std::snprintf(error_line, sizeof error_line,
                  "colour error against the placed picture: mean %.2f, worst %.1f (of 255 a channel)",
                  total / static_cast<double>(rgb.size()), worst);
    std::cout << error_line << '\n';
    if (options.fast)
        std::cout << "wrote " << options.out.string()
                  << ": 320x240, a 16-bit BMP in the screen's own 5-6-5 layout (BI_BITFIELDS), which the splash "
                     "finds by its signature whatever its name, loads with a read and draws with a copy\n";
    else
        std::cout << "wrote " << options.out.string() << ": 320x240, 8-bit " << (options.keep_alpha ? "RGBA" : "RGB")
                  << ", no ancillary chunk; every pixel a colour the 16-bit screen shows as it is\n";
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // ImageMagick is initialised first, then fenced, then limited, all before run() reads the
    // first picture. If the fence cannot be set up, nothing is read.
    Magick::InitializeMagick(argv[0]);
    try {
        tools::fenceImageMagick();
    } catch (const std::exception &error) {
        std::cerr << "prepare: " << error.what() << '\n';
        return 1;
    }
    tools::limitImageMagickAsPrepareDoes();
    // A signal handler may call only async-signal-safe functions, hence write and _exit in place
    // of streams and exit. The text is a static array so that its length is known without a call,
    // and the -1 leaves out its closing zero byte.
    std::signal(SIGXCPU, [](int) {
        static const char said[] =
            "prepare: reading the picture took more than 10 s of processor time, more than prepare gives it\n";
        // The result is tested only so that it is used; with standard error gone there is nothing
        // more to do than leave.
        if (write(STDERR_FILENO, said, sizeof said - 1) < 0) {
        }
        _exit(1);
    });
    // Set after the handler, because the default action of SIGXCPU would end the process without
    // the message. The budget covers the whole run, scaling, dithering and writing included.
    tools::limitProcessorTime(tools::kPrepareSeconds);
    // The order of the handlers matters: UsageError and Magick::Exception both derive from
    // std::exception, so the general one has to come last or it would catch them first.
    try {
        return run(parse(argc, argv));
    } catch (const UsageError &error) {
        std::cerr << "prepare: " << error.what() << '\n' << kUsage;
        return 2;
    } catch (const Magick::Exception &error) {
        std::cerr << "prepare: ImageMagick could not finish the picture: " << tools::decoderSays(error.what())
                  << '\n';
        return 1;
    } catch (const std::exception &error) {
        std::cerr << "prepare: " << error.what() << '\n';
        return 1;
    }
}
