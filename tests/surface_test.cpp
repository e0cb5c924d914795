// prepare --fast's picture is for a copy onto the 5-6-5 screen: every image
// library the program runs on must load it into a 16-bit surface of the
// screen's own masks, or each blit converts it after all (and a library that
// reads the masks otherwise shows wrong colours). Each road's library is
// asked through a helper linked the same way as the program there.

#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

using namespace harness;

namespace {

struct Road {
    std::string name;
    std::vector<std::string> command;  // the helper, as that road runs it
};

void PrintTo(const Road &road, std::ostream *out)
{
    *out << road.name;
}

const std::string kDevice = SPLASH_DEVICE_DIR;

std::vector<Road> roads()
{
    std::vector<Road> all{
        {"host", {SPLASH_SURFACE_FORMAT}},
        {"port", {"qemu-arm", kDevice + "/splash_surface_format"}},
        {"port_old_abi", {"qemu-arm", kDevice + "/oabi/splash_surface_format"}},
        {"debian_armel", {"qemu-arm", "-L", kDevice + "/sysroot", kDevice + "/dynamic/splash_surface_format"}},
    };
    if (std::string(SPLASH_SDL12_COMPAT).size() > 0)
        all.push_back({"compat", {"env", "LD_LIBRARY_PATH=" SPLASH_SDL12_COMPAT, SPLASH_SURFACE_FORMAT}});
    return all;
}

class FastPicture : public ::testing::TestWithParam<Road> {};

TEST_P(FastPicture, LoadsInTheScreensOwnLayout)
{
    const TempDir work;
    pictures::writeJpeg(pictures::gradient(400, 300), work.path() / "photo.jpg");
    const Ran prepared = run({SPLASH_PREPARE, "--fast", "photo.jpg", "donein.png"}, work.path());
    ASSERT_EQ(prepared.status.code, 0) << prepared.err;
    std::vector<std::string> command = GetParam().command;
    command.push_back("donein.png");
    const Ran loaded = run(command, work.path(), {}, 300s);
    ASSERT_EQ(loaded.status.code, 0) << loaded.err;
    EXPECT_EQ(loaded.out, "16 f800 07e0 001f 0000\n");
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, FastPicture, ::testing::ValuesIn(roads()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
