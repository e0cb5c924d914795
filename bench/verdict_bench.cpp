// splash_verdict_bench OUTDIR FOLDER...: the preview's verdicts against a
// ground truth of its own on every PNG in the folders (PngSuite and libpng's
// test images, from Debian's libpng source package) and on damaged copies of
// a good picture in each format the device reads. The truth: the real
// program's first-cycle screen on a private display, under the preview's
// memory, against libpng's own simplified decoder, which honours gAMA and
// sRGB as a colour-managed viewer does (other formats: netpbm's decoder
// for each, then into PNG), blended over black and cut to 565 (a partly transparent
// pixel may be a step off); or how the program ended. Writes
// OUTDIR/verdicts.md with the misses (the preview says exact, the truth
// differs), false alarms (the other way), wrong kinds (a crash called a
// hang, say) and no-verdicts.

#include "expectations.h"
#include "harness.h"
#include "pictures.h"
#include "report.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <functional>
#include <random>

using namespace harness;

namespace {

constexpr auto kLoadTime = 5s;
constexpr std::uint64_t kMemory = 64ull << 20;  // the preview's default --memory

// A linear light value, 0..65535, as 8-bit sRGB the way libpng's simplified
// API encodes it: a 2.2 power law.
int srgbOfLinear(double linear)
{
    return std::clamp(static_cast<int>(std::pow(linear / 65535.0, 1 / 2.2) * 255 + 0.5), 0, 255);
}

// Adam7-interlaced, by the PNG's header.
bool interlaced(const std::filesystem::path &file)
{
    const std::string bytes = readFile(file);
    return bytes.size() > 28 && bytes[28] == 1;
}

// The screen libpng's decode gives, or nothing where libpng refuses the file.
std::optional<Screen> pngTruthScreen(const std::filesystem::path &file)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str()))
        return std::nullopt;
    // As a viewer takes a file that says nothing of its colours: sRGB,
    // 16-bit samples too (libpng would take those for linear light).
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    // 8-bit RGBA over black, a pixel at a time.
    std::vector<std::array<int, 4>> rgba(static_cast<std::size_t>(image.width) * image.height);
    if ((image.format & PNG_FORMAT_FLAG_LINEAR) && interlaced(file)) {
        // An interlaced 16-bit file: libpng 1.6.39 reads it wrong into 8-bit
        // sRGB (its non-interlaced twin in PngSuite comes out up to 214
        // levels apart), but right into 16-bit linear light, alpha
        // premultiplied; encoded here as libpng would.
        image.format = PNG_FORMAT_LINEAR_RGB_ALPHA;
        std::vector<png_uint_16> linear(PNG_IMAGE_SIZE(image) / 2);
        if (!png_image_finish_read(&image, nullptr, linear.data(), 0, nullptr))
            return std::nullopt;
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            const png_uint_16 *p = &linear[i * 4];
            const int alpha = (p[3] * 255 + 32767) / 65535;
            for (int c = 0; c < 3; ++c)
                rgba[i][c] = p[3] == 0 ? 0 : srgbOfLinear(p[c] * 65535.0 / p[3]);
            rgba[i][3] = alpha;
        }
    } else {
        image.format = PNG_FORMAT_RGBA;
        std::vector<png_byte> bytes(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr))
            return std::nullopt;
        for (std::size_t i = 0; i < rgba.size(); ++i)
            rgba[i] = {bytes[i * 4], bytes[i * 4 + 1], bytes[i * 4 + 2], bytes[i * 4 + 3]};
    }
    Screen screen(kScreenWidth * kScreenHeight, 0);
    for (int y = 0; y < std::min<int>(image.height, kScreenHeight); ++y)
        for (int x = 0; x < std::min<int>(image.width, kScreenWidth); ++x) {
            const std::array<int, 4> &p = rgba[static_cast<std::size_t>(y) * image.width + x];
            const auto over = [&](int c) { return p[c] * p[3] / 255; };
            screen[y * kScreenWidth + x] = pictures::rgb565(over(0), over(1), over(2));
        }
    return screen;
}

bool isJpeg(const std::filesystem::path &file)
{
    return readFile(file).substr(0, 2) == "\xff\xd8";
}

bool isPng(const std::filesystem::path &file)
{
    return readFile(file).substr(0, 8) == "\x89PNG\r\n\x1a\n";
}

// netpbm's decoder for a file of the device's formats other than PNG, found
// by its signature, as the program's library finds it.
const char *netpbmDecoder(const std::string &bytes)
{
    const auto starts = [&](const std::string &magic) { return bytes.compare(0, magic.size(), magic) == 0; };
    if (starts("GIF8"))
        return "giftopnm";
    if (starts("BM"))
        return "bmptopnm";
    if (starts("\xff\xd8"))
        return "jpegtopnm";
    if (starts("/* XPM */") || starts("! XPM2"))
        return "xpmtoppm";
    if (starts("FORM") && bytes.size() >= 12 && (bytes.compare(8, 4, "ILBM") == 0 || bytes.compare(8, 4, "PBM ") == 0))
        return "ilbmtoppm";
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6')
        return "pamtopnm";
    if (bytes.size() >= 3 && bytes[0] == '\x0a' && bytes[2] == 1)
        return "pcxtoppm";
    return nullptr;
}

std::uint32_t bytesAt(const std::string &bytes, std::size_t at, int size, bool big_endian)
{
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]))
                 << 8 * (big_endian ? size - 1 - i : i);
    return value;
}

// A JPEG's EXIF orientation (tag 0x0112 of its first image directory), or
// 1, upright, where it has none: read here, since netpbm's decoder ignores it.
int exifOrientation(const std::string &bytes)
{
    const std::size_t app1 = bytes.find("Exif\0\0");
    if (app1 == std::string::npos || app1 + 16 > bytes.size())
        return 1;
    const std::size_t tiff = app1 + 6;
    const bool big = bytes.compare(tiff, 2, "MM") == 0;
    const std::size_t directory = tiff + bytesAt(bytes, tiff + 4, 4, big);
    if (directory + 2 > bytes.size())
        return 1;
    const std::uint32_t entries = bytesAt(bytes, directory, 2, big);
    for (std::uint32_t i = 0; i < entries && directory + 2 + 12 * (i + 1) <= bytes.size(); ++i) {
        const std::size_t entry = directory + 2 + 12 * i;
        if (bytesAt(bytes, entry, 2, big) == 0x0112)
            return static_cast<int>(bytesAt(bytes, entry + 8, 2, big));
    }
    return 1;
}

// netpbm's pamflip for each EXIF orientation: what turns it upright.
std::string uprightBy(int orientation)
{
    switch (orientation) {
    case 2: return "pamflip -lr";
    case 3: return "pamflip -r180";
    case 4: return "pamflip -tb";
    case 5: return "pamflip -xy";
    case 6: return "pamflip -r270";
    case 7: return "pamflip -xy | pamflip -r180";
    case 8: return "pamflip -r90";
    default: return "cat";
    }
}

// Where a GIF's first frame sits on its logical screen, from its image
// descriptor: netpbm's decoder gives the frame alone.
std::pair<int, int> gifFrameOffset(const std::string &bytes)
{
    if (bytes.size() < 13)
        return {0, 0};
    std::size_t at = 13;
    if (bytes[10] & 0x80)
        at += 3u << ((bytes[10] & 7) + 1);
    while (at + 10 <= bytes.size() && bytes[at] == 0x21) {  // extensions, then the frame
        at += 2;
        while (at < bytes.size() && bytes[at] != 0)
            at += 1 + static_cast<unsigned char>(bytes[at]);
        ++at;
    }
    if (at + 10 > bytes.size() || bytes[at] != 0x2c)
        return {0, 0};
    return {static_cast<int>(bytesAt(bytes, at + 1, 2, false)), static_cast<int>(bytesAt(bytes, at + 3, 2, false))};
}

bool isXcf(const std::filesystem::path &file)
{
    return readFile(file).substr(0, 9) == "gimp xcf ";
}

// GIMP's batch mode, with Script-Fu: FORMS evaluated in turn, then GIMP
// ended; true where every form was.
bool inGimp(const std::string &forms)
{
    TempDir home;  // GIMP writes its settings there
    const Ran ran = run({"gimp-console-2.10", "-i", "-d", "-f", "-n", "-b", "(begin " + forms + ")", "-b",
                         "(gimp-quit 0)"},
                        home.path(), {{"HOME", home.path().string()}}, 120s);
    return ran.status.code == 0 && ran.err.find("batch command executed successfully") != std::string::npos;
}

// A Script-Fu string of PATH.
std::string scheme(const std::filesystem::path &path)
{
    return "\"" + path.string() + "\"";
}

// An XCF as GIMP shows it: its visible layers merged (modes and opacity
// honoured) on the canvas, clear where no layer is, into a PNG.
std::optional<Screen> xcfTruthScreen(const std::filesystem::path &file)
{
    TempDir work;
    const std::filesystem::path png = work.path() / "truth.png";
    const std::string in = scheme(file), out = scheme(png);
    if (!inGimp("(let* ((image (car (gimp-xcf-load 0 " + in + " " + in +
                "))) (layer (car (gimp-image-merge-visible-layers image CLIP-TO-IMAGE)))) "
                "(gimp-layer-resize-to-image-size layer) "
                "(file-png-save2 RUN-NONINTERACTIVE image layer " +
                out + " " + out + " 0 9 0 0 0 0 0 0 0))") ||
        !std::filesystem::exists(png))
        return std::nullopt;
    return pngTruthScreen(png);
}

// XCFs as GIMP 2.10 saves them (version 11), each 320x240 of plasma layers:
// two, the top one at an offset; a hidden one over the ground; a half-opaque
// one; one alone at an offset.
std::vector<std::filesystem::path> xcfsSavedByGimp(const std::filesystem::path &folder)
{
    const std::vector<std::pair<std::string, std::string>> pictures{
        {"gimp-two-layers.xcf", "(layer image 320 240 0 0 100 1) (layer image 120 90 150 100 100 2)"},
        {"gimp-hidden-layer.xcf",
         "(layer image 320 240 0 0 100 3) (gimp-item-set-visible (layer image 200 200 20 20 100 4) FALSE)"},
        {"gimp-half-opaque-layer.xcf", "(layer image 320 240 0 0 100 5) (layer image 160 120 80 60 50 6)"},
        {"gimp-one-layer-at-an-offset.xcf", "(layer image 100 80 60 40 100 7)"},
    };
    std::string forms =
        "(define (layer image w h x y opacity seed) "
        "(let ((made (car (gimp-layer-new image w h RGBA-IMAGE \"layer\" opacity LAYER-MODE-NORMAL)))) "
        "(gimp-image-insert-layer image made 0 0) (gimp-layer-set-offsets made x y) "
        "(plug-in-plasma RUN-NONINTERACTIVE image made seed 2.5) made))";
    std::vector<std::filesystem::path> made;
    for (const auto &[name, layers] : pictures) {
        const std::string path = scheme(folder / name);
        forms += " (let ((image (car (gimp-image-new 320 240 RGB)))) " + layers +
                 " (gimp-xcf-save 0 image (car (gimp-image-get-active-drawable image)) " + path + " " + path + "))";
        made.push_back(folder / name);
    }
    if (!inGimp(forms))
        throw std::runtime_error("GIMP made no XCF; is the gimp package installed (make bench-deps)?");
    return made;
}

// A PNG by libpng; an XCF by GIMP; any other format by netpbm's decoder for
// it, into a PNG, as viewers show it: a JPEG turned upright by its EXIF
// orientation, a GIF's frame placed on its logical screen (over black, as
// the screen around it).
std::optional<Screen> truthScreen(const std::filesystem::path &file)
{
    if (isPng(file))
        return pngTruthScreen(file);
    if (isXcf(file))
        return xcfTruthScreen(file);
    const std::string bytes = readFile(file);
    const char *decoder = netpbmDecoder(bytes);
    if (decoder == nullptr)
        return std::nullopt;
    TempDir work;
    const std::filesystem::path png = work.path() / "truth.png";
    const std::string upright = isJpeg(file) ? uprightBy(exifOrientation(bytes)) : "cat";
    const Ran ran = run({"bash", "-c",
                         "set -o pipefail; \"$1\" \"$2\" 2>/dev/null | " + upright + " | pnmtopng >\"$3\" 2>/dev/null",
                         "sh", decoder, file.string(), png.string()},
                        work.path(), {}, 30s);
    if (ran.status.code != 0 || !std::filesystem::exists(png) || std::filesystem::file_size(png) == 0)
        return std::nullopt;
    std::optional<Screen> frame = pngTruthScreen(png);
    const auto [left, top] = bytes.compare(0, 4, "GIF8") == 0 ? gifFrameOffset(bytes) : std::pair<int, int>{0, 0};
    if (!frame || (left == 0 && top == 0))
        return frame;
    Screen placed(kScreenWidth * kScreenHeight, 0);
    for (int y = top; y < kScreenHeight; ++y)
        for (int x = left; x < kScreenWidth; ++x)
            placed[y * kScreenWidth + x] = (*frame)[(y - top) * kScreenWidth + (x - left)];
    return placed;
}

// What the program really shows in its first cycle: "died", "stuck", or its screen.
std::string programScreen(const std::filesystem::path &file, Screen &screen)
{
    TempDir work;
    std::filesystem::copy_file(file, work.path() / "donein.png");
    VirtualDisplay display(work.path() / "xvfb.log");
    Process splash({{SPLASH_HOST_BINARY}, work.path(), {{"DISPLAY", display.name()}}, work.path() / "out",
                    work.path() / "err", false, kMemory});
    const bool slept = waitUntil([&] { return splash.asleep() || !splash.running(); }, kLoadTime, 20ms);
    if (!splash.running())
        return "died";
    if (!slept)
        return "stuck";
    sleepFor(500ms);
    screen = display.grab();
    return "drew";
}

bool sameWithin(const Screen &a, const Screen &b, int steps)
{
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int dr = std::abs((a[i] >> 11) - (b[i] >> 11)), dg = std::abs(((a[i] >> 5) & 63) - ((b[i] >> 5) & 63)),
                  db = std::abs((a[i] & 31) - (b[i] & 31));
        if (std::max({dr, dg, db}) > steps)
            return false;
    }
    return true;
}

// The kind of the preview's verdict; `advises_prepare` where its way out is
// tools/prepare.
std::string verdictOf(const std::filesystem::path &file, bool &advises_prepare)
{
    TempDir work;
    const Ran ran = run({SPLASH_PREVIEW, "--load-seconds", std::to_string(kLoadTime.count()), file.string(),
                         (work.path() / "out.png").string()},
                        work.path(), {}, 120s);
    const auto at = ran.out.rfind("verdict: ");
    if (at == std::string::npos)
        return "no verdict";
    const std::string line = ran.out.substr(at + 9, ran.out.find('\n', at) - at - 9);
    advises_prepare = line.find("the way out: tools/prepare") != std::string::npos;
    for (const char *kind : {"shows exactly", "shows in wrong colours", "takes the splash down", "never finishes loading",
                             "differs from run to run", "needs more memory", "not shown",
                             "not checked"})
        if (line.rfind(kind, 0) == 0)
            return kind;
    return "other: " + line;
}

struct Row {
    std::string group;  // "valid", or the format of a damaged copy
    std::filesystem::path file;
    std::string truth, verdict, kind;
    std::string prepared = "-";  // where the preview names tools/prepare: how its output shows
};


// The truth for one file: how the program ended, or its screen against the
// second decoder's.
std::string truthOf(const std::filesystem::path &file)
{
    Screen shown;
    const std::string how = programScreen(file, shown);
    if (how != "drew")
        return how;
    const std::optional<Screen> truth = truthScreen(file);
    const bool black = std::all_of(shown.begin(), shown.end(), [](auto v) { return v == 0; });
    if (!truth)
        return black ? "black, and no second decoder reads it" : "shown, and no second decoder reads it";
    // Two JPEG decoders may land two steps apart.
    return sameWithin(shown, *truth, isJpeg(file) ? 2 : 1) ? "exact" : "differs";
}

std::string kindOf(const std::string &truth, const std::string &verdict)
{
    if (verdict == "no verdict" || verdict.rfind("other", 0) == 0)
        return "no verdict";
    const bool exact = verdict == "shows exactly";
    const auto either = [&](std::initializer_list<const char *> kinds) {
        return std::any_of(kinds.begin(), kinds.end(), [&](const char *kind) { return verdict == kind; });
    };
    if (truth == "exact")
        return exact ? "agree" : "false alarm";
    if (truth == "shown, and no second decoder reads it")
        return "unchecked";
    if (exact)
        return "miss";
    if (truth == "died")
        return either({"takes the splash down", "differs from run to run", "needs more memory"}) ? "agree"
                                                                                                : "wrong kind";
    if (truth == "stuck")
        return either({"never finishes loading", "differs from run to run"}) ? "agree" : "wrong kind";
    return "agree";
}

// Follows the preview's advice: tools/prepare's output, shown by the program,
// against libpng's decode of it; an XCF's also against what GIMP shows, two
// steps allowed for the dither.
std::string preparedOutcome(const std::filesystem::path &file)
{
    TempDir work;
    const std::filesystem::path out = work.path() / "donein.png";
    const Ran ran = run({SPLASH_PREPARE, file.string(), out.string()}, work.path(), {}, 60s);
    if (ran.status.code != 0)
        return "prepare failed: " + ran.err.substr(0, ran.err.find('\n'));
    if (truthOf(out) != "exact")
        return "not exact";
    if (!isXcf(file))
        return "exact";
    const std::optional<Screen> viewed = truthScreen(file), prepared = pngTruthScreen(out);
    return viewed && prepared && sameWithin(*prepared, *viewed, 2) ? "exact, as GIMP shows it"
                                                                   : "exact, but not as GIMP shows it";
}

const char *const kKinds[] = {"agree", "miss", "false alarm", "wrong kind", "unchecked", "no verdict"};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr << "usage: splash_verdict_bench OUTDIR FOLDER...\n";
        return 2;
    }
    std::vector<Row> rows;
    std::vector<std::filesystem::path> valid;
    for (int i = 2; i < argc; ++i)
        for (const auto &entry : std::filesystem::directory_iterator(argv[i]))
            if (entry.path().extension() == ".png")
                valid.push_back(std::filesystem::absolute(entry.path()));
    std::sort(valid.begin(), valid.end());
    for (const auto &file : valid)
        rows.push_back({"valid", file, {}, {}, {}});

    // Valid files where a viewer shows what the file's samples alone do not
    // say: gamma in each colour type, a 32-bit BMP whose fourth bytes are
    // all 0, a GIF frame at an offset of its logical screen, EXIF
    // orientations, XCF layers.
    TempDir made;
    std::vector<std::string> classes;
    const auto addMade = [&](const std::string &group, const std::string &name,
                             const std::function<void(const std::filesystem::path &)> &make) {
        if (std::find(classes.begin(), classes.end(), group) == classes.end())
            classes.push_back(group);
        make(made.path() / name);
        rows.push_back({group, made.path() / name, {}, {}, {}});
    };
    const pictures::Image picture = pictures::gradient(320, 240);
    pictures::Image translucent = picture;
    for (std::size_t i = 0; i < translucent.pixels.size(); ++i)
        translucent.pixels[i].a = static_cast<std::uint8_t>(i * 7 % 256);
    const pictures::Image few_colours = pictures::squares();
    using pictures::PngColour;
    for (const auto &[colour, colour_name, source] :
         std::vector<std::tuple<PngColour, std::string, const pictures::Image *>>{
             {PngColour::Grey, "grey", &picture},
             {PngColour::GreyAlpha, "grey_alpha", &translucent},
             {PngColour::Palette, "palette", &few_colours},
             {PngColour::Rgb, "rgb", &picture},
             {PngColour::Rgba, "rgba", &translucent}})
        for (const double gamma : {1.0, 0.45455, 0.7})
            addMade("gamma per colour type", colour_name + "-gamma-" + std::to_string(gamma) + ".png",
                    [&](const auto &path) {
                        pictures::writePngOfColourType(*source, colour, 8, {gamma}, false, path);
                    });
    addMade("32-bit BMP, fourth byte 0", "bmp32-fourth-byte-0.bmp", [&](const auto &path) {
        pictures::Image zero = picture;
        for (pictures::Rgba &pixel : zero.pixels)
            pixel.a = 0;
        pictures::writeBmp32(zero, path);
    });
    // A frame that fits its screen at each offset.
    pictures::Image frame = pictures::squares();
    frame.height = 160;
    frame.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height);
    for (const auto &[x, y] : std::vector<std::pair<int, int>>{{0, 0}, {60, 40}, {1, 0}})
        addMade("GIF frame on its logical screen", "gif-frame-at-" + std::to_string(x) + "-" + std::to_string(y) + ".gif",
                [&](const auto &path) {
                    pictures::writeGifFrameOnAScreen(frame, 1, 320, 240, x, y, path);
                });
    for (const int orientation : {1, 3, 6, 8})
        addMade("EXIF orientation", "jpeg-orientation-" + std::to_string(orientation) + ".jpg",
                [&](const auto &path) { pictures::writeJpegWithOrientation(picture, orientation, path); });
    // Layers: the harness's XCFs (versions 0, 4 and 11) and GIMP's own.
    for (const int version : {0, 4, 11})
        addMade("XCF layers", "layers-v" + std::to_string(version) + ".xcf", [&](const auto &path) {
            pictures::writeXcf(320, 240, expectations::xcfLayers(), path, version);
        });
    addMade("XCF layers", "one-layer-at-an-offset.xcf", [&](const auto &path) {
        pictures::writeXcf(320, 240, {{pictures::gradient(100, 80), 60, 40}}, path);
    });
    for (const std::filesystem::path &file : xcfsSavedByGimp(made.path()))
        rows.push_back({"XCF layers", file, {}, {}, {}});

    // Damaged copies of a good picture in each format the device reads.
    TempDir damaged;
    std::mt19937 random(20261221);
    std::vector<std::string> formats;
    for (const auto &format : expectations::formatCases()) {
        // One kind of PNG: PngSuite has the others.
        const std::string name = format.name;
        const bool another_png = name.rfind("png_", 0) == 0 && name != "png_rgb";
        if (!format.on_the_device || format.shown == expectations::Shown::Never || another_png)
            continue;
        formats.push_back(format.name);
        format.write(format.make(), damaged.path() / "good");
        const std::vector<std::string> copies = report::damagedCopies(readFile(damaged.path() / "good"), random);
        for (std::size_t n = 0; n < copies.size(); ++n) {
            const std::filesystem::path file = damaged.path() / (std::string(format.name) + "-" + std::to_string(n));
            pictures::writeText(file, copies[n]);
            rows.push_back({format.name, file, {}, {}, {}});
        }
    }

    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < rows.size();) {
                Row &row = rows[i];
                row.truth = truthOf(row.file);
                bool advises_prepare = false;
                row.verdict = verdictOf(row.file, advises_prepare);
                row.kind = kindOf(row.truth, row.verdict);
                if (advises_prepare)
                    row.prepared = preparedOutcome(row.file);
                std::cerr << "verdict bench: " << i + 1 << "/" << rows.size() << " " << row.file.filename().string()
                          << ": " << row.kind << '\n';
            }
        });
    for (auto &w : workers)
        w.join();

    std::map<std::string, std::map<std::string, int>> counts;  // group, kind
    const auto madeHere = [&](const Row &row) {
        return std::find(classes.begin(), classes.end(), row.group) != classes.end();
    };
    // Neither a valid file of the folders nor one the bench made.
    const auto damagedCopy = [&](const Row &row) { return row.group != "valid" && !madeHere(row); };
    for (const Row &row : rows) {
        ++counts[row.group][row.kind];
        ++counts[row.group]["files"];
        if (damagedCopy(row)) {
            ++counts["all damaged"][row.kind];
            ++counts["all damaged"]["files"];
        }
    }
    std::ostringstream md;
    md << "# The preview's verdicts against the truth\n\n"
       << "The truth: the real program's first-cycle screen (host build, " << kMemory / (1 << 20)
       << " MiB of data, as the preview's\n"
       << "default) against a second decoder, libpng's simplified one for PNG (gAMA and sRGB honoured) and\n"
       << "netpbm's decoder of each other format, over black and cut to 565, a step allowed (two for JPEG); or how\n"
       << "the program ended: died, or stuck (no first cycle in " << kLoadTime.count()
       << " s). A miss: the preview says \"shows exactly\" and\n"
       << "the truth does not; a false alarm: the other way; a wrong kind: a crash or a hang called\n"
       << "something else; unchecked: the program drew a picture no second decoder reads.\n\n"
       << "## Valid files\n\n"
       << valid.size() << " PNGs: PngSuite and libpng's test images from Debian's libpng source package.\n\n"
       << "| file | the truth | the preview's verdict | | tools/prepare's output |\n|---|---|---|---|---|\n";
    for (const Row &row : rows)
        if (row.group == "valid")
            md << "| " << row.file.filename().string() << " | " << row.truth << " | " << row.verdict << " | "
               << row.kind << " | " << row.prepared << " |\n";
    md << "\n## Where viewers show more than the samples\n\n"
       << "Valid files made by the bench, where what a viewer shows depends on more than the samples: gamma "
       << "(gAMA 1.0, 0.45455 and 0.7) in each colour type, a 32-bit BMP whose fourth bytes are all 0 (viewers "
       << "show it opaque), a GIF whose frame sits at an offset of its logical screen (the truth places it "
       << "there), JPEGs with an EXIF orientation (the truth turns them upright with netpbm's pamflip) and "
       << "XCFs of layers, made by the harness (versions 0, 4 and 11) and saved by GIMP 2.10 (the truth is GIMP's "
       << "own merge of the visible layers; a prepared copy is also held to it, two steps allowed for the "
       << "dither).\n\n"
       << "| file | the truth | the preview's verdict | | tools/prepare's output |\n|---|---|---|---|---|\n";
    for (const Row &row : rows)
        if (madeHere(row))
            md << "| " << row.file.filename().string() << " | " << row.truth << " | " << row.verdict << " | "
               << row.kind << " | " << row.prepared << " |\n";
    md << "\n## Damaged files\n\n"
       << "A good picture in each format the device reads, cut off at 15 points and with 4 bytes changed at\n"
       << "random in 30 copies.\n\n## Outcomes\n\n| format | files |";
    for (const char *kind : kKinds)
        md << ' ' << kind << " |";
    md << "\n|---|---|---|---|---|---|---|---|\n";
    formats.push_back("all damaged");
    formats.insert(formats.begin(), classes.begin(), classes.end());
    formats.insert(formats.begin(), "valid");
    for (const std::string &group : formats) {
        md << "| " << group << " | " << counts[group]["files"] << " |";
        for (const char *kind : kKinds)
            md << ' ' << counts[group][kind] << " |";
        md << '\n';
    }
    md << "\nThe damaged files that do not agree, or whose prepared copy does not show exactly:\n\n"
       << "| file | the truth | the preview's verdict | | tools/prepare's output |\n|---|---|---|---|---|\n";
    for (const Row &row : rows)
        if (damagedCopy(row) && (row.kind != "agree" || (row.prepared != "-" && row.prepared != "exact")))
            md << "| " << row.file.filename().string() << " | " << row.truth << " | " << row.verdict << " | "
               << row.kind << " | " << row.prepared << " |\n";
    // The advice followed: where the preview names tools/prepare.
    std::map<std::string, int> prepared;
    for (const Row &row : rows)
        if (row.prepared != "-")
            ++prepared[row.prepared.rfind("prepare failed", 0) == 0 ? "prepare failed" : row.prepared];
    md << "\nWhere the preview names tools/prepare as the way out, its output as the program shows it:\n\n"
       << "| tools/prepare's output | files |\n|---|---|\n";
    for (const char *outcome : {"exact", "exact, as GIMP shows it", "exact, but not as GIMP shows it", "not exact",
                                "prepare failed"})
        md << "| " << outcome << " | " << prepared[outcome] << " |\n";
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    std::ofstream(out / "verdicts.md") << md.str();
    std::cout << md.str() << "\nwritten to " << (out / "verdicts.md").string() << '\n';
    return 0;
}
