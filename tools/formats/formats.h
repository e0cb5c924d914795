// A picture file's own facts, read from its bytes: its format by its
// signature, as the image library finds it; the fields of its header and
// chunks that decide how it is shown; and the two formats ImageMagick has no
// coder for, decoded to PPM. Nothing here decides a colour.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// A file's field of SIZE bytes at AT: little-endian (a BMP's), or
// big-endian (a PNG's, an XCF's). The caller has checked that it is there.
std::uint32_t little(const std::string &bytes, std::size_t at, int size);
std::uint64_t big(const std::string &bytes, std::size_t at, int size);

// The raster format of the bytes by their signature, as the image library
// finds it (PNG, JPEG, GIF, BMP, TIFF, WEBP, XCF, PNM, PAM, PCX, XPM, ICO,
// CUR, XV, ILBM); empty for anything else.
std::string byItsSignature(const std::string &bytes);
// A PNG as the tools hand it to a decoder: its text chunks (tEXt, zTXt,
// iTXt) left out, and an ICC profile that inflates past any real profile's
// size (a few MB): what a decoder would inflate into memory, whatever the
// picture's size, and what no picture shown on an LCD needs. Other bytes, a
// damaged file's included, stay as they are.
std::string pngWithoutItsText(const std::string &bytes);
constexpr std::size_t kMaxIccProfileBytes = 4u << 20;

// XV's thumbnail as a PPM; throws "cannot read PATH: ..." where its header
// is damaged or says more than `max_pixels`.
std::string xvThumbnailAsPpm(const std::string &bytes, const std::filesystem::path &path, long max_pixels);
// An ILBM (PATH, its BYTES) as netpbm's ilbmtoppm reads it: a PPM, or for one with a mask
// plane a PAM whose alpha is the mask; throws where it reads none.
std::string ilbmAsPpm(const std::filesystem::path &path, const std::string &bytes);
// A PCX of one plane of one bit a pixel, and its pixels as a PPM as netpbm's
// pcxtoppm reads them: set bits light, as the viewers and the image library
// show them, where ImageMagick reads the negative.
bool isMonochromePcx(const std::string &bytes);
std::string monochromePcxAsPpm(const std::filesystem::path &path);
// An XPM with each colour given by an X11 name ("DarkSlateGrey", "dark slate
// grey", X11's /etc/X11/rgb.txt, whatever the case) given as #RRGGBB
// instead: ImageMagick knows fewer names, and refuses a file with one it
// does not know.
std::string xpmWithX11ColourNames(const std::string &bytes);

// A PNG's chunks before its pixels (the first IDAT), where its colour
// information is: each one's type and data, in order; none for a file that is
// not a PNG.
struct PngChunk {
    std::string type, data;
};
std::vector<PngChunk> pngChunksBeforeThePixels(const std::string &bytes);

// The gamma a PNG's gAMA chunk gives its samples, where a colour-managed
// viewer shows them otherwise than they are: not the screen's own (1/2.2,
// within 5 %, the margin inside which libpng, and so every viewer on it,
// leaves the samples as they are), and no sRGB or iCCP chunk that a viewer
// would take instead.
// The device shows the samples as they are.
std::optional<double> pngGammaToCorrect(const std::string &bytes);
// The orientation (1 to 8, as EXIF numbers them) an eXIf chunk before a
// PNG's pixels gives it, as Chromium and WebKit read it to turn the picture
// upright; ImageMagick ignores it. One after the pixels is not read, as
// those browsers do not.
std::optional<int> pngExifOrientation(const std::string &bytes);
// A 32-bit BMP (BI_RGB) whose fourth byte is 0 in every pixel. The format
// calls that byte unused, and viewers show such a file opaque; the image
// library takes it as alpha and draws nothing of it.
bool isBmpWithAnAllZeroFourthByte(const std::string &bytes);
// A BMP in the screen's own layout, as prepare --fast writes it: 16 bits
// with the masks of 5-6-5 (BI_BITFIELDS).
bool isBmpInTheScreensOwnLayout(const std::string &bytes);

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
}  // namespace tools
