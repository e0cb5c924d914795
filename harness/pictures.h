// Pictures for the cases, made in code, and the screens they should give.
#pragma once

#include "harness.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace pictures {

struct Rgba {
    std::uint8_t r, g, b, a;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<Rgba> pixels;  // row by row
    Rgba &at(int x, int y) { return pixels[y * width + x]; }
    const Rgba &at(int x, int y) const { return pixels[y * width + x]; }
};

// Every pixel different in all three channels, so that a shift, a swapped
// channel or an off-by-one row shows.
Image gradient(int width, int height);
Image filled(int width, int height, Rgba colour);
// 15 x 15 squares of 16 pixels, each its own colour: fits a palette.
Image squares();
// WIDTH x 40 of squares()' colours: a palette picture of that width.
Image squaresOf(int width);
// A 320x240 gradient, every pixel its own colour and its own alpha.
Image alphaGradient();
// A 64x32 picture of COLOURS colours in turn, or a gradient where COLOURS is 0.
Image pictureOfColours(int colours);
// Grey from black to white, left to right.
Image greyRamp();

// The screen's own conversion: the top bits of each channel.
constexpr std::uint16_t rgb565(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return static_cast<std::uint16_t>((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
}
inline std::uint16_t rgb565(const Rgba &c) { return rgb565(c.r, c.g, c.b); }

// What the LCD shows for a channel of `bits` bits: widened to 8 by bit
// replication (5 bits: v << 3 | v >> 2; 6 bits: v << 2 | v >> 4).
constexpr std::uint8_t widened(int value, int bits)
{
    return static_cast<std::uint8_t>(value << (8 - bits) | value >> (2 * bits - 8));
}
// What the LCD shows for a 16-bit value.
constexpr Rgba lcdColour(std::uint16_t value)
{
    return {widened(value >> 11, 5), widened((value >> 5) & 63, 6), widened(value & 31, 5), 255};
}

// What the screen holds with an opaque picture at its top-left corner on black.
harness::Screen expectedScreen(const Image &image);

enum class PngKind { Rgb, Rgba, Grey, GreyAlpha, Palette, Rgb16, RgbInterlaced };
void writePng(const Image &image, const std::filesystem::path &path, PngKind kind = PngKind::Rgb);
// Palette PNG in which the entry of `key` is the one fully transparent entry.
void writePngWithKey(const Image &image, Rgba key, const std::filesystem::path &path);
// squares() with a band (x 20-199, y 100-139) in colour `key`, and what the
// screen holds with it written by writePngWithKey over black: the band black.
Image squaresWithKeyedBand(Rgba key);
harness::Screen expectedScreenOfKeyedBand(const Image &image);
// Grey PNG whose tRNS makes the grey value `transparent` clear.
void writeGreyPngWithTransparentColour(const Image &image, std::uint8_t transparent,
                                       const std::filesystem::path &path);
void writeBmp(const Image &image, const std::filesystem::path &path);
// 32 bits a pixel with the alpha in the fourth byte (BI_RGB).
void writeBmp32(const Image &image, const std::filesystem::path &path);
// The same with the fourth byte 0 in every pixel, which the format calls
// unused and viewers show opaque.
void writeBmp32WithAZeroFourthByte(const Image &image, const std::filesystem::path &path);
// An OS/2 version 1 BMP: a 12-byte header, 24 bits.
void writeOs2Bmp(const Image &image, const std::filesystem::path &path);
// 16 bits a pixel, red, green and blue in 5, 6 and 5 bits (BI_BITFIELDS):
// the 16-bit screen's own layout, which the image library loads as it is.
void writeBmp565(const Image &image, const std::filesystem::path &path);
void writeGif(const Image &image, const std::filesystem::path &path);
// The same picture as FRAMES frames, one after another.
void writeGifFrames(const Image &image, int frames, const std::filesystem::path &path);
// Its frames SCREEN_WIDTHxSCREEN_HEIGHT's logical screen, each at X,Y.
void writeGifFrameOnAScreen(const Image &image, int frames, int screen_width, int screen_height, int x, int y,
                            const std::filesystem::path &path);
void writeJpeg(const Image &image, const std::filesystem::path &path);
void writeCmykJpeg(const Image &image, const std::filesystem::path &path);
// With an EXIF orientation (6: the stored rows are to be turned a quarter
// clockwise to stand upright).
void writeJpegWithOrientation(const Image &image, int orientation, const std::filesystem::path &path);
void writePnm(const Image &image, const std::filesystem::path &path);
void writeTga(const Image &image, const std::filesystem::path &path);
void writePcx(const Image &image, const std::filesystem::path &path);
// A monochrome PCX: one plane, one bit a pixel, light pixels set.
void writeMonochromePcx(const Image &image, const std::filesystem::path &path);
// Formats that Debian's SDL_image 1.2.12 reads and the device's 1.2.4 does
// not. TIFF: uncompressed RGB. ICO and CUR: 32-bit BGRA with an all-opaque
// mask, at most 256 pixels a side. XV's thumbnail: 3-3-2 bits, so only
// colours whose channels are 0 or 255 survive it. WebP: lossy at quality 100
// (1.2.12 knows only the lossy kind by its signature).
void writeTiff(const Image &image, const std::filesystem::path &path);
void writeIco(const Image &image, const std::filesystem::path &path);
void writeCur(const Image &image, const std::filesystem::path &path);
void writeXv(const Image &image, const std::filesystem::path &path);
void writeWebp(const Image &image, const std::filesystem::path &path);
// RGB with a gAMA chunk: 1.0 says the samples are linear light, 1/2.2 what
// a screen shows as they are.
void writePngWithGamma(const Image &image, double gamma, const std::filesystem::path &path);
// ICC profiles made by lcms2: its sRGB; Adobe RGB (1998); sRGB's primaries
// with linear curves. RGB with one in an iCCP chunk. And a picture's samples
// taken by such a profile, converted to sRGB as lcms2 converts them.
enum class IccProfile { Srgb, AdobeRgb, LinearSrgb };
std::string iccProfile(IccProfile which);
void writePngWithProfile(const Image &image, const std::string &profile, const std::filesystem::path &path);
Image asSrgbFrom(const Image &image, const std::string &profile);
// A PNG of any colour type and bit depth (grey takes the picture's red; a
// palette its colours, at most 2^depth of them), with what it says of its
// colours: gAMA chunks in the order given (a reader takes the first), and an
// sRGB chunk when asked.
enum class PngColour { Grey, GreyAlpha, Palette, Rgb, Rgba };
void writePngOfColourType(const Image &image, PngColour colour, int depth, const std::vector<double> &gammas,
                          bool srgb, const std::filesystem::path &path);
// RGB with an eXIf chunk before its pixels giving ORIENTATION, as
// writeJpegWithOrientation's.
void writePngWithExifOrientation(const Image &image, int orientation, const std::filesystem::path &path);
// A valid 8x8 RGB PNG whose IHDR says WIDTHxHEIGHT (its CRC mended), as a
// picture of that size looks to a reader that takes its header first.
void writePngClaimingItsSize(int width, int height, const std::filesystem::path &path);
// Bands of the eight colours whose channels are 0 or 255.
Image saturatedBands(int width, int height);
// XPM and ILBM have a palette: at most 256 colours.
void writeXpm(const Image &image, const std::filesystem::path &path);
void writeIlbm(const Image &image, const std::filesystem::path &path);

// A GIMP picture of RGBA layers, top first as the file lists them, each at its
// offset on the canvas, in RLE tiles as GIMP saves them (version 0 by
// default; GIMP 2.10 saves 11); and what a viewer
// shows of it: the visible layers over each other on clear pixels.
struct XcfLayer {
    Image image;
    int x = 0, y = 0;
    bool visible = true;
    int opacity = 255;
};
void writeXcf(int width, int height, const std::vector<XcfLayer> &top_first, const std::filesystem::path &path,
              int version = 0);
Image flattened(int width, int height, const std::vector<XcfLayer> &top_first);

// Damaged on purpose, as reported against SDL_image 1.2. A 64x64 RGB PNG
// whose one IDAT chunk says 2 GB and holds half of its compressed rows: the
// image library ignores the short reads, and libpng goes on inflating the
// same stale bytes for ever.
void writePngWithAnIdatPastTheEnd(const std::filesystem::path &path);
// IMAGE as an RGB PNG with a chunk of TYPE (zTXt or iCCP) right after its
// header, whose deflated data inflates to INFLATED zero bytes: a few hundred
// KB that a decoder would inflate into that much memory.
void writePngWithAnInflatingChunk(const Image &image, const std::string &type, std::size_t inflated,
                                  const std::filesystem::path &path);
// An XPM with a pixel whose character its colour table lacks: a crash.
void writeXpmWithAnUnknownPixel(const std::filesystem::path &path);

// An Amiga Extra-Half-Brite ILBM, which netpbm's ppmtoilbm does not write: a
// 64x32 picture of 6 planes over 32 colours, whose pixels 32 to 63 are each
// half of colour N - 32; uncompressed.
void writeExtraHalfBriteIlbm(const std::filesystem::path &path);

// Damaged pictures of the device's formats, one for each way a loader of
// SDL_image 1.2.12 was found to crash, spin or allocate without bound on
// them (the minimised cases of a fuzzing campaign). Each leaves the screen
// black and the program in its cycle.
struct DamagedPicture {
    std::string name;    // what is wrong with it
    std::string format;  // the format it claims
    std::string bytes;   // the file, where writeText can write it
};
std::vector<DamagedPicture> damagedPictures();
void writeDamagedPicture(const DamagedPicture &picture, const std::filesystem::path &path);

// Pictures of kinds that the device's SDL_image 1.2.4 shows otherwise than
// the library the device executables carry. An 8-bit palette BMP (at most
// 256 colours) whose info header is HEADER_BYTES long: 40, or 108 (V4) and
// 124 (V5), as ImageMagick and GIMP write palette pictures.
void writePaletteBmp(const Image &image, int header_bytes, const std::filesystem::path &path);
// 24 bits, its rows top-down (a negative height).
void writeTopDownBmp(const Image &image, const std::filesystem::path &path);
// A JPEG whose first segment is a comment, no JFIF or Exif header.
void writeJpegLedByAComment(const Image &image, const std::filesystem::path &path);
// A CMYK JPEG with a JFIF header first (writeCmykJpeg's has Adobe's first).
void writeCmykJpegAfterJfif(const Image &image, const std::filesystem::path &path);
// An IFF PBM: the chunky ILBM, a byte a pixel, at most 256 colours.
void writeChunkyIlbm(const Image &image, const std::filesystem::path &path);
// An RGB PNG whose compressed rows turn to garbage half-way, each chunk's
// CRC right: a reader fails part of the way down the picture.
void writePngDamagedInItsImageData(const Image &image, const std::filesystem::path &path);
// 24 bits as writePcx, uncompressed (encoding 0).
void writeUncompressedPcx(const Image &image, const std::filesystem::path &path);

// Any PNG, as 8-bit RGBA.
Image readPng(const std::filesystem::path &path);

void writeText(const std::filesystem::path &path, const std::string &content);

}  // namespace pictures
