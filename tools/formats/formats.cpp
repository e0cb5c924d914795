#include "formats.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace tools {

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

namespace {

// An ILBM's PPM is three bytes a pixel: more than this is no picture the
// tools take.
constexpr std::size_t kMaxPpmBytes = 256u << 20;

// True when zlib data inflates to more than `most` bytes, or is damaged;
// inflated a piece at a time, so that it never holds more than a piece.
bool inflatesPast(const std::string &deflated, std::size_t most)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return true;
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(deflated.data()));
    stream.avail_in = static_cast<uInt>(deflated.size());
    std::vector<Bytef> piece(64 * 1024);
    std::size_t inflated = 0;
    int status = Z_OK;
    while (status == Z_OK && inflated <= most) {
        stream.next_out = piece.data();
        stream.avail_out = static_cast<uInt>(piece.size());
        status = inflate(&stream, Z_NO_FLUSH);
        inflated += piece.size() - stream.avail_out;
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            break;
    }
    inflateEnd(&stream);
    return inflated > most || (status != Z_STREAM_END && status != Z_OK && status != Z_BUF_ERROR);
}

}  // namespace

std::string pngWithoutItsText(const std::string &bytes)
{
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return bytes;
    std::string kept = bytes.substr(0, 8);
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const std::uint64_t length = big(bytes, at, 4);
        if (length > bytes.size() - at - 12)
            break;
        const std::string type = bytes.substr(at + 4, 4);
        bool leave_out = type == "tEXt" || type == "zTXt" || type == "iTXt";
        if (type == "iCCP") {
            // Its name, a NUL, the compression method, then the deflated profile.
            const std::string data = bytes.substr(at + 8, length);
            const std::size_t name_end = data.find('\0');
            leave_out = name_end == std::string::npos || name_end + 2 > data.size() ||
                        inflatesPast(data.substr(name_end + 2), kMaxIccProfileBytes);
        }
        if (!leave_out)
            kept += bytes.substr(at, 12 + length);
        at += 12 + length;
        if (type == "IEND")
            break;
    }
    // A cut or damaged tail is the decoder's to judge.
    kept += bytes.substr(at);
    return kept;
}

// Named to ImageMagick (or decoded first where it has no coder), so that
// ImageMagick never guesses a coder from the content and the file's name
// never picks one.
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

namespace {

// A picture through one of netpbm's readers: the file on its standard
// input, its PPM read back, within the run's time.
std::string throughNetpbm(const std::filesystem::path &path, const char *reader, const std::string &what,
                         const std::vector<std::string> &options = {})
{
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("cannot read " + path.string() + ": no pipe for " + reader);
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
        std::vector<const char *> argv{reader};
        for (const std::string &option : options)
            argv.push_back(option.c_str());
        argv.push_back(nullptr);
        execvp(reader, const_cast<char *const *>(argv.data()));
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
        throw std::runtime_error("cannot read " + path.string() + ": netpbm's " + reader + " reads no picture in this " +
                                 what + " (is the netpbm package installed?)");
    return ppm;
}

std::string wholeFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A PBM as netpbm writes it (P4, raw): its bits, a set bit black.
std::vector<bool> pbmBits(const std::string &pbm, std::size_t width, std::size_t height)
{
    std::istringstream in(pbm);
    std::string magic;
    std::size_t w = 0, h = 0;
    in >> magic >> w >> h;
    in.get();
    if (magic != "P4" || w != width || h != height)
        return {};
    const std::size_t row = (width + 7) / 8;
    const std::string bits = pbm.substr(static_cast<std::size_t>(in.tellg()));
    if (bits.size() < row * height)
        return {};
    std::vector<bool> set(width * height);
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            set[y * width + x] = static_cast<unsigned char>(bits[y * row + x / 8]) & (0x80 >> (x % 8));
    return set;
}

// True when an ILBM's BMHD says it has a mask plane (masking 1).
bool ilbmHasAMaskPlane(const std::string &bytes)
{
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint64_t length = big(bytes, at + 4, 4);
        if (bytes.compare(at, 4, "BMHD") == 0)
            return length >= 20 && at + 8 + 10 <= bytes.size() && bytes[at + 8 + 9] == 1;
        at += 8 + length + (length & 1);
    }
    return false;
}

}  // namespace

// ILBM, which ImageMagick has no coder for, through netpbm's ilbmtoppm; one
// with a mask plane as a PAM whose alpha is that mask, as viewers take it
// (ilbmtoppm writes it apart, black where the picture shows).
std::string ilbmAsPpm(const std::filesystem::path &path, const std::string &bytes)
{
    if (!ilbmHasAMaskPlane(bytes))
        return throughNetpbm(path, "ilbmtoppm", "ILBM");
    // The mask goes to a file of its own, in a folder of this run's.
    std::string folder = (std::filesystem::temp_directory_path() / "splash-ilbm-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr)
        throw std::runtime_error("cannot read " + path.string() + ": no folder for its mask");
    const std::filesystem::path mask = std::filesystem::path(folder) / "mask.pbm";
    std::string ppm, mask_bits;
    try {
        ppm = throughNetpbm(path, "ilbmtoppm", "ILBM", {"-maskfile", mask.string()});
        mask_bits = wholeFile(mask);
    } catch (...) {
        std::filesystem::remove_all(folder);
        throw;
    }
    std::filesystem::remove_all(folder);
    std::istringstream in(ppm);
    std::string magic;
    std::size_t width = 0, height = 0, maxval = 0;
    in >> magic >> width >> height >> maxval;
    in.get();
    const std::size_t at = static_cast<std::size_t>(in.tellg());
    const std::vector<bool> opaque = pbmBits(mask_bits, width, height);
    if (maxval != 255 || opaque.empty() || ppm.size() < at + width * height * 3)
        return ppm;
    std::string pam = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                      "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    pam.reserve(pam.size() + width * height * 4);
    for (std::size_t i = 0; i < width * height; ++i) {
        pam.append(ppm, at + i * 3, 3);
        pam += static_cast<char>(opaque[i] ? 255 : 0);
    }
    return pam;
}

bool isMonochromePcx(const std::string &bytes)
{
    return bytes.size() >= 128 && bytes[0] == 0x0a && bytes[3] == 1 && bytes[65] == 1;
}

// ImageMagick reads a monochrome PCX as its negative; netpbm's pcxtoppm
// reads it as the viewers and the image library show it.
std::string monochromePcxAsPpm(const std::filesystem::path &path)
{
    return throughNetpbm(path, "pcxtoppm", "PCX");
}

namespace {

// X11's colour names, each folded to lower case without its spaces, as X11
// matches them ("Dark Slate Grey" is "darkslategrey"), and its #RRGGBB.
const std::map<std::string, std::string> &x11Colours()
{
    static const std::map<std::string, std::string> colours = [] {
        std::map<std::string, std::string> names;
        std::ifstream table("/etc/X11/rgb.txt");
        std::string line;
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            int r = 0, g = 0, b = 0;
            if (line.empty() || line[0] == '!' || !(fields >> r >> g >> b))
                continue;
            std::string name, word;
            while (fields >> word)
                name += word;
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            char hex[8];
            std::snprintf(hex, sizeof hex, "#%02X%02X%02X", r & 255, g & 255, b & 255);
            names.emplace(name, hex);
        }
        return names;
    }();
    return colours;
}

bool isXpmKey(const std::string &word)
{
    return word == "c" || word == "m" || word == "s" || word == "g" || word == "g4";
}

// One colour definition with its colour ("c") named by X11's name for it
// given as #RRGGBB; "None" and numbers as they are.
std::string withX11Colour(const std::string &definition, std::size_t chars_per_pixel)
{
    if (definition.size() <= chars_per_pixel)
        return definition;
    std::istringstream words(definition.substr(chars_per_pixel));
    std::vector<std::pair<std::string, std::string>> keyed;  // key, value
    for (std::string word; words >> word;) {
        if (isXpmKey(word) || keyed.empty())
            keyed.emplace_back(word, "");
        else
            keyed.back().second += (keyed.back().second.empty() ? "" : " ") + word;
    }
    std::string out = definition.substr(0, chars_per_pixel);
    for (auto &[key, value] : keyed) {
        if (key == "c" && !value.empty() && value[0] != '#' && value[0] != '%') {
            std::string folded;
            for (const char c : value)
                if (c != ' ')
                    folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (const auto known = x11Colours().find(folded); folded != "none" && known != x11Colours().end())
                value = known->second;
        }
        out += " " + key + (value.empty() ? "" : " " + value);
    }
    return out;
}

}  // namespace

std::string xpmWithX11ColourNames(const std::string &bytes)
{
    // The file's strings, in order, outside its comments.
    std::vector<std::pair<std::size_t, std::size_t>> strings;  // start, length of the text inside the quotes
    for (std::size_t at = 0; at < bytes.size();) {
        if (bytes.compare(at, 2, "/*") == 0) {
            const std::size_t end = bytes.find("*/", at + 2);
            at = end == std::string::npos ? bytes.size() : end + 2;
        } else if (bytes[at] == '"') {
            const std::size_t end = bytes.find('"', at + 1);
            if (end == std::string::npos)
                break;
            strings.emplace_back(at + 1, end - at - 1);
            at = end + 1;
        } else {
            ++at;
        }
    }
    if (strings.empty())
        return bytes;
    std::istringstream values(bytes.substr(strings[0].first, strings[0].second));
    std::size_t width = 0, height = 0, colours = 0, chars_per_pixel = 0;
    if (!(values >> width >> height >> colours >> chars_per_pixel) || colours >= strings.size())
        return bytes;
    std::string out = bytes;
    for (std::size_t i = colours; i >= 1; --i) {
        const auto [start, length] = strings[i];
        out.replace(start, length, withX11Colour(bytes.substr(start, length), chars_per_pixel));
    }
    return out;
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

std::optional<int> pngExifOrientation(const std::string &bytes)
{
    for (const PngChunk &chunk : pngChunksBeforeThePixels(bytes)) {
        if (chunk.type != "eXIf")
            continue;
        // A TIFF header (some writers lead it with Exif's own "Exif\0\0"),
        // then the first directory's entries of 12 bytes.
        const std::string tiff = chunk.data.compare(0, 6, std::string("Exif\0\0", 6)) == 0 ? chunk.data.substr(6) : chunk.data;
        if (tiff.size() < 8 || (tiff.compare(0, 4, "II*\0") != 0 && tiff.compare(0, 4, std::string("MM\0*", 4)) != 0))
            return std::nullopt;
        const bool intel = tiff[0] == 'I';
        const auto field = [&](std::size_t at, int size) -> std::optional<std::uint64_t> {
            if (at + static_cast<std::size_t>(size) > tiff.size())
                return std::nullopt;
            return intel ? std::optional<std::uint64_t>(little(tiff, at, size)) : big(tiff, at, size);
        };
        const auto directory = field(4, 4);
        const auto entries = directory ? field(*directory, 2) : std::nullopt;
        for (std::uint64_t i = 0; entries && i < *entries; ++i) {
            const std::size_t at = *directory + 2 + 12 * i;
            const auto tag = field(at, 2), type = field(at + 2, 2), value = field(at + 8, 2);
            if (!tag || !type || !value)
                return std::nullopt;
            if (*tag == 0x0112 && *type == 3 && *value >= 1 && *value <= 8)
                return static_cast<int>(*value);
        }
        return std::nullopt;
    }
    return std::nullopt;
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

}  // namespace tools
