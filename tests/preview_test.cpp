// The preview tool, run as a picture maker runs it, judged by the PNG it writes
// and the facts it prints.

#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace harness;
using namespace pictures;

namespace {

using expectations::operator<<;

bool operator==(const Rgba &a, const Rgba &b)
{
    return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

class Preview : public ::testing::Test {
protected:
    TempDir work;

    // Extra words before the picture, e.g. --device; SPLASH_PREVIEW_ARGS adds
    // its own (words split at spaces), so that the same cases run the device
    // build.
    Process &run(std::vector<std::string> args, bool new_session = false)
    {
        std::vector<std::string> argv{SPLASH_PREVIEW};
        if (const char *extra = std::getenv("SPLASH_PREVIEW_ARGS"); extra && *extra) {
            std::istringstream words(extra);
            for (std::string word; words >> word;)
                argv.push_back(word);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        preview = std::make_unique<Process>(Process::Options{argv, work.path(), {}, work.path() / "stdout",
                                                             work.path() / "stderr", new_session});
        return *preview;
    }

    // A backstop, not a measure: on --boot each of the two loads is a boot of
    // the emulated board of its own, which a loaded machine stretches past a
    // minute.
    ExitStatus finish()
    {
        const auto status = preview->waitExit(200s);
        if (!status)
            throw std::runtime_error("preview did not end");
        return *status;
    }

    // The picture MAKE writes, previewed as a picture maker runs it with a
    // 3 s load time, in a session of its own: how it ended, or nothing if it
    // hung.
    std::optional<ExitStatus> previewOf(const std::function<void(const std::filesystem::path &)> &make)
    {
        make(work.path() / "picture");
        return run({"--load-seconds", "3", "picture", "out.png"}, true).waitExit(60s);
    }

    // What the preview printed, led by a newline, so that "\nLINE" finds a
    // line by its start.
    std::string printed() const { return "\n" + preview->capturedStdout(); }

    std::unique_ptr<Process> preview;
};

// prepare --fast's picture, a 565 BMP under the name donein.png: the screen
// (the LCD, on the board's roads) holds exactly what the PNG that prepare
// writes of the same picture shows.
TEST_F(Preview, ShowsPreparesFastPictureExactly)
{
    writeJpeg(gradient(400, 300), work.path() / "photo.jpg");
    ASSERT_EQ(harness::run({SPLASH_PREPARE, "photo.jpg", "png.png"}, work.path()).status.code, 0);
    const Ran fast = harness::run({SPLASH_PREPARE, "--fast", "photo.jpg", "donein.png"}, work.path());
    ASSERT_EQ(fast.status.code, 0) << fast.err;
    // 66 bytes of headers and masks, 2 to bring the rows to a word, then
    // 320x240 pixels of 2 bytes.
    const std::string bytes = readFile(work.path() / "donein.png");
    EXPECT_EQ(bytes.size(), 153668u);
    EXPECT_EQ(bytes.substr(10, 4), std::string("\x44\0\0\0", 4)) << "the rows start at byte 68";
    EXPECT_EQ(bytes.substr(0, 2), "BM");
    run({"donein.png", "out.png"});
    const ExitStatus status = finish();
    EXPECT_EQ(status.code, 0) << preview->capturedStdout() << preview->capturedStderr();
    EXPECT_NE(preview->capturedStdout().find("format: BMP, detected by its signature; 16 bits in the screen's own "
                                             "5-6-5 layout"),
              std::string::npos)
        << preview->capturedStdout();
    EXPECT_NE(preview->capturedStdout().find("\nverdict: shows exactly"), std::string::npos)
        << preview->capturedStdout();
    EXPECT_EQ(expectedScreen(readPng(work.path() / "out.png")), expectedScreen(readPng(work.path() / "png.png")));
}

TEST_F(Preview, WritesTheScreenAsTheLcdShowsIt)
{
    const Image picture = gradient(400, 200);
    writePng(picture, work.path() / "my.png");
    run({"my.png", "out.png"});
    const ExitStatus status = finish();
    ASSERT_EQ(status.code, 0) << preview->capturedStderr();

    const Image out = readPng(work.path() / "out.png");
    ASSERT_EQ(out.width, kScreenWidth);
    ASSERT_EQ(out.height, kScreenHeight);
    const Screen expected = expectedScreen(picture);
    int wrong = 0;
    for (int i = 0; i < kScreenWidth * kScreenHeight; ++i)
        wrong += !(out.pixels[i] == lcdColour(expected[i]));
    EXPECT_EQ(wrong, 0) << "pixels that differ from the picture's 16-bit quantization";
}

// Half-transparent, on black: its first cycle over the black of a fresh
// mode, the same in both loads on every road (a board's boot included).
TEST_F(Preview, ShowsAHalfTransparentPictureExactly)
{
    writePng(filled(200, 100, {200, 100, 50, 128}), work.path() / "half.png", PngKind::Rgba);
    run({"half.png", "out.png"});
    ASSERT_EQ(finish().code, 0) << preview->capturedStdout() << preview->capturedStderr();
    EXPECT_NE(preview->capturedStdout().find("\nverdict: shows exactly"), std::string::npos)
        << preview->capturedStdout();
}

TEST_F(Preview, FramesShowTheAlphaBuildUpCycleByCycle)
{
    Image picture = filled(320, 240, {255, 255, 255, 128});
    for (int x = 0; x < 160; ++x)
        for (int y = 0; y < 240; ++y)
            picture.at(x, y).a = 255;
    writePng(picture, work.path() / "alpha.png", PngKind::Rgba);
    run({"--frames", "--seconds", "3", "alpha.png", "frames.png"});
    ASSERT_EQ(finish().code, 0) << preview->capturedStderr();

    const Image out = readPng(work.path() / "frames.png");
    const int frames = 3;
    ASSERT_GT(out.height, kScreenHeight);
    const int gap = (out.width - frames * kScreenWidth) / (frames - 1);
    ASSERT_EQ(out.width, frames * kScreenWidth + (frames - 1) * gap);
    const int top = out.height - kScreenHeight;
    int previous = -1;
    for (int f = 0; f < frames; ++f) {
        const int left = f * (kScreenWidth + gap);
        EXPECT_EQ(out.at(left + 10, top + 100).r, 255) << "opaque half, cycle " << f + 1;
        const int partly = out.at(left + 250, top + 100).r;
        EXPECT_GT(partly, previous) << "the partly transparent half did not brighten in cycle " << f + 1;
        EXPECT_LT(partly, 255);
        previous = partly;
    }
}

struct FactsCase {
    const char *name;
    std::function<void(const std::filesystem::path &)> make;
    std::vector<std::string> expected_lines;  // each the start of one printed line
};

class Facts : public Preview, public ::testing::WithParamInterface<FactsCase> {};

TEST_P(Facts, ArePrintedOneALine)
{
    GetParam().make(work.path() / "picture");
    run({"picture", "out.png"});
    finish();
    const std::string printed = "\n" + preview->capturedStdout();
    for (const std::string &line : GetParam().expected_lines)
        EXPECT_NE(printed.find("\n" + line), std::string::npos) << "missing: " << line << "\nprinted:\n" << printed;
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, Facts,
    ::testing::Values(
        FactsCase{"oversize",
                  [](const auto &path) { writePng(gradient(400, 250), path); },
                  {"format: PNG, detected by its signature",
                   "size: 400x250 against the 320x240 screen, placed at the top-left corner: 80 columns on the right "
                   "are cut off; 10 rows at the bottom are cut off",
                   "alpha: none", "colour key: none"}},
        FactsCase{"smaller",
                  [](const auto &path) { writeBmp(gradient(300, 240), path); },
                  {"format: BMP, detected by its signature",
                   "size: 300x240 against the 320x240 screen, placed at the top-left corner: a black margin of 20 "
                   "columns on the right"}},
        FactsCase{"alpha",
                  [](const auto &path) {
                      Image image = filled(320, 240, {10, 20, 30, 255});
                      for (int x = 0; x < 320; ++x) {
                          image.at(x, 0).a = 0;
                          image.at(x, 1).a = 100;
                      }
                      writePng(image, path, PngKind::Rgba);
                  },
                  {"size: 320x240, fills the 320x240 screen exactly",
                   "alpha: a channel; 320 of 76800 pixels are partly transparent and move toward their colour cycle "
                   "after cycle, 320 are fully transparent and stay black"}},
        FactsCase{"colour_key",
                  [](const auto &path) {
                      Image image = filled(32, 32, {255, 0, 255, 255});
                      image.at(0, 0) = {1, 2, 3, 255};
                      writePngWithKey(image, {255, 0, 255, 255}, path);
                  },
                  {"colour key: RGB 255,0,255; pixels of that colour are never drawn and stay black"}},
        FactsCase{"tga",
                  [](const auto &path) { writeTga(gradient(320, 240), path); },
                  {"format: TGA, which is known only by a name ending in .tga; as donein.png it is not shown"}},
        FactsCase{"unknown_content",
                  [](const auto &path) { writeText(path, "hello\n"); },
                  {"format: not a picture the image library recognises; it is not shown"}},
        FactsCase{"corrupt_png",
                  [](const auto &path) {
                      writePng(gradient(64, 64), path);
                      std::filesystem::resize_file(path, 100);
                  },
                  {"format: PNG by its signature, but it does not decode"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Every process still in the session that the preview led.
std::vector<int> sessionMembers(int session)
{
    std::vector<int> members;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = readFile(entry.path() / "stat");
        const auto end_of_name = stat.rfind(')');
        if (end_of_name == std::string::npos)
            continue;
        char state;
        int ppid, pgrp, sid;
        if (std::sscanf(stat.c_str() + end_of_name + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) == 4 &&
            sid == session && state != 'Z')
            members.push_back(std::stoi(entry.path().filename()));
    }
    return members;
}



// The fast form's gain is advised where it shows the same picture: an
// opaque PNG or JPEG that shows exactly; not for a picture whose alpha or
// colour key the 565 BMP would lose, nor for one already in that form.
struct AdviceCase {
    const char *name;
    std::function<void(const std::filesystem::path &)> make;
    bool advised;
};

class FastFormAdvice : public Preview, public ::testing::WithParamInterface<AdviceCase> {};

TEST_P(FastFormAdvice, OnlyWhereTheFastFormShowsThePicture)
{
    ASSERT_TRUE(previewOf(GetParam().make).has_value()) << "the preview hung";
    ASSERT_NE(printed().find("\nverdict: shows exactly"), std::string::npos) << printed();
    EXPECT_EQ(printed().find("\nfaster: tools/prepare --fast PICTURE donein.png") != std::string::npos,
              GetParam().advised)
        << printed();
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, FastFormAdvice,
    ::testing::Values(AdviceCase{"opaque_png", [](const auto &path) { writePng(gradient(320, 240), path); }, true},
                      AdviceCase{"jpeg", [](const auto &path) { writeJpeg(gradient(320, 240), path); }, true},
                      AdviceCase{"png_with_alpha",
                                 [](const auto &path) { writePng(alphaGradient(), path, PngKind::Rgba); }, false},
                      AdviceCase{"png_with_a_colour_key",
                                 [](const auto &path) {
                                     Image image = filled(32, 32, {255, 0, 255, 255});
                                     image.at(0, 0) = {1, 2, 3, 255};
                                     writePngWithKey(image, {255, 0, 255, 255}, path);
                                 },
                                 false},
                      AdviceCase{"already_the_fast_form",
                                 [](const auto &path) { writeBmp565(gradient(320, 240), path); }, false},
                      AdviceCase{"gif", [](const auto &path) { writeGif(squares(), path); }, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The verdict is the picture's, not the moment's: each of ten varied valid
// files, previewed twenty times, five at a time, gets one verdict every time.
TEST(PreviewVerdicts, AreTheSameFromRunToRun)
{
    const TempDir work;
    const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path &)>>> files{
        {"rgb.png", [](const auto &path) { writePng(gradient(320, 240), path); }},
        {"alpha.png", [](const auto &path) { writePng(alphaGradient(), path, PngKind::Rgba); }},
        {"palette.png", [](const auto &path) { writePng(squares(), path, PngKind::Palette); }},
        {"linear_grey.png",
         [](const auto &path) { writePngOfColourType(gradient(320, 240), PngColour::Grey, 16, {1.0}, false, path); }},
        {"photo.jpg", [](const auto &path) { writeJpeg(gradient(400, 300), path); }},
        {"squares.gif", [](const auto &path) { writeGif(squares(), path); }},
        {"rgb.bmp", [](const auto &path) { writeBmp(gradient(300, 200), path); }},
        {"squares.xpm", [](const auto &path) { writeXpm(squaresOf(200), path); }},
        {"squares.pcx", [](const auto &path) { writePcx(squares(), path); }},
        {"rgb.ppm", [](const auto &path) { writePnm(gradient(320, 240), path); }},
    };
    constexpr int kRuns = 20, kAtOnce = 5;
    std::vector<std::pair<std::string, int>> previews;  // file, run
    for (const auto &[name, make] : files) {
        make(work.path() / name);
        for (int run = 0; run < kRuns; ++run)
            previews.emplace_back(name, run);
    }
    std::map<std::string, std::map<std::string, int>> verdicts;  // file: verdict, count
    std::mutex counted;
    std::atomic<std::size_t> next{0};
    const auto previewSome = [&] {
        for (std::size_t at; (at = next++) < previews.size();) {
            const auto &[name, run] = previews[at];
            const std::string out = "out-" + name + "-" + std::to_string(run) + ".png";
            const Ran ran = harness::run({SPLASH_PREVIEW, name, out}, work.path(), {}, 600s);
            std::string verdict = "no verdict (status " + std::to_string(ran.status.code) + "): " + ran.err;
            if (const auto at_verdict = ran.out.find("verdict: "); at_verdict != std::string::npos)
                verdict = ran.out.substr(at_verdict, ran.out.find('\n', at_verdict) - at_verdict);
            const std::lock_guard<std::mutex> lock(counted);
            ++verdicts[name][verdict];
        }
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < kAtOnce; ++i)
        workers.emplace_back(previewSome);
    for (std::thread &worker : workers)
        worker.join();
    for (const auto &[name, seen] : verdicts) {
        std::ostringstream all;
        for (const auto &[verdict, count] : seen)
            all << "\n  " << count << "x " << verdict;
        EXPECT_EQ(seen.size(), 1u) << name << ":" << all.str();
        EXPECT_EQ(seen.begin()->first.rfind("verdict: ", 0), 0u) << name << ":" << all.str();
    }
}

// The verdict of the real library, taken by running the program with the
// picture: each names the way out, and the three faults fail the preview,
// which still ends on time and leaves nothing running.
struct VerdictCase {
    const char *name;
    std::function<void(const std::filesystem::path &)> make;
    std::string verdict;  // the start of the verdict line
    int status;
};

class Verdicts : public Preview, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(Verdicts, NameWhatTheLibraryDoesWithThePicture)
{
    const std::optional<ExitStatus> status = previewOf(GetParam().make);
    ASSERT_TRUE(status.has_value()) << "the preview hung";
    EXPECT_EQ(status->code, GetParam().status) << preview->capturedStderr();
    EXPECT_NE(printed().find("\nverdict: " + GetParam().verdict), std::string::npos) << printed();
    if (GetParam().verdict != "shows exactly") {
        EXPECT_NE(printed().find("tools/prepare"), std::string::npos) << "no way out named";
    }
    EXPECT_TRUE(std::filesystem::exists(work.path() / "out.png"));
    EXPECT_TRUE(waitUntil([&] { return sessionMembers(preview->pid()).empty(); }, 30s))
        << "left running: " << sessionMembers(preview->pid()).size() << " processes";
}

INSTANTIATE_TEST_SUITE_P(
    Pictures, Verdicts,
    ::testing::Values(
        VerdictCase{"plain_png", [](const auto &path) { writePng(gradient(320, 240), path); }, "shows exactly", 0},
        VerdictCase{"grey_with_a_transparent_colour",
                    [](const auto &path) { writeGreyPngWithTransparentColour(greyRamp(), 0, path); },
                    "shows in wrong colours: a grey PNG with a transparent colour", 3},
        VerdictCase{"cmyk_jpeg", [](const auto &path) { writeCmykJpeg(gradient(320, 240), path); },
                    "shows in wrong colours: what the screen shows differs", 3},
        VerdictCase{"xpm_pixel_missing_from_its_colours",
                    writeXpmWithAnUnknownPixel,
                    "takes the splash down: the program died of SIGSEGV while loading the picture", 3},
        VerdictCase{"png_chunk_longer_than_the_file", writePngWithAnIdatPastTheEnd,
                    "never finishes loading: the program had not drawn its first cycle 3 s after it started", 3},
        // Judged on the screen: the library's blit of a 32-bit BMP's alpha
        // rounds up to two steps off; a PNG's comes within its one.
        // EXIF orientation 3 (turned half round): viewers turn it, the library does not.
        VerdictCase{"jpeg_with_exif_orientation",
                    [](const auto &path) { writeJpegWithOrientation(gradient(320, 240), 3, path); },
                    "shows in wrong colours: the file's EXIF orientation (3) has viewers turn it upright; the image "
                    "library ignores it, so the LCD shows it turned",
                    3},
        // A PNG's eXIf turns it for the viewers that read it (Chromium's,
        // WebKit's); the library does not.
        VerdictCase{"png_with_exif_orientation",
                    [](const auto &path) { writePngWithExifOrientation(gradient(320, 240), 3, path); },
                    "shows in wrong colours: the file's EXIF orientation (3) has viewers turn it upright; the image "
                    "library ignores it, so the LCD shows it turned",
                    3},
        // A frame at 60,40 of its logical screen: the library draws it at 0,0.
        VerdictCase{"gif_frame_at_an_offset",
                    [](const auto &path) { writeGifFrameOnAScreen(squaresOf(200), 1, 320, 240, 60, 40, path); },
                    "shows in wrong colours: the GIF's first frame sits at 60,40 on its 320x240 logical screen, "
                    "where viewers show it; the image library draws the frame alone at 0,0",
                    3},
        // Its fourth bytes all 0: viewers show it opaque, the library black.
        VerdictCase{"bmp_32_bit_all_zero_fourth_byte",
                    [](const auto &path) { writeBmp32WithAZeroFourthByte(gradient(320, 240), path); },
                    "shows in wrong colours: the fourth byte of this 32-bit BMP is 0 in every pixel; viewers show the "
                    "picture opaque, and the image library takes that byte as alpha and leaves the screen black",
                    3},
        // The library here loads an XCF's layers fully transparent.
        VerdictCase{"xcf_of_layers", [](const auto &path) { writeXcf(320, 240, expectations::xcfLayers(), path); },
                    "shows in wrong colours: the image library loads this XCF with every pixel fully transparent, so "
                    "the LCD stays black where GIMP shows its visible layers",
                    3},
        VerdictCase{"bmp_32_bit_with_alpha", [](const auto &path) { writeBmp32(alphaGradient(), path); },
                    "shows in wrong colours: what the screen shows differs", 3},
        VerdictCase{"png_with_alpha", [](const auto &path) { writePng(alphaGradient(), path, PngKind::Rgba); },
                    "shows exactly", 0},
        // 16-bit samples: the library keeps the high byte, a second decoder
        // rounds; the same colour either way.
        VerdictCase{"png_16_bit", [](const auto &path) { writePng(gradient(320, 240), path, PngKind::Rgb16); },
                    "shows exactly", 0},
        // True to the eye: a gAMA other than the screen's is named.
        VerdictCase{"linear_gamma_png", [](const auto &path) { writePngWithGamma(gradient(320, 240), 1.0, path); },
                    "shows in wrong colours: the file's gAMA 1.00000 says how its samples are to be shown", 3},
        VerdictCase{"screen_gamma_png",
                    [](const auto &path) { writePngWithGamma(gradient(320, 240), 0.45455, path); }, "shows exactly", 0},
        // Within 5 % of the screen's gamma libpng, and so a viewer on it,
        // shows the samples as they are.
        VerdictCase{"gamma_within_libpngs_margin",
                    [](const auto &path) { writePngWithGamma(gradient(320, 240), 0.47, path); }, "shows exactly", 0},
        // Grey, linear light: the same, its samples taken once as they are.
        VerdictCase{"linear_gamma_grey_png",
                    [](const auto &path) {
                        writePngOfColourType(gradient(320, 240), PngColour::Grey, 8, {1.0}, false, path);
                    },
                    "shows in wrong colours: the file's gAMA 1.00000 says how its samples are to be shown", 3},
        VerdictCase{"linear_gamma_grey_alpha_png",
                    [](const auto &path) {
                        writePngOfColourType(alphaGradient(), PngColour::GreyAlpha, 8, {1.0}, false, path);
                    },
                    "shows in wrong colours: the file's gAMA 1.00000 says how its samples are to be shown", 3},
        // Two gAMA chunks: the first counts, as libpng has it.
        VerdictCase{"two_gammas_png",
                    [](const auto &path) {
                        writePngOfColourType(gradient(320, 240), PngColour::Rgb, 8, {0.45455, 1.0}, false, path);
                    },
                    "shows exactly", 0},
        // ILBM, checked by netpbm's decoder: a palette ILBM whose width is no
        // multiple of 16 is drawn with its padding columns.
        VerdictCase{"ilbm_46_wide", [](const auto &path) { writeIlbm(squaresOf(46), path); },
                    "shows in wrong colours: what the screen shows differs from what the file holds (80 of 76800 "
                    "pixels; at 46,0",
                    3},
        VerdictCase{"ilbm_150_wide", [](const auto &path) { writeIlbm(squaresOf(150), path); },
                    "shows in wrong colours: what the screen shows differs from what the file holds (400 of 76800 "
                    "pixels; at 150,0",
                    3},
        VerdictCase{"ilbm_160_wide", [](const auto &path) { writeIlbm(squaresOf(160), path); }, "shows exactly", 0},
        // Drawn in part by the image library, refused by every other decoder.
        VerdictCase{"gif_cut_off",
                    [](const auto &path) {
                        writeGif(squares(), path);
                        std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
                    },
                    "not checked: no second decoder here reads this GIF (corrupt image); the file is likely damaged",
                    3},
        VerdictCase{"tga", [](const auto &path) { writeTga(gradient(320, 240), path); }, "not shown", 3},
        VerdictCase{"not_a_picture", [](const auto &path) { writeText(path, "hello\n"); }, "not shown", 3}),
    [](const auto &info) { return std::string(info.param.name); });

// The way out named is one that works: tools/prepare where it reads the
// picture, a new export where it does not.
TEST_F(Preview, NamesAWayOutThatWorks)
{
    struct Case {
        const char *file;
        std::function<void(const std::filesystem::path &)> make;
        const char *way;
    };
    const Case cases[] = {
        {"picture.tga", [](const auto &path) { writeTga(gradient(320, 240), path); },
         "the way out: tools/prepare PICTURE donein.png"},
        {"picture.xpm", writeXpmWithAnUnknownPixel, "the way out: tools/prepare PICTURE donein.png"},
        {"notes.txt", [](const auto &path) { writeText(path, "hello\n"); },
         "tools/prepare does not read this file either: export the picture anew from its source, as PNG"},
        // Shown in wrong colours, and larger than the 64 MB prepare reads.
        {"padded.png",
         [](const auto &path) {
             writeGreyPngWithTransparentColour(greyRamp(), 0, path);
             std::filesystem::resize_file(path, 65u << 20);
         },
         "tools/prepare does not read this file either"},
    };
    for (const Case &each : cases) {
        each.make(work.path() / each.file);
        run({each.file, "out.png"});
        EXPECT_EQ(finish().code, 3) << each.file;
        EXPECT_NE(preview->capturedStdout().find(each.way), std::string::npos)
            << each.file << ": " << preview->capturedStdout();
    }
}

// The library here reads TIFF, WebP, XCF, XV, ICO and CUR; the device's does
// not, and the preview of the device says so rather than what the build here
// would show.
TEST_F(Preview, AFormatTheDeviceDoesNotReadIsNotShownOnTheDevice)
{
    writeTiff(gradient(320, 240), work.path() / "picture.tif");
    for (const char *where : {"--device", "--board"}) {
        run({where, "picture.tif", "out.png"});
        EXPECT_EQ(finish().code, 3) << where << ": " << preview->capturedStderr();
        const std::string printed = preview->capturedStdout();
        EXPECT_NE(printed.find("format: TIFF, detected by its signature"), std::string::npos) << printed;
        EXPECT_NE(printed.find("\nverdict: not shown on the device"), std::string::npos) << printed;
        const Image written = readPng(work.path() / "out.png");
        EXPECT_EQ(written.pixels.size(), 320u * 240u);
        EXPECT_TRUE(std::all_of(written.pixels.begin(), written.pixels.end(),
                                [](const Rgba &c) { return c.r == 0 && c.g == 0 && c.b == 0; }))
            << where << ": the device's screen stays black";
    }
    // On this machine's library it is shown.
    run({"picture.tif", "out.png"});
    EXPECT_EQ(finish().code, 0) << preview->capturedStderr();
    EXPECT_NE(preview->capturedStdout().find("verdict: shows exactly"), std::string::npos);
}

// One memory model on every road: the program may hold --memory MiB of data
// on this machine (the kernel's limit), under qemu-arm (the device road's
// screen twin counting the same) and on the board (the kernel's limit there), so that
// each road gives the same verdict, and names memory where it is the cause.
struct MemoryCase {
    const char *name;
    std::function<void(const std::filesystem::path &)> make;
    std::string verdict;  // the whole verdict line
    int status;
};

const MemoryCase kMemoryCases[] = {
    // 1600x1600 24-bit: 7.3 MiB decoded, within 16.
    {"fits", [](const auto &path) { writePng(gradient(1600, 1600), path); },
     "verdict: shows exactly: the LCD will hold the picture's 16-bit quantization", 0},
    // 2400x2400 24-bit: 16.5 MiB decoded, more than 16.
    {"more_than_it_holds", [](const auto &path) { writePng(gradient(2400, 2400), path); },
     "verdict: needs more memory than the device gives: with the 16 MiB of data the program may hold (--memory) "
     "the screen stayed black, with 1024 MiB it drew its first cycle; the way out: tools/prepare PICTURE "
     "donein.png writes a plain PNG that shows exactly",
     3},
    // A header that claims 11000x11000 over a few rows: with memory or
    // without, the decode fails.
    {"claims_a_huge_size", [](const auto &path) { writePngClaimingItsSize(11000, 11000, path); },
     "verdict: not shown; tools/prepare does not read this file either: export the picture anew from its source, "
     "as PNG",
     3},
};

class PreviewOfMemory
    : public ::testing::TestWithParam<std::tuple<MemoryCase, const char *>> {};

TEST_P(PreviewOfMemory, IsTheSameOnEveryRoad)
{
    const auto &[memory_case, road] = GetParam();
    TempDir work;
    memory_case.make(work.path() / "picture.png");
    std::vector<std::string> argv{SPLASH_PREVIEW, "--memory", "16"};
    if (*road)
        argv.push_back(road);
    argv.insert(argv.end(), {"picture.png", "out.png"});
    const Ran ran = harness::run(argv, work.path(), {}, 280s);
    EXPECT_EQ(ran.status.code, memory_case.status) << ran.out << ran.err;
    const auto at = ran.out.find("verdict: ");
    ASSERT_NE(at, std::string::npos) << ran.out << ran.err;
    EXPECT_EQ(ran.out.substr(at, ran.out.find('\n', at) - at), memory_case.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, PreviewOfMemory, ::testing::Combine(::testing::ValuesIn(kMemoryCases), ::testing::Values("", "--device")),
    [](const auto &info) {
        const char *road = std::get<1>(info.param);
        return std::string(std::get<0>(info.param).name) + (*road ? "_device" : "_host");
    });

// The device road's verdict is the shipped executable's fate. Each damaged
// picture of a class that took the image library down, spun it or bloated
// it: the static executable that ships, run here under qemu-arm, dies, never
// pauses, or draws its first cycle and sleeps, and the verdict of --device
// says the same. (Debian's armel build, which the road used to run, dies on
// some of these where the shipped executable lives.)
}  // namespace
namespace pictures {
void PrintTo(const DamagedPicture &picture, std::ostream *out)
{
    *out << picture.name;
}
}  // namespace pictures
namespace {

class DamagedOnTheDeviceRoad : public Preview, public ::testing::WithParamInterface<DamagedPicture> {};

TEST_P(DamagedOnTheDeviceRoad, IsJudgedByTheShippedExecutablesFate)
{
    writeDamagedPicture(GetParam(), work.path() / "donein.png");
    std::string fate;
    {
        TempDir logs;
        Process shipped({{"qemu-arm", SPLASH_DEVICE_STATIC}, work.path(), {{"SDL_VIDEODRIVER", "dummy"}},
                         logs.path() / "out", logs.path() / "err"});
        if (!waitUntil([&] { return !shipped.running() || shipped.asleep(); }, 20s))
            fate = "verdict: never finishes loading";
        else if (!shipped.running())
            fate = "verdict: takes the splash down";
        else
            fate = "asleep";
    }
    run({"--device", "--load-seconds", "20", "donein.png", "out.png"});
    finish();
    const std::string printed = preview->capturedStdout();
    const std::size_t at = printed.find("\nverdict: ");
    ASSERT_NE(at, std::string::npos) << printed << preview->capturedStderr();
    const std::string verdict = printed.substr(at + 1, printed.find('\n', at + 1) - at - 1);
    if (fate == "asleep") {
        EXPECT_EQ(verdict.find("takes the splash down"), std::string::npos) << verdict;
        EXPECT_EQ(verdict.find("never finishes loading"), std::string::npos) << verdict;
    } else {
        EXPECT_EQ(verdict.rfind(fate, 0), 0u) << verdict;
    }
}

INSTANTIATE_TEST_SUITE_P(OnTheDevice, DamagedOnTheDeviceRoad, ::testing::ValuesIn(damagedPictures()),
                         [](const auto &info) { return info.param.name; });

// The same on the emulated board, which the board's suite runs.
INSTANTIATE_TEST_SUITE_P(OnTheBoard, PreviewOfMemory,
                         ::testing::Combine(::testing::ValuesIn(kMemoryCases), ::testing::Values("--board")),
                         [](const auto &info) { return std::string(std::get<0>(info.param).name); });

// A device built on SDL_image 1.2.4 shows pictures of some kinds otherwise
// than the executables here: on a device road the preview says what such a
// device shows, beside what the executable it ran did, and fails where
// either is not the picture. Run on the board, whose LCD is the shipped
// executable's.
struct OldLibraryCase {
    const char *name;
    std::function<void(const std::filesystem::path &)> make;
    std::string on_124;  // the start of what it says of 1.2.4; "" for no such line
    std::string here;    // what it says the executable here did
    int status;
};

// An ILBM as netpbm's ppmtoilbm writes IMAGE with OPTIONS, with a mask of
// squares where MASKED.
std::function<void(const std::filesystem::path &)> ilbmByNetpbm(Image image, std::vector<std::string> options,
                                                                bool masked = false)
{
    return [=](const std::filesystem::path &path) {
        expectations::writeIlbmByNetpbm(image, options, path,
                                        masked ? expectations::checkerboardMask(image.width, image.height) : "");
    };
}

class OnSdlImage124 : public Preview, public ::testing::WithParamInterface<OldLibraryCase> {};

TEST_P(OnSdlImage124, IsSaidBesideWhatTheExecutableHereShows)
{
    GetParam().make(work.path() / "picture");
    run({"--board", "--load-seconds", "10", "picture", "out.png"});
    EXPECT_EQ(finish().code, GetParam().status) << printed() << preview->capturedStderr();
    const std::string said = printed();
    const auto at = said.find("\nverdict on SDL_image 1.2.4: ");
    if (GetParam().on_124.empty()) {
        EXPECT_EQ(at, std::string::npos) << said;
        return;
    }
    ASSERT_NE(at, std::string::npos) << said;
    const std::string line = said.substr(at + 1, said.find('\n', at + 1) - at - 1);
    EXPECT_EQ(line.rfind("verdict on SDL_image 1.2.4: " + GetParam().on_124, 0), 0u) << line;
    EXPECT_NE(line.find("; the executable run here " + GetParam().here), std::string::npos) << line;
    if (GetParam().status != 0) {
        EXPECT_NE(line.find("tools/prepare"), std::string::npos) << "no way out named: " << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    OnTheBoard, OnSdlImage124,
    ::testing::Values(
        OldLibraryCase{"plain_png", [](const auto &path) { writePng(gradient(320, 240), path); }, "", "", 0},
        OldLibraryCase{"palette_bmp", [](const auto &path) { writePaletteBmp(squaresOf(200), 40, path); }, "", "",
                       0},
        OldLibraryCase{"palette_bmp_with_a_v5_header",
                       [](const auto &path) { writePaletteBmp(squaresOf(200), 124, path); },
                       "shows in wrong colours: 1.2.4 reads a palette BMP's colours right after the first 40 bytes "
                       "of its header, and this one's header is 124 bytes",
                       "shows it exactly", 3},
        OldLibraryCase{"top_down_bmp", [](const auto &path) { writeTopDownBmp(gradient(320, 240), path); },
                       "not shown: 1.2.4 takes a top-down BMP's negative height", "shows it exactly", 3},
        OldLibraryCase{"bmp_32_bit_with_alpha", [](const auto &path) { writeBmp32(alphaGradient(), path); },
                       "shows it opaque: 1.2.4 never reads a 32-bit BMP's fourth byte as alpha",
                       "shows it as the verdict above says", 3},
        OldLibraryCase{"bmp_32_bit_all_zero_fourth_byte",
                       [](const auto &path) { writeBmp32WithAZeroFourthByte(gradient(320, 240), path); },
                       "shows it opaque, as viewers do", "leaves the screen black", 3},
        OldLibraryCase{"jpeg_led_by_a_comment", [](const auto &path) { writeJpegLedByAComment(gradient(320, 240), path); },
                       "not shown: 1.2.4 knows a JPEG only by a JFIF or Exif segment first, and this one's first is "
                       "a comment",
                       "shows it exactly", 3},
        OldLibraryCase{"cmyk_jpeg_led_by_adobe", [](const auto &path) { writeCmykJpeg(gradient(320, 240), path); },
                       "not shown: 1.2.4 knows a JPEG only by a JFIF or Exif segment first, and this one's first is "
                       "Adobe's (APP14)",
                       "shows it as the verdict above says", 3},
        OldLibraryCase{"cmyk_jpeg_after_jfif", [](const auto &path) { writeCmykJpegAfterJfif(gradient(320, 240), path); },
                       "not shown: 1.2.4 fails on a CMYK JPEG", "shows it as the verdict above says", 3},
        OldLibraryCase{"ilbm_of_3_planes", ilbmByNetpbm(saturatedBands(320, 240), {"-fixplanes", "3"}),
                       "shows it the same: 1.2.4 reads an ILBM of 3 planes as netpbm does", "shows it exactly", 0},
        OldLibraryCase{"ilbm_extra_half_brite", writeExtraHalfBriteIlbm,
                       "shows it the same: 1.2.4 reads an Extra-Half-Brite ILBM", "shows it exactly", 0},
        OldLibraryCase{"ilbm_of_7_planes", ilbmByNetpbm(saturatedBands(320, 240), {"-fixplanes", "7"}),
                       "shows it in other colours than viewers: 1.2.4 reads an ILBM of 7 planes", "shows it exactly", 3},
        OldLibraryCase{"ilbm_ham6", ilbmByNetpbm(gradient(320, 240), {"-hamforce", "-ham6"}),
                       "shows it in other colours than viewers: 1.2.4 reads a HAM6 ILBM", "shows it exactly", 3},
        OldLibraryCase{"ilbm_of_24_planes_and_a_mask", ilbmByNetpbm(gradient(320, 240), {"-24force"}, true),
                       "shows it garbled: 1.2.4 counts a 24-plane ILBM's mask plane", "shows it exactly", 3},
        OldLibraryCase{"chunky_ilbm", [](const auto &path) { writeChunkyIlbm(squaresOf(320), path); },
                       "shows in wrong colours: 1.2.4 draws a chunky ILBM (PBM) with a palette of 2 colours",
                       "shows it exactly", 3},
        OldLibraryCase{"png_damaged_in_its_image_data",
                       [](const auto &path) { writePngDamagedInItsImageData(gradient(320, 240), path); },
                       "shows its top ", "leaves the screen black", 3},
        // No decoder here but the image library reads encoding 0, which the
        // format does not define: it is judged as damaged.
        OldLibraryCase{"uncompressed_pcx", [](const auto &path) { writeUncompressedPcx(gradient(320, 240), path); },
                       "not shown: 1.2.4 knows a PCX only by its run-length encoding", "shows it as the verdict above says", 3}),
    [](const auto &info) { return std::string(info.param.name); });

// The preview of a gradient in FOLDER, run with FOLDER/unsteady for the
// program: a build of the splash that runs FIRST_RUN (in its working
// folder, where the picture is donein.png) in its first run only, then the
// program.
Ran previewWithAnUnsteadyProgram(const std::filesystem::path &folder, const std::string &first_run)
{
    writePng(gradient(320, 240), folder / "picture.png");
    writeText(folder / "unsteady", "#!/bin/sh\n"
                                   "runs=" + (folder / "runs").string() + "\n"
                                   "if [ ! -e \"$runs\" ]; then : >\"$runs\"; " + first_run + "; fi\n"
                                   "exec " SPLASH_BINARY "\n");
    std::filesystem::permissions(folder / "unsteady", std::filesystem::perms::owner_all);
    return harness::run({SPLASH_PREVIEW, "--program", "unsteady", "picture.png", "out.png"}, folder, {}, 120s);
}

// A picture that loads one way in one run and another in the next: here a
// build of the program that crashes on its first run and shows the picture
// on its second, as a damaged file's decoder might.
TEST(PreviewOfAnUnsteadyLoad, SaysItDiffersFromRunToRun)
{
    TempDir work;
    const Ran ran = previewWithAnUnsteadyProgram(work.path(), "kill -SEGV $$");
    EXPECT_EQ(ran.status.code, 3) << ran.err;
    EXPECT_NE(ran.out.find("verdict: differs from run to run: in the first load the program died of SIGSEGV, in "
                           "the second it drew its first cycle"),
              std::string::npos)
        << ran.out;
    EXPECT_TRUE(std::filesystem::exists(work.path() / "out.png"));
}

// Two loads that each draw their first cycle, but not the same screen: here
// a build that draws another picture in its first run.
TEST(PreviewOfAnUnsteadyLoad, SaysPlainlyWhenBothLoadsDrewButDiffer)
{
    TempDir work;
    writePng(filled(320, 240, {200, 40, 40, 255}), work.path() / "other.png");
    const Ran ran =
        previewWithAnUnsteadyProgram(work.path(), "cp " + (work.path() / "other.png").string() + " donein.png");
    EXPECT_EQ(ran.status.code, 3) << ran.err;
    EXPECT_NE(ran.out.find("verdict: differs from run to run: both loads drew their first cycle, and the two "
                           "screens differ in "),
              std::string::npos)
        << ran.out;
    EXPECT_NE(ran.out.find(" of 76800 pixels; the picture is damaged"), std::string::npos) << ran.out;
}

// A load that ends past the load time in one run and within it in the
// other was measured slow, not loading another way: here a build that is
// given a picture that never finishes loading in its first run.
TEST(PreviewOfAnUnsteadyLoad, CallsALoadPastTheTimeInOneRunSlowNotDifferent)
{
    TempDir work;
    writePngWithAnIdatPastTheEnd(work.path() / "endless.png");
    const Ran ran =
        previewWithAnUnsteadyProgram(work.path(), "cp " + (work.path() / "endless.png").string() + " donein.png");
    EXPECT_EQ(ran.status.code, 3) << ran.err;
    EXPECT_NE(ran.out.find("verdict: never finishes loading: the program had not drawn its first cycle 10 s after it "
                           "started in one of two loads (the other drew it within that time)"),
              std::string::npos)
        << ran.out;
}

// A picture that crashes the program at once, many times over: the window
// the preview looks at comes and goes within a moment, and every run still
// ends in its verdict.
TEST(PreviewOfACrash, GivesTheSameVerdictEveryRun)
{
    TempDir work;
    writeXpmWithAnUnknownPixel(work.path() / "crash.xpm");
    constexpr int kRunners = 8, kRunsEach = 5;
    std::vector<std::string> outcomes(kRunners * kRunsEach);
    std::vector<std::thread> runners;
    for (int runner = 0; runner < kRunners; ++runner)
        runners.emplace_back([&, runner] {
            for (int run = 0; run < kRunsEach; ++run) {
                const std::string out = "out" + std::to_string(runner * kRunsEach + run) + ".png";
                const Ran ran = harness::run({SPLASH_PREVIEW, "crash.xpm", out}, work.path(), {}, 60s);
                const auto at = ran.out.find("verdict: ");
                outcomes[runner * kRunsEach + run] =
                    std::to_string(ran.status.code) + " " +
                    (at == std::string::npos ? "no verdict: " + ran.err : ran.out.substr(at, ran.out.find('\n', at) - at));
            }
        });
    for (auto &runner : runners)
        runner.join();
    for (const std::string &outcome : outcomes)
        EXPECT_EQ(outcome.rfind("3 verdict: takes the splash down: the program died of SIGSEGV", 0), 0u) << outcome;
}

struct BadInputCase {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string message;
};

class BadInput : public Preview, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInput, GetsAClearMessageAndAFailingStatus)
{
    writePng(gradient(10, 10), work.path() / "ok.png");
    std::filesystem::create_directory(work.path() / "folder");
    ASSERT_EQ(mkfifo((work.path() / "fifo").c_str(), 0600), 0);
    run(GetParam().args);
    const ExitStatus status = finish();
    EXPECT_FALSE(status.signaled);
    EXPECT_EQ(status.code, GetParam().status);
    EXPECT_NE(preview->capturedStderr().find(GetParam().message), std::string::npos) << preview->capturedStderr();
    EXPECT_FALSE(std::filesystem::exists(work.path() / "out.png")) << "a refusal left out.png behind";
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInput,
    ::testing::Values(
        BadInputCase{"missing_picture", {"none.png", "out.png"}, 1, "preview: cannot read none.png"},
        BadInputCase{"picture_is_a_folder", {"folder", "out.png"}, 1, "preview: cannot read folder: it is a folder"},
        BadInputCase{"picture_is_a_fifo", {"fifo", "out.png"}, 1, "preview: cannot read fifo: it is a FIFO"},
        BadInputCase{"unwritable_output", {"ok.png", "no/such/dir/out.png"}, 1, "preview: cannot write no/such/dir/out.png"},
        BadInputCase{"output_is_a_folder", {"ok.png", "folder"}, 1, "preview: cannot write folder"},
        BadInputCase{"no_output", {"ok.png"}, 2, "usage: preview"},
        BadInputCase{"bad_seconds", {"--seconds", "0", "ok.png", "out.png"}, 2, "--seconds takes"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Preview, CtrlCLeavesNothingRunning)
{
    writePng(gradient(320, 240), work.path() / "my.png");
    Process &tool = run({"--seconds", "60", "my.png", "out.png"}, true);
    ASSERT_TRUE(waitUntil([&] { return sessionMembers(tool.pid()).size() >= 3; }, 20s))
        << "the preview did not start its display and program";
    tool.signal(SIGINT);
    const auto status = tool.waitExit(10s);
    ASSERT_TRUE(status.has_value()) << "the preview did not end on SIGINT";
    EXPECT_EQ(status->code, 130);
    EXPECT_TRUE(waitUntil([&] { return sessionMembers(tool.pid()).empty(); }, 30s))
        << "left running: " << sessionMembers(tool.pid()).size() << " processes";
}

}  // namespace
