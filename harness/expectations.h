// Expectations that the cases on every kind of screen share: the virtual X
// display and the emulated board's LCD.
#pragma once

#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

namespace expectations {

// Table cases print as their names, in test listings and failures alike; a
// test file brings this in with `using expectations::operator<<;`.
template <class Case, class = decltype(std::declval<Case>().name)>
std::ostream &operator<<(std::ostream &out, const Case &c)
{
    return out << c.name;
}

// "N pixels differ; first at (x,y): 0x...., expected 0x...."
std::string describeDifference(const harness::Screen &actual, const harness::Screen &expected);

// The largest difference of one channel between two RGB565 values.
int channelDistance(std::uint16_t a, std::uint16_t b);

// Polls the screen until it equals the expected one.
::testing::AssertionResult screenBecomes(const std::function<harness::Screen()> &read,
                                         const harness::Screen &expected, harness::Clock::duration timeout);

// Four bands of one colour, 80 pixels wide: opaque, fully transparent, and two
// partly transparent.
pictures::Image alphaBands();

// Waits for the first frame (the opaque band right), then reads the screen
// once a second for `cycles` cycles in all, and checks the build-up: opaque
// pixels right from the first cycle, transparent ones black, partly
// transparent ones moving toward their colour and never past it.
void expectAlphaBuildUp(const std::function<harness::Screen()> &read, harness::Clock::duration start_timeout,
                        int cycles = 5);

// Pictures in every format that the image library knows by its signature,
// and TGA, which it never takes from a name ending in ".png".
enum class Shown { Exactly, WithinJpegError, Never };

struct FormatCase {
    const char *name;
    std::function<pictures::Image()> make;
    std::function<void(const pictures::Image &, const std::filesystem::path &)> write;
    Shown shown;  // by Debian's SDL_image 1.2.12, the library of the builds on X
    // The device's SDL_image 1.2.4 reads it: the static device build, which
    // has only those formats, otherwise leaves the screen black.
    bool on_the_device = true;
};

const std::vector<FormatCase> &formatCases();

// Polls the screen until it is within JPEG's error of the expected one: no
// channel more than two steps off anywhere.
::testing::AssertionResult screenNear(const std::function<harness::Screen()> &read,
                                      const harness::Screen &expected, harness::Clock::duration timeout);

// Pictures of every kind that tools/prepare takes, made in code; `check`
// looks at the prepared 320x240 picture for what the case is about.
struct PrepareCase {
    const char *name;
    std::function<void(const std::filesystem::path &)> make;
    std::function<void(const pictures::Image &prepared)> check;
};

const std::vector<PrepareCase> &prepareCases();
// Three layers, top first: a half-opaque blue one at 60,40, a hidden red one
// over the whole canvas, a gradient under them.
std::vector<pictures::XcfLayer> xcfLayers();

// Every pixel a colour that the 16-bit screen shows as it is.
::testing::AssertionResult exactOnTheScreen(const pictures::Image &image);

// What one of netpbm's readers (ilbmtoppm, pcxtoppm) makes of PATH: a
// decoder that shares no code with the tools or the image library.
pictures::Image netpbmReads(const std::string &reader, const std::filesystem::path &path);
// IMAGE as netpbm's ppmtoilbm writes it with OPTIONS (its own: "-fixplanes
// 3", "-ham6", "-24force"), with MASK (a PBM, set where the picture shows)
// as its mask plane unless empty; and a mask of 8-pixel squares, every
// other one set.
void writeIlbmByNetpbm(const pictures::Image &image, const std::vector<std::string> &options,
                       const std::filesystem::path &path, const std::string &mask = "");
std::string checkerboardMask(int width, int height);

}  // namespace expectations
