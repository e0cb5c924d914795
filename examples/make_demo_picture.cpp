// Makes examples/donein.png, the project's demo picture: 320x240, a dusk sky
// over hills with a sun, and a strip of colour ramps along the bottom that
// shows how the 16-bit screen bands each channel.
//
//   cmake --build build --target make_demo_picture
//   build/examples/make_demo_picture examples/donein.png

#include "pictures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

using pictures::Image;
using pictures::Rgba;

namespace {

std::uint8_t mix(double a, double b, double t)
{
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * std::clamp(t, 0.0, 1.0)));
}

Rgba sky(int y)
{
    const double t = y / 170.0;
    return {mix(30, 250, t), mix(20, 140, t), mix(90, 80, t), 255};
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_demo_picture OUT.png\n");
        return 2;
    }
    Image image = pictures::filled(320, 240, {0, 0, 0, 255});
    for (int y = 0; y < 240; ++y) {
        for (int x = 0; x < 320; ++x) {
            Rgba c = sky(y);
            const double sun = std::hypot(x - 220.0, y - 120.0);
            if (sun < 34)
                c = {255, mix(240, 200, sun / 34), mix(200, 90, sun / 34), 255};
            const double far_hill = 150 + 14 * std::sin(x / 23.0) + 6 * std::sin(x / 7.0);
            const double near_hill = 175 + 20 * std::sin(x / 41.0 + 1.3);
            if (y > far_hill)
                c = {mix(90, 60, (y - far_hill) / 40), mix(50, 30, (y - far_hill) / 40), 80, 255};
            if (y > near_hill)
                c = {20, mix(60, 30, (y - near_hill) / 30), 40, 255};
            if (y >= 208) {
                // Three ramps, red, green and blue, each from black to full.
                const std::uint8_t level = static_cast<std::uint8_t>(x * 255 / 319);
                const int band = (y - 208) / 11;
                c = band == 0 ? Rgba{level, 0, 0, 255} : band == 1 ? Rgba{0, level, 0, 255} : Rgba{0, 0, level, 255};
            }
            image.at(x, y) = c;
        }
    }
    pictures::writePng(image, argv[1]);
    return 0;
}
