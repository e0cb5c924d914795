// splash_picture_bench: what the image library does with damaged pictures,
// how close tools/prepare's dithering comes to the original as an eye sees
// the screen, and how long prepare takes on a large picture.
//
//   splash_picture_bench OUTDIR      OUTDIR/pictures.{md,json}
//
// Damaged files: every format of the suite's table, cut off at fifteen
// points and with bytes changed at thirty places each, loaded by the real
// program (host build, dummy driver, the preview's memory limit) and judged
// as the preview does: it died, it never reached its first pause in 5 s, or
// it got through (shown, or black).

#include "expectations.h"
#include "harness.h"
#include "pictures.h"
#include "report.h"

#include <Magick++.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

using namespace harness;
using namespace pictures;
using namespace report;

namespace {

// The limit covers a whole batch in judge(), not each program: its clock starts once the last of
// the batch has been launched.
constexpr auto kLoadTimeout = 5s;
constexpr std::uint64_t kMemory = 64ull << 20;  // the preview's default --memory

// Every judged file ends up in exactly one of died, stuck and survived, so after judge() the three
// add up to `files`. `signals` splits `died` by cause, with keys such as "SIGSEGV" or "exit 1",
// and its counts add up to `died`.
struct Outcomes {
    int files = 0, died = 0, stuck = 0, survived = 0;
    std::map<std::string, int> signals;
};

// Loads each file with the real program, several at once.
void judge(const std::vector<std::string> &files, Outcomes &outcomes)
{
    // The 45 damaged copies of one format (15 cut, 30 changed) make five batches of 8 and a last
    // one of 5. A batch ends only when each of its runs is judged, so one stuck program holds up
    // the next batch for the full limit.
    constexpr std::size_t kAtOnce = 8;
    for (std::size_t first = 0; first < files.size(); first += kAtOnce) {
        // Declared before `runs` because locals are destroyed in reverse order: the Process
        // objects go first, then the folders they run in.
        std::vector<std::unique_ptr<TempDir>> folders;
        std::vector<std::unique_ptr<Process>> runs;
        for (std::size_t i = first; i < std::min(files.size(), first + kAtOnce); ++i) {
            folders.push_back(std::make_unique<TempDir>());
            // The name stays the same whatever the format, which is why each run needs a folder of
            // its own.
            writeText(folders.back()->path() / "donein.png", files[i]);
            runs.push_back(std::make_unique<Process>(Process::Options{{SPLASH_HOST_BINARY},
                                                                      folders.back()->path(),
                                                                      {{"SDL_VIDEODRIVER", "dummy"}},
                                                                      {},
                                                                      {},
                                                                      false,
                                                                      kMemory}));
        }
        // Taken after the launches, so the first program of a batch gets slightly more than the
        // limit and the last one no less.
        const auto deadline = Clock::now() + kLoadTimeout;
        std::vector<bool> done(runs.size(), false);
        for (;;) {
            bool waiting = false;
            for (std::size_t i = 0; i < runs.size(); ++i) {
                if (done[i])
                    continue;
                // The exit is looked at before the sleep, so a program that has ended is never
                // taken for one that is pausing. Any exit counts as a death, even with code 0: the
                // program is expected to keep running.
                if (const std::optional<ExitStatus> status = runs[i]->waitExit(0s)) {
                    done[i] = true;
                    ++outcomes.died;
                    ++outcomes.signals[status->signaled ? std::string("SIG") + sigabbrev_np(status->code)
                                                        : "exit " + std::to_string(status->code)];
                } else if (runs[i]->asleep()) {
                    // The first sleep settles the verdict. The run is not polled again, so a crash
                    // after the first pause is not counted.
                    done[i] = true;
                    ++outcomes.survived;
                } else {
                    waiting = true;
                }
            }
            if (!waiting)
                break;
            // Checked only after a full pass over the batch, so a program that got through at the
            // last moment is still credited before the rest are called stuck.
            if (Clock::now() > deadline) {
                // Each run not yet settled adds 1, as true converts to 1.
                for (std::size_t i = 0; i < runs.size(); ++i)
                    outcomes.stuck += !done[i];
                break;
            }
            sleepFor(5ms);
        }
        outcomes.files += static_cast<int>(runs.size());
    }
}

// Big-endian, high byte first: 320 gives the bytes 1 and 64. Bits above the sixteenth are dropped.
// The braces build a string of exactly two characters, so zero bytes are kept.
std::string be16(int value)
{
    return {static_cast<char>(value >> 8), static_cast<char>(value)};
}

// High half first, then the low half: 256 gives 0, 0, 1, 0.
std::string be32(std::size_t value)
{
    return be16(static_cast<int>(value >> 16)) + be16(static_cast<int>(value & 0xffff));
}

// The length field counts the data alone. An odd length is followed by one zero byte that the
// field leaves out, so that the next chunk starts at an even offset.
std::string iffChunk(const std::string &id, const std::string &data)
{
    return id + be32(data.size()) + data + (data.size() % 2 ? std::string(1, '\0') : "");
}

// The kinds of damage reported against SDL_image 1.2, each made on purpose.
std::vector<std::pair<std::string, std::string>> reportedDamage()
{
    std::vector<std::pair<std::string, std::string>> files;
    {
        // The writers only write to paths, so each picture is made on disk and read back. The
        // strings hold the bytes by the time the folder goes.
        TempDir scratch;
        writeXpmWithAnUnknownPixel(scratch.path() / "u");
        files.emplace_back("XPM: a pixel whose character is missing from the colour table",
                           readFile(scratch.path() / "u"));
        writeXpm(squares(), scratch.path() / "x");
        const std::string xpm = readFile(scratch.path() / "x");
        files.emplace_back("XPM: cut off half-way through its pixels", xpm.substr(0, xpm.size() / 2));
        writeGif(squares(), scratch.path() / "g");
        const std::string gif = readFile(scratch.path() / "g");
        // After the header and global colour table, a comment extension
        // whose sub-block says 200 bytes and the file ends.
        const std::size_t table = 13 + 3 * (2 << (static_cast<std::uint8_t>(gif[10]) & 7));
        // The header's 13 bytes are followed by a table of 2 << n colours of 3 bytes, n being the
        // low three bits of byte 10: n = 7 gives 13 + 768 = 781. This relies on writeGif() writing
        // a global table, as its flag is not tested. Only 7 bytes follow the promised 200. "cut
        // off" is a literal of its own because its c would otherwise be read as part of the hex
        // escape.
        files.emplace_back("GIF: an extension block cut off at the end of the file",
                           gif.substr(0, table) + std::string("\x21\xfe\xc8", 3) + "cut off");
        files.emplace_back("GIF: cut off half-way through its image data", gif.substr(0, gif.size() / 2));
    }
    {
        // In order: 16x16 pixels at origin 0,0; 8 planes, no mask, no compression, a pad byte;
        // transparent colour 0; aspect 1:1; a 16x16 page.
        std::string bmhd = be16(16) + be16(16) + be32(0) + std::string{8, 0, 0, 0} + be16(0) + std::string{1, 1} +
                           be16(16) + be16(16);
        // The explicit length keeps the zero bytes, at the first of which a plain literal would
        // end.
        const std::string cmap = std::string("\xff\0\0\0\xff\0", 6);  // two colours for 8 planes
        // A row of 16 pixels takes 2 bytes in each of 8 planes, over 16 rows: 256 bytes. With all
        // bits set each pixel's index is 255, while the map has only 0 and 1.
        const std::string body(16 * 8 * 2, '\xff');                      // every pixel colour 255
        files.emplace_back("ILBM: 8 bit-planes over a colour map of 2",
                           iffChunk("FORM", "ILBM" + iffChunk("BMHD", bmhd) + iffChunk("CMAP", cmap) +
                                                iffChunk("BODY", body)));
    }
    {
        TempDir scratch;
        writePngWithAnIdatPastTheEnd(scratch.path() / "p");
        files.emplace_back("PNG: its IDAT chunk's length runs past the end of the file", readFile(scratch.path() / "p"));
    }
    return files;
}

// A smooth two-way gradient, and a photograph-like picture: soft shapes,
// fine texture and sharp edges.
Image smoothGradient()
{
    Image image = filled(320, 240, {0, 0, 0, 255});
    // Red and green reach 255 at the last column and row. Blue runs from 89 at the bottom left
    // (128 - 39) to 181 at the top right (128 + 53), so no channel wraps round in its byte.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            image.at(x, y) = {static_cast<std::uint8_t>(x * 255 / 319), static_cast<std::uint8_t>(y * 255 / 239),
                              static_cast<std::uint8_t>(128 + (x - y) / 6), 255};
    return image;
}

Image photographLike()
{
    Image image = filled(320, 240, {0, 0, 0, 255});
    // A fixed seed, so that runs of the bench compare the same picture.
    std::mt19937 random(7);
    std::normal_distribution<double> grain(0, 6);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            // The hill line swings between 80 and 200 at most (140 ± 60). y grows downwards, so
            // the ground is where y lies beyond it.
            const double sky = 90 + 120 * y / 240.0, hill = 140 + 40 * std::sin(x / 40.0) + 20 * std::sin(x / 9.0);
            const bool ground = y > hill;
            // Soft rings around (230, 60), from 0 to 1 and back about every 75 pixels; they shade
            // the ground only.
            const double shade = 0.5 + 0.5 * std::sin(std::hypot(x - 230, y - 60) / 12.0);
            double r = ground ? 60 + 50 * shade : sky * 0.6, g = ground ? 110 + 60 * shade : sky * 0.8,
                   b = ground ? 40 + 20 * shade : sky;
            if (std::hypot(x - 70, y - 55) < 25)
                r = 250, g = 230, b = 170;  // a sun with a sharp rim
            // One draw serves all three channels, so the grain changes a pixel's brightness and
            // hardly its hue.
            const double noise = grain(random);
            // Clamped before the cast, since converting a double outside the byte's range is
            // undefined: the sun's red of 250 with a grain of 10 becomes 255.
            const auto channel = [&](double v) { return static_cast<std::uint8_t>(std::clamp(v + noise, 0.0, 255.0)); };
            image.at(x, y) = {channel(r), channel(g), channel(b), 255};
        }
    return image;
}

// Mean difference a channel, in 0..255, between two pictures of the same size,
// after a Gaussian blur of `sigma` pixels (0: none).
double meanError(const std::filesystem::path &a, const std::filesystem::path &b, double sigma)
{
    Magick::Image first(a.string()), second(b.string());
    // Both pictures are blurred, so that detail lost to the blur itself does not count as an
    // error. A radius of 0 lets ImageMagick choose one to suit sigma.
    if (sigma > 0) {
        first.gaussianBlur(0, sigma);
        second.gaussianBlur(0, sigma);
    }
    // The first picture's size is used for both, hence the need for equal sizes.
    const std::size_t w = first.columns(), h = first.rows();
    std::vector<float> one(w * h * 3), two(w * h * 3);
    first.write(0, 0, w, h, "RGB", Magick::FloatPixel, one.data());
    second.write(0, 0, w, h, "RGB", Magick::FloatPixel, two.data());
    // Float samples come out as 0..1, hence the factor 255. Signs are dropped before summing, so
    // errors in opposite directions do not cancel: one channel off by 3 everywhere and the others
    // exact gives 1.0.
    double total = 0;
    for (std::size_t i = 0; i < one.size(); ++i)
        total += std::abs(one[i] - two[i]) * 255.0;
    return total / static_cast<double>(one.size());
}

// Returns the wall-clock seconds of one run, process start included. Relative names in `arguments`
// are resolved in `folder`.
double runPrepare(const std::vector<std::string> &arguments, const std::filesystem::path &folder)
{
    std::vector<std::string> argv{SPLASH_PREPARE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TempDir logs;
    const auto started = Clock::now();
    Process prepare({argv, folder, {}, logs.path() / "out", logs.path() / "err"});
    const std::optional<ExitStatus> status = prepare.waitExit(300s);
    // No status means the 300 s ran out. The exception reaches main()'s handler, which ends the
    // bench before either report is written.
    if (!status || status->signaled || status->code != 0)
        throw std::runtime_error("prepare failed: " + prepare.capturedStderr());
    return std::chrono::duration<double>(Clock::now() - started).count();
}

}  // namespace

int main(int argc, char **argv)
{
    Magick::InitializeMagick(argv[0]);
    if (argc != 2) {
        std::cerr << "usage: splash_picture_bench OUTDIR\n";
        return 2;
    }
    try {
        const std::filesystem::path out = argv[1];
        std::filesystem::create_directories(out);
        // Both reports grow side by side in memory and reach the disk only at the very end, so a
        // failure on the way leaves earlier results untouched.
        std::ostringstream md, json_out;
        md << "# pictures\n\n## Damaged files\n\n"
           << "Each format of the suite's table cut off at 15 points and with 4 bytes changed at random in 30\n"
           << "copies, loaded by the real program (host build, SDL_image 1.2.12, dummy driver, the preview's 64 MiB data limit):\n"
           << "it died, it had not reached its first pause after 5 s (never finishes loading), or it got through.\n\n"
           << "| format | damaged files | died | never finishes | got through |\n|---|---|---|---|---|\n";
        json_out << "{\n  \"damaged\": {\n";
        // One generator with a fixed seed serves all formats in turn. Runs are repeatable, but
        // adding or moving a format changes the damage done to those after it.
        std::mt19937 random(20261221);
        const auto &formats = expectations::formatCases();
        Outcomes all;
        for (std::size_t f = 0; f < formats.size(); ++f) {
            const auto &format = formats[f];
            std::cerr << "picture bench: damaged " << format.name << '\n';
            TempDir scratch;
            format.write(format.make(), scratch.path() / "good");
            Outcomes outcomes;
            judge(damagedCopies(readFile(scratch.path() / "good"), random), outcomes);
            std::string died = std::to_string(outcomes.died);
            // Gives, for example, "12 (SIGSEGV 10, exit 1 2)": the map sorts its keys, and
            // capitals come before small letters.
            if (!outcomes.signals.empty()) {
                died += " (";
                bool first = true;
                for (const auto &[how, count] : outcomes.signals) {
                    died += (first ? "" : ", ") + how + " " + std::to_string(count);
                    first = false;
                }
                died += ")";
            }
            md << "| " << format.name << " | " << outcomes.files << " | " << died << " | " << outcomes.stuck << " | "
               << outcomes.survived << " |\n";
            json_out << "    \"" << format.name << "\": {\"files\": " << outcomes.files << ", \"died\": " << outcomes.died
                     << ", \"never_finishes\": " << outcomes.stuck << ", \"got_through\": " << outcomes.survived << "}"
                     << (f + 1 < formats.size() ? "," : "") << "\n";
            // The causes of death are not added up, so the total row shows bare counts.
            all.files += outcomes.files;
            all.died += outcomes.died;
            all.stuck += outcomes.stuck;
            all.survived += outcomes.survived;
        }
        md << "| all | " << all.files << " | " << all.died << " | " << all.stuck << " | " << all.survived << " |\n";

        std::cerr << "picture bench: the reported kinds of damage\n";
        md << "\nThe kinds of damage reported against the library, each made on purpose:\n\n"
           << "| damage | what the program did |\n|---|---|\n";
        for (const auto &[what, bytes] : reportedDamage()) {
            Outcomes one;
            judge({bytes}, one);
            // With a single file exactly one of the three counts is 1, so testing two of them is
            // enough. A death then gets its one cause appended, as in "died, SIGSEGV".
            std::string did = one.stuck ? "never finished loading (5 s)" : one.survived ? "got through" : "died";
            for (const auto &[how, count] : one.signals)
                did += ", " + how;
            md << "| " << what << " | " << did << " |\n";
        }
        json_out << "  },\n  \"dither\": {\n";

        std::cerr << "picture bench: dithering\n";
        md << "\n## Dithering\n\nThe colour error of what the LCD shows (the prepared file, whose colours the screen shows\n"
           << "as they are) against the original, mean a channel in 0..255: as it stands, and after a Gaussian\n"
           << "blur of 1 pixel on both, as an eye sees a dithered screen.\n\n"
           << "| picture | dither | error | error, blurred |\n|---|---|---|---|\n";
        TempDir work;
        const std::vector<std::pair<std::string, Image>> originals{{"smooth gradient", smoothGradient()},
                                                                   {"photograph-like", photographLike()}};
        std::size_t row = 0;
        for (const auto &[name, image] : originals) {
            // original.png is replaced for each picture and prepared.png for each dither, so both
            // errors must be measured before the next run of prepare.
            writePng(image, work.path() / "original.png");
            for (const std::string dither : {"none", "ordered", "diffusion"}) {
                runPrepare({"--dither", dither, "original.png", "prepared.png"}, work.path());
                const double plain = meanError(work.path() / "original.png", work.path() / "prepared.png", 0);
                const double blurred = meanError(work.path() / "original.png", work.path() / "prepared.png", 1.0);
                md << "| " << name << " | " << dither << " | " << fixed(plain, 2) << " | " << fixed(blurred, 2) << " |\n";
                // The 6 is two pictures times three dithers; it must change with either list, or
                // the JSON gets a comma too many or too few.
                json_out << "    \"" << name << ", " << dither << "\": {\"error\": " << fixed(plain, 3)
                         << ", \"blurred\": " << fixed(blurred, 3) << "}" << (++row < 6 ? "," : "") << "\n";
            }
        }

        std::cerr << "picture bench: prepare on 4000x3000\n";
        Image large = filled(4000, 3000, {0, 0, 0, 255});
        // The divisors keep each channel within a byte: 3999 / 16, 2999 / 12 and 6998 / 28 all
        // give 249.
        for (int y = 0; y < 3000; ++y)
            for (int x = 0; x < 4000; ++x)
                large.at(x, y) = {static_cast<std::uint8_t>(x / 16), static_cast<std::uint8_t>(y / 12),
                                  static_cast<std::uint8_t>((x + y) / 28), 255};
        writeJpeg(large, work.path() / "large.jpg");
        std::vector<double> seconds;
        // No --dither is passed, so these runs time prepare's default, which the report's text
        // calls error diffusion. With five runs the median is a time really measured, not a mean
        // of two.
        for (int run = 0; run < 5; ++run)
            seconds.push_back(runPrepare({"large.jpg", "large.png"}, work.path()));
        const Stats time = statsOf(seconds);
        md << "\n## Prepare's time\n\nA 4000x3000 JPEG fitted to 320x240, error diffusion: " << cell(time, 2)
           << " s (median and range of 5 runs).\n";
        json_out << "  },\n  \"prepare_4000x3000_seconds\": " << json(time, 3) << "\n}\n";

        // Each temporary stream is closed at the end of its statement, so both files are closed
        // before the message that names them.
        std::ofstream(out / "pictures.md") << md.str();
        std::ofstream(out / "pictures.json") << json_out.str();
        std::cout << md.str() << "\nwritten to " << (out / "pictures.md").string() << " and pictures.json\n";
        return 0;
    } catch (const std::exception &error) {
        std::cerr << "picture bench: " << error.what() << '\n';
        return 1;
    }
}
