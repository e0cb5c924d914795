/*
 * Lays out captured 16-bit screens in one RGB buffer and writes it as a PNG. The buffer starts out
 * as plain background, each frame is widened into its own column, and a number is drawn above it
 * if labels are asked for. Only then does libpng see the buffer, in a single call, and a failed
 * write is thrown as an exception.
 */
#include "lcd_png.h"

#include "pictures.h"

#include <cstring>
#include <png.h>
#include <stdexcept>

namespace tools {
namespace {

using namespace harness;

// Digits 0-9 in a 3x5 pixel font, a row of three bits each, top row first.
constexpr std::uint16_t kDigits[10] = {0x7b6f, 0x2c97, 0x73e7, 0x73cf, 0x5bc9,
                                       0x79cf, 0x79ef, 0x7249, 0x7bef, 0x7bcf};
// Room for a digit 10 pixels high with 4 free rows above and below.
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
    // Must not be negative: a minus sign has no entry in kDigits.
    const std::string digits = std::to_string(number);
    for (std::size_t d = 0; d < digits.size(); ++d)
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col)
                if (kDigits[digits[d] - '0'] >> (14 - row * 3 - col) & 1)
                    for (int dy = 0; dy < 2; ++dy)
                        for (int dx = 0; dx < 2; ++dx) {
                            // A doubled digit is 6 pixels wide, so a step of 8 leaves 2 between
                            // digits.
                            const int x = left + static_cast<int>(d) * 8 + col * 2 + dx;
                            std::memset(&rgb[((top + row * 2 + dy) * width + x) * 3], 0xff, 3);
                        }
}

}  // namespace

// Needs at least one frame, as the width counts one gap fewer than frames: three give 3 * 320 + 2
// * 4 = 968.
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

}  // namespace tools
