// usage: splash_fuzz_seeds DIR
// Writes the fuzz campaign's starting points: DIR/seeds/FORMAT/, one valid
// picture of each variant the harness can write, a folder for each of the
// device's formats; and DIR/regressions/, the minimised damaged pictures of
// every class the image library was mended for.

#include "pictures.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace pictures;

// Runs in two passes, first the table of valid seeds and then the damaged pictures, each file
// written straight to its final path. Nothing is deleted beforehand, so a run into a used DIR
// leaves files there whose names have since gone from the table, and splash_fuzz_mutants would
// still pick those up.
int main(int argc, char **argv)
{
    // argc counts the program's own name, so 2 means exactly one argument; a wrong call exits with
    // 2 before anything is written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: splash_fuzz_seeds DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // Small, so that each run of the target is quick; within 256 colours,
    // so that the palette formats take it.
    const Image picture = gradient(16, 12);
    // Each entry pairs a path below seeds/ with the call that writes it. The lambdas hold picture
    // by reference, so they may run only while it is in scope. Its 16 x 12 = 192 pixels cannot
    // hold more than 192 colours, which keeps it under the palette limit of 256. The grey-keyed
    // and extra-half-brite entries don't use it.
    const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path &)>>> seeds = {
        {"png/rgb.png", [&](const auto &path) { writePng(picture, path); }},
        {"png/rgba.png", [&](const auto &path) { writePng(picture, path, PngKind::Rgba); }},
        {"png/grey.png", [&](const auto &path) { writePng(picture, path, PngKind::Grey); }},
        {"png/grey-alpha.png", [&](const auto &path) { writePng(picture, path, PngKind::GreyAlpha); }},
        {"png/palette.png", [&](const auto &path) { writePng(picture, path, PngKind::Palette); }},
        {"png/rgb16.png", [&](const auto &path) { writePng(picture, path, PngKind::Rgb16); }},
        {"png/interlaced.png", [&](const auto &path) { writePng(picture, path, PngKind::RgbInterlaced); }},
        {"png/adobe-rgb.png",
         [&](const auto &path) { writePngWithProfile(picture, iccProfile(IccProfile::AdobeRgb), path); }},
        {"png/grey-keyed.png", [&](const auto &path) { writeGreyPngWithTransparentColour(greyRamp(), 0, path); }},
        {"png/exif-turned.png", [&](const auto &path) { writePngWithExifOrientation(picture, 6, path); }},
        {"bmp/24.bmp", [&](const auto &path) { writeBmp(picture, path); }},
        {"bmp/32.bmp", [&](const auto &path) { writeBmp32(picture, path); }},
        {"bmp/565.bmp", [&](const auto &path) { writeBmp565(picture, path); }},
        {"bmp/os2.bmp", [&](const auto &path) { writeOs2Bmp(picture, path); }},
        {"bmp/palette-v5.bmp", [&](const auto &path) { writePaletteBmp(picture, 124, path); }},
        {"bmp/top-down.bmp", [&](const auto &path) { writeTopDownBmp(picture, path); }},
        {"gif/one.gif", [&](const auto &path) { writeGif(picture, path); }},
        {"gif/frames.gif", [&](const auto &path) { writeGifFrames(picture, 3, path); }},
        {"jpeg/rgb.jpg", [&](const auto &path) { writeJpeg(picture, path); }},
        {"jpeg/cmyk.jpg", [&](const auto &path) { writeCmykJpeg(picture, path); }},
        {"jpeg/cmyk-after-jfif.jpg", [&](const auto &path) { writeCmykJpegAfterJfif(picture, path); }},
        {"jpeg/comment-first.jpg", [&](const auto &path) { writeJpegLedByAComment(picture, path); }},
        {"pnm/ppm.ppm", [&](const auto &path) { writePnm(picture, path); }},
        {"pcx/8.pcx", [&](const auto &path) { writePcx(picture, path); }},
        {"pcx/1.pcx", [&](const auto &path) { writeMonochromePcx(picture, path); }},
        {"pcx/uncompressed.pcx", [&](const auto &path) { writeUncompressedPcx(picture, path); }},
        {"xpm/one.xpm", [&](const auto &path) { writeXpm(picture, path); }},
        {"ilbm/8.iff", [&](const auto &path) { writeIlbm(picture, path); }},
        {"ilbm/extra-half-brite.iff", [&](const auto &path) { writeExtraHalfBriteIlbm(path); }},
        {"ilbm/chunky.iff", [&](const auto &path) { writeChunkyIlbm(picture, path); }},
    };
    // splash_fuzz_mutants sorts the files by name and picks among them by index, so adding or
    // renaming an entry changes the mutants that a given SEED yields.
    for (const auto &[name, write] : seeds) {
        // The part of the name before the slash becomes the format folder: "png/rgb.png" makes
        // seeds/png. A name without a folder would land directly in seeds/, where
        // splash_fuzz_mutants skips whatever is not a directory.
        std::filesystem::create_directories((dir / "seeds" / name).parent_path());
        write(dir / "seeds" / name);
    }
    // Beside seeds/ rather than in it, so that splash_fuzz_mutants, given DIR/seeds, does not take
    // the regressions for a format.
    std::filesystem::create_directories(dir / "regressions");
    for (const DamagedPicture &damaged : damagedPictures())
        writeDamagedPicture(damaged, dir / "regressions" / damaged.name);
    // Reached only if no writer threw; the numbers are the lengths of the two lists, not a count
    // of files on disk.
    std::printf("%zu seeds and %zu regressions in %s\n", seeds.size(), damagedPictures().size(), dir.c_str());
    return 0;
}
