// The device build on the emulated board, drawing through the display
// library's framebuffer driver onto a 320x240 LCD at 16 bits per pixel, judged
// by the LCD's pixels. One boot serves all the cases of a run: the guest runs
// them in turn as the cases ask over the serial line.

#include "board.h"
#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

using namespace harness;
using namespace pictures;
using namespace expectations;

namespace {

using expectations::operator<<;

// Generous: the emulated processor is slow, and slower still on a busy machine.
constexpr auto kStartTimeout = 20s;

struct Fixture {
    const char *name;
    Image picture;
    PngKind kind;
};

const std::vector<Fixture> &fixtures()
{
    static const std::vector<Fixture> all{
        {"exact", gradient(320, 240), PngKind::Rgb},
        {"smaller", gradient(100, 60), PngKind::Rgb},
        {"larger", gradient(400, 300), PngKind::Rgb},
        {"alpha", alphaBands(), PngKind::Rgba},
    };
    return all;
}

const Image &fixture(const std::string &name)
{
    for (const Fixture &f : fixtures())
        if (name == f.name)
            return f.picture;
    throw std::logic_error("no fixture " + name);
}

// The board, booted once for the whole run.
class BoardEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char *folder = std::getenv("SPLASH_BOARD_DIR");
        ASSERT_NE(folder, nullptr) << "SPLASH_BOARD_DIR names the folder that tools/board-image fills";
        std::map<std::string, std::filesystem::path> pictures;
        for (const Fixture &f : fixtures()) {
            writePng(f.picture, pictures_.path() / f.name, f.kind);
            pictures[f.name] = pictures_.path() / f.name;
        }
        board_ = std::make_unique<Board>(Board::Files::in(folder), pictures);
        ASSERT_EQ(board_->framebuffer(), "320,240,16") << "the LCD is not 320x240 at 16 bpp";
    }
    void TearDown() override { board_.reset(); }
    static Board &board() { return *board_; }

private:
    TempDir pictures_;
    static inline std::unique_ptr<Board> board_;
};

class OnTheBoard : public ::testing::Test {
protected:
    Board &board = BoardEnvironment::board();

    void start(const std::string &picture)
    {
        ASSERT_EQ(board.command("start " + picture), "started");
    }

    ::testing::AssertionResult lcdBecomes(const Screen &expected, Clock::duration timeout = kStartTimeout)
    {
        return screenBecomes([&] { return board.screendump(); }, expected, timeout);
    }
};

struct PlacementCase {
    const char *name;
};

class Placement : public OnTheBoard, public ::testing::WithParamInterface<PlacementCase> {};

TEST_P(Placement, LcdHoldsThePictureAtTheTopLeftClipped)
{
    start(GetParam().name);
    EXPECT_TRUE(lcdBecomes(expectedScreen(fixture(GetParam().name))));
    EXPECT_EQ(board.command("status"), "running");
}

INSTANTIATE_TEST_SUITE_P(Sizes, Placement,
                         ::testing::Values(PlacementCase{"exact"}, PlacementCase{"smaller"}, PlacementCase{"larger"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(OnTheBoard, MissingPictureLeavesTheLcdBlackAndTheProgramRunning)
{
    // After a picture, so that black means the program cleared the screen.
    start("exact");
    ASSERT_TRUE(lcdBecomes(expectedScreen(fixture("exact"))));
    start("none");
    EXPECT_TRUE(lcdBecomes(Screen(kScreenWidth * kScreenHeight, 0)));
    sleepFor(1500ms);
    EXPECT_TRUE(lcdBecomes(Screen(kScreenWidth * kScreenHeight, 0), 0s));
    EXPECT_EQ(board.command("status"), "running");
}

TEST_F(OnTheBoard, AlphaBuildsUpOverTheCycles)
{
    // Over black: the last case's screen is cleared by the new mode.
    start("alpha");
    expectAlphaBuildUp([&] { return board.screendump(); }, kStartTimeout);
}

TEST_F(OnTheBoard, WritingStraightIntoTheFramebufferIsRepairedWithinASecond)
{
    start("exact");
    const Screen expected = expectedScreen(fixture("exact"));
    ASSERT_TRUE(lcdBecomes(expected));
    ASSERT_EQ(board.command("scribble"), "scribbled 0") << "the paint did not land in /dev/fb0";
    EXPECT_TRUE(lcdBecomes(expected, 1300ms));
}

struct SignalCase {
    const char *name;
    std::string answer_after;  // the program's status a moment after the signal
};

class Signals : public OnTheBoard, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(Signals, EndTheProgramOnlyWhenTheyShould)
{
    start("exact");
    const Screen expected = expectedScreen(fixture("exact"));
    ASSERT_TRUE(lcdBecomes(expected));
    ASSERT_EQ(board.command(std::string("signal ") + GetParam().name), "signalled");
    const bool ends = GetParam().answer_after != "running";
    std::string status;
    waitUntil([&] { return (status = board.command("status")) != "running"; }, ends ? 10s : 1500ms, 100ms);
    EXPECT_EQ(status, GetParam().answer_after);
    if (!ends) {
        EXPECT_TRUE(lcdBecomes(expected, 0s));
    }
}

INSTANTIATE_TEST_SUITE_P(Each, Signals,
                         ::testing::Values(SignalCase{"TERM", "running"}, SignalCase{"INT", "running"},
                                           SignalCase{"QUIT", "signal 3"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new BoardEnvironment);
    return RUN_ALL_TESTS();
}
