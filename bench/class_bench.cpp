// splash_class_bench OUTDIR: what each kind of valid picture of the
// device's formats gets, as the preview tells it: on this PC (the program on
// Debian's SDL_image 1.2.12), on the emulated board's LCD (the device
// executable that ships) and what it says a device built on SDL_image 1.2.4
// shows. Writes OUTDIR/classes.md, the table docs/pictures.md gives.

#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace harness;
using namespace pictures;

namespace {

// One row of the table to be: name labels it, and make writes a picture of that kind to the path
// it is given. kinds() builds the list, measure() calls make once on a path in a fresh directory,
// and main prints the name unescaped into a Markdown cell, so a name must not hold a vertical bar.
struct Kind {
    std::string name;
    std::function<void(const std::filesystem::path &)> make;
};




// Gives back a maker rather than making the picture at once, so the file is written only when
// measure() calls it. An unmasked kind passes an empty string in place of the 64 by 32
// checkerboard mask.
std::function<void(const std::filesystem::path &)> ilbm(int colours, std::vector<std::string> options,
                                                        bool masked = false)
{
    // The captures must be copies: this runs on a runner thread, long after ilbm() has returned
    // and its parameters are gone.
    return [=](const std::filesystem::path &path) {
        expectations::writeIlbmByNetpbm(pictureOfColours(colours), options, path,
                                        masked ? expectations::checkerboardMask(64, 32) : "");
    };
}

// The order here is the order of the table's rows. Makers are called from several threads at once,
// so a new one must not rely on state shared with another.
std::vector<Kind> kinds()
{
    // Captured by copy in the makers below, since this local is gone by the time they run.
    const Image picture = gradient(320, 240);
    std::vector<Kind> all{
        {"PNG, 8-bit RGB", [=](const auto &path) { writePng(picture, path); }},
        {"PNG, RGBA", [](const auto &path) { writePng(alphaGradient(), path, PngKind::Rgba); }},
        {"PNG, grey", [=](const auto &path) { writePng(picture, path, PngKind::Grey); }},
        {"PNG, grey and alpha", [](const auto &path) { writePng(alphaGradient(), path, PngKind::GreyAlpha); }},
        {"PNG, palette", [](const auto &path) { writePng(squaresOf(200), path, PngKind::Palette); }},
        {"PNG, 16-bit RGB", [=](const auto &path) { writePng(picture, path, PngKind::Rgb16); }},
        {"PNG, interlaced", [=](const auto &path) { writePng(picture, path, PngKind::RgbInterlaced); }},
        {"PNG, grey with a transparent colour (tRNS)",
         [](const auto &path) { writeGreyPngWithTransparentColour(gradient(320, 240), 0, path); }},
        {"PNG, gAMA 1.0", [=](const auto &path) { writePngWithGamma(picture, 1.0, path); }},
        {"PNG, Adobe RGB profile (iCCP)",
         [=](const auto &path) { writePngWithProfile(picture, iccProfile(IccProfile::AdobeRgb), path); }},
        {"PNG, eXIf orientation 6", [=](const auto &path) { writePngWithExifOrientation(gradient(240, 320), 6, path); }},
        {"PNG, damaged half-way through its image data",
         [=](const auto &path) { writePngDamagedInItsImageData(picture, path); }},
        {"BMP, 24-bit", [=](const auto &path) { writeBmp(picture, path); }},
        {"BMP, palette, 40-byte header", [](const auto &path) { writePaletteBmp(squaresOf(200), 40, path); }},
        {"BMP, palette, V4 header (108 bytes)", [](const auto &path) { writePaletteBmp(squaresOf(200), 108, path); }},
        {"BMP, palette, V5 header (124 bytes)", [](const auto &path) { writePaletteBmp(squaresOf(200), 124, path); }},
        {"BMP, top-down (negative height)", [=](const auto &path) { writeTopDownBmp(picture, path); }},
        {"BMP, 32-bit with alpha", [](const auto &path) { writeBmp32(alphaGradient(), path); }},
        {"BMP, 32-bit, fourth byte 0 in every pixel",
         [=](const auto &path) { writeBmp32WithAZeroFourthByte(picture, path); }},
        {"BMP, 16-bit 5-6-5 (prepare --fast)", [=](const auto &path) { writeBmp565(picture, path); }},
        {"BMP, OS/2 version 1", [=](const auto &path) { writeOs2Bmp(picture, path); }},
        {"JPEG, JFIF", [=](const auto &path) { writeJpeg(picture, path); }},
        {"JPEG, EXIF orientation 6", [=](const auto &path) { writeJpegWithOrientation(picture, 6, path); }},
        {"JPEG, a comment first", [=](const auto &path) { writeJpegLedByAComment(picture, path); }},
        {"JPEG, CMYK, Adobe's segment first", [=](const auto &path) { writeCmykJpeg(picture, path); }},
        {"JPEG, CMYK after JFIF", [=](const auto &path) { writeCmykJpegAfterJfif(picture, path); }},
        {"GIF", [](const auto &path) { writeGif(squaresOf(200), path); }},
        {"GIF, its frame at an offset",
         [](const auto &path) { writeGifFrameOnAScreen(squaresOf(200), 1, 320, 240, 60, 40, path); }},
        {"PNM (P6)", [=](const auto &path) { writePnm(picture, path); }},
        {"PCX, 24-bit", [=](const auto &path) { writePcx(picture, path); }},
        {"PCX, 24-bit, odd width", [](const auto &path) { writePcx(gradient(319, 240), path); }},
        {"PCX, monochrome", [=](const auto &path) { writeMonochromePcx(picture, path); }},
        {"PCX, uncompressed (encoding 0)", [=](const auto &path) { writeUncompressedPcx(picture, path); }},
        {"XPM", [](const auto &path) { writeXpm(squaresOf(200), path); }},
        {"XPM, X11 colour names",
         [](const auto &path) {
             // A whole picture 4 wide and 2 high, with 2 colours and 1 character per pixel. Both
             // colours are given by name rather than as hex digits, so the reader has to look the
             // names up.
             writeText(path, "/* XPM */\nstatic char *x[] = {\n\"4 2 2 1\",\n\"a c DarkSlateGrey\",\n\"b c Red\",\n"
                             "\"abab\",\n\"baba\"\n};\n");
         }},
    };
    // The palette grows with the depth: 3 planes asks for 1 << 3 = 8 colours and passes -fixplanes
    // 3, and 8 planes asks for 256.
    for (int planes = 1; planes <= 8; ++planes)
        all.push_back({"ILBM, " + std::to_string(planes) + (planes == 1 ? " plane" : " planes"),
                       ilbm(1 << planes, {"-fixplanes", std::to_string(planes)})});
    // A second list, so that these rows follow the one-to-eight-plane rows added by the loop. The
    // HAM and 24-plane kinds pass 0 for the colours, while the 4-plane masked kind passes 16,
    // which is 2 to the 4th.
    std::vector<Kind> more{
        {"ILBM, Extra-Half-Brite", writeExtraHalfBriteIlbm},
        {"ILBM, HAM6", ilbm(0, {"-hamforce", "-ham6"})},
        {"ILBM, HAM8", ilbm(0, {"-hamforce", "-ham8"})},
        {"ILBM, 24 planes", ilbm(0, {"-24force"})},
        {"ILBM, 4 planes and a mask", ilbm(16, {"-fixplanes", "4"}, true)},
        {"ILBM, 24 planes and a mask", ilbm(0, {"-24force"}, true)},
        {"ILBM, HAM8 and a mask", ilbm(0, {"-hamforce", "-ham8"}, true)},
        {"ILBM, 46 pixels wide", [](const auto &path) { writeIlbm(squaresOf(46), path); }},
        {"ILBM, chunky (PBM)", [](const auto &path) { writeChunkyIlbm(squaresOf(320), path); }},
    };
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// The verdict's lead, its words before the first colon, semicolon or
// bracket; the line's start names which verdict.
std::string lead(const std::string &printed, const std::string &start)
{
    // Searching with the newline in front matches only at the start of a line, so the text must
    // begin with one for its first line to count; measure() adds it. "verdict: " cannot match the
    // 1.2.4 line, where " on" follows the word instead of a colon.
    const auto at = printed.find("\n" + start);
    if (at == std::string::npos)
        return "";
    // Cuts out what follows start up to the line's end. For "\nverdict: shown; x\n", at is 0, the
    // text begins at 10 and the newline is at 18, so the length is 18 - 0 - 1 - 9 = 8, "shown; x",
    // and the lead is "shown". On a last line without a newline the count is huge and substr stops
    // at the end of the text.
    const std::string line = printed.substr(at + 1 + start.size(), printed.find('\n', at + 1) - at - 1 - start.size());
    // With none of the three characters present, find_first_of gives npos and the whole line is
    // kept.
    return line.substr(0, line.find_first_of(":;("));
}

// An empty string means the preview printed no such line. main turns that into a dash for on_124
// only; the other two would leave a blank cell.
struct Row {
    std::string pc, board, on_124;
};

// Runs the preview twice on one picture, plainly and with --board; the second output supplies both
// board and on_124. Throws if either run fails.
Row measure(const Kind &kind)
{
    // Each call has its own directory, which lets the parallel runners all use the same relative
    // names, picture and out.png.
    TempDir work;
    kind.make(work.path() / "picture");
    Row row;
    const auto preview = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{SPLASH_PREVIEW};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"picture", "out.png"});
        const Ran ran = harness::run(argv, work.path(), {}, 300s);
        // Statuses 0 and 3 both count as a run whose verdict can be read; any other stops the
        // measurement of this kind and carries the preview's error text along.
        if (ran.status.code != 0 && ran.status.code != 3)
            throw std::runtime_error("preview failed on " + kind.name + ": " + ran.err);
        // The added newline lets lead() find a verdict on the very first line.
        return "\n" + ran.out;
    };
    row.pc = lead(preview({}), "verdict: ");
    const std::string board = preview({"--board"});
    row.board = lead(board, "verdict: ");
    row.on_124 = lead(board, "verdict on SDL_image 1.2.4: ");
    return row;
}

}  // namespace

// Exits with 0 once the table is written, 1 on an exception and 2 on wrong usage.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::cerr << "usage: splash_class_bench OUTDIR\n";
        return 2;
    }
    try {
        const std::filesystem::path out = argv[1];
        // Done before the measuring, so an OUTDIR that cannot be created fails at once rather than
        // after all the previews.
        std::filesystem::create_directories(out);
        const std::vector<Kind> all = kinds();
        // Sized in full beforehand: each runner assigns only to the element whose index it drew,
        // so the rows need no lock and the vector never reallocates under the threads.
        std::vector<Row> rows(all.size());
        std::atomic<std::size_t> next{0};
        std::mutex failing;
        std::string failure;
        std::vector<std::thread> runners;
        for (int runner = 0; runner < 6; ++runner)
            runners.emplace_back([&] {
                // The atomic increment hands each index to exactly one runner. A runner stops on
                // drawing an index past the end, so next finishes above all.size(), which is
                // harmless.
                for (std::size_t i; (i = next++) < all.size();) {
                    // Caught inside the thread, because an exception leaving a thread's function
                    // ends the whole program. The runner goes on to the next kind, and if several
                    // fail the last message stored is the one reported.
                    try {
                        std::cerr << "class bench: " << all[i].name << '\n';
                        rows[i] = measure(all[i]);
                    } catch (const std::exception &error) {
                        const std::lock_guard<std::mutex> lock(failing);
                        failure = error.what();
                    }
                }
            });
        // After the joins no runner is left, so failure and rows can be read without the mutex.
        for (std::thread &runner : runners)
            runner.join();
        // One failed kind is enough to give up before classes.md is opened, so an earlier table
        // there stays as it was.
        if (!failure.empty())
            throw std::runtime_error(failure);
        std::ostringstream md;
        md << "# Kinds of picture\n\n"
           << "Each kind a valid file, made by the harness (netpbm's ppmtoilbm for ILBM), previewed on this PC\n"
           << "(the program on Debian's SDL_image 1.2.12) and with --board (the device executable that ships, on\n"
           << "the emulated board's LCD): the preview's verdict, and what it says a device built on SDL_image\n"
           << "1.2.4 shows (nothing where it knows of no difference).\n\n"
           << "| picture | on this PC | on the device executables | on SDL_image 1.2.4 |\n|---|---|---|---|\n";
        // Goes by index, so the rows keep the order of kinds() whichever runner finished first.
        for (std::size_t i = 0; i < all.size(); ++i)
            md << "| " << all[i].name << " | " << rows[i].pc << " | " << rows[i].board << " | "
               << (rows[i].on_124.empty() ? "—" : rows[i].on_124) << " |\n";
        // The temporary stream closes at the end of this statement, before the message below names
        // the file.
        std::ofstream(out / "classes.md") << md.str();
        std::cout << md.str() << "\nwritten to " << (out / "classes.md").string() << '\n';
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "splash_class_bench: " << error.what() << '\n';
        return 1;
    }
}
