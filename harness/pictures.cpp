/*
 * Builds test pictures in memory, works out the 320x240 screen they should give, and writes them
 * to disk in many formats, some of them damaged on purpose. A builder returns an Image whose
 * pixels lie row by row, and a writer takes such an Image and a path. Some writers hand the pixels
 * to a library such as libpng, libjpeg or giflib, while others put the file together byte by byte
 * in a string with the little-endian and big-endian helpers and pass it to writeText. Several PNG
 * writers take two steps: they write a good file, read it back, then splice or patch chunks with
 * checksums that still match. Nothing mutable is shared between calls, but the keyed band's
 * constants tie the picture that has the band to the screen expected of it.
 */
#include "pictures.h"

#include <webp/encode.h>
#include <zlib.h>

#include <SDL.h>
#include <gif_lib.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace pictures {
namespace {

using File = std::unique_ptr<FILE, int (*)(FILE *)>;

// The returned handle closes the file when it leaves scope, also when a later step throws. An
// existing file at the path is emptied by the open.
File openForWriting(const std::filesystem::path &path)
{
    // A null pointer from fopen is never passed to fclose, since unique_ptr skips its deleter for
    // null, so the check can come after the handle is built.
    File file(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!file)
        throw std::runtime_error("cannot write " + path.string());
    return file;
}

// The weights add up to 1000, so a pixel with three equal channels keeps its value exactly.
// Otherwise the result is rounded down: pure red gives 255 * 299 / 1000 = 76.
std::uint8_t grey(const Rgba &c)
{
    return static_cast<std::uint8_t>((c.r * 299 + c.g * 587 + c.b * 114) / 1000);
}

// Distinct colours in first-seen order; pictures with a palette use at most 256.
std::vector<Rgba> paletteOf(const Image &image, std::vector<std::uint8_t> &indices)
{
    // The indices are appended without clearing the vector, so callers pass an empty one.
    // Afterwards it holds one palette position for each pixel, row by row.
    std::vector<Rgba> palette;
    std::map<std::uint32_t, std::uint8_t> index_of;
    for (const Rgba &c : image.pixels) {
        // Alpha is part of the key, so two pixels of the same red, green and blue but different
        // alpha take two entries. {1, 2, 3, 255} becomes 0x010203ff.
        const std::uint32_t key = c.r << 24 | c.g << 16 | c.b << 8 | c.a;
        auto found = index_of.find(key);
        if (found == index_of.end()) {
            // Checked before adding, so the 256th colour still goes in with index 255 and the
            // 257th throws. This is what keeps an index within one byte.
            if (palette.size() == 256)
                throw std::runtime_error("picture has more than 256 colours");
            // The palette's size before the push is the position the new colour is about to take,
            // so the order of these two statements matters.
            found = index_of.emplace(key, static_cast<std::uint8_t>(palette.size())).first;
            palette.push_back(c);
        }
        indices.push_back(found->second);
    }
    return palette;
}

// One PNG of the given type; `chunks` adds what goes before the image data
// (palette, transparency) and `row` gives the bytes of row y.
void writePngFile(const std::filesystem::path &path, const Image &image, int depth, int colour_type,
                  const std::function<void(png_structp, png_infop)> &chunks,
                  const std::function<const png_byte *(int)> &row, bool interlaced = false)
{
    // The handle is made first so that the file is closed whichever way the function ends.
    File file = openForWriting(path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports a fatal error by jumping back here, where setjmp
    // then returns nonzero. The jump is turned into an exception for the caller.
    if (setjmp(png_jmpbuf(png)))
        throw std::runtime_error("libpng failed on " + path.string());
    png_init_io(png, file.get());
    png_set_IHDR(png, info, image.width, image.height, depth, colour_type,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The callback runs after the header fields are set and before png_write_info, which writes
    // out the chunks registered up to then. A palette or transparency set any later would miss its
    // place before the image data.
    chunks(png, info);
    png_write_info(png, info);
    // Interlaced, libpng takes every row once for each of its passes.
    const int passes = interlaced ? png_set_interlace_handling(png) : 1;
    // Adam7 has 7 passes, so an interlaced picture asks for each row 7 times and the callback must
    // give the same bytes each time. libpng copies the row during the call, so the pointer need
    // only last until the next one.
    for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < image.height; ++y)
            png_write_row(png, row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

// Without a key the palette is written opaque, with no tRNS chunk. With one, the entries that
// match it get alpha 0 and the others 255, as a palette PNG keeps its transparency by entry and
// not by pixel.
void writePalettePng(const Image &image, const std::filesystem::path &path, const Rgba *key)
{
    std::vector<std::uint8_t> indices;
    const std::vector<Rgba> palette = paletteOf(image, indices);
    std::vector<png_color> entries;
    std::vector<png_byte> alpha;
    for (const Rgba &c : palette) {
        entries.push_back({c.r, c.g, c.b});
        // The key's own alpha is left out of the comparison, so a picture holding the key's colour
        // at two alphas has both entries made transparent.
        const bool is_key = key && c.r == key->r && c.g == key->g && c.b == key->b;
        alpha.push_back(is_key ? 0 : 255);
    }
    writePngFile(
        path, image, 8, PNG_COLOR_TYPE_PALETTE,
        [&](png_structp png, png_infop info) {
            png_set_PLTE(png, info, entries.data(), static_cast<int>(entries.size()));
            // The alpha list is as long as the palette, one byte an entry in the same order, which
            // is how tRNS is matched to PLTE.
            if (key)
                png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
        },
        [&](int y) { return &indices[y * image.width]; });
}

// The length is given apart from the data, so a caller can write a chunk that claims more than it
// holds. A chunk takes 12 bytes besides its data: "IEND" with no data is 4 of length, 4 of type
// and 4 of checksum.
std::string pngChunk(const std::string &type, const std::string &data, std::uint32_t length)
{
    std::string chunk;
    // Big-endian, as PNG stores its numbers: a length of 13 goes out as 00 00 00 0d.
    for (const int shift : {24, 16, 8, 0})
        chunk += static_cast<char>(length >> shift);
    const std::string body = type + data;
    // The checksum covers the type and the data but not the length, so it stays right for the
    // bytes given even when the length does not match them.
    const std::uint32_t crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()));
    chunk += body;
    for (const int shift : {24, 16, 8, 0})
        chunk += static_cast<char>(crc >> shift);
    return chunk;
}

}  // namespace

// Red grows from left to right and green from top to bottom, both reaching 255 at the last pixel,
// while blue wraps round at 256: at (10, 20) it is 50 * 7 = 350, stored as 94. The std::max keeps
// a picture one pixel wide or high from dividing by zero.
Image gradient(int width, int height)
{
    Image image{width, height, std::vector<Rgba>(width * height)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at(x, y) = {static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1)),
                              static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1)),
                              static_cast<std::uint8_t>((x + 2 * y) * 7), 255};
    return image;
}

Image filled(int width, int height, Rgba colour)
{
    return Image{width, height, std::vector<Rgba>(width * height, colour)};
}

// The picture is expected at the top left corner, unscaled: what goes past 320x240 is cut off and
// what it does not cover stays 0, black. A 240x240 picture leaves columns 240 to 319 black.
harness::Screen expectedScreen(const Image &image)
{
    // Starts as a full black screen, so the loops need only visit the part the picture covers.
    harness::Screen screen(harness::kScreenWidth * harness::kScreenHeight, 0);
    for (int y = 0; y < std::min(image.height, harness::kScreenHeight); ++y)
        for (int x = 0; x < std::min(image.width, harness::kScreenWidth); ++x)
            screen[y * harness::kScreenWidth + x] = rgb565(image.at(x, y));
    return screen;
}

namespace {
// Right and bottom are exclusive, so the band is 180 by 40 pixels. It has to stay inside the
// 240x240 of squares() and inside the screen, because both functions below index with these bounds
// unchecked.
constexpr int kBandLeft = 20, kBandRight = 200, kBandTop = 100, kBandBottom = 140;
}

// The key adds at most one colour to the 225 of squares(), so the picture still fits a palette of
// 256. The band takes the key's alpha as well as its colour.
Image squaresWithKeyedBand(Rgba key)
{
    Image image = squares();
    for (int y = kBandTop; y < kBandBottom; ++y)
        for (int x = kBandLeft; x < kBandRight; ++x)
            image.at(x, y) = key;
    return image;
}

// The band is found by its fixed place and not by its colour, so this is right only for a picture
// made by squaresWithKeyedBand. Its pixels are expected black, as transparent ones over an empty
// screen.
harness::Screen expectedScreenOfKeyedBand(const Image &image)
{
    harness::Screen screen = expectedScreen(image);
    for (int y = kBandTop; y < kBandBottom; ++y)
        for (int x = kBandLeft; x < kBandRight; ++x)
            screen[y * harness::kScreenWidth + x] = 0;
    return screen;
}

Image squares()
{
    // 15 x 15 squares of 16 pixels, each its own colour: at most 256 colours, so
    // formats with a palette hold it exactly.
    Image image = filled(240, 240, {0, 0, 0, 255});
    // Red and green alone tell the squares apart, and no channel wraps: red and green end at 14 *
    // 17 = 238 and blue goes down to 255 - 28 * 8 = 31. Pixel (20, 40) lies in square (1, 2) and
    // gets {17, 34, 231}.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 240; ++x)
            image.at(x, y) = {static_cast<std::uint8_t>(x / 16 * 17), static_cast<std::uint8_t>(y / 16 * 17),
                              static_cast<std::uint8_t>(255 - (x / 16 + y / 16) * 8), 255};
    return image;
}

// One column for each of the 256 grey levels, so the value is simply x. Since the channels are
// equal, grey() gives them back unchanged and a grey file holds this picture without loss.
Image greyRamp()
{
    Image image = filled(256, 200, {0, 0, 0, 255});
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 256; ++x)
            image.at(x, y) = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x),
                              static_cast<std::uint8_t>(x), 255};
    return image;
}

// A palette picture goes its own way, as it needs a PLTE chunk and one index a pixel. The other
// kinds share one row builder and differ in colour type, depth and interlacing. Alpha is written
// for Rgba and GreyAlpha and dropped for the rest.
void writePng(const Image &image, const std::filesystem::path &path, PngKind kind)
{
    if (kind == PngKind::Palette)
        return writePalettePng(image, path, nullptr);
    // A kind that is not in this table makes at() throw below, so a new one needs an entry here,
    // and a case in the switch unless its pixels are plain 8-bit RGB.
    static const std::map<PngKind, int> colour_types{
        {PngKind::Rgb, PNG_COLOR_TYPE_RGB},   {PngKind::Rgba, PNG_COLOR_TYPE_RGBA},
        {PngKind::Grey, PNG_COLOR_TYPE_GRAY}, {PngKind::GreyAlpha, PNG_COLOR_TYPE_GRAY_ALPHA},
        {PngKind::Rgb16, PNG_COLOR_TYPE_RGB}, {PngKind::RgbInterlaced, PNG_COLOR_TYPE_RGB},
    };
    // One buffer serves for all rows. The pointer that the lambda returns holds until its next
    // call, which is as long as writePngFile needs it.
    std::vector<png_byte> bytes;
    const auto row = [&](int y) {
        bytes.clear();
        for (int x = 0; x < image.width; ++x) {
            const Rgba &c = image.at(x, y);
            switch (kind) {
            case PngKind::Grey: bytes.push_back(grey(c)); break;
            case PngKind::GreyAlpha: bytes.insert(bytes.end(), {grey(c), c.a}); break;
            case PngKind::Rgba: bytes.insert(bytes.end(), {c.r, c.g, c.b, c.a}); break;
            // Two bytes a sample, the high one first: a red of 0x12 goes in as 0x12 0xed.
            case PngKind::Rgb16:
                // The low byte differs from the high one, so a decoder that kept
                // the wrong byte would show it.
                bytes.insert(bytes.end(), {c.r, static_cast<png_byte>(~c.r), c.g, static_cast<png_byte>(~c.g), c.b,
                                           static_cast<png_byte>(~c.b)});
                break;
            default: bytes.insert(bytes.end(), {c.r, c.g, c.b}); break;
            }
        }
        return bytes.data();
    };
    writePngFile(path, image, kind == PngKind::Rgb16 ? 16 : 8, colour_types.at(kind), [](png_structp, png_infop) {},
                 row, kind == PngKind::RgbInterlaced);
}

// A grey PNG names one sample value as transparent, not a list, so the pixels hidden are those
// whose grey() equals it. With 76 given, pure red pixels disappear, since their grey is 76.
void writeGreyPngWithTransparentColour(const Image &image, std::uint8_t transparent,
                                       const std::filesystem::path &path)
{
    std::vector<png_byte> bytes;
    // For a grey picture libpng takes the gray field of this struct alone; the colour fields and
    // the index stay zero.
    png_color_16 colour{};
    colour.gray = transparent;
    writePngFile(
        path, image, 8, PNG_COLOR_TYPE_GRAY,
        [&](png_structp png, png_infop info) { png_set_tRNS(png, info, nullptr, 0, &colour); },
        [&](int y) {
            bytes.clear();
            for (int x = 0; x < image.width; ++x)
                bytes.push_back(grey(image.at(x, y)));
            return bytes.data();
        });
}

// The top 40 rows of squares(), repeated every 240 columns to whatever width is asked. They cross
// three rows of 15 squares, so at most 45 colours appear and palette formats can hold the picture
// at any width.
Image squaresOf(int width)
{
    const Image all = squares();
    // The pixels start empty and are pushed in row order, so at() is of no use on this picture
    // until the loops are done.
    Image image{width, 40, {}};
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < width; ++x)
            image.pixels.push_back(all.at(x % 240, y));
    return image;
}

// Alpha changes at a different pace from the colours and wraps at 256: at x = 40, y = 0 it is 280
// % 256 = 24. Opaque, clear and partly clear pixels all occur.
Image alphaGradient()
{
    Image image = gradient(320, 240);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            image.at(x, y).a = static_cast<std::uint8_t>((x * 7 + y * 3) % 256);
    return image;
}

// Gives the number of distinct colours asked for, up to 256, or a colour of its own to each of the
// 2048 pixels when asked for 0.
Image pictureOfColours(int colours)
{
    Image image{64, 32, std::vector<Rgba>(64 * 32)};
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // The index counts the pixels row by row and starts again after the last colour. For 0
            // the divisor is a number larger than any index, which avoids a division by zero; the
            // index is not used then.
            const int i = (x + y * image.width) % (colours ? colours : 1 << 30);
            // 37 is odd, so i * 37 modulo 256 differs for all i below 256 and the colours cannot
            // meet. From 256 on the three channels repeat together, so a larger count still gives
            // 256 colours. Index 7 gives {3, 125, 131}.
            image.at(x, y) = colours ? Rgba{static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i * 91),
                                            static_cast<std::uint8_t>(i * 13 + 40), 255}
                                     : Rgba{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 8),
                                            static_cast<std::uint8_t>((x * y) % 256), 255};
        }
    return image;
}

void writePngWithKey(const Image &image, Rgba key, const std::filesystem::path &path)
{
    writePalettePng(image, path, &key);
}

namespace {

// Lowest byte first: 0x0102 over 2 bytes goes out as 02 01. The bytes above the size are dropped
// without notice, and the size may be at most 4, the width of the value.
void putLe(std::string &bytes, std::uint32_t value, int size)
{
    for (int i = 0; i < size; ++i)
        bytes += static_cast<char>(value >> (8 * i));
}

// Highest byte first: 5000 over 4 bytes goes out as 00 00 13 88. The value is 64 bits wide because
// XCF's longer file offsets take 8 bytes.
void putBe(std::string &bytes, std::uint64_t value, int size)
{
    for (int i = size - 1; i >= 0; --i)
        bytes += static_cast<char>(value >> (8 * i));
}

// The same over SIZE bytes already there, at AT.
void putBeAt(std::string &bytes, std::size_t at, std::uint64_t value, int size)
{
    // The replacement is as long as what it replaces, so nothing after it moves and offsets noted
    // earlier stay right. The bytes must already be there, put in as placeholders.
    std::string encoded;
    putBe(encoded, value, size);
    bytes.replace(at, encoded.size(), encoded);
}

// An IFF chunk: its id, its big-endian size, its data padded to 16 bits.
std::string iffChunk(const char *id, const std::string &data, std::size_t size)
{
    // The size is a parameter of its own, so a chunk can be made to lie about its length. The
    // padding byte is not counted in it: 3 bytes of data with size 3 give 4 + 4 + 3 + 1 = 12
    // bytes.
    std::string out(id);
    putBe(out, size, 4);
    out += data;
    if (data.size() % 2)
        out += '\0';
    return out;
}

// A BITMAPINFOHEADER of BITS a pixel (32 unless said), uncompressed, as BMP
// and ICO hold it (an icon's height counts its AND mask too).
void putBitmapInfoHeader(std::string &bytes, int width, int height, std::uint32_t image_bytes, int bits = 32)
{
    // The header's own size comes first, and a reader tells the BMP variants apart by it.
    // writePaletteBmp writes over this field afterwards when it wants a longer header.
    putLe(bytes, 40, 4);
    putLe(bytes, static_cast<std::uint32_t>(width), 4);
    // A negative height goes out in two's complement, -240 as 0xffffff10, which is how a BMP says
    // that its rows run from the top down.
    putLe(bytes, static_cast<std::uint32_t>(height), 4);
    putLe(bytes, 1, 2);
    putLe(bytes, static_cast<std::uint32_t>(bits), 2);
    putLe(bytes, 0, 4);
    putLe(bytes, image_bytes, 4);
    // Horizontal and vertical resolution, colours used and important colours. A zero in colours
    // used means the full palette of the depth, so a shorter palette has to patch it.
    for (int i = 0; i < 4; ++i)
        putLe(bytes, 0, 4);
}

// Rows bottom-up, each pixel blue, green, red, alpha: as BMP and ICO hold them.
void putBottomUpBgra(std::string &bytes, const Image &image)
{
    // At 4 bytes a pixel each row is already a multiple of 4 bytes, so the padding that BMP asks
    // for is never needed here.
    for (int y = image.height - 1; y >= 0; --y)
        for (int x = 0; x < image.width; ++x) {
            const Rgba &c = image.at(x, y);
            bytes += static_cast<char>(c.b);
            bytes += static_cast<char>(c.g);
            bytes += static_cast<char>(c.r);
            bytes += static_cast<char>(c.a);
        }
}

}  // namespace

// Goes through SDL's own BMP writer. Alpha is not passed on, as the surface has 24 bits and no
// alpha mask.
void writeBmp(const Image &image, const std::filesystem::path &path)
{
    // On a little-endian machine the mask 0x0000ff names the first byte of a pixel, which is why
    // red is stored first below. SDL puts the channels into BMP's order when it saves.
    SDL_Surface *surface = SDL_CreateRGBSurface(SDL_SWSURFACE, image.width, image.height, 24, 0x0000ff,
                                                0x00ff00, 0xff0000, 0);
    for (int y = 0; y < image.height; ++y) {
        // Rows are stepped by the pitch and not by 3 * width, since SDL may pad each row.
        auto *row = static_cast<std::uint8_t *>(surface->pixels) + y * surface->pitch;
        for (int x = 0; x < image.width; ++x) {
            const Rgba &c = image.at(x, y);
            row[3 * x] = c.r;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.b;
        }
    }
    // The result is kept so that the surface is freed before the throw.
    const int failed = SDL_SaveBMP(surface, path.c_str());
    SDL_FreeSurface(surface);
    if (failed)
        throw std::runtime_error("cannot write " + path.string() + ": " + SDL_GetError());
}

void writeBmp32(const Image &image, const std::filesystem::path &path)
{
    // BITMAPFILEHEADER, BITMAPINFOHEADER (BI_RGB, 32 bits), rows bottom-up, BGRA.
    const std::uint32_t data = static_cast<std::uint32_t>(image.width) * image.height * 4;
    // The pixels start at 54, which is 14 bytes of file header and 40 of info header. A 2x2
    // picture has 16 bytes of pixels and makes a file of 70.
    std::string bytes = "BM";
    putLe(bytes, 54 + data, 4);
    putLe(bytes, 0, 4);
    putLe(bytes, 54, 4);
    putBitmapInfoHeader(bytes, image.width, image.height, data);
    // The fourth byte holds the picture's alpha, although an uncompressed 32-bit BMP gives that
    // byte no meaning; what becomes of it is up to the reader.
    putBottomUpBgra(bytes, image);
    writeText(path, bytes);
}

void writePaletteBmp(const Image &image, int header_bytes, const std::filesystem::path &path)
{
    // BITMAPFILEHEADER; an info header of HEADER_BYTES, its fields past the
    // first 40 those of a plain sRGB picture; the palette right after it, 4
    // bytes a colour; rows bottom-up, one byte a pixel, padded to 4 bytes.
    std::vector<Rgba> colours;
    // Built in step with the palette: one position for each pixel, in the picture's own top-down
    // order. The rows are turned over only when they are written.
    std::vector<std::uint8_t> indices;
    for (const Rgba &c : image.pixels) {
        // Colours are compared without alpha, as the palette's fourth byte is reserved. paletteOf
        // would count pixels that differ only in alpha as separate colours.
        auto found = std::find_if(colours.begin(), colours.end(),
                                  [&](const Rgba &known) { return known.r == c.r && known.g == c.g && known.b == c.b; });
        if (found == colours.end()) {
            if (colours.size() == 256)
                throw std::invalid_argument("a palette BMP holds at most 256 colours");
            // insert may move the whole vector, so the iterator is taken anew from its result
            // before the distance is computed from it.
            found = colours.insert(colours.end(), c);
        }
        indices.push_back(static_cast<std::uint8_t>(found - colours.begin()));
    }
    // Rounded up to a multiple of 4: a width of 5 gives rows of 8 bytes.
    const std::uint32_t row = (static_cast<std::uint32_t>(image.width) + 3) & ~3u;
    const std::uint32_t data = row * static_cast<std::uint32_t>(image.height);
    // With a 40-byte header and 256 colours the pixels start at 14 + 40 + 1024 = 1078. The offset
    // grows with the header and shrinks with the palette, so it cannot be a constant as in the
    // other writers.
    const std::uint32_t pixels_at = 14 + static_cast<std::uint32_t>(header_bytes) + 4 * static_cast<std::uint32_t>(colours.size());
    std::string bytes = "BM";
    putLe(bytes, pixels_at + data, 4);
    putLe(bytes, 0, 4);
    putLe(bytes, pixels_at, 4);
    putBitmapInfoHeader(bytes, image.width, image.height, data, 8);
    std::string sizes;
    putLe(sizes, static_cast<std::uint32_t>(header_bytes), 4);
    // Byte 14 is the first after the file header, where the shared helper has just put 40.
    bytes.replace(14, 4, sizes);
    sizes.clear();
    putLe(sizes, static_cast<std::uint32_t>(colours.size()), 4);
    // At this point the string ends with the 40-byte header, so 8 bytes from its end is offset 46,
    // the colours used. Once the longer header's fields or the palette are added this count from
    // the end no longer holds.
    bytes.replace(bytes.size() - 8, 4, sizes);  // colours used
    if (header_bytes > 40) {
        std::string more;
        for (int mask = 0; mask < 4; ++mask)
            putLe(more, 0, 4);
        putLe(more, 0x73524742, 4);  // 'sRGB'
        // Pads with zeros or cuts, so one path serves several header lengths. A 124-byte header
        // needs 84 more bytes, of which 20 are written above; a 56-byte one keeps just the four
        // masks.
        more.resize(static_cast<std::size_t>(header_bytes - 40), '\0');
        // The intent field begins at byte 108 of the header, so it exists only in the longest
        // form. Being little-endian, its lowest byte is the one to set.
        if (header_bytes >= 124)
            more[108 - 40] = 4;  // intent: perceptual
        bytes += more;
    }
    for (const Rgba &c : colours)
        bytes += std::string{static_cast<char>(c.b), static_cast<char>(c.g), static_cast<char>(c.r), 0};
    // The bottom row goes first, so the row number counts down while the index list stays in
    // top-down order.
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width; ++x)
            bytes += static_cast<char>(indices[static_cast<std::size_t>(y) * image.width + x]);
        bytes.append(row - static_cast<std::uint32_t>(image.width), '\0');
    }
    writeText(path, bytes);
}

void writeTopDownBmp(const Image &image, const std::filesystem::path &path)
{
    // 24 bits; a negative height says the rows run from the top down.
    const std::uint32_t row = (static_cast<std::uint32_t>(image.width) * 3 + 3) & ~3u;
    const std::uint32_t data = row * static_cast<std::uint32_t>(image.height);
    std::string bytes = "BM";
    putLe(bytes, 54 + data, 4);
    putLe(bytes, 0, 4);
    putLe(bytes, 54, 4);
    // The minus sign and the upward-counting loop below go together; changing one of them alone
    // turns the picture upside down.
    putBitmapInfoHeader(bytes, image.width, -image.height, data, 24);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            const Rgba &c = image.at(x, y);
            bytes += std::string{static_cast<char>(c.b), static_cast<char>(c.g), static_cast<char>(c.r)};
        }
        bytes.append(row - static_cast<std::uint32_t>(image.width) * 3, '\0');
    }
    writeText(path, bytes);
}

// The colours stay as they are and only the fourth byte becomes 0. A reader that takes that byte
// for alpha sees an empty picture, while one that ignores it sees the whole of it.
void writeBmp32WithAZeroFourthByte(const Image &image, const std::filesystem::path &path)
{
    Image clear = image;
    for (Rgba &c : clear.pixels)
        c.a = 0;
    writeBmp32(clear, path);
}

// The shortest BMP header, with no fields for compression, image size or resolution. Alpha is
// dropped.
void writeOs2Bmp(const Image &image, const std::filesystem::path &path)
{
    // BITMAPFILEHEADER, OS/2's 12-byte BITMAPCOREHEADER (16-bit sizes), 24
    // bits; rows bottom-up, BGR, each padded to 4 bytes.
    const std::uint32_t row = (static_cast<std::uint32_t>(image.width) * 3 + 3) & ~3u;
    const std::uint32_t data = row * static_cast<std::uint32_t>(image.height);
    std::string bytes = "BM";
    putLe(bytes, 14 + 12 + data, 4);
    putLe(bytes, 0, 4);
    putLe(bytes, 14 + 12, 4);
    // The size of 12 is what tells a reader to expect 16-bit sizes here in place of the 32-bit
    // ones of the longer header.
    putLe(bytes, 12, 4);
    putLe(bytes, static_cast<std::uint32_t>(image.width), 2);
    putLe(bytes, static_cast<std::uint32_t>(image.height), 2);
    putLe(bytes, 1, 2);
    putLe(bytes, 24, 2);
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width; ++x) {
            const Rgba &c = image.at(x, y);
            bytes += static_cast<char>(c.b);
            bytes += static_cast<char>(c.g);
            bytes += static_cast<char>(c.r);
        }
        bytes.append(row - static_cast<std::uint32_t>(image.width) * 3, '\0');
    }
    writeText(path, bytes);
}

// The pixels are stored by the same rgb565 that expectedScreen uses, so the file already holds the
// values expected on the screen.
void writeBmp565(const Image &image, const std::filesystem::path &path)
{
    // BITMAPFILEHEADER, a BITMAPINFOHEADER of 16 bits with BI_BITFIELDS and
    // the three masks after it; rows bottom-up, each padded to 4 bytes. The
    // rows start 2 bytes past the masks, on a word: a reader copies them
    // from a whole file in memory with word moves, where from byte 66 every
    // copy takes the slow road of a source off the word.
    const std::uint32_t row = (static_cast<std::uint32_t>(image.width) * 2 + 3) & ~3u;
    const std::uint32_t data = row * static_cast<std::uint32_t>(image.height);
    // 14 + 40 + 12 + 2 = 68, a multiple of 4. The offset field written from it takes in the two
    // filler bytes, so a reader that goes by that field steps over them.
    const std::uint32_t header = 14 + 40 + 12 + 2;
    std::string bytes = "BM";
    putLe(bytes, header + data, 4);
    putLe(bytes, 0, 4);
    putLe(bytes, header, 4);
    putLe(bytes, 40, 4);
    putLe(bytes, static_cast<std::uint32_t>(image.width), 4);
    putLe(bytes, static_cast<std::uint32_t>(image.height), 4);
    putLe(bytes, 1, 2);
    putLe(bytes, 16, 2);
    // 3 is BI_BITFIELDS: the three masks that follow the header say where each colour lies in the
    // 16 bits.
    putLe(bytes, 3, 4);
    putLe(bytes, data, 4);
    // Pixels a metre across and down, about 72 to the inch.
    putLe(bytes, 2835, 4);
    putLe(bytes, 2835, 4);
    putLe(bytes, 0, 4);
    putLe(bytes, 0, 4);
    for (const std::uint32_t mask : {0xf800u, 0x07e0u, 0x001fu})
        putLe(bytes, mask, 4);
    // The filler between the masks and the first row, counted in the header length above; without
    // it the rows would start at 66.
    bytes.append(2, '\0');
    for (int y = image.height - 1; y >= 0; --y) {
        for (int x = 0; x < image.width; ++x)
            putLe(bytes, rgb565(image.at(x, y)), 2);
        bytes.append(row - static_cast<std::uint32_t>(image.width) * 2, '\0');
    }
    writeText(path, bytes);
}

void writeGif(const Image &image, const std::filesystem::path &path)
{
    writeGifFrames(image, 1, path);
}

void writeGifFrames(const Image &image, int frames, const std::filesystem::path &path)
{
    writeGifFrameOnAScreen(image, frames, image.width, image.height, 0, 0, path);
}

// All frames hold the same picture at the same place and share one global colour table. The
// logical screen may be larger than the picture, which then lies at (x, y) on it. Alpha is not
// written.
void writeGifFrameOnAScreen(const Image &image, int frames, int screen_width, int screen_height, int x, int y,
                            const std::filesystem::path &path)
{
    std::vector<std::uint8_t> indices;
    const std::vector<Rgba> palette = paletteOf(image, indices);
    // A GIF's table has a power of two of entries and giflib refuses other counts, so the table is
    // always 256 long and what the picture does not use stays black.
    std::vector<GifColorType> colours(256, GifColorType{0, 0, 0});
    for (std::size_t i = 0; i < palette.size(); ++i)
        colours[i] = {palette[i].r, palette[i].g, palette[i].b};
    int error = 0;
    GifFileType *gif = EGifOpenFileName(path.c_str(), false, &error);
    if (gif == nullptr)
        throw std::runtime_error("cannot write " + path.string() + ": " + GifErrorString(error));
    ColorMapObject *map = GifMakeMapObject(256, colours.data());
    bool ok = EGifPutScreenDesc(gif, screen_width, screen_height, 8, 0, map) == GIF_OK;
    // The first call that fails clears the flag and ends both loops, yet the code after them still
    // runs, so the colour map and the file are released on failure too.
    for (int frame = 0; ok && frame < frames; ++frame) {
        ok = EGifPutImageDesc(gif, x, y, image.width, image.height, false, nullptr) == GIF_OK;
        for (int row = 0; ok && row < image.height; ++row)
            ok = EGifPutLine(gif, &indices[row * image.width], image.width) == GIF_OK;
    }
    GifFreeMapObject(map);
    // The close stands on the left of the && so that it is called even when an earlier step
    // failed.
    ok = EGifCloseFile(gif, &error) == GIF_OK && ok;
    if (!ok)
        throw std::runtime_error("giflib failed on " + path.string());
}

namespace {

// A segment a JPEG writer puts in before the image data.
struct JpegSegment {
    int marker = 0;  // none where 0
    std::string payload;
};

// Baseline JPEG at quality 95 from RGB or, for CMYK, from each pixel's CMYK
// as Adobe's programs store it (inverted: 255 is no ink), with an Adobe
// marker; `segment` goes in before the image data, after a JFIF header
// unless `jfif` says none (libjpeg writes none for CMYK unless asked).
void writeJpegFile(const Image &image, const std::filesystem::path &path, bool cmyk, const JpegSegment &segment,
                   std::optional<bool> jfif = std::nullopt)
{
    // The order is libjpeg's: destination and picture fields, defaults, the changes to the
    // defaults, start, extra segments, scanlines, finish. Its standard error handler prints the
    // message and ends the process on a fatal error, so no result is checked along the way.
    File file = openForWriting(path);
    jpeg_compress_struct jpeg;
    jpeg_error_mgr errors;
    jpeg.err = jpeg_std_error(&errors);
    jpeg_create_compress(&jpeg);
    jpeg_stdio_dest(&jpeg, file.get());
    jpeg.image_width = image.width;
    jpeg.image_height = image.height;
    jpeg.input_components = cmyk ? 4 : 3;
    jpeg.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    // The defaults depend on in_color_space, so that is set before, and they reset quality and
    // header choices, so those are set after.
    jpeg_set_defaults(&jpeg);
    jpeg_set_quality(&jpeg, 95, true);
    if (jfif)
        jpeg.write_JFIF_header = *jfif;
    jpeg_start_compress(&jpeg, true);
    // libjpeg takes extra markers after the start and before the first scanline. The file's
    // opening headers are already out by then, so the segment comes after them.
    if (segment.marker != 0)
        jpeg_write_marker(&jpeg, segment.marker, reinterpret_cast<const JOCTET *>(segment.payload.data()),
                          static_cast<unsigned>(segment.payload.size()));
    std::vector<JSAMPLE> row;
    for (int y = 0; y < image.height; ++y) {
        row.clear();
        for (int x = 0; x < image.width; ++x) {
            const Rgba &c = image.at(x, y);
            if (cmyk) {
                // Black is what the brightest channel lacks, and the other inks make up the rest.
                // {200, 100, 50} has k = 55 and is stored as 255, 128, 64, 200; multiplying back,
                // 128 * 200 / 255 is 100 again.
                const int k = 255 - std::max({c.r, c.g, c.b});
                const auto ink = [&](int channel) {
                    // Pure black has k = 255, which would divide by zero. It is stored as 0 in all
                    // four, full ink in the inverted form.
                    return static_cast<JSAMPLE>(k == 255 ? 0 : 255 - (255 - channel - k) * 255 / (255 - k));
                };
                row.insert(row.end(), {ink(c.r), ink(c.g), ink(c.b), static_cast<JSAMPLE>(255 - k)});
            } else {
                row.insert(row.end(), {c.r, c.g, c.b});
            }
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&jpeg, rows, 1);
    }
    jpeg_finish_compress(&jpeg);
    jpeg_destroy_compress(&jpeg);
}

}  // namespace

void writeJpeg(const Image &image, const std::filesystem::path &path)
{
    writeJpegFile(image, path, false, {});
}

// With the JFIF header turned off the comment comes right after the start-of-image marker, so a
// reader that expects a known header in the first segment finds none.
void writeJpegLedByAComment(const Image &image, const std::filesystem::path &path)
{
    writeJpegFile(image, path, false, {JPEG_COM, "made without a JFIF header"}, false);
}

void writeCmykJpeg(const Image &image, const std::filesystem::path &path)
{
    writeJpegFile(image, path, true, {});
}

// The file then carries both headers, the JFIF one first and Adobe's after it.
void writeCmykJpegAfterJfif(const Image &image, const std::filesystem::path &path)
{
    writeJpegFile(image, path, true, {}, true);
}

void writeJpegWithOrientation(const Image &image, int orientation, const std::filesystem::path &path)
{
    // An Exif block of one little-endian TIFF directory with one entry:
    // Orientation (0x0112), a SHORT.
    std::string exif("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
    exif += static_cast<char>(orientation);
    // The high byte of the SHORT, two bytes that fill the value field up to 4, and a
    // next-directory offset of 0: seven in all.
    exif += std::string("\0\0\0\0\0\0\0", 7);
    writeJpegFile(image, path, false, {JPEG_APP0 + 1, exif});
}

// The channels are 8-bit character types, so the stream puts them out as raw bytes and not as
// decimal numbers. P6 has no row padding and no alpha.
void writePnm(const Image &image, const std::filesystem::path &path)
{
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << image.width << ' ' << image.height << "\n255\n";
    for (const Rgba &c : image.pixels)
        out << c.r << c.g << c.b;
}

namespace {

// ICONDIR, one ICONDIRENTRY, then a BMP without its file header: height
// doubled for the AND mask, rows bottom-up, BGRA.
void writeIconFile(const Image &image, const std::filesystem::path &path, int type)
{
    // The size in the directory entry covers everything after it: for 32x32 that is 40 + 4096 +
    // 128 = 4264 bytes. The mask has one bit a pixel, with rows padded to 32 bits, so a width of
    // 33 takes 8 bytes a row.
    const int row = image.width * 4;
    const int mask_row = ((image.width + 31) / 32) * 4;
    const int size = 40 + row * image.height + mask_row * image.height;
    std::string bytes;
    putLe(bytes, 0, 2);
    putLe(bytes, static_cast<std::uint32_t>(type), 2);
    putLe(bytes, 1, 2);
    // The directory has one byte for each side, and 256 becomes 0, which the format reads as 256.
    bytes += static_cast<char>(image.width & 255);
    bytes += static_cast<char>(image.height & 255);
    putLe(bytes, 0, 2);
    putLe(bytes, type == 1 ? 1 : 0, 2);   // planes, or the hotspot's x
    putLe(bytes, type == 1 ? 32 : 0, 2);  // bits a pixel, or the hotspot's y
    putLe(bytes, static_cast<std::uint32_t>(size), 4);
    // The picture starts right behind the 6-byte directory and its single 16-byte entry.
    putLe(bytes, 22, 4);
    putBitmapInfoHeader(bytes, image.width, image.height * 2, 0);
    putBottomUpBgra(bytes, image);
    // A mask of zeros hides no pixel, so transparency rests on the alpha bytes alone.
    bytes.append(static_cast<std::size_t>(mask_row * image.height), '\0');
    writeText(path, bytes);
}

}  // namespace

void writeTiff(const Image &image, const std::filesystem::path &path)
{
    // Little-endian baseline TIFF: one IFD of ten entries, the bits per
    // sample after it, then one strip of RGB rows.
    const std::uint32_t bits_at = 8 + 2 + 10 * 12 + 4, data_at = bits_at + 6;
    const std::uint32_t width = static_cast<std::uint32_t>(image.width), height = static_cast<std::uint32_t>(image.height);
    std::string bytes = "II";
    putLe(bytes, 42, 2);
    putLe(bytes, 8, 4);
    putLe(bytes, 10, 2);
    // The value field is always 4 bytes. In little-endian order a SHORT lies in its first two, so
    // writing it as a 32-bit number puts it in the right place. TIFF wants the entries in
    // ascending order of tag.
    const auto entry = [&](int tag, int type, std::uint32_t count, std::uint32_t value) {
        putLe(bytes, static_cast<std::uint32_t>(tag), 2);
        putLe(bytes, static_cast<std::uint32_t>(type), 2);
        putLe(bytes, count, 4);
        putLe(bytes, value, 4);
    };
    constexpr int kShort = 3, kLong = 4;
    entry(256, kLong, 1, width);
    entry(257, kLong, 1, height);
    // Three SHORTs need 6 bytes and do not fit the value field, so it holds their offset instead.
    entry(258, kShort, 3, bits_at);
    entry(259, kShort, 1, 1);  // no compression
    entry(262, kShort, 1, 2);  // RGB
    // The whole picture is one strip, which is why the rows per strip equal the height and a
    // single offset and byte count are enough.
    entry(273, kLong, 1, data_at);
    entry(277, kShort, 1, 3);
    entry(278, kLong, 1, height);
    entry(279, kLong, 1, width * height * 3);
    entry(284, kShort, 1, 1);  // interleaved
    putLe(bytes, 0, 4);
    for (int i = 0; i < 3; ++i)
        putLe(bytes, 8, 2);
    for (const Rgba &c : image.pixels) {
        bytes += static_cast<char>(c.r);
        bytes += static_cast<char>(c.g);
        bytes += static_cast<char>(c.b);
    }
    writeText(path, bytes);
}

void writeIco(const Image &image, const std::filesystem::path &path)
{
    writeIconFile(image, path, 1);
}

// For a cursor the two directory fields that give planes and depth in an icon hold the hotspot,
// here the top left corner.
void writeCur(const Image &image, const std::filesystem::path &path)
{
    writeIconFile(image, path, 2);
}

// One byte a pixel: 3 bits of red, 3 of green, 2 of blue, each cut from the top of its channel.
// {255, 128, 64} becomes 0xe0 | 0x10 | 0x01 = 0xf1, so colours read back are coarser than the
// picture's.
void writeXv(const Image &image, const std::filesystem::path &path)
{
    std::string bytes = "P7 332\n#END_OF_COMMENTS\n" + std::to_string(image.width) + " " +
                        std::to_string(image.height) + " 255\n";
    for (const Rgba &c : image.pixels)
        bytes += static_cast<char>((c.r & 0xe0) | (c.g >> 3 & 0x1c) | (c.b >> 6));
    writeText(path, bytes);
}

// Encoded with loss even at quality 100, so the pixels read back are close to the picture's and
// not equal to them.
void writeWebp(const Image &image, const std::filesystem::path &path)
{
    std::vector<std::uint8_t> rgb;
    for (const Rgba &c : image.pixels)
        rgb.insert(rgb.end(), {c.r, c.g, c.b});
    std::uint8_t *encoded = nullptr;
    const std::size_t size = WebPEncodeRGB(rgb.data(), image.width, image.height, image.width * 3, 100, &encoded);
    if (size == 0)
        throw std::runtime_error("libwebp could not encode " + path.string());
    // The encoder allocated this buffer, so it is copied out before WebPFree gives it back.
    writeText(path, std::string(reinterpret_cast<const char *>(encoded), size));
    WebPFree(encoded);
}

// The samples are written unchanged; the gAMA chunk only says how a reader should take them. It
// holds the gamma times 100000, so 0.45455 goes in as 45455.
void writePngWithGamma(const Image &image, double gamma, const std::filesystem::path &path)
{
    std::vector<png_byte> bytes;
    const auto row = [&](int y) {
        bytes.clear();
        for (int x = 0; x < image.width; ++x)
            bytes.insert(bytes.end(), {image.at(x, y).r, image.at(x, y).g, image.at(x, y).b});
        return bytes.data();
    };
    writePngFile(path, image, 8, PNG_COLOR_TYPE_RGB,
                 [gamma](png_structp png, png_infop info) { png_set_gAMA(png, info, gamma); }, row, false);
}

// Gives the serialized profile that the PNG writer embeds and that asSrgbFrom opens again, so the
// file and its expected colours come from the same bytes.
std::string iccProfile(IccProfile which)
{
    cmsHPROFILE profile = nullptr;
    if (which == IccProfile::Srgb) {
        profile = cmsCreate_sRGBProfile();
    } else {
        // D65, and the primaries of Adobe RGB (1998) or of sRGB, each curve
        // one gamma: Adobe's 563/256, or 1 for linear light.
        cmsCIExyY white;
        cmsWhitePointFromTemp(&white, 6504);
        const cmsCIExyYTRIPLE adobe{{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}};
        const cmsCIExyYTRIPLE srgb{{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
        cmsToneCurve *curve = cmsBuildGamma(nullptr, which == IccProfile::AdobeRgb ? 563.0 / 256 : 1.0);
        // The three channels share one curve. The profile keeps its own copy, so the curve is
        // freed once and right after use.
        cmsToneCurve *curves[3] = {curve, curve, curve};
        profile = cmsCreateRGBProfile(&white, which == IccProfile::AdobeRgb ? &adobe : &srgb, curves);
        cmsFreeToneCurve(curve);
    }
    cmsUInt32Number size = 0;
    // With no buffer lcms2 reports only the size it needs; the second call fills a string of just
    // that length.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::string bytes(size, '\0');
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// Gives the colours that a reader honouring the profile should arrive at, for comparison with a
// file that has the profile embedded.
Image asSrgbFrom(const Image &image, const std::string &profile)
{
    cmsHPROFILE from = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    if (from == nullptr)
        throw std::runtime_error("lcms2 cannot open the profile");
    // The RGBA layout relies on Rgba being four bytes in the order red, green, blue, alpha, as
    // readPng does too.
    cmsHTRANSFORM transform = cmsCreateTransform(from, TYPE_RGBA_8, srgb, TYPE_RGBA_8, INTENT_PERCEPTUAL, 0);
    // Starts as a copy because lcms2, not told to copy alpha, leaves that channel of the output
    // alone; the picture's own alpha therefore survives.
    Image converted = image;
    cmsDoTransform(transform, image.pixels.data(), converted.pixels.data(),
                   static_cast<cmsUInt32Number>(image.pixels.size()));
    cmsDeleteTransform(transform);
    cmsCloseProfile(srgb);
    cmsCloseProfile(from);
    return converted;
}

// The pixels go in unconverted, with the profile beside them; libpng compresses the profile itself
// as it writes the iCCP chunk.
void writePngWithProfile(const Image &image, const std::string &profile, const std::filesystem::path &path)
{
    std::vector<png_byte> bytes;
    const auto row = [&](int y) {
        bytes.clear();
        for (int x = 0; x < image.width; ++x)
            bytes.insert(bytes.end(), {image.at(x, y).r, image.at(x, y).g, image.at(x, y).b});
        return bytes.data();
    };
    writePngFile(
        path, image, 8, PNG_COLOR_TYPE_RGB,
        [&profile](png_structp png, png_infop info) {
            png_set_iCCP(png, info, "profile", PNG_COMPRESSION_TYPE_BASE,
                         reinterpret_cast<png_const_bytep>(profile.data()), static_cast<png_uint_32>(profile.size()));
        },
        row, false);
}

// Writes a PNG of any colour type and depth, with as many gAMA chunks as there are gammas and an
// sRGB chunk if asked. The first gamma goes through libpng; the rest are spliced into the finished
// file. The grey types take the red channel as their sample, not the weighted grey of writePng.
void writePngOfColourType(const Image &image, PngColour colour, int depth, const std::vector<double> &gammas,
                          bool srgb, const std::filesystem::path &path)
{
    std::vector<std::uint8_t> indices;
    std::vector<png_color> entries;
    std::vector<png_byte> alpha;
    if (colour == PngColour::Palette) {
        for (const Rgba &c : paletteOf(image, indices)) {
            entries.push_back({c.r, c.g, c.b});
            // The entries keep the alpha of the picture's own pixels, unlike in writePalettePng,
            // where a key decides it.
            alpha.push_back(c.a);
        }
        // A depth of 4 bits can name 16 entries; a larger index would lose its high bits when
        // libpng packs it.
        if (entries.size() > (1u << depth))
            throw std::runtime_error("the picture has more colours than a palette of this depth holds");
    }
    const int colour_type = colour == PngColour::Grey        ? PNG_COLOR_TYPE_GRAY
                            : colour == PngColour::GreyAlpha ? PNG_COLOR_TYPE_GRAY_ALPHA
                            : colour == PngColour::Palette   ? PNG_COLOR_TYPE_PALETTE
                            : colour == PngColour::Rgb       ? PNG_COLOR_TYPE_RGB
                                                             : PNG_COLOR_TYPE_RGBA;
    std::vector<png_byte> bytes;
    // An 8-bit value as a sample of the depth: below 8 bits one a byte, which
    // libpng packs; 16 bits big-endian, the value in both bytes.
    const auto sample = [&](std::uint8_t value) {
        // At depth 4 the value 200 becomes 200 >> 4 = 12, and at depth 8 the shift is 0. Depth 16
        // is tested first because its shift would be negative.
        bytes.push_back(depth == 16 ? value : static_cast<png_byte>(value >> (8 - depth)));
        if (depth == 16)
            bytes.push_back(value);
    };
    const auto row = [&](int y) {
        bytes.clear();
        for (int x = 0; x < image.width; ++x) {
            const Rgba &c = image.at(x, y);
            switch (colour) {
            // An index is not scaled to the depth as a sample is, since it names an entry and not
            // a brightness.
            case PngColour::Palette: bytes.push_back(indices[static_cast<std::size_t>(y) * image.width + x]); break;
            case PngColour::Grey: sample(c.r); break;
            case PngColour::GreyAlpha: sample(c.r), sample(c.a); break;
            case PngColour::Rgb: sample(c.r), sample(c.g), sample(c.b); break;
            case PngColour::Rgba: sample(c.r), sample(c.g), sample(c.b), sample(c.a); break;
            }
        }
        return bytes.data();
    };
    writePngFile(
        path, image, depth, colour_type,
        [&](png_structp png, png_infop info) {
            // Quick to make, however large; a reader does the same work.
            png_set_compression_level(png, 1);
            png_set_filter(png, 0, PNG_FILTER_NONE);
            // The row gives one sample a byte even at 1, 2 or 4 bits, and packing tells libpng to
            // squeeze them together.
            if (depth < 8)
                png_set_packing(png);
            if (!gammas.empty())
                png_set_gAMA(png, info, gammas.front());
            if (colour == PngColour::Palette) {
                png_set_PLTE(png, info, entries.data(), static_cast<int>(entries.size()));
                // An opaque palette gets no tRNS chunk, so a reader sees it as a picture without
                // transparency.
                if (std::any_of(alpha.begin(), alpha.end(), [](png_byte a) { return a != 255; }))
                    png_set_tRNS(png, info, alpha.data(), static_cast<int>(alpha.size()), nullptr);
            }
        },
        row);
    // With at most one gamma and no sRGB, libpng has already written the whole file. Otherwise it
    // is read back, which works because writePngFile has closed it by now.
    if (gammas.size() < 2 && !srgb)
        return;
    // libpng writes one gAMA, and no sRGB that disagrees with it: the others
    // go in by hand, after it (or the header) and before the palette and the
    // pixels.
    std::string file = harness::readFile(path);
    std::string more;
    // Starts at 1, as libpng has written the first gamma.
    for (std::size_t i = 1; i < gammas.size(); ++i) {
        // Rounded and not cut, so that a product a hair below a whole number does not lose one.
        const auto value = static_cast<std::uint32_t>(std::lround(gammas[i] * 100000));
        std::string data;
        for (const int shift : {24, 16, 8, 0})
            data += static_cast<char>(value >> shift);
        more += pngChunk("gAMA", data, 4);
    }
    if (srgb)
        more += pngChunk("sRGB", std::string(1, '\0'), 1);
    // Signature 8, then the header's chunk of 25; a chunk is its type's place
    // plus 4 for the type, its data and 4 for the check.
    const auto first = file.find("gAMA");
    // The search finds the type, which lies 4 bytes into its chunk, so 12 more bytes lead past the
    // type, the data and the checksum to the next chunk. Without a gamma the place is 8 + 25 = 33,
    // just after the header.
    file.insert(gammas.empty() ? 33 : first + 4 + 4 + 4, more);
    writeText(path, file);
}

// A sound 8x8 PNG whose header is then made to claim another size. The header's checksum is worked
// out again, so a reader finds nothing amiss until it looks at the size or runs out of rows.
void writePngClaimingItsSize(int width, int height, const std::filesystem::path &path)
{
    writePng(gradient(8, 8), path);
    std::string bytes = harness::readFile(path);
    // Signature (8), length (4), "IHDR" (4), then width and height, big-endian.
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = static_cast<char>(width >> (24 - 8 * i));
        bytes[20 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    // 17 bytes from offset 12: the type (4) and the header's data (13). The checksum itself lies
    // right behind them, at 29.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(bytes.data() + 12), 17);
    for (int i = 0; i < 4; ++i)
        bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
    writeText(path, bytes);
}

// Channels are either 0 or 255, which gives eight colours, in eight columns that shift by one
// colour at each third of the height. At 320x240 the pixel (100, 100) has 2 + 1 = 3, bits 2 and 1,
// and so is green with blue.
Image saturatedBands(int width, int height)
{
    Image image;
    image.width = width;
    image.height = height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int colour = (x * 8 / width + y * 3 / height) % 8;
            image.pixels.push_back({static_cast<std::uint8_t>(colour & 4 ? 255 : 0),
                                    static_cast<std::uint8_t>(colour & 2 ? 255 : 0),
                                    static_cast<std::uint8_t>(colour & 1 ? 255 : 0), 255});
        }
    return image;
}

// The sizes are split into low and high byte. The 0x20 in the last header byte puts the origin at
// the top left, so the pixels go out in the picture's own order, each as blue, green, red.
void writeTga(const Image &image, const std::filesystem::path &path)
{
    // Uncompressed true-colour, 24 bits, rows top to bottom.
    const std::uint8_t header[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     static_cast<std::uint8_t>(image.width), static_cast<std::uint8_t>(image.width >> 8),
                                     static_cast<std::uint8_t>(image.height), static_cast<std::uint8_t>(image.height >> 8),
                                     24, 0x20};
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(header), sizeof header);
    for (const Rgba &c : image.pixels)
        out << c.b << c.g << c.r;
}

namespace {

// A ZSoft PCX version 5 header of PLANES planes of BITS bits a pixel, each
// line of a plane BYTES_PER_LINE long, run-length coded unless ENCODING is 0; with one bit, the palette's black and
// white for 0 and 1, as writers put them.
void putPcxHeader(std::ofstream &out, const Image &image, int bits, int planes, int bytes_per_line,
                  int encoding = 1)
{
    // The bytes not named here stay zero, among them the left and top edges at 4 to 7.
    std::uint8_t header[128] = {0x0a, 5, static_cast<std::uint8_t>(encoding), static_cast<std::uint8_t>(bits)};
    const auto put16 = [&](int at, int value) {
        header[at] = static_cast<std::uint8_t>(value);
        header[at + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    // PCX stores the last column and row and not the width and height, hence the 1 taken off; a
    // reader adds it back.
    put16(8, image.width - 1);
    put16(10, image.height - 1);
    put16(12, 72);
    put16(14, 72);
    // The palette starts at byte 16 with 3 bytes an entry. Entry 0 stays black and entry 1, at 19
    // to 21, becomes white.
    if (bits == 1)
        header[19] = header[20] = header[21] = 255;
    header[65] = static_cast<std::uint8_t>(planes);
    put16(66, bytes_per_line);
    put16(68, 1);
    out.write(reinterpret_cast<const char *>(header), sizeof header);
}

// One plane's line, run-length coded: a byte of 0xc0 or more is a count (its
// low 6 bits) for the next.
void putPcxLine(std::ofstream &out, const std::vector<std::uint8_t> &line)
{
    // Runs stop at the end of the line because each call encodes one line, so a reader can decode
    // line by line.
    for (std::size_t at = 0; at < line.size();) {
        std::size_t run = 1;
        // A count has 6 bits, so a run ends at 63 and a longer stretch is split into several.
        while (at + run < line.size() && run < 63 && line[at + run] == line[at])
            ++run;
        // A single byte of 0xc0 or more would be read as a count, so it goes out as a run of one:
        // 0xd0 becomes c1 d0. Five bytes of 0x10 become c5 10, and a lone 0x10 stays as it is.
        if (run > 1 || line[at] >= 0xc0)
            out << static_cast<std::uint8_t>(0xc0 | run);
        out << line[at];
        at += run;
    }
}

}  // namespace

namespace {

// 24 bits as three 8-bit planes a row, run-length coded or, where RUNS is
// false, each line's bytes as they are (encoding 0).
void writeTrueColourPcx(const Image &image, bool runs, const std::filesystem::path &path)
{
    // A PCX line has an even number of bytes, so a width of 5 gives 6. The odd byte at the end is
    // never written to and stays 0, although the buffer is used again for each line.
    const int bytes_per_line = (image.width + 1) / 2 * 2;
    std::ofstream out(path, std::ios::binary);
    putPcxHeader(out, image, 8, 3, bytes_per_line, runs ? 1 : 0);
    std::vector<std::uint8_t> plane(static_cast<std::size_t>(bytes_per_line));
    for (int y = 0; y < image.height; ++y)
        for (int channel = 0; channel < 3; ++channel) {
            // A row is stored as its red line, then its green, then its blue, so the picture is
            // walked three times for each row.
            for (int x = 0; x < image.width; ++x) {
                const Rgba &c = image.at(x, y);
                plane[x] = channel == 0 ? c.r : channel == 1 ? c.g : c.b;
            }
            if (runs)
                putPcxLine(out, plane);
            else
                out.write(reinterpret_cast<const char *>(plane.data()), static_cast<std::streamsize>(plane.size()));
        }
}

}  // namespace

void writePcx(const Image &image, const std::filesystem::path &path)
{
    writeTrueColourPcx(image, true, path);
}

void writeUncompressedPcx(const Image &image, const std::filesystem::path &path)
{
    writeTrueColourPcx(image, false, path);
}

void writeMonochromePcx(const Image &image, const std::filesystem::path &path)
{
    // One plane of one bit a pixel, a set bit for a light pixel.
    const int bytes_per_line = ((image.width + 7) / 8 + 1) / 2 * 2;
    std::ofstream out(path, std::ios::binary);
    // Encoding is left at its default, run-length coded, which matches the use of putPcxLine
    // below.
    putPcxHeader(out, image, 1, 1, bytes_per_line);
    for (int y = 0; y < image.height; ++y) {
        // A fresh line of zeros for each row, since the loop only ever sets bits.
        std::vector<std::uint8_t> line(static_cast<std::size_t>(bytes_per_line));
        for (int x = 0; x < image.width; ++x) {
            const Rgba &c = image.at(x, y);
            // Light means an average of 128 or more over the three channels. The leftmost pixel is
            // the highest bit: x = 10 sets 0x20 in the second byte.
            if (c.r + c.g + c.b >= 3 * 128)
                line[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        putPcxLine(out, line);
    }
}

void writeXpm(const Image &image, const std::filesystem::path &path)
{
    // Two characters a pixel, from a 64-character alphabet.
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-";
    std::vector<std::uint8_t> indices;
    const std::vector<Rgba> palette = paletteOf(image, indices);
    // Two digits in base 64, the high one first: index 70 is 1 and 6, "bg". With at most 256
    // colours the first character is never past "d".
    const auto code = [](std::size_t index) { return std::string{alphabet[index / 64], alphabet[index % 64]}; };
    std::ofstream out(path, std::ios::binary);
    out << "/* XPM */\nstatic char *donein[] = {\n";
    out << '"' << image.width << ' ' << image.height << ' ' << palette.size() << " 2\",\n";
    // Room for exactly "#RRGGBB" and its NUL.
    char colour[8];
    for (std::size_t i = 0; i < palette.size(); ++i) {
        std::snprintf(colour, sizeof colour, "#%02X%02X%02X", palette[i].r, palette[i].g, palette[i].b);
        out << '"' << code(i) << " c " << colour << "\",\n";
    }
    for (int y = 0; y < image.height; ++y) {
        out << '"';
        for (int x = 0; x < image.width; ++x)
            out << code(indices[static_cast<std::size_t>(y) * image.width + x]);
        // Rows are separated by commas, and the last one has none before the closing brace.
        out << (y + 1 < image.height ? "\",\n" : "\"\n");
    }
    out << "};\n";
}

void writeIlbm(const Image &image, const std::filesystem::path &path)
{
    // IFF ILBM: 8 uncompressed bit-planes over a 256-entry colour map; each
    // row holds every plane in turn, padded to 16 bits; numbers big-endian.
    std::vector<std::uint8_t> indices;
    std::vector<Rgba> palette = paletteOf(image, indices);
    // The colour map always has 256 entries, to match 8 planes; the unused ones are black.
    palette.resize(256, Rgba{0, 0, 0, 255});
    const auto chunk = [&](const char *id, const std::string &data) {
        std::string out(id);
        putBe(out, data.size(), 4);
        out += data;
        if (data.size() % 2)
            out += '\0';
        return out;
    };
    std::string bmhd;
    putBe(bmhd, image.width, 2);
    putBe(bmhd, image.height, 2);
    putBe(bmhd, 0, 4);                // position
    // A braced list of characters keeps the zero bytes, which a quoted literal would end at.
    bmhd += std::string{8, 0, 0, 0};  // planes, no mask, no compression, pad
    putBe(bmhd, 0, 2);                // transparent colour
    bmhd += std::string{1, 1};        // aspect
    putBe(bmhd, image.width, 2);
    putBe(bmhd, image.height, 2);
    std::string cmap;
    for (const Rgba &c : palette)
        cmap += std::string{static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
    // Whole 16-bit words: a width of 17 takes 4 bytes a plane.
    const int row_bytes = (image.width + 15) / 16 * 2;
    std::string body;
    for (int y = 0; y < image.height; ++y)
        for (int plane = 0; plane < 8; ++plane) {
            std::string bits(static_cast<std::size_t>(row_bytes), '\0');
            for (int x = 0; x < image.width; ++x)
                if (indices[static_cast<std::size_t>(y) * image.width + x] >> plane & 1)
                    bits[x / 8] = static_cast<char>(bits[x / 8] | 0x80 >> (x % 8));
            body += bits;
        }
    // The form type "ILBM" is part of the FORM's data, so the size written for FORM counts its 4
    // bytes as well as the chunks inside.
    std::string form = "ILBM" + chunk("BMHD", bmhd) + chunk("CMAP", cmap) + chunk("BODY", body);
    std::ofstream(path, std::ios::binary) << chunk("FORM", form);
}

void writeChunkyIlbm(const Image &image, const std::filesystem::path &path)
{
    // IFF PBM, the chunky kind of ILBM Deluxe Paint wrote on the PC: a byte
    // a pixel over a 256-entry colour map, each row padded to 16 bits.
    std::vector<std::uint8_t> indices;
    // The palette and header are built as in writeIlbm. What differs is the form type, "PBM " with
    // its space to make four characters, and a body of whole bytes in place of bit-planes.
    std::vector<Rgba> palette = paletteOf(image, indices);
    palette.resize(256, Rgba{0, 0, 0, 255});
    std::string bmhd;
    putBe(bmhd, image.width, 2);
    putBe(bmhd, image.height, 2);
    putBe(bmhd, 0, 4);
    bmhd += std::string{8, 0, 0, 0};
    putBe(bmhd, 0, 2);
    bmhd += std::string{1, 1};
    putBe(bmhd, image.width, 2);
    putBe(bmhd, image.height, 2);
    std::string cmap;
    for (const Rgba &c : palette)
        cmap += std::string{static_cast<char>(c.r), static_cast<char>(c.g), static_cast<char>(c.b)};
    std::string body;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x)
            body += static_cast<char>(indices[static_cast<std::size_t>(y) * image.width + x]);
        if (image.width % 2)
            body += '\0';
    }
    const std::string form = "PBM " + iffChunk("BMHD", bmhd, bmhd.size()) + iffChunk("CMAP", cmap, cmap.size()) +
                             iffChunk("BODY", body, body.size());
    writeText(path, iffChunk("FORM", form, form.size()));
}

// The file keeps a valid structure and valid checksums, and only the compressed data inside it is
// spoilt.
void writePngDamagedInItsImageData(const Image &image, const std::filesystem::path &path)
{
    writePng(image, path);
    const std::string png = harness::readFile(path);
    std::string compressed;
    // The signature is 8 bytes long, so the first chunk starts there. Offset 0 can never be a
    // chunk and serves to say that no IDAT has been met.
    std::size_t at = 8, first_idat = 0;
    while (at + 8 <= png.size()) {
        // The characters go through an unsigned byte first, or one of 0x80 or more would be
        // sign-extended and spoil the upper bits.
        const std::uint32_t length = static_cast<std::uint32_t>(static_cast<std::uint8_t>(png[at])) << 24 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(png[at + 1])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(png[at + 2])) << 8 |
                                     static_cast<std::uint8_t>(png[at + 3]);
        if (png.compare(at + 4, 4, "IDAT") == 0) {
            if (first_idat == 0)
                first_idat = at;
            // A PNG may cut its compressed stream over several IDAT chunks, so they are joined
            // before the middle is sought.
            compressed += png.substr(at + 8, length);
        }
        // 12 is the length, type and checksum around the data.
        at += 12 + length;
    }
    // Garbage from the middle on: the stream fails there, each chunk's CRC
    // still right, so only the inflating finds it.
    for (std::size_t i = compressed.size() / 2; i < compressed.size(); ++i)
        compressed[i] = static_cast<char>(0xff);
    // The chunks before the first IDAT stay as they were. All image data goes into a single IDAT,
    // and whatever followed it is replaced by a new IEND.
    writeText(path, png.substr(0, first_idat) +
                        pngChunk("IDAT", compressed, static_cast<std::uint32_t>(compressed.size())) +
                        pngChunk("IEND", "", 0));
}

// A 64x64 RGB picture built without libpng, as its only IDAT claims about 2 GB and holds half of
// the real stream. The half is good data, so a reader can decode some rows before the file ends.
void writePngWithAnIdatPastTheEnd(const std::filesystem::path &path)
{
    std::string rows;
    for (int y = 0; y < 64; ++y) {
        // Each PNG row starts with its filter type, here 0 for none.
        rows += '\0';
        for (int x = 0; x < 64; ++x)
            rows += std::string{static_cast<char>(x * 4), static_cast<char>(y * 4), '\0'};
    }
    // compressBound is the largest size the result can have. compress2 then puts the true size
    // into the variable, and only that part of the buffer counts.
    std::string compressed(compressBound(static_cast<uLong>(rows.size())), '\0');
    uLongf size = static_cast<uLongf>(compressed.size());
    compress2(reinterpret_cast<Bytef *>(compressed.data()), &size, reinterpret_cast<const Bytef *>(rows.data()),
              static_cast<uLong>(rows.size()), 6);
    // Width and height of 64, 8 bits a sample, colour type 2 for RGB, then compression, filter and
    // interlace methods of 0.
    const std::string header("\0\0\0\x40\0\0\0\x40\x08\x02\0\0\0", 13);
    std::string png = "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header, 13);
    const std::string idat = pngChunk("IDAT", compressed.substr(0, size / 2), 0x7ffffff0);
    // The last 4 bytes, the checksum, are cut off so that the file ends inside the chunk's data.
    writeText(path, png + idat.substr(0, idat.size() - 4));
}

void writePngWithExifOrientation(const Image &image, int orientation, const std::filesystem::path &path)
{
    writePng(image, path);
    const std::string png = harness::readFile(path);
    // A big-endian TIFF header and one directory of one entry: Orientation
    // (0x0112), a SHORT; no next directory.
    std::string exif("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0", 19);
    exif += static_cast<char>(orientation);
    // Two bytes fill the value field and four give a next-directory offset of 0. In big-endian
    // order the SHORT's high byte comes first, so it already stands before the orientation.
    exif += std::string(6, '\0');
    // The signature and the whole header chunk, which must stay first in the file.
    const std::size_t after_header = 8 + 25;
    writeText(path, png.substr(0, after_header) + pngChunk("eXIf", exif, static_cast<std::uint32_t>(exif.size())) +
                        png.substr(after_header));
}

// Splices into a good PNG a small compressed chunk that inflates to as many zero bytes as asked,
// so that a reader's memory use can be tested with a short file.
void writePngWithAnInflatingChunk(const Image &image, const std::string &type, std::size_t inflated,
                                  const std::filesystem::path &path)
{
    writePng(image, path);
    const std::string png = harness::readFile(path);
    z_stream stream{};
    deflateInit(&stream, 9);
    // The input is fed a megabyte at a time from one block of zeros, so memory here does not grow
    // with the inflated size.
    const std::string zeros(1 << 20, '\0');
    std::string deflated;
    std::vector<Bytef> out(1 << 16);
    for (std::size_t done = 0; done <= inflated;) {
        // The block that would pass the end is cut short and finishes the stream. When the size is
        // a whole number of megabytes, that last block is empty and does nothing but finish.
        const bool last = done + zeros.size() > inflated;
        const std::size_t now = last ? inflated - done : zeros.size();
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        stream.avail_in = static_cast<uInt>(now);
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<uInt>(out.size());
            // A completely filled output buffer means that zlib may hold more, so the loop calls
            // again with the buffer emptied.
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            deflated.append(reinterpret_cast<char *>(out.data()), out.size() - stream.avail_out);
        } while (stream.avail_out == 0 || (last && stream.avail_in > 0));
        done += now;
        if (last)
            break;
    }
    deflateEnd(&stream);
    // A keyword, its NUL and the compression method, then the data.
    const std::string data = (type == "iCCP" ? std::string("profile") : std::string("Comment")) +
                             std::string(2, '\0') + deflated;
    const std::size_t after_header = 8 + 25;
    writeText(path, png.substr(0, after_header) + pngChunk(type, data, static_cast<std::uint32_t>(data.size())) +
                        png.substr(after_header));
}

// Four by two pixels with a single colour, "a". The third pixel of the first row is "z", which the
// colour list does not define.
void writeXpmWithAnUnknownPixel(const std::filesystem::path &path)
{
    writeText(path, "/* XPM */\nstatic char *x[] = {\n\"4 2 1 1\",\n\"a c #FF0000\",\n\"aaza\",\n\"aaaa\"\n};\n");
}

namespace {

// A 16x2 ILBM's header with PLANES planes, uncompressed, no mask.
std::string ilbmHeader(int planes)
{
    // The result is always 20 bytes, which is why its callers give 20 as the chunk's size.
    std::string bmhd;
    putBe(bmhd, 16, 2);
    putBe(bmhd, 2, 2);
    putBe(bmhd, 0, 4);
    bmhd += std::string{static_cast<char>(planes), 0, 0, 0};
    putBe(bmhd, 0, 2);
    bmhd += std::string{1, 1};
    putBe(bmhd, 16, 2);
    putBe(bmhd, 2, 2);
    return bmhd;
}

// A GIF's header and 4x4 logical screen with a 2-colour global table.
std::string gifScreen()
{
    // The lengths are spelled out because of the NUL bytes. The flag byte 0x80 announces a global
    // table of two colours, black and white here, and an image block or extension can follow at
    // once.
    return std::string("GIF89a\x04\0\x04\0\x80\0\0", 13) + std::string("\0\0\0\xff\xff\xff", 6);
}

}  // namespace

// Each entry is a name, a file extension and the bytes. The pictures are small and mostly well
// formed, so that a reader gets as far as the one thing that is wrong in them.
std::vector<DamagedPicture> damagedPictures()
{
    // Wraps the colour and pixel lines in the C text of an XPM. Padding is added after the closing
    // brace, where it changes the file's length and not the picture.
    const auto xpm = [](const std::string &body) { return "/* XPM */\nstatic char *x[] = {\n" + body + "};\n"; };
    std::vector<DamagedPicture> pictures;
    pictures.push_back({"xpm_pixel_missing_from_its_colours", "xpm",
                        xpm("\"4 2 1 1\",\n\"a c #FF0000\",\n\"aaza\",\n\"aaaa\"\n")});
    // Rows stop after the first of four; padding keeps it within what its
    // header claims the file holds.
    pictures.push_back({"xpm_cut_in_its_rows", "xpm",
                        xpm("\"4 4 1 1\",\n\"a c #FF0000\",\n\"aaaa\"") + std::string(64, ' ')});
    // A row of 16384 pixels: a surface SDL will not make.
    pictures.push_back({"xpm_wider_than_a_surface", "xpm",
                        xpm("\"16384 1 2 1\",\n\"a c #FF0000\",\n\"b c #0000FF\",\n\"" +
                            std::string(16384, 'a') + "\"\n")});
    // A million characters a pixel, and a colour line of eleven: its
    // colour is looked for a megabyte past the line (a read past its
    // buffer that the fuzz build's address checks see). Padded to what its
    // header says the file holds.
    pictures.push_back({"xpm_colour_line_shorter_than_its_key", "xpm",
                        xpm("\"1 1 1 1000000\",\n\"a c #FF0000\",\n") + std::string(2100000, ' ')});
    // The header claims 100 million rows and the file has one, with no padding to make up for it.
    pictures.push_back({"xpm_taller_than_its_file", "xpm",
                        xpm("\"1 100000000 1 1\",\n\"a c #FF0000\",\n\"a\"\n")});
    // A graphic control extension whose data block the end of the file cuts.
    pictures.push_back({"gif_extension_cut_by_the_end", "gif", gifScreen() + std::string("\x21\xf9\x04\x01\0", 5)});
    // An image 65535 wide: no surface for it.
    pictures.push_back({"gif_image_wider_than_a_surface", "gif",
                        gifScreen() + std::string("\x2c\0\0\0\0\xff\xff\x04\0\0\x02\x02\x44\x01\0\x3b", 16)});
    // Image data cut in its first block.
    pictures.push_back({"gif_cut_in_its_data", "gif",
                        gifScreen() + std::string("\x2c\0\0\0\0\x04\0\x04\0\0\x02\x10\x8c", 13)});
    // 24 planes with a colour map: a 24-bit surface has no palette.
    {
        // A row of 16 pixels takes 2 bytes a plane, so 24 planes and 2 rows need these 96 bytes.
        // The body is complete, leaving the colour map as the odd part.
        std::string body(2 * 24 * 2, '\x55');
        std::string form = "ILBM" + iffChunk("BMHD", ilbmHeader(24), 20) +
                           iffChunk("CMAP", std::string(6, '\x7f'), 6) + iffChunk("BODY", body, body.size());
        pictures.push_back({"ilbm_24_planes_with_a_colour_map", "ilbm", iffChunk("FORM", form, form.size())});
    }
    // A colour map of 4096 entries, 12 KB, where the loader keeps 256.
    {
        // 8 planes, a depth that may have a colour map; what is out of range is the map's length
        // alone.
        std::string body(2 * 8 * 2, '\x55');
        std::string form = "ILBM" + iffChunk("BMHD", ilbmHeader(8), 20) +
                           iffChunk("CMAP", std::string(3 * 4096, '\x7f'), 3 * 4096) +
                           iffChunk("BODY", body, body.size());
        pictures.push_back({"ilbm_colour_map_longer_than_256", "ilbm", iffChunk("FORM", form, form.size())});
    }
    // Sixteen planes: an 8-bit palette would take 65536 colours.
    {
        std::string body(2 * 16 * 2, '\x55');
        std::string form = "ILBM" + iffChunk("BMHD", ilbmHeader(16), 20) +
                           iffChunk("CMAP", std::string(6, '\x7f'), 6) + iffChunk("BODY", body, body.size());
        pictures.push_back({"ilbm_16_planes", "ilbm", iffChunk("FORM", form, form.size())});
    }
    // A chunk whose size, 4 GB less 8, takes the reading back to its own
    // header, for ever.
    {
        // As a signed 32-bit number 0xfffffff8 is -8, the length of a chunk's id and size. A
        // position that wraps at 32 bits therefore lands where this chunk began.
        std::string form = "ILBM" + iffChunk("BMHD", ilbmHeader(1), 20) + iffChunk("ABCD", "", 0xfffffff8u) +
                           iffChunk("BODY", std::string(4, '\x55'), 4);
        pictures.push_back({"ilbm_chunk_sized_to_its_own_header", "ilbm", iffChunk("FORM", form, form.size())});
    }
    // Codes of 13 bits, past the decoder's 12-bit table.
    pictures.push_back({"gif_code_size_of_12_bits", "gif",
                        gifScreen() + std::string("\x2c\0\0\0\0\x04\0\x04\0\0\x0c\x04\xff\xff\xff\xff\0\x3b", 18)});
    // PCX: a 4x2 picture whose lines say 200 bytes, decoded into 4-byte rows;
    // and a 64-pixel-wide 24-bit one whose plane lines say 1 byte.
    const auto pcx = [](int width, int planes, int bytes_per_line, const std::string &pixels) {
        // The fields add up to PCX's 128 bytes. Encoding is 0, and the last row is fixed at 1, so
        // each of these pictures is 2 rows high.
        std::string header{10, 5, 0, 8};
        putLe(header, 0, 2);
        putLe(header, 0, 2);
        putLe(header, static_cast<std::uint32_t>(width - 1), 2);
        putLe(header, 1, 2);
        putLe(header, 72, 2);
        putLe(header, 72, 2);
        header += std::string(48, '\0');
        header += '\0';
        header += static_cast<char>(planes);
        putLe(header, static_cast<std::uint32_t>(bytes_per_line), 2);
        putLe(header, 1, 2);
        header += std::string(58, '\0');
        return header + pixels;
    };
    // 400 bytes are two lines of 200, so the data is all there and only the row it belongs in is
    // too short.
    pictures.push_back({"pcx_line_longer_than_its_row", "pcx", pcx(4, 1, 200, std::string(400, '\x33'))});
    pictures.push_back({"pcx_plane_line_shorter_than_its_width", "pcx", pcx(64, 3, 1, std::string(400, '\x33'))});
    // HAM, which is 6 or 8 planes, with 24.
    {
        std::string body(2 * 24 * 2, '\x55');
        std::string camg;
        // 0x800 is the HAM flag of the Amiga's view mode, which CAMG carries.
        putBe(camg, 0x800, 4);
        std::string form = "ILBM" + iffChunk("BMHD", ilbmHeader(24), 20) + iffChunk("CAMG", camg, 4) +
                           iffChunk("CMAP", std::string(6, '\x7f'), 6) + iffChunk("BODY", body, body.size());
        pictures.push_back({"ilbm_ham_of_24_planes", "ilbm", iffChunk("FORM", form, form.size())});
    }
    // 64 bits a pixel, which no BMP has and no blitter reads.
    {
        // Four by four pixels of 8 bytes are 128 bytes, so the sizes in the headers agree with the
        // data and the depth alone is out of the ordinary.
        std::string bmp = "BM";
        putLe(bmp, 54 + 128, 4);
        putLe(bmp, 0, 4);
        putLe(bmp, 54, 4);
        putBitmapInfoHeader(bmp, 4, 4, 128, 64);
        pictures.push_back({"bmp_of_64_bit_pixels", "bmp", bmp + std::string(128, '\x77')});
    }
    // 5000x5000 RGB, 75 MB of surface, from a few hundred bytes.
    {
        // 13 bytes of header data: two sizes of 4, then depth 8, colour type 2 and three methods
        // of 0.
        std::string header;
        putBe(header, 5000, 4);
        putBe(header, 5000, 4);
        header += std::string("\x08\x02\0\0\0", 5);
        const std::string idat("\x78\x9c\x63\x60\x00\x00", 6);
        pictures.push_back({"png_larger_than_a_device_holds", "png",
                            "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", header, 13) + pngChunk("IDAT", idat, 6) +
                                pngChunk("IEND", "", 0)});
    }
    // An IDAT that says 2 GB and holds a few hundred bytes.
    pictures.push_back({"png_idat_past_the_end", "png", ""});
    // 432 MB of surface, cleared before its first row is found missing.
    pictures.push_back({"pnm_larger_than_its_file", "pnm", "P6\n12000 12000\n255\n" + std::string(16, '\x7f')});
    return pictures;
}

// Six planes give indices up to 63, but the colour map has 32 entries. In this mode index 32 + n
// is colour n at half brightness: entry 4 is {32, 223, 80}, so index 36 shows as {16, 111, 40}.
void writeExtraHalfBriteIlbm(const std::filesystem::path &path)
{
    const int width = 64, height = 32, planes = 6;
    std::string bmhd;
    putBe(bmhd, width, 2);
    putBe(bmhd, height, 2);
    putBe(bmhd, 0, 4);
    bmhd += std::string{static_cast<char>(planes), 0, 0, 0};
    putBe(bmhd, 0, 2);
    bmhd += std::string{1, 1};
    putBe(bmhd, width, 2);
    putBe(bmhd, height, 2);
    std::string cmap;
    for (int i = 0; i < 32; ++i)
        cmap += std::string{static_cast<char>(i * 8), static_cast<char>(255 - i * 8), static_cast<char>(i * 5 + 60)};
    std::string camg;
    // 0x80 is the extra half-brite flag. It tells a reader why there are more indices than
    // colours.
    putBe(camg, 0x80, 4);
    std::string body;
    // The index is (x + y) % 64, so diagonal stripes run through all 64 values. A width of 64
    // gives 8 bytes a plane, already a whole number of 16-bit words.
    for (int y = 0; y < height; ++y)
        for (int plane = 0; plane < planes; ++plane) {
            std::string bits(width / 8, '\0');
            for (int x = 0; x < width; ++x)
                if (((x + y) % 64) >> plane & 1)
                    bits[static_cast<std::size_t>(x / 8)] = static_cast<char>(bits[x / 8] | 0x80 >> (x % 8));
            body += bits;
        }
    const std::string form = "ILBM" + iffChunk("BMHD", bmhd, bmhd.size()) + iffChunk("CMAP", cmap, cmap.size()) +
                             iffChunk("CAMG", camg, camg.size()) + iffChunk("BODY", body, body.size());
    writeText(path, iffChunk("FORM", form, form.size()));
}

void writeDamagedPicture(const DamagedPicture &picture, const std::filesystem::path &path)
{
    // This entry is recognised by its name and made by its own writer, so its bytes field is not
    // used. Renaming it in damagedPictures means renaming it here.
    if (picture.name == std::string("png_idat_past_the_end"))
        writePngWithAnIdatPastTheEnd(path);
    else
        writeText(path, picture.bytes);
}

// Uses libpng's simplified reader, which turns whatever colour type and depth the file has into
// 8-bit RGBA, so the result can be compared with an Image pixel by pixel.
Image readPng(const std::filesystem::path &path)
{
    png_image png{};
    // The version has to be set before the first call, which checks it.
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str()))
        throw std::runtime_error("cannot read " + path.string() + ": " + png.message);
    png.format = PNG_FORMAT_RGBA;
    Image image{static_cast<int>(png.width), static_cast<int>(png.height),
                std::vector<Rgba>(static_cast<std::size_t>(png.width) * png.height)};
    // A row stride of 0 means rows packed without gaps, which matches the vector sized just above.
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr))
        throw std::runtime_error("cannot read " + path.string() + ": " + png.message);
    return image;
}

// Binary mode keeps line ends as they are, and the string's own length is used, so content with
// NUL bytes is written whole. A file already there is replaced.
void writeText(const std::filesystem::path &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}


namespace {

// One 64x64 tile (smaller at the right and bottom edges), channel after
// channel, each as RLE literals of at most 127 bytes.
void putRleTile(std::string &bytes, const Image &image, int left, int top)
{
    // Tiles on the right and bottom edges are cut to the picture, so a 100-pixel width has tiles
    // of 64 and 36.
    const int width = std::min(64, image.width - left), height = std::min(64, image.height - top);
    for (int channel = 0; channel < 4; ++channel) {
        // Gathers one channel over the whole tile, so a literal may run on from one row into the
        // next.
        std::string samples;
        for (int y = top; y < top + height; ++y)
            for (int x = left; x < left + width; ++x) {
                const Rgba &c = image.at(x, y);
                const std::uint8_t rgba[] = {c.r, c.g, c.b, c.a};
                samples += static_cast<char>(rgba[channel]);
            }
        for (std::size_t at = 0; at < samples.size(); at += 127) {
            const std::size_t run = std::min<std::size_t>(127, samples.size() - at);
            // A byte of 256 - n announces n literal bytes: 127 gives 129. The limit of 127 keeps
            // clear of 128, which marks the long form. A full tile has 4096 samples a channel, 32
            // literals of 127 and one of 32.
            bytes += static_cast<char>(256 - run);
            bytes += samples.substr(at, run);
        }
    }
}

}  // namespace

// The file is written front to back in one string. Offsets to parts that do not exist yet go in as
// zeros and are filled in when those parts begin. Layers are listed from the top one down, as XCF
// has them.
void writeXcf(int width, int height, const std::vector<XcfLayer> &top_first, const std::filesystem::path &path,
              int version)
{
    // Version 4 added a precision after the base type, version 11 (GIMP
    // 2.10's) 64-bit offsets.
    const int pointer_size = version >= 11 ? 8 : 4;
    const auto pointer = [&](std::string &bytes, std::uint64_t value) { putBe(bytes, value, pointer_size); };
    const auto pointerAt = [&](std::string &bytes, std::size_t at, std::uint64_t value) {
        putBeAt(bytes, at, value, pointer_size);
    };
    const auto word = [](std::string &bytes, std::uint32_t value) { putBe(bytes, value, 4); };
    constexpr std::uint32_t kPropEnd = 0, kPropOpacity = 6, kPropMode = 7, kPropVisible = 8, kPropOffsets = 15,
                            kPropCompression = 17, kRgbImage = 0, kRgbaLayer = 1, kRle = 1;
    // Type, length in bytes, then the values as 32-bit words. An empty list gives a length of 0,
    // as the end mark of a property list needs.
    const auto property = [&](std::string &bytes, std::uint32_t type, std::vector<std::uint32_t> values) {
        word(bytes, type);
        word(bytes, static_cast<std::uint32_t>(values.size() * 4));
        for (const std::uint32_t value : values)
            word(bytes, value);
    };
    char magic[15];
    std::snprintf(magic, sizeof magic, "gimp xcf v%03d", version);
    // Both forms are 13 characters and a NUL, so a length of 14 takes in the terminator that is
    // part of the format.
    std::string bytes(version == 0 ? "gimp xcf file" : magic, 14);
    word(bytes, static_cast<std::uint32_t>(width));
    word(bytes, static_cast<std::uint32_t>(height));
    word(bytes, kRgbImage);
    if (version >= 4)
        word(bytes, version == 4 ? 0 : 150);  // 8-bit, gamma-encoded, in each version's numbers
    // Written out by hand, because its value is one byte and the helper above only does whole
    // words.
    word(bytes, kPropCompression);
    word(bytes, 1);
    bytes += static_cast<char>(kRle);
    property(bytes, kPropEnd, {});
    // The layers' offsets, then none for channels; each filled in once the
    // layer is written.
    const std::size_t layer_pointers = bytes.size();
    // The loop runs once more than there are layers, and the extra zero ends the layer list. The
    // zero after the loop ends an empty channel list.
    for (std::size_t i = 0; i <= top_first.size(); ++i)
        pointer(bytes, 0);
    pointer(bytes, 0);
    for (std::size_t i = 0; i < top_first.size(); ++i) {
        const XcfLayer &layer = top_first[i];
        pointerAt(bytes, layer_pointers + pointer_size * i, bytes.size());
        word(bytes, static_cast<std::uint32_t>(layer.image.width));
        word(bytes, static_cast<std::uint32_t>(layer.image.height));
        word(bytes, kRgbaLayer);
        const std::string name = "layer " + std::to_string(i + 1);
        // The name's length counts its closing NUL.
        word(bytes, static_cast<std::uint32_t>(name.size() + 1));
        bytes += name;
        bytes += '\0';
        property(bytes, kPropOpacity, {static_cast<std::uint32_t>(layer.opacity)});
        property(bytes, kPropVisible, {layer.visible ? 1u : 0u});
        property(bytes, kPropMode, {0});
        // A negative offset goes out in two's complement, so a layer may begin left of or above
        // the canvas.
        property(bytes, kPropOffsets, {static_cast<std::uint32_t>(layer.x), static_cast<std::uint32_t>(layer.y)});
        property(bytes, kPropEnd, {});
        // The size is read before the pointer is appended, so the target lies past this pointer
        // and the next one: written at 500 with 8-byte pointers, it says 516.
        pointer(bytes, bytes.size() + 2 * pointer_size);  // its hierarchy, next
        pointer(bytes, 0);                                  // no mask
        word(bytes, static_cast<std::uint32_t>(layer.image.width));
        word(bytes, static_cast<std::uint32_t>(layer.image.height));
        // Bytes a pixel: four channels of one byte each.
        word(bytes, 4);
        pointer(bytes, bytes.size() + 2 * pointer_size);  // its one level, next
        pointer(bytes, 0);
        word(bytes, static_cast<std::uint32_t>(layer.image.width));
        word(bytes, static_cast<std::uint32_t>(layer.image.height));
        // Rounded up, so a width of 65 takes two columns of tiles.
        const int columns = (layer.image.width + 63) / 64, rows = (layer.image.height + 63) / 64;
        const std::size_t tile_pointers = bytes.size();
        // One pointer for each tile and a zero that ends the list.
        for (int tile = 0; tile <= columns * rows; ++tile)
            pointer(bytes, 0);
        for (int tile = 0; tile < columns * rows; ++tile) {
            pointerAt(bytes, tile_pointers + pointer_size * tile, bytes.size());
            // Tiles are numbered along the rows: with 3 columns tile 4 is in column 1 of row 1, so
            // its corner is (64, 64).
            putRleTile(bytes, layer.image, tile % columns * 64, tile / columns * 64);
        }
    }
    writeText(path, bytes);
}

// Works out what the layers of writeXcf should look like when merged onto a clear canvas, each
// blended normally over the ones beneath it.
Image flattened(int width, int height, const std::vector<XcfLayer> &top_first)
{
    Image canvas = filled(width, height, {0, 0, 0, 0});
    // The list has the top layer first, so it is walked backwards to paint from the bottom up.
    for (auto layer = top_first.rbegin(); layer != top_first.rend(); ++layer) {
        if (!layer->visible)
            continue;
        for (int y = 0; y < layer->image.height; ++y)
            for (int x = 0; x < layer->image.width; ++x) {
                const int cx = layer->x + x, cy = layer->y + y;
                // A layer may stick out of the canvas on any side; those pixels are dropped.
                if (cx < 0 || cy < 0 || cx >= width || cy >= height)
                    continue;
                const Rgba &top = layer->image.at(x, y);
                Rgba &under = canvas.at(cx, cy);
                // The pixel's alpha is scaled by the layer's opacity, both out of 255. An opaque
                // 200 at opacity 128 over an opaque 100 has a = 0.502 and gives 150.
                const double a = top.a / 255.0 * layer->opacity / 255.0, b = under.a / 255.0;
                const double out = a + b * (1 - a);
                const auto over = [&](std::uint8_t t, std::uint8_t u) {
                    // Where both pixels are clear the total alpha is 0 and cannot be divided by,
                    // so the colour is set to 0.
                    return static_cast<std::uint8_t>(out == 0 ? 0 : std::lround((t * a + u * b * (1 - a)) / out));
                };
                // The right side is worked out in full before it is stored, so the three colours
                // are all blended from the old pixel even though the reference points at the one
                // being replaced.
                under = {over(top.r, under.r), over(top.g, under.g), over(top.b, under.b),
                         static_cast<std::uint8_t>(std::lround(out * 255))};
            }
    }
    return canvas;
}

}  // namespace pictures
