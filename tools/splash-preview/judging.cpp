// The judging of the screen the program drew: against a second, independent
// decode of the file, as a colour-managed viewer shows it.

#include "preview.h"

#include "harness.h"
#include "formats.h"
#include "imagemagick.h"
#include "process.h"

#include <Magick++.h>
#include <SDL_image.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace preview {

using namespace harness;
using tools::Interrupted;
using tools::pause;

// A second, independent decode of the file, by ImageMagick (and netpbm):
// 8-bit RGBA, or nothing where neither reads it, or reads it larger than any
// picture a tool here takes, with what the decoder said in `why`.
constexpr long kMaxPixels = tools::kPrepareMaxPixels;
struct SecondDecode {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    int depth = 8;  // bits a sample in the file
    // A GIF frame placed on its logical screen, as viewers show it.
    std::optional<tools::FrameOnItsScreen> frame;
    // The EXIF orientation it was turned upright by, as viewers turn it.
    int turned_by_orientation = 0;
};

std::optional<SecondDecode> decodeIndependently(const std::filesystem::path &path, std::string &why)
{
    try {
        // From the bytes, so that the name cannot pick a coder; ILBM through
        // netpbm, which ImageMagick has no coder for.
        const tools::ForImageMagick picture = tools::forImageMagick(path, kMaxPixels);
        std::string damage;  // what was read is judged all the same
        Magick::Image image = tools::readThePicture(picture, damage);
        const double pixels = static_cast<double>(image.columns()) * static_cast<double>(image.rows());
        if (image.columns() == 0 || pixels > kMaxPixels) {
            why = "it finds no picture of at most " + std::to_string(kMaxPixels / 1000000) + " million pixels";
            return std::nullopt;
        }
        const std::optional<tools::FrameOnItsScreen> frame = tools::placeOnItsLogicalScreen(image);
        const int turned_by = tools::turnUpright(image, picture.bytes);
        // The gamma is dealt with by what is said of it; a profile here.
        tools::toSrgbByItsProfile(image);
        tools::asSrgbSamples(image);
        SecondDecode decoded{static_cast<int>(image.columns()), static_cast<int>(image.rows()), {},
                             static_cast<int>(image.depth()), frame, turned_by};
        decoded.rgba.resize(static_cast<std::size_t>(decoded.width) * decoded.height * 4);
        image.write(0, 0, decoded.width, decoded.height, "RGBA", Magick::CharPixel, decoded.rgba.data());
        return decoded;
    } catch (const std::exception &error) {
        why = error.what();
        return std::nullopt;
    }
}

// What such a viewer shows for sample `value`: decoded to light by the
// file's gamma, encoded for a 2.2 screen.
std::uint8_t asAViewerShows(std::uint8_t value, double file_gamma)
{
    const double shown = 255 * std::pow(value / 255.0, 1 / (file_gamma * 2.2));
    return static_cast<std::uint8_t>(std::clamp(std::lround(shown), 0L, 255L));
}

// What the first cycle puts on the LCD for one pixel: blended over black and
// cut to 5, 6 and 5 bits.
std::array<int, 3> firstCycle565(const std::uint8_t *rgba)
{
    const auto over_black = [&](int channel) { return rgba[channel] * rgba[3] / 255; };
    return {over_black(0) >> 3, over_black(1) >> 2, over_black(2) >> 3};
}

struct ScreenCheck {
    long differing = 0;
    int x = -1, y = -1;        // the first pixel that differs
    std::uint16_t shown = 0;   // there, on the screen
    std::uint16_t wanted = 0;  // there, as the file's colours cut to 565 give it
};

// The screen after the first cycle against the file's own colours, blended
// over black and cut to 5, 6 and 5 bits, at the top-left corner and clipped.
// A partly transparent pixel may be a step off: the library blends with its
// own rounding. JPEG decoders differ by up to `lossy` steps.
ScreenCheck compareScreen(const Screen &screen, const SecondDecode &file, int lossy)
{
    ScreenCheck check;
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            std::array<int, 3> wanted{0, 0, 0};
            int tolerance = lossy;
            if (x < file.width && y < file.height) {
                const std::uint8_t *rgba = &file.rgba[(static_cast<std::size_t>(y) * file.width + x) * 4];
                wanted = firstCycle565(rgba);
                if (rgba[3] != 0 && rgba[3] != 255)
                    tolerance = std::max(tolerance, 1);
            }
            const std::uint16_t shown = screen[y * kScreenWidth + x];
            const std::array<int, 3> held{shown >> 11, (shown >> 5) & 63, shown & 31};
            int distance = 0;
            for (int c = 0; c < 3; ++c)
                distance = std::max(distance, std::abs(held[c] - wanted[c]));
            if (distance <= tolerance)
                continue;
            if (check.differing++ == 0) {
                check.x = x;
                check.y = y;
                check.shown = shown;
                check.wanted = static_cast<std::uint16_t>(wanted[0] << 11 | wanted[1] << 5 | wanted[2]);
            }
        }
    return check;
}

// A PNG as a viewer on libpng shows it: libpng's own gamma handling, from
// the file's gAMA or sRGB chunk to the screen's sRGB, in 8-bit RGBA. It
// shares no colour code with prepare, so that a fault in one is never
// confirmed by the other. Nothing for a file with an ICC profile, which a
// colour-managed viewer takes over gAMA and libpng does not read, or for one
// libpng refuses, or that it reads at another size than the second decoder.
std::optional<std::vector<std::uint8_t>> asLibpngShowsIt(const std::string &bytes, const SecondDecode &file)
{
    const std::vector<tools::PngChunk> chunks = tools::pngChunksBeforeThePixels(bytes);
    if (chunks.empty() || std::any_of(chunks.begin(), chunks.end(), [](const auto &chunk) { return chunk.type == "iCCP"; }))
        return std::nullopt;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()))
        return std::nullopt;
    // libpng 1.6.39 reads an interlaced 16-bit file wrong into 8 bits (up to
    // 214 levels off its non-interlaced twin in PngSuite).
    if ((png.format & PNG_FORMAT_FLAG_LINEAR) != 0 && bytes.size() > 28 && bytes[28] == 1) {
        png_image_free(&png);
        return std::nullopt;
    }
    png.format = PNG_FORMAT_RGBA;
    // 16-bit samples without a gAMA are sRGB, as viewers take them (the
    // simplified reading would otherwise take them as linear light).
    png.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    if (static_cast<int>(png.width) != file.width || static_cast<int>(png.height) != file.height) {
        png_image_free(&png);
        return std::nullopt;
    }
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr))
        return std::nullopt;
    return rgba;
}

// A grey PNG with a transparent colour: colour type 0 in IHDR and a tRNS chunk.
bool isGreyPngWithTransparentColour(const std::string &bytes)
{
    const std::vector<tools::PngChunk> chunks = tools::pngChunksBeforeThePixels(bytes);
    return !chunks.empty() && chunks.front().type == "IHDR" && chunks.front().data.size() == 13 &&
           chunks.front().data[9] == 0 &&
           std::any_of(chunks.begin(), chunks.end(), [](const auto &chunk) { return chunk.type == "tRNS"; });
}

// What to do about a picture that is not shown exactly: tools/prepare where
// it reads the picture, otherwise a new export from wherever the picture
// came from. Set once per run, before the judging child is forked.
const std::string kPrepareIsTheWayOut =
    "the way out: tools/prepare PICTURE donein.png writes a plain PNG that shows exactly";
std::string way_out = kPrepareIsTheWayOut;
// `work` in a child under the preview's memory limit and `seconds`: a
// decode that runs away ends the child, not the preview. The child's wait
// status; waiting is cut short by the preview's own interruption.
int inALimitedChild(unsigned seconds, const std::function<int()> &work)
{
    std::cout.flush();
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child == 0) {
        const rlimit data{kToolMemory, kToolMemory};
        setrlimit(RLIMIT_DATA, &data);
        signal(SIGXCPU, SIG_DFL);
        tools::limitProcessorTime(seconds);
        const int status = work();
        std::cout.flush();
        _exit(status);
    }
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reap{child};
    int raw = 0;
    while (waitpid(child, &raw, WNOHANG) != child)
        pause(20ms);
    reap.pid = -1;
    return raw;
}

// Whether tools/prepare reads the picture: its reading done in a child
// under prepare's limits and time, since a damaged file may hang or crash a
// decoder here too.
bool prepareReads(const std::filesystem::path &path)
{
    const int raw = inALimitedChild(tools::kPrepareSeconds, [&] {
        try {
            tools::limitImageMagickAsPrepareDoes();
            tools::readAsPrepareDoes(path);
            return 0;
        } catch (const std::exception &) {
            return 1;
        }
    });
    return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

// The verdict on a picture the program loaded: the screen it drew in its
// first cycle against what the file holds, decoded independently. 0 when it
// shows as it should. The facts are told by the image library here, which a
// device road's program does not use: where this one refuses a file that
// the device's drew, the screen is judged all the same.
int judgeLoaded(const std::string &format, const std::filesystem::path &path, const Screen &first_cycle,
                bool on_a_device)
{
    if (format == "TGA" || format.empty()) {
        std::cout << "verdict: not shown; " << way_out << '\n';
        return 3;
    }
    SDL_Surface *picture = IMG_Load(path.c_str());
    const bool drawn = std::any_of(first_cycle.begin(), first_cycle.end(), [](std::uint16_t pixel) { return pixel; });
    if (picture == nullptr && !(on_a_device && drawn)) {
        std::cout << "format: " << format << " by its signature, but it does not decode (" << IMG_GetError()
                  << "); it is not shown and the screen stays black\n"
                  << "verdict: not shown; " << way_out
                  << (way_out == kPrepareIsTheWayOut ? ", if the picture can be read at all\n" : "\n");
        return 3;
    }
    bool keyed = false, nothing_drawn = false;
    if (picture != nullptr) {
        const AlphaCounts alpha = countAlpha(picture);
        std::cout << sizeFact(picture) << '\n' << alphaFact(alpha) << '\n' << keyFact(picture) << '\n';
        keyed = (picture->flags & SDL_SRCCOLORKEY) != 0;
        nothing_drawn = alpha.channel && alpha.clear == alpha.all;
        SDL_FreeSurface(picture);
    } else {
        std::cout << "facts: the image library on this machine does not read this " << format << " (" << IMG_GetError()
                  << "), so its size, alpha and colour key are not told; the device's library drew it\n";
    }

    const std::string bytes = readFile(path);
    std::string why;
    const std::optional<SecondDecode> file = decodeIndependently(path, why);
    if (!file && tools::xcfVersion(bytes) >= tools::kFirstXcfVersionNotRead) {
        std::cout << "verdict: not checked: no second decoder here reads this file: " << tools::kXcfVersionNotRead
                  << '\n';
        return 3;
    }
    if (!file) {
        // Every format the device shows has a second decoder here: one that
        // refuses the file says it is damaged, and what the image library
        // makes of it is a guess no other decoder shares.
        std::cout << "verdict: not checked: no second decoder here reads this " << format << " ("
                  << tools::decoderSays(why) << "); the file is likely damaged, and what a device shows is the image "
                  << "library's guess at it; " << way_out << '\n';
        return 3;
    }
    // True to the eye: where the file's colour information makes a viewer
    // show other colours than its samples, those are what the screen is
    // judged against.
    const std::optional<double> gamma = tools::pngGammaToCorrect(bytes);
    SecondDecode viewed = *file;
    // libpng reads a PNG as stored, not turned by its eXIf.
    if (std::optional<std::vector<std::uint8_t>> shown =
            file->turned_by_orientation ? std::nullopt : asLibpngShowsIt(bytes, *file))
        viewed.rgba = std::move(*shown);
    else if (gamma)
        for (std::size_t i = 0; i < viewed.rgba.size(); ++i)
            if (i % 4 != 3)
                viewed.rgba[i] = asAViewerShows(viewed.rgba[i], *gamma);
    const bool zero_fourth_bytes = tools::isBmpWithAnAllZeroFourthByte(bytes);
    if (zero_fourth_bytes)
        for (std::size_t i = 3; i < viewed.rgba.size(); i += 4)
            viewed.rgba[i] = 255;
    // A 16-bit sample cut to 8 bits by its high byte (the image library) or
    // rounded (the second decoder) is the same colour either way, but may
    // land a step apart on the screen.
    const int lossy = format == "JPEG" ? 2 : file->depth > 8 ? 1 : 0;
    const ScreenCheck check = compareScreen(first_cycle, viewed, lossy);
    if (check.differing == 0) {
        std::cout << "verdict: shows exactly: the LCD will hold the picture's 16-bit quantization\n";
        // The fast form shows the same screen only where nothing is blended
        // over the last frame or left undrawn.
        bool opaque = !keyed;
        for (std::size_t i = 3; opaque && i < viewed.rgba.size(); i += 4)
            opaque = viewed.rgba[i] == 255;
        if (const std::string gain = fastFormGain(format); opaque && !gain.empty())
            std::cout << gain << '\n';
        return 0;
    }
    std::cout << "verdict: shows in wrong colours: ";
    if (gamma && compareScreen(first_cycle, *file, lossy).differing == 0) {
        char said[200];
        std::snprintf(said, sizeof said,
                      "the file's gAMA %.5f says how its samples are to be shown, and a colour-managed viewer shows "
                      "them %s than the device, which shows the samples as they are",
                      *gamma, *gamma * 2.2 > 1 ? "brighter" : "darker");
        std::cout << said;
    } else if (file->turned_by_orientation != 0) {
        std::cout << "the file's EXIF orientation (" << file->turned_by_orientation
                  << ") has viewers turn it upright; the image library ignores it, so the LCD shows it turned";
    } else if (file->frame) {
        char said[200];
        std::snprintf(said, sizeof said,
                      "the GIF's first frame sits at %ld,%ld on its %zux%zu logical screen, where viewers show it; "
                      "the image library draws the frame alone at 0,0",
                      file->frame->x, file->frame->y, file->frame->screen_width, file->frame->screen_height);
        std::cout << said;
    } else if (zero_fourth_bytes && compareScreen(first_cycle, *file, lossy).differing == 0)
        std::cout << "the fourth byte of this 32-bit BMP is 0 in every pixel; viewers show the picture opaque, and "
                     "the image library takes that byte as alpha and leaves the screen black";
    else if (format == "XCF" && nothing_drawn)
        std::cout << "the image library loads this XCF with every pixel fully transparent, so the LCD stays black "
                     "where GIMP shows its visible layers";
    else if (isGreyPngWithTransparentColour(bytes))
        std::cout << "a grey PNG with a transparent colour (tRNS) is decoded by the image library as grey and "
                     "alpha labelled red and green, so grey shows as red, alpha as green and blue as 0";
    else
        std::cout << "what the screen shows differs from what the file holds";
    char where[160];
    std::snprintf(where, sizeof where, " (%ld of %d pixels; at %d,%d the screen holds 0x%04x for 0x%04x)",
                  check.differing, kScreenWidth * kScreenHeight, check.x, check.y, check.shown, check.wanted);
    std::cout << where << "; " << way_out << '\n';
    return 3;
}

// judgeLoaded in a child under the preview's memory limit and the load time.
int judgeInChild(const std::string &format, const std::filesystem::path &path, const Screen &first_cycle,
                 bool on_a_device, int seconds)
{
    const int raw = inALimitedChild(static_cast<unsigned>(seconds),
                                    [&] { return judgeLoaded(format, path, first_cycle, on_a_device); });
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WTERMSIG(raw) == SIGXCPU || WTERMSIG(raw) == SIGKILL)
        std::cout << "verdict: not checked: the image library here took more than " << seconds
                  << " s of processor time to decode it; " << way_out << '\n';
    else
        std::cout << "verdict: not checked: the image library here died of " << signalName(WTERMSIG(raw))
                  << " decoding it; " << way_out << '\n';
    return 3;
}

}  // namespace preview
