// What the user-facing tools share: the screen written as the LCD shows it,
// and waits that Ctrl-C cuts short.
#pragma once

#include "harness.h"

#include <Magick++.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {

// Writes the frames side by side as one RGB PNG, each 16-bit value widened to
// 8 bits a channel by bit replication (red8 = red5 << 3 | red5 >> 2, ...), so
// the PNG holds the colours the LCD shows. Labelled frames get their number,
// counted from 1, above them.
void writeLcdPng(const std::filesystem::path &path, const std::vector<harness::Screen> &frames, bool labelled);

// After catchInterrupts(), SIGINT, SIGTERM and SIGHUP make the next pause throw
// Interrupted, so that the destructors end whatever the tool started.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};
void catchInterrupts();
// True once one of those signals came; a call it cut short may have failed.
bool interrupted();
void pause(harness::Clock::duration duration);

// Throws "cannot read PATH: ..." unless PATH, its links followed, is a regular
// file that can be read: a FIFO would be waited on for ever, a device such as
// /dev/zero read until memory runs out.
void requireReadableFile(const std::filesystem::path &path);
// Throws "cannot write PATH: ..." unless PATH can be written, without making
// it: a refusal leaves no file behind.
void requireWritable(const std::filesystem::path &path);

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
// thumbnail and ILBM (through netpbm's ilbmtoppm) come decoded, as PPM.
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
// An XCF's version: 0 for "gimp xcf file", N for "gimp xcf vNNN".
std::optional<int> xcfVersion(const std::string &bytes);
// Version 4 put a precision after the base type, and 11 (which GIMP 2.10
// saves) made the offsets 64-bit; ImageMagick here reads neither, and fails
// on such a file with a message that names neither.
constexpr int kFirstXcfVersionNotRead = 4;
inline const std::string kXcfVersionNotRead =
    "it is an XCF of version 4 or later (GIMP 2.10 saves version 11), which ImageMagick here does not read; "
    "export it from GIMP as PNG";
// An XCF's canvas, from its header: ImageMagick reads each layer at its own
// size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> xcfCanvas(const std::string &bytes);
// Each layer's opacity, 0 to 1, top first as the file lists them; none
// where the file cannot be walked.
std::vector<double> xcfLayerOpacities(const std::string &bytes);
// Samples taken as sRGB: a gAMA of 1.0 makes ImageMagick call them linear
// RGB or linear grey, and they are kept as they are (the gamma is dealt with
// apart); other colour spaces (CMYK, grey) are converted.
void asSrgbSamples(Magick::Image &image);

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
// A budget of processor time rather than of the clock, so that a loaded
// machine gets the same work done, only later: SIGXCPU after `seconds`,
// SIGKILL a second on if that is caught and ignored.
void limitProcessorTime(unsigned seconds);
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

// A GIF's first frame that is not its whole logical screen (an offset, or a
// smaller frame), put where viewers show it: on the logical screen, clear
// around it. The image library draws the frame alone, at 0,0. Says where it
// was, or nothing for a frame that is the whole screen.
struct FrameOnItsScreen {
    long x = 0, y = 0;
    std::size_t screen_width = 0, screen_height = 0;
};
std::optional<FrameOnItsScreen> placeOnItsLogicalScreen(Magick::Image &image);

// A 32-bit BMP (BI_RGB) whose fourth byte is 0 in every pixel. The format
// calls that byte unused, and viewers show such a file opaque; the image
// library takes it as alpha and draws nothing of it.
bool isBmpWithAnAllZeroFourthByte(const std::string &bytes);
// A BMP in the screen's own layout, as prepare --fast writes it: 16 bits
// with the masks of 5-6-5 (BI_BITFIELDS).
bool isBmpInTheScreensOwnLayout(const std::string &bytes);

// A PNG's chunks before its pixels (the first IDAT), where its colour
// information is: each one's type and data, in order; none for a file that is
// not a PNG.
struct PngChunk {
    std::string type, data;
};
std::vector<PngChunk> pngChunksBeforeThePixels(const std::string &bytes);

// A picture turned upright as its EXIF orientation says, as viewers turn it;
// the orientation it was turned by, or 0 where it was upright.
int turnUpright(Magick::Image &image);

// The gamma a PNG's gAMA chunk gives its samples, where a colour-managed
// viewer shows them otherwise than they are: not the screen's own (1/2.2,
// within 5 %, the margin inside which libpng, and so every viewer on it,
// leaves the samples as they are), and no sRGB or iCCP chunk that a viewer
// would take instead.
// The device shows the samples as they are.
std::optional<double> pngGammaToCorrect(const std::string &bytes);
// What such a viewer shows for sample `value`: decoded to light by the
// file's gamma, encoded for a 2.2 screen.
std::uint8_t asAViewerShows(std::uint8_t value, double file_gamma);

// A decoder's message as words for a sentence: ImageMagick's "client: what
// `file' @ error/coder.c/Function/line" as "what `file'", on one line.
std::string decoderSays(const std::string &message);

}  // namespace tools
