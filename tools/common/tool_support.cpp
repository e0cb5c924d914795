#include "tool_support.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pictures.h"

#include <png.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <string>

namespace tools {
namespace {

using namespace harness;

std::atomic<bool> interrupt_seen{false};

// A file's field of SIZE bytes at AT: little-endian (a BMP's), or
// big-endian (a PNG's, an XCF's). The caller has checked that it is there.
std::uint32_t little(const std::string &bytes, std::size_t at, int size)
{
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint64_t big(const std::string &bytes, std::size_t at, int size)
{
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void onInterrupt(int)
{
    interrupt_seen = true;
}

// Digits 0-9 in a 3x5 pixel font, a row of three bits each, top row first.
constexpr std::uint16_t kDigits[10] = {0x7b6f, 0x2c97, 0x73e7, 0x73cf, 0x5bc9,
                                       0x79cf, 0x79ef, 0x7249, 0x7bef, 0x7bcf};
constexpr int kLabelHeight = 18;
constexpr int kGap = 4;
constexpr std::uint8_t kBackground = 0x40;

void widen(std::uint16_t value, std::uint8_t *out)
{
    const pictures::Rgba colour = pictures::lcdColour(value);
    out[0] = colour.r;
    out[1] = colour.g;
    out[2] = colour.b;
}

// The number, twice the font's size, with its top-left corner at (left, top).
void drawNumber(std::vector<std::uint8_t> &rgb, int width, int left, int top, int number)
{
    const std::string digits = std::to_string(number);
    for (std::size_t d = 0; d < digits.size(); ++d)
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col)
                if (kDigits[digits[d] - '0'] >> (14 - row * 3 - col) & 1)
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) {
                            const int x = left + static_cast<int>(d) * 8 + col * 2 + dx;
                            std::memset(&rgb[((top + row * 2 + dy) * width + x) * 3], 0xff, 3);
                        }
}

}  // namespace

void writeLcdPng(const std::filesystem::path &path, const std::vector<Screen> &frames, bool labelled)
{
    const int count = static_cast<int>(frames.size());
    const int width = count * kScreenWidth + (count - 1) * kGap;
    const int top = labelled ? kLabelHeight : 0;
    const int height = kScreenHeight + top;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3, kBackground);
    for (int f = 0; f < count; ++f) {
        const int left = f * (kScreenWidth + kGap);
        for (int y = 0; y < kScreenHeight; ++y)
            for (int x = 0; x < kScreenWidth; ++x)
                widen(frames[f][y * kScreenWidth + x], &rgb[((top + y) * width + left + x) * 3]);
        if (labelled)
            drawNumber(rgb, width, left + 4, 4, f + 1);
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr))
        throw std::runtime_error("cannot write " + path.string() + ": " + image.message);
}

void catchInterrupts()
{
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    // Calls under way carry on; the next pause is where the tool stops.
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signo, &action, nullptr);
}

bool interrupted()
{
    return interrupt_seen;
}

void pause(Clock::duration duration)
{
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) {
        if (interrupt_seen)
            throw Interrupted();
        sleepFor(std::min<Clock::duration>(50ms, until - Clock::now()));
    }
}

void requireReadableFile(const std::filesystem::path &path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    std::string why;
    if (error)
        why = error.message();
    else if (status.type() == std::filesystem::file_type::directory)
        why = "it is a folder";
    else if (status.type() == std::filesystem::file_type::fifo)
        why = "it is a FIFO, not a file";
    else if (status.type() == std::filesystem::file_type::character ||
             status.type() == std::filesystem::file_type::block)
        why = "it is a device, not a file";
    else if (status.type() != std::filesystem::file_type::regular)
        why = "it is not a regular file";
    else if (access(path.c_str(), R_OK) != 0)
        why = std::strerror(errno);
    if (!why.empty())
        throw std::runtime_error("cannot read " + path.string() + ": " + why);
}

void requireWritable(const std::filesystem::path &path)
{
    std::error_code error;
    const auto refuse = [&](const std::string &why) {
        throw std::runtime_error("cannot write " + path.string() + ": " + why);
    };
    if (std::filesystem::is_directory(path, error))
        refuse("it is a folder");
    if (std::filesystem::exists(path, error)) {
        if (access(path.c_str(), W_OK) != 0)
            refuse(std::strerror(errno));
        return;
    }
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    if (!std::filesystem::is_directory(folder, error))
        refuse("no such folder " + folder.string());
    if (access(folder.c_str(), W_OK) != 0)
        refuse(std::strerror(errno));
}

namespace {

// An ILBM's PPM is three bytes a pixel: more than this is no picture the
// tools take.
constexpr std::size_t kMaxPpmBytes = 256u << 20;

// The raster formats the tools read, found by their signature as the image
// library finds them, and then named to ImageMagick (or decoded first where
// it has no coder), so that ImageMagick never guesses a coder from the
// content and the file's name never picks one. Empty for anything else.
std::string byItsSignature(const std::string &bytes)
{
    const auto starts = [&](const std::string &prefix) { return bytes.compare(0, prefix.size(), prefix) == 0; };
    if (starts("\x89PNG\r\n\x1a\n"))
        return "PNG";
    if (starts("\xff\xd8\xff"))
        return "JPEG";
    if (starts("GIF87a") || starts("GIF89a"))
        return "GIF";
    if (starts("BM"))
        return "BMP";
    if (starts(std::string("II*\0", 4)) || starts(std::string("MM\0*", 4)))
        return "TIFF";
    if (starts("RIFF") && bytes.size() >= 12 && bytes.compare(8, 4, "WEBP") == 0)
        return "WEBP";
    if (starts("gimp xcf"))
        return "XCF";
    if (bytes.size() >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7' &&
        (bytes[2] == '\n' || bytes[2] == '\r' || bytes[2] == ' ' || bytes[2] == '\t') && !starts("P7 332"))
        return bytes[1] == '7' ? "PAM" : "PNM";
    if (bytes.size() >= 4 && bytes[0] == '\x0a' && bytes[1] <= 5 && bytes[2] == 1)
        return "PCX";
    if (bytes.substr(0, 256).find("/* XPM */") != std::string::npos)
        return "XPM";
    // An icon directory: reserved 0, type 1 or 2, and at least one icon (a
    // TGA's header may begin with the same four bytes, but no count).
    const bool icons = bytes.size() >= 6 && (bytes[4] != 0 || bytes[5] != 0);
    if (icons && starts(std::string("\0\0\1\0", 4)))
        return "ICO";
    if (icons && starts(std::string("\0\0\2\0", 4)))
        return "CUR";
    if (starts("P7 332"))
        return "XV";
    if (starts("FORM") && bytes.size() >= 12 && (bytes.compare(8, 4, "ILBM") == 0 || bytes.compare(8, 4, "PBM ") == 0))
        return "ILBM";
    return "";
}

// XV's thumbnail (xv's .xvpics): "P7 332", comment lines up to
// "#END_OF_COMMENTS", "WIDTH HEIGHT 255", then a byte a pixel, 3 bits of red,
// 3 of green, 2 of blue; widened by bit replication. As a PPM.
std::string xvThumbnailAsPpm(const std::string &bytes, const std::filesystem::path &path, long max_pixels)
{
    std::istringstream in(bytes);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line) && line.rfind("#END_OF_COMMENTS", 0) != 0) {
    }
    long width = 0, height = 0, maximum = 0;
    in >> width >> height >> maximum;
    in.get();
    if (!in || width <= 0 || height <= 0 || width * height > max_pixels)
        throw std::runtime_error("cannot read " + path.string() + ": its XV thumbnail header is damaged");
    std::string pixels(static_cast<std::size_t>(width * height), '\0');
    in.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (const char pixel : pixels) {
        const auto p = static_cast<unsigned char>(pixel);
        const unsigned r = p >> 5, g = (p >> 2) & 7, b = p & 3;
        ppm += static_cast<char>(r << 5 | r << 2 | r >> 1);
        ppm += static_cast<char>(g << 5 | g << 2 | g >> 1);
        ppm += static_cast<char>(b << 6 | b << 4 | b << 2 | b);
    }
    return ppm;
}

// ILBM, which ImageMagick has no coder for, through netpbm's ilbmtoppm: the
// file on its standard input, its PPM read back, within the run's time.
std::string ilbmAsPpm(const std::filesystem::path &path)
{
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("cannot read " + path.string() + ": no pipe for ilbmtoppm");
    const pid_t child = fork();
    if (child == 0) {
        const int in = open(path.c_str(), O_RDONLY);
        if (in < 0)
            _exit(127);
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDERR_FILENO);
        close(out[0]);
        execlp("ilbmtoppm", "ilbmtoppm", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string ppm;
    char chunk[65536];
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;) {
        ppm.append(chunk, static_cast<std::size_t>(got));
        if (ppm.size() > kMaxPpmBytes)
            break;
    }
    close(out[0]);
    int status = 0;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    if (ppm.size() < 3 || ppm.compare(0, 2, "P6") != 0)
        throw std::runtime_error("cannot read " + path.string() +
                                 ": netpbm's ilbmtoppm reads no picture in this ILBM (is the netpbm package installed?)");
    return ppm;
}

// The raster formats tools/prepare takes, by ImageMagick's name for them.
bool prepareTakes(const std::string &magick)
{
    const std::vector<std::string> &taken = rasterCoders();
    return std::find(taken.begin(), taken.end(), magick) != taken.end();
}

}  // namespace

const std::vector<std::string> &rasterCoders()
{
    // Each as ImageMagick names the format a read gives (PNM's reader names
    // what it found: PPM, PGM, PBM), and BMP3 for an old BMP.
    static const std::vector<std::string> coders{"PNG", "JPEG", "GIF", "BMP", "BMP3", "TIFF", "WEBP", "PNM", "PPM",
                                                 "PGM", "PBM",  "PAM", "PCX", "XPM", "TGA",  "ICO",  "CUR", "XCF"};
    return coders;
}

void fenceImageMagick()
{
    std::string allowed;
    for (const std::string &coder : rasterCoders())
        allowed += (allowed.empty() ? "" : ",") + coder;
    // The last policy that matches a name decides: nothing, then the named
    // raster coders, for reading only.
    const std::string policy = "<policymap>"
                               "<policy domain=\"delegate\" rights=\"none\" pattern=\"*\"/>"
                               "<policy domain=\"coder\" rights=\"none\" pattern=\"*\"/>"
                               "<policy domain=\"coder\" rights=\"read\" pattern=\"{" +
                               allowed +
                               "}\"/>"
                               "<policy domain=\"path\" rights=\"none\" pattern=\"@*\"/>"
                               "</policymap>";
    MagickCore::ExceptionInfo *exception = MagickCore::AcquireExceptionInfo();
    const bool taken = MagickCore::SetMagickSecurityPolicy(policy.c_str(), exception) == MagickCore::MagickTrue;
    MagickCore::DestroyExceptionInfo(exception);
    if (!taken)
        throw std::runtime_error("ImageMagick refused the tools' security policy; nothing was read");
}

Magick::Image pingFirstFrame(const ForImageMagick &picture)
{
    const Magick::Blob blob(picture.bytes.data(), picture.bytes.size());
    Magick::Image header;
    header.quiet(true);
    header.subImage(0);
    header.subRange(1);
    header.magick(picture.coder);
    // A picture with no signature is a TGA only if it reads as one.
    if (!picture.format.empty()) {
        header.ping(blob);
        return header;
    }
    try {
        header.ping(blob);
        if (!header.magick().empty())
            return header;
    } catch (const Magick::Error &) {
    }
    return Magick::Image();
}


ForImageMagick forImageMagick(const std::filesystem::path &path, long max_pixels)
{
    ForImageMagick picture;
    picture.bytes = harness::readFile(path);
    picture.format = byItsSignature(picture.bytes);
    // Never a coder ImageMagick guesses from the content: TGA, the one raster
    // format without a signature, where none was found.
    picture.coder = picture.format.empty() ? "TGA" : picture.format;
    if (picture.format == "XV" || picture.format == "ILBM") {
        picture.bytes = picture.format == "XV" ? xvThumbnailAsPpm(picture.bytes, path, max_pixels) : ilbmAsPpm(path);
        picture.coder = "PPM";
    }
    return picture;
}

std::vector<PngChunk> pngChunksBeforeThePixels(const std::string &bytes)
{
    std::vector<PngChunk> chunks;
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return chunks;
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::uint64_t length = big(bytes, at, 4);
        const std::string type = bytes.substr(at + 4, 4);
        if (type == "IDAT" || type == "IEND" || length > bytes.size() - at - 12)
            break;
        chunks.push_back({type, bytes.substr(at + 8, length)});
        at += 12 + length;
    }
    return chunks;
}

std::optional<double> pngGammaToCorrect(const std::string &bytes)
{
    std::optional<double> gamma;
    for (const PngChunk &chunk : pngChunksBeforeThePixels(bytes)) {
        if (chunk.type == "sRGB" || chunk.type == "iCCP")
            return std::nullopt;
        // The first counts, as libpng (and so every viewer on it) has it.
        if (chunk.type == "gAMA" && chunk.data.size() == 4 && big(chunk.data, 0, 4) != 0 && !gamma)
            gamma = big(chunk.data, 0, 4) / 100000.0;
    }
    if (!gamma || std::abs(*gamma * 2.2 - 1) <= 0.05)
        return std::nullopt;
    return gamma;
}

int turnUpright(Magick::Image &image)
{
    const Magick::OrientationType orientation = image.orientation();
    if (orientation == Magick::UndefinedOrientation || orientation == Magick::TopLeftOrientation)
        return 0;
    image.autoOrient();
    return static_cast<int>(orientation);
}

std::optional<FrameOnItsScreen> placeOnItsLogicalScreen(Magick::Image &image)
{
    const Magick::Geometry page = image.page();
    if (image.magick() != "GIF" || page.width() == 0 || page.height() == 0)
        return std::nullopt;
    const FrameOnItsScreen where{static_cast<long>(page.xOff()), static_cast<long>(page.yOff()), page.width(),
                                 page.height()};
    if (where.x == 0 && where.y == 0 && where.screen_width == image.columns() && where.screen_height == image.rows())
        return std::nullopt;
    // From clear pixels, not a colour: the fence lets no pseudo coder run.
    const std::vector<std::uint8_t> clear(where.screen_width * where.screen_height * 4, 0);
    Magick::Image screen(where.screen_width, where.screen_height, "RGBA", Magick::CharPixel, clear.data());
    screen.magick("GIF");
    screen.composite(image, where.x, where.y, Magick::OverCompositeOp);
    screen.page(Magick::Geometry(where.screen_width, where.screen_height));
    image = screen;
    return where;
}

namespace {

// The file header (14 bytes), then an info header of 40 bytes or more: its
// size at 14, bits per pixel at 28, compression at 30; the pixels from the
// offset at 10, and BI_BITFIELDS' masks from 54.
bool isBmpOf(const std::string &bytes, std::uint32_t bits, std::uint32_t compression)
{
    return bytes.size() >= 54 && bytes.compare(0, 2, "BM") == 0 && little(bytes, 14, 4) >= 40 &&
           little(bytes, 28, 2) == bits && little(bytes, 30, 4) == compression;
}

}  // namespace

bool isBmpInTheScreensOwnLayout(const std::string &bytes)
{
    return isBmpOf(bytes, 16, 3) && bytes.size() >= 66 && little(bytes, 54, 4) == 0xf800 &&
           little(bytes, 58, 4) == 0x07e0 && little(bytes, 62, 4) == 0x001f;
}

bool isBmpWithAnAllZeroFourthByte(const std::string &bytes)
{
    if (!isBmpOf(bytes, 32, 0))
        return false;
    const std::size_t pixels = little(bytes, 10, 4);
    if (pixels + 4 > bytes.size())
        return false;
    for (std::size_t at = pixels + 3; at < bytes.size(); at += 4)
        if (bytes[at] != 0)
            return false;
    return true;
}

std::uint8_t asAViewerShows(std::uint8_t value, double file_gamma)
{
    const double shown = 255 * std::pow(value / 255.0, 1 / (file_gamma * 2.2));
    return static_cast<std::uint8_t>(std::clamp(std::lround(shown), 0L, 255L));
}

void limitProcessorTime(unsigned seconds)
{
    const rlimit processor{seconds, seconds + 1};
    setrlimit(RLIMIT_CPU, &processor);
}

void limitImageMagickAsPrepareDoes()
{
    // The area too: past it the pixel cache would go to the disk, which it
    // may not, and the read would fail with memory to spare.
    Magick::ResourceLimits::memory(kPrepareImageMagickMemory);
    Magick::ResourceLimits::map(kPrepareImageMagickMemory);
    Magick::ResourceLimits::area(kPrepareImageMagickMemory);
    Magick::ResourceLimits::disk(0);
    // One thread, so that the processor-time budget is the clock's on an
    // idle machine, however many cores it has.
    Magick::ResourceLimits::thread(1);
}

namespace {

// An XCF's big-endian fields, read with their bounds checked.
struct XcfReader {
    const std::string &bytes;
    std::size_t at = 0;
    bool failed = false;

    std::uint64_t field(int size)
    {
        if (at > bytes.size() || bytes.size() - at < static_cast<std::size_t>(size)) {
            failed = true;
            return 0;
        }
        at += size;
        return big(bytes, at - size, size);
    }
};

}  // namespace

std::optional<int> xcfVersion(const std::string &bytes)
{
    if (bytes.size() < 14 || bytes.compare(0, 9, "gimp xcf ") != 0)
        return std::nullopt;
    if (bytes.compare(9, 5, std::string("file\0", 5)) == 0)
        return 0;
    if (bytes[9] != 'v' || bytes[13] != '\0' || !std::isdigit(static_cast<unsigned char>(bytes[10])))
        return std::nullopt;
    return std::atoi(bytes.substr(10, 3).c_str());
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> xcfCanvas(const std::string &bytes)
{
    if (!xcfVersion(bytes))
        return std::nullopt;
    XcfReader read{bytes, 14};
    const auto width = static_cast<std::uint32_t>(read.field(4));
    const auto height = static_cast<std::uint32_t>(read.field(4));
    if (read.failed)
        return std::nullopt;
    return std::make_pair(width, height);
}

std::vector<double> xcfLayerOpacities(const std::string &bytes)
{
    constexpr std::uint64_t kPropEnd = 0, kPropOpacity = 6;
    const std::optional<int> version = xcfVersion(bytes);
    if (!version)
        return {};
    XcfReader read{bytes, 14};
    read.field(4);  // width
    read.field(4);  // height
    read.field(4);  // base type
    if (*version >= 4)
        read.field(4);  // precision
    const auto readProperties = [&](std::optional<double> *opacity) {
        for (std::uint64_t type = 1; type != kPropEnd && !read.failed;) {
            type = read.field(4);
            const std::uint64_t size = read.field(4);
            if (type == kPropOpacity && size == 4 && opacity)
                *opacity = static_cast<double>(std::min<std::uint64_t>(read.field(4), 255)) / 255;
            else
                read.at += size;
        }
    };
    readProperties(nullptr);
    const int pointer_size = *version >= 11 ? 8 : 4;
    std::vector<std::uint64_t> layers;
    for (std::uint64_t layer; !read.failed && (layer = read.field(pointer_size)) != 0;)
        layers.push_back(layer);
    std::vector<double> opacities;
    for (const std::uint64_t layer : layers) {
        read.at = layer;
        read.field(4);  // width
        read.field(4);  // height
        read.field(4);  // type
        read.at += read.field(4);  // the name, its length first
        std::optional<double> opacity;
        readProperties(&opacity);
        if (read.failed)
            return {};
        opacities.push_back(opacity.value_or(1.0));
    }
    return opacities;
}

namespace {

// Each layer at its offset, bottom first (as ImageMagick lists them), with
// its mode and its opacity, which ImageMagick reads but leaves out of the
// layer's alpha; a hidden layer comes with no mode, and is left out.
Magick::Image composedOnTheCanvas(std::vector<Magick::Image> layers, const std::vector<double> &top_first_opacities,
                                  std::uint32_t width, std::uint32_t height)
{
    if (top_first_opacities.size() == layers.size())
        for (std::size_t i = 0; i < layers.size(); ++i) {
            const double opacity = top_first_opacities[layers.size() - 1 - i];
            if (opacity == 1.0)
                continue;
            Magick::Image &layer = layers[i];
            std::vector<std::uint8_t> rgba(layer.columns() * layer.rows() * 4);
            layer.write(0, 0, layer.columns(), layer.rows(), "RGBA", Magick::CharPixel, rgba.data());
            for (std::size_t at = 3; at < rgba.size(); at += 4)
                rgba[at] = static_cast<std::uint8_t>(std::lround(rgba[at] * opacity));
            const Magick::Geometry page = layer.page();
            const Magick::CompositeOperator mode = layer.compose();
            layer.read(layer.columns(), layer.rows(), "RGBA", Magick::CharPixel, rgba.data());
            layer.page(page);
            layer.compose(mode);
        }
    // From clear pixels, not a colour: the fence lets no pseudo coder run.
    const std::vector<std::uint8_t> clear(static_cast<std::size_t>(width) * height * 4, 0);
    Magick::Image canvas(width, height, "RGBA", Magick::CharPixel, clear.data());
    for (const Magick::Image &layer : layers)
        canvas.composite(layer, layer.page().xOff(), layer.page().yOff(), layer.compose());
    canvas.magick("XCF");
    return canvas;
}

}  // namespace

Magick::Image readThePicture(const ForImageMagick &picture, std::string &damage)
{
    const Magick::Blob blob(picture.bytes.data(), picture.bytes.size());
    if (picture.format == "XCF") {
        std::vector<Magick::Image> layers;
        try {
            Magick::ReadOptions options;
            options.quiet(false);
            Magick::readImages(&layers, blob, options);
        } catch (const Magick::Warning &warning) {
            damage = decoderSays(warning.what());
        }
        const auto canvas = xcfCanvas(picture.bytes);
        if (layers.empty() || !canvas)
            return Magick::Image();
        if (static_cast<double>(canvas->first) * canvas->second > kPrepareMaxPixels)
            throw std::runtime_error(std::to_string(canvas->first) + "x" + std::to_string(canvas->second) +
                                     " is more than the tools read: at most " +
                                     std::to_string(kPrepareMaxPixels / 1000000) + " million pixels");
        return composedOnTheCanvas(layers, xcfLayerOpacities(picture.bytes), canvas->first, canvas->second);
    }
    // Not quiet: a warning is thrown, after the image holds what was read.
    Magick::Image image;
    image.magick(picture.coder);
    // The first frame only: a GIF of many thousands would otherwise be
    // decoded whole.
    image.subImage(0);
    image.subRange(1);
    try {
        image.read(blob);
    } catch (const Magick::Warning &warning) {
        damage = decoderSays(warning.what());
    }
    return image;
}

void asSrgbSamples(Magick::Image &image)
{
    // Linear grey too: converting it to sRGB would apply the gamma that is
    // dealt with apart a second time.
    if (image.colorSpace() == Magick::RGBColorspace)
        image.colorspaceType(Magick::sRGBColorspace);
    else if (image.colorSpace() == MagickCore::LinearGRAYColorspace) {
        image.colorspaceType(Magick::GRAYColorspace);
        image.colorSpace(Magick::sRGBColorspace);
    } else if (image.colorSpace() != Magick::sRGBColorspace)
        image.colorSpace(Magick::sRGBColorspace);
}

PrepareRead readAsPrepareDoes(const std::filesystem::path &path)
{
    const auto size = std::filesystem::file_size(path);
    if (size == 0)
        throw std::runtime_error("cannot read " + path.string() + ": it is empty");
    if (size > kPrepareMaxInputBytes)
        throw std::runtime_error("cannot read " + path.string() + ": it is " + std::to_string(size >> 20) +
                                 " MB, more than prepare reads: at most " +
                                 std::to_string(kPrepareMaxInputBytes >> 20) + " MB");
    // From the bytes, not the name: the name cannot pick a coder or carry
    // ImageMagick's file name syntax ("png:...", "...[2]", "@...").
    PrepareRead read{forImageMagick(path, kPrepareMaxPixels), {}, {}};
    if (xcfVersion(read.picture.bytes) >= kFirstXcfVersionNotRead)
        throw std::runtime_error("cannot read " + path.string() + ": " + kXcfVersionNotRead);
    try {
        Magick::Image header = pingFirstFrame(read.picture);
        // A header beyond ImageMagick's limits pings as a picture of no size.
        if (header.columns() == 0 || header.rows() == 0)
            header = Magick::Image();
        // A header ImageMagick refuses says nothing more; its own limits
        // (Debian's policy) refuse more than 16384 pixels a side among others.
        if (header.magick().empty() && read.picture.format.empty())
            throw std::runtime_error("cannot read " + path.string() +
                                     ": its first bytes are those of no raster picture prepare takes (PNG, JPEG, "
                                     "GIF, BMP, TIFF, WebP, PNM, PCX, XPM, XCF, ICO, CUR), and it reads as no TGA");
        if (header.magick().empty())
            throw std::runtime_error("cannot read " + path.string() +
                                     ": ImageMagick finds no picture it reads in it: it is not a picture, it is "
                                     "damaged, or it is more than 16384 pixels a side, more than prepare reads");
        if (!prepareTakes(header.magick()))
            throw std::runtime_error("cannot read " + path.string() + ": it is " + header.magick() +
                                     ", and prepare takes raster pictures only (PNG, JPEG, GIF, BMP, TIFF, WebP, "
                                     "PNM, PCX, XPM, ...)");
        // An XCF's layers are composed on its canvas, which may be larger.
        const auto canvas = xcfCanvas(read.picture.bytes);
        const std::size_t width = canvas ? canvas->first : header.columns(),
                          height = canvas ? canvas->second : header.rows();
        const double pixels = static_cast<double>(width) * static_cast<double>(height);
        if (pixels > kPrepareMaxPixels)
            throw std::runtime_error("cannot read " + path.string() + ": " + std::to_string(width) + "x" +
                                     std::to_string(height) + " is more than prepare reads: at most " +
                                     std::to_string(kPrepareMaxPixels / 1000000) + " million pixels");
        if (header.magick() == "PNG" && pixels > kPrepareMaxPngPixels)
            throw std::runtime_error("cannot read " + path.string() + ": " + std::to_string(header.columns()) + "x" +
                                     std::to_string(header.rows()) + " is more than prepare reads of a PNG: at most " +
                                     std::to_string(kPrepareMaxPngPixels / 1000000) +
                                     " million pixels, which ImageMagick decodes within the " +
                                     std::to_string(kPrepareImageMagickMemory >> 20) + " MB prepare gives it");
        read.image = readThePicture(read.picture, read.damage);
    } catch (const Magick::Error &error) {
        throw std::runtime_error("cannot read " + path.string() + ": the decoder says: " + decoderSays(error.what()));
    }
    if (!read.image.isValid() || read.image.columns() == 0 || read.image.rows() == 0)
        throw std::runtime_error("cannot read " + path.string() + ": no picture in it");
    return read;
}

std::string decoderSays(const std::string &message)
{
    std::string said = message.substr(0, message.find(" @ "));
    if (const auto colon = said.find(": "); colon != std::string::npos && said.find(' ') > colon)
        said = said.substr(colon + 2);
    // A blob has no file name to quote.
    for (auto empty = said.find(" `'"); empty != std::string::npos; empty = said.find(" `'"))
        said.erase(empty, 3);
    std::replace(said.begin(), said.end(), '\n', ' ');
    return said;
}

}  // namespace tools
