// The facts about a picture that decide what the screen shows: its format
// by signature, its size, alpha and colour key as the image library loads it.

#include "preview.h"

#include "fast_form_figures.h"

#include "harness.h"
#include "formats.h"
#include "imagemagick.h"
#include "process.h"

#include <SDL_image.h>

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

// The formats the device's SDL_image 1.2.4 knows by their signature. The
// library here, and the device build under qemu-arm, read more; the static
// device executable reads exactly these.
bool readByTheDevice(const std::string &format)
{
    // A format that kSignatures detects but this list lacks, such as TIFF, XCF or WEBP, gives
    // false.
    for (const char *known : {"BMP", "PNM", "XPM", "PCX", "GIF", "JPEG", "ILBM", "PNG"})
        if (format == known)
            return true;
    // True here does not mean the picture can be shown: an empty name is what detectedFormat
    // returns when nothing matched.
    return format.empty() || format == "TGA";  // not shown anywhere: said as it is
}

// --- Facts about the picture, read with the same image library the program uses.

struct Signature {
    // readByTheDevice, printFormat, fastFormGain and judgeLoaded compare this exact spelling, so a
    // name changed here must change there too.
    const char *name;
    int (*matches)(SDL_RWops *);
};

// In the order in which the library tries them; TGA is missing because it is
// taken only when the file name says so, which "donein.png" never does.
const Signature kSignatures[] = {
    {"CUR", IMG_isCUR}, {"ICO", IMG_isICO}, {"BMP", IMG_isBMP}, {"GIF", IMG_isGIF}, {"JPEG", IMG_isJPG},
    {"ILBM", IMG_isLBM}, {"PCX", IMG_isPCX}, {"PNG", IMG_isPNG}, {"PNM", IMG_isPNM}, {"TIFF", IMG_isTIF},
    {"XCF", IMG_isXCF},  {"XPM", IMG_isXPM}, {"XV", IMG_isXV},   {"WEBP", IMG_isWEBP},
};

// Returns the name of the first signature that matches, "TGA" when only the TGA loader accepts the
// file, and an empty string when nothing does. A file that cannot be opened also gives the empty
// string, so the result does not tell the two cases apart.
std::string detectedFormat(const std::filesystem::path &picture)
{
    SDL_RWops *file = SDL_RWFromFile(picture.c_str(), "rb");
    if (file == nullptr)
        return {};
    std::string found;
    for (const Signature &signature : kSignatures)
        if (found.empty() && signature.matches(file))
            found = signature.name;
    // TGA has no signature to test, so a full load is the test; only its success matters and the
    // surface is freed at once.
    if (found.empty()) {
        // The loader reads from the current position, so the stream must be back at the start
        // after the checks above.
        SDL_RWseek(file, 0, RW_SEEK_SET);
        if (SDL_Surface *tga = IMG_LoadTGA_RW(file)) {
            SDL_FreeSurface(tga);
            found = "TGA";
        }
    }
    // IMG_LoadTGA_RW leaves the stream open whether it succeeds or fails, so it is closed once,
    // here.
    SDL_RWclose(file);
    return found;
}

// Width and height are judged separately, so one picture can be cut on one side and short on the
// other: 400x200 gives "80 columns on the right are cut off; a black margin of 40 rows at the
// bottom".
std::string sizeFact(const SDL_Surface *picture)
{
    const int w = picture->w, h = picture->h;
    std::string fact = "size: " + std::to_string(w) + "x" + std::to_string(h);
    if (w == kScreenWidth && h == kScreenHeight)
        return fact + ", fills the 320x240 screen exactly";
    std::vector<std::string> notes;
    if (w > kScreenWidth)
        notes.push_back(std::to_string(w - kScreenWidth) + " columns on the right are cut off");
    if (h > kScreenHeight)
        notes.push_back(std::to_string(h - kScreenHeight) + " rows at the bottom are cut off");
    if (w < kScreenWidth)
        notes.push_back("a black margin of " + std::to_string(kScreenWidth - w) + " columns on the right");
    if (h < kScreenHeight)
        notes.push_back("a black margin of " + std::to_string(kScreenHeight - h) + " rows at the bottom");
    // An exact fit has returned above, so at least one note follows the colon.
    fact += " against the 320x240 screen, placed at the top-left corner:";
    for (std::size_t i = 0; i < notes.size(); ++i)
        fact += (i ? "; " : " ") + notes[i];
    return fact;
}

// The library's own decode, as 8-bit RGBA; pixels of a colour key are clear.
std::vector<std::uint8_t> rgbaOf(SDL_Surface *picture)
{
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(picture->w) * picture->h * 4);
    const SDL_PixelFormat *format = picture->format;
    const bool keyed = picture->flags & SDL_SRCCOLORKEY;
    // The pixels of some surfaces, RLE-encoded ones for instance, may be read only while locked.
    SDL_LockSurface(picture);
    for (int y = 0; y < picture->h; ++y) {
        // Rows are stepped by pitch, not by width, because a row may end in padding bytes.
        const auto *row = static_cast<const std::uint8_t *>(picture->pixels) + y * picture->pitch;
        for (int x = 0; x < picture->w; ++x) {
            // A pixel takes 1 to 4 bytes; the bytes memcpy does not fill must be 0, or the key
            // comparison below would fail at random.
            std::uint32_t pixel = 0;
            std::memcpy(&pixel, row + x * format->BytesPerPixel, format->BytesPerPixel);
            std::uint8_t *out = &rgba[(static_cast<std::size_t>(y) * picture->w + x) * 4];
            SDL_GetRGBA(pixel, picture->format, &out[0], &out[1], &out[2], &out[3]);
            // The key is compared as the raw pixel value, which for a palette picture is the
            // index: another index holding the same colour stays opaque.
            if (keyed && pixel == format->colorkey)
                out[3] = 0;
        }
    }
    SDL_UnlockSurface(picture);
    return rgba;
}

// Without an alpha channel the counts keep their defaults and the pixels are not decoded;
// alphaFact and judgeLoaded therefore look at `channel` before the numbers.
AlphaCounts countAlpha(SDL_Surface *picture)
{
    AlphaCounts alpha;
    // Both are needed: the flag may also stand for one alpha over the whole surface, with no alpha
    // bits in the pixels.
    if (!(picture->flags & SDL_SRCALPHA) || picture->format->Amask == 0)
        return alpha;
    alpha.channel = true;
    const std::vector<std::uint8_t> rgba = rgbaOf(picture);
    for (std::size_t i = 3; i < rgba.size(); i += 4) {
        alpha.partly += rgba[i] != 0 && rgba[i] != 255;
        // Pixels of the colour key count here too, since rgbaOf sets their alpha to 0.
        alpha.clear += rgba[i] == 0;
    }
    alpha.all = static_cast<long>(picture->w) * picture->h;
    return alpha;
}

std::string alphaFact(const AlphaCounts &alpha)
{
    if (!alpha.channel)
        return "alpha: none";
    return "alpha: a channel; " + std::to_string(alpha.partly) + " of " + std::to_string(alpha.all) +
           " pixels are partly transparent and move toward their colour cycle after cycle, " +
           std::to_string(alpha.clear) + " are fully transparent and stay black";
}

std::string keyFact(const SDL_Surface *picture)
{
    if (!(picture->flags & SDL_SRCCOLORKEY))
        return "colour key: none";
    Uint8 r, g, b;
    // colorkey is a pixel value in the surface's own format, or a palette index, so it has to be
    // translated before it can be told as RGB.
    SDL_GetRGB(picture->format->colorkey, picture->format, &r, &g, &b);
    char text[128];
    std::snprintf(text, sizeof text, "colour key: RGB %u,%u,%u; pixels of that colour are never drawn and stay black",
                  r, g, b);
    return text;
}


// Signal 11 gives "SIGSEGV"; a number without an abbreviation, where sigabbrev_np returns null,
// gives "signal N".
std::string signalName(int signo)
{
    const char *abbreviation = sigabbrev_np(signo);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(signo);
}

void printFormat(const std::string &format, const std::filesystem::path &picture)
{
    if (format == "TGA")
        std::cout << "format: TGA, which is known only by a name ending in .tga; as donein.png it is "
                     "not shown and the screen stays black\n";
    else if (format.empty())
        std::cout << "format: not a picture the image library recognises; it is not shown and the screen "
                     "stays black\n";
    else if (format == "BMP" && tools::isBmpInTheScreensOwnLayout(readFile(picture)))
        std::cout << "format: BMP, detected by its signature; 16 bits in the screen's own 5-6-5 layout, so the "
                     "image library loads it with a read and each cycle draws it with a copy, the fastest form\n";
    else
        std::cout << "format: " << format << ", detected by its signature\n";
}

// The advice to use the fast form, with figures worked out from kForms and kFast. For PNG the gain
// runs from 8.025000 / 1.188168 to 10.397082 / 1.184916, told as "6.8-8.8x", and a redraw is
// 0.933921 / 0.033450, told as "28x".
std::string fastFormGain(const std::string &format)
{
    const auto decimals = [](double value, int places) {
        char said[32];
        std::snprintf(said, sizeof said, "%.*f", places, value);
        return std::string(said);
    };
    // "LOW-HIGH", or one figure where both are the same.
    const auto span = [&](double low, double high, int places) {
        // The rounded texts are compared, not the numbers, so the range collapses whenever both
        // ends print alike.
        return decimals(low, places) + (decimals(high, places) == decimals(low, places) ? "" : "-" + decimals(high, places));
    };
    using measured::kFast;
    for (const measured::Form &form : measured::kForms)
        if (format == form.format)
            return "faster: tools/prepare --fast PICTURE donein.png writes the picture as a 153,668-byte BMP in the "
                   "LCD's own layout: on the board it is up " +
                   span(form.first_frame_fewest / kFast.first_frame_most, form.first_frame_most / kFast.first_frame_fewest, 1) +
                   "x sooner than a " + format + " (" + span(kFast.first_frame_fewest, kFast.first_frame_most, 2) +
                   " M instructions from exec to the first frame against " +
                   span(form.first_frame_fewest, form.first_frame_most, 2) + " M), and each redraw is a copy, " +
                   decimals(form.redraw / kFast.redraw, 0) + "x cheaper";
    // A format without measurements gets no advice; judgeLoaded prints nothing for an empty text.
    return "";
}

}  // namespace preview
