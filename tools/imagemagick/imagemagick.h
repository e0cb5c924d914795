// ImageMagick as both tools use it: fenced in before the first read, every
// read named its coder by the picture's signature, the picture decoded as
// viewers lay it out (a GIF's frame on its logical screen, an EXIF
// orientation turned upright, an XCF's visible layers on its canvas), and
// tools/prepare's bounds on what it reads.
#pragma once

#include <Magick++.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// ImageMagick reads scripts (MSL), vector formats (SVG, MVG), text and
// pseudo formats that read and write other files, and hands some formats to
// delegate programs. The tools fence it in before the first read: a security
// policy set from here lets its coders read the raster formats the tools name
// and nothing else, runs no delegate and reads no file list ("@file"); and
// every read names its coder from the picture's signature (below), so that
// ImageMagick never guesses one from the content. Throws if the policy is
// not taken.
void fenceImageMagick();
// The coders that fence lets read.
const std::vector<std::string> &rasterCoders();

// A picture's bytes as ImageMagick is to read them: `coder` is the one found
// by the picture's signature, as the image library finds it, for each raster
// format the tools read, and TGA, which has none, where none was found; XV's
// thumbnail, ILBM (through netpbm's ilbmtoppm) and a monochrome PCX (through its
// pcxtoppm, as ImageMagick reads the negative) come decoded, as PPM.
// `format` is what the signature said, or empty.
struct ForImageMagick {
    std::string bytes, coder, format;
};
ForImageMagick forImageMagick(const std::filesystem::path &path, long max_pixels);
// The first frame's header of such a picture as ImageMagick reads it, with
// its coder. An error with a coder its signature named is thrown; the
// header's magick() is empty where nothing reads it (a picture without a
// signature that is no TGA).
Magick::Image pingFirstFrame(const ForImageMagick &picture);
// The picture decoded, with its coder: the first frame of an animation; the
// visible layers of an XCF composed on its canvas, as GIMP shows them. A
// damaged file's warning leaves what was read, and is said in `damage`; an
// error throws.
Magick::Image readThePicture(const ForImageMagick &picture, std::string &damage);
// Samples taken as sRGB: a gAMA of 1.0 makes ImageMagick call them linear
// RGB or linear grey, and they are kept as they are (the gamma is dealt with
// apart); other colour spaces (CMYK, grey) are converted.
void asSrgbSamples(Magick::Image &image);
// A picture whose ICC profile is not sRGB in effect (Adobe RGB, ROMM,
// linear light) converted to sRGB by it, as a colour-managed viewer shows
// it (lcms2's sRGB, perceptual: the same for the matrix profiles of RGB
// pictures); true where it was. A CMYK picture is left to asSrgbSamples.
bool toSrgbByItsProfile(Magick::Image &image);

// A GIF's first frame that is not its whole logical screen (an offset, or a
// smaller frame), put where viewers show it: on the logical screen, clear
// around it. The image library draws the frame alone, at 0,0. Says where it
// was, or nothing for a frame that is the whole screen.
struct FrameOnItsScreen {
    long x = 0, y = 0;
    std::size_t screen_width = 0, screen_height = 0;
};
std::optional<FrameOnItsScreen> placeOnItsLogicalScreen(Magick::Image &image);

// A picture turned upright as its EXIF orientation says, as viewers turn it
// (a PNG's eXIf too, read from its BYTES); the orientation it was turned
// by, or 0 where it was upright.
int turnUpright(Magick::Image &image, const std::string &bytes);

// tools/prepare's bounds on the pictures it reads: a file of at most this
// many bytes, at most this many pixels, and this long for the whole run, with
// ImageMagick's memory limited too.
constexpr std::uintmax_t kPrepareMaxInputBytes = 64ull << 20;
constexpr long kPrepareMaxPixels = 24000000;
// ImageMagick's PNG decoder holds up to 18 bytes a pixel at its peak, so a
// PNG fits ImageMagick's memory up to this many.
constexpr long kPrepareMaxPngPixels = 12000000;
constexpr std::uint64_t kPrepareImageMagickMemory = 256ull << 20;
constexpr unsigned kPrepareSeconds = 10;
// ImageMagick's limits for tools/prepare's reading: a decoder that would
// take more memory fails instead of using the disk.
void limitImageMagickAsPrepareDoes();
// What tools/prepare reads of a picture, whose file is already known to be a
// regular file it may read: the first frame, within its bounds, from the
// raster formats it takes; otherwise "cannot read PATH: why" is thrown.
struct PrepareRead {
    ForImageMagick picture;  // with the coder settled on
    Magick::Image image;
    std::string damage;  // what the decoder warned of, as words for a sentence
};
PrepareRead readAsPrepareDoes(const std::filesystem::path &path);

// A decoder's message as words for a sentence: ImageMagick's "client: what
// `file' @ error/coder.c/Function/line" as "what `file'", on one line.
std::string decoderSays(const std::string &message);

}  // namespace tools
