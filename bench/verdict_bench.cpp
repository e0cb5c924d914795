// splash_verdict_bench OUTDIR FOLDER...: the preview's verdicts against a
// ground truth of its own on every PNG in the folders (PngSuite and libpng's
// test images, from Debian's libpng source package). The truth: the real
// program's first-cycle screen on a private display against libpng's own
// simplified decoder, which honours gAMA and sRGB as a colour-managed viewer
// does, blended over black and cut to 565 (a partly transparent pixel may be
// a step off). Writes OUTDIR/verdicts.md with the misses (the preview says
// exact, the truth differs), false alarms (the other way) and no-verdicts.

#include "harness.h"
#include "pictures.h"

#include <png.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace harness;

namespace {

// The screen libpng's decode gives, or nothing where libpng refuses the file.
std::optional<Screen> truthScreen(const std::filesystem::path &file)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str()))
        return std::nullopt;
    // As a viewer takes a file that says nothing of its colours: sRGB,
    // 16-bit samples too (libpng would take those for linear light).
    image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
    image.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> rgba(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
        return std::nullopt;
    Screen screen(kScreenWidth * kScreenHeight, 0);
    for (int y = 0; y < std::min<int>(image.height, kScreenHeight); ++y)
        for (int x = 0; x < std::min<int>(image.width, kScreenWidth); ++x) {
            const png_byte *p = &rgba[(static_cast<std::size_t>(y) * image.width + x) * 4];
            const auto over = [&](int c) { return p[c] * p[3] / 255; };
            screen[y * kScreenWidth + x] = pictures::rgb565(over(0), over(1), over(2));
        }
    return screen;
}

// What the program really shows in its first cycle: "died", "stuck", or its screen.
std::string programScreen(const std::filesystem::path &file, Screen &screen)
{
    TempDir work;
    std::filesystem::copy_file(file, work.path() / "donein.png");
    VirtualDisplay display(work.path() / "xvfb.log");
    Process splash({{SPLASH_HOST_BINARY}, work.path(), {{"DISPLAY", display.name()}}, work.path() / "out",
                    work.path() / "err"});
    const bool slept = waitUntil([&] { return splash.asleep() || !splash.running(); }, 10s, 20ms);
    if (!splash.running())
        return "died";
    if (!slept)
        return "stuck";
    sleepFor(500ms);
    screen = display.grab();
    return "drew";
}

bool sameWithin(const Screen &a, const Screen &b)
{
    for (std::size_t i = 0; i < a.size(); ++i) {
        const int dr = std::abs((a[i] >> 11) - (b[i] >> 11)), dg = std::abs(((a[i] >> 5) & 63) - ((b[i] >> 5) & 63)),
                  db = std::abs((a[i] & 31) - (b[i] & 31));
        if (std::max({dr, dg, db}) > 1)
            return false;
    }
    return true;
}

std::string verdictOf(const std::filesystem::path &file)
{
    TempDir work;
    const Ran ran = run({SPLASH_PREVIEW, "--load-seconds", "5", file.string(), (work.path() / "out.png").string()},
                        work.path(), {}, 60s);
    const auto at = ran.out.rfind("verdict: ");
    if (at == std::string::npos)
        return "no verdict";
    const std::string line = ran.out.substr(at + 9, ran.out.find('\n', at) - at - 9);
    for (const char *kind : {"shows exactly", "shows in wrong colours", "takes the splash down", "never finishes loading",
                             "differs from run to run", "not shown", "shown as the image library decodes it"})
        if (line.rfind(kind, 0) == 0)
            return kind;
    return "other: " + line;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::cerr << "usage: splash_verdict_bench OUTDIR FOLDER...\n";
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 2; i < argc; ++i)
        for (const auto &entry : std::filesystem::directory_iterator(argv[i]))
            if (entry.path().extension() == ".png")
                files.push_back(std::filesystem::absolute(entry.path()));
    std::sort(files.begin(), files.end());

    struct Row {
        std::string truth, verdict, kind;
    };
    std::vector<Row> rows(files.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next++) < files.size();) {
                Row &row = rows[i];
                Screen shown;
                const std::string how = programScreen(files[i], shown);
                const std::optional<Screen> truth = truthScreen(files[i]);
                const bool black = how == "drew" && std::all_of(shown.begin(), shown.end(), [](auto v) { return v == 0; });
                row.truth = how != "drew" ? how
                            : !truth     ? (black ? "black, and libpng refuses it" : "shown, libpng refuses it")
                            : sameWithin(shown, *truth) ? "exact"
                                                        : "differs";
                row.verdict = verdictOf(files[i]);
                const bool preview_exact = row.verdict == "shows exactly";
                if (row.verdict == "no verdict" || row.verdict.rfind("other", 0) == 0)
                    row.kind = "no verdict";
                else if (row.truth == "exact")
                    row.kind = preview_exact ? "agree" : "false alarm";
                else
                    row.kind = preview_exact ? "miss" : "agree";
            }
        });
    for (auto &w : workers)
        w.join();

    std::map<std::string, int> counts;
    std::ostringstream md;
    md << "# The preview's verdicts against the truth\n\n"
       << files.size() << " PNGs (PngSuite and libpng's test images from Debian's libpng source package). The truth:\n"
       << "the real program's first-cycle screen against libpng's simplified decoder (gAMA and sRGB honoured),\n"
       << "over black and cut to 565, a step allowed; or how the program ended.\n\n"
       << "| file | the truth | the preview's verdict | |\n|---|---|---|---|\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        ++counts[rows[i].kind];
        md << "| " << files[i].filename().string() << " | " << rows[i].truth << " | " << rows[i].verdict << " | "
           << rows[i].kind << " |\n";
    }
    md << "\n| outcome | files |\n|---|---|\n";
    for (const char *kind : {"agree", "miss", "false alarm", "no verdict"})
        md << "| " << kind << " | " << counts[kind] << " |\n";
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    std::ofstream(out / "verdicts.md") << md.str();
    std::cout << md.str() << "\nwritten to " << (out / "verdicts.md").string() << '\n';
    return 0;
}
