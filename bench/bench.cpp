// splash_bench: how soon the picture is up and what it costs while it stays
// up, for this program and for what a user would pick instead, measured on
// private 320x240x16 displays in one run.
//
//   splash_bench [--runs N] OUTDIR      the table, also as OUTDIR/results.{md,json}
//   splash_bench --soak MINUTES         resident memory after minute 1 and at the end

#include "harness.h"
#include "pictures.h"
#include "report.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

using namespace harness;
using namespace pictures;
using namespace report;

namespace {

// The bench's picture: the demo's kind of content around a flat block whose
// colour every program renders alike at 16 bits, so one pixel tells when the
// picture is up.
constexpr int kProbeX = 160, kProbeY = 120;
// Each channel is a multiple of the step that 5-6-5 keeps (0xf8 = 31 * 8, 0x80 = 32 * 4, 0x40 = 8
// * 8), so cutting off the low bits loses nothing.
const Rgba kProbeColour{0xf8, 0x80, 0x40, 255};

// The gradient with a 64x64 block over its middle: x from 128 to 191, y from 88 to 151. The probed
// pixel lies well inside it, so a picture placed a few pixels off still gives the same answer.
Image benchPicture()
{
    Image image = gradient(kScreenWidth, kScreenHeight);
    for (int y = kProbeY - 32; y < kProbeY + 32; ++y)
        for (int x = kProbeX - 32; x < kProbeX + 32; ++x)
            image.at(x, y) = kProbeColour;
    return image;
}

// Compares channel by channel and lets each be one step off, since programs may round differently:
// a wanted green of 32 takes 31 to 33. Comparing the packed values instead would let a step in red
// count as 2048.
bool showsProbe(std::uint16_t value)
{
    const std::uint16_t want = rgb565(kProbeColour);
    // The operands are promoted to int, so a negative difference reaches abs as such and does not
    // wrap.
    return std::abs((value >> 11) - (want >> 11)) <= 1 && std::abs(((value >> 5) & 63) - ((want >> 5) & 63)) <= 1 &&
           std::abs((value & 31) - (want & 31)) <= 1;
}

// The name is also the key under which measure files the figures and the two writers look them up,
// so it has to be unique.
struct Program {
    std::string name;
    std::vector<std::string> argv;  // "{picture}" stands for the picture's path
    // Only labels the row in the output; the program is measured like the others.
    bool emulated = false;
};

// The order counts: soak runs the first entry, and the table and the JSON list follow it. The
// entry named "feh" has to stay, because both writers divide by its medians.
std::vector<Program> programs()
{
    return {
        {"splash", {SPLASH_HOST_BINARY}},
        {"splash, ARM build under qemu-arm", {"qemu-arm", "-L", SPLASH_DEVICE_SYSROOT, SPLASH_DEVICE_BINARY}, true},
        {"feh", {"feh", "-x", "-g", "320x240+0+0", "{picture}"}},
        {"ImageMagick display", {"display", "-geometry", "+0+0", "{picture}"}},
        {"bare SDL 1.2 (the floor)", {SPLASH_BARE_SDL}},
    };
}

// markdown and jsonText look these two up by their literal text, so a change here needs one there.
const std::vector<std::string> kLocales{"C", "C.UTF-8"};

// One program, started in a working folder that holds the picture as
// donein.png, on a display of its own.
class Run {
public:
    // The display is made in the initializer list, before the clock is read, so its own
    // construction is not part of the figure.
    Run(const Program &program, const std::string &locale, const std::filesystem::path &picture)
        : display_(logs_.path() / "xvfb.log")
    {
        std::filesystem::copy_file(picture, work_.path() / "donein.png");
        std::vector<std::string> argv;
        // Only a word that is exactly "{picture}" is replaced. A program without it has to find
        // donein.png in the working folder by itself, as the bare SDL one does.
        for (const std::string &word : program.argv)
            argv.push_back(word == "{picture}" ? (work_.path() / "donein.png").string() : word);
        // Read before the process is made, so the cost of starting it is counted too.
        started_ = Clock::now();
        process_ = std::make_unique<Process>(Process::Options{
            argv, work_.path(), {{"DISPLAY", display_.name()}, {"LC_ALL", locale}, {"LANG", locale}},
            logs_.path() / "stdout", logs_.path() / "stderr"});
    }

    // Milliseconds from exec to the first frame that shows the picture.
    double waitForFirstFrame()
    {
        // Looks at one pixel with a 1 ms pause between looks, which bounds how finely the moment
        // is known. Call it right after construction: the time runs from the start, so a late call
        // returns a late figure.
        if (!waitUntil([&] { return showsProbe(display_.pixel(kProbeX, kProbeY)); }, 60s, 1ms))
            throw std::runtime_error("no picture within a minute; stderr: " + process_->capturedStderr());
        return std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
    }

    int pid() const { return process_->pid(); }

private:
    // The order of these members matters. display_ is built with a path inside logs_, and
    // destruction runs backwards: the process goes first, then its display, then the folders both
    // were using.
    TempDir work_, logs_;
    VirtualDisplay display_;
    Clock::time_point started_;
    std::unique_ptr<Process> process_;
};

long statusKiB(int pid, const std::string &key)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::stol(line.substr(key.size() + 1));
    throw std::runtime_error("no " + key + " for process " + std::to_string(pid));
}

// Instructions counted by callgrind, one count for each of the first `flips`
// dumps: the first from exec to the end of the first flip, then one a cycle.
std::vector<long long> instructionsToFlips(const std::vector<std::string> &program, const std::string &driver,
                                           const std::string &locale, const std::filesystem::path &picture, int flips)
{
    // Declared ahead of the display and the process, so the folders outlive both.
    TempDir work, logs;
    std::filesystem::copy_file(picture, work.path() / "donein.png");
    // Stays empty for the dummy driver, which needs no X server.
    std::optional<VirtualDisplay> display;
    std::map<std::string, std::string> env{{"LC_ALL", locale}, {"LANG", locale}, {"SDL_VIDEODRIVER", driver}};
    if (driver == "x11") {
        display.emplace(logs.path() / "xvfb.log");
        env["DISPLAY"] = display->name();
    }
    const auto out = logs.path() / "callgrind.out";
    // Callgrind writes a numbered file each time SDL_Flip returns and sets its counters back to
    // zero, which is why the second and later dumps hold one cycle alone.
    std::vector<std::string> argv{"valgrind", "--tool=callgrind", "--dump-after=SDL_Flip",
                                  "--callgrind-out-file=" + out.string()};
    argv.insert(argv.end(), program.begin(), program.end());
    Process process({argv, work.path(), env, logs.path() / "stdout", logs.path() / "stderr"});
    const auto dump = [&](int n) { return std::filesystem::path(out.string() + "." + std::to_string(n)); };
    // The dumps appear in order, so once the last one asked for exists the earlier ones are
    // complete. Asking for more flips than the program makes ends in the timeout.
    if (!waitUntil([&] { return std::filesystem::exists(dump(flips)); }, 180s, 50ms))
        throw std::runtime_error("callgrind made no dump " + std::to_string(flips) + ": " + process.capturedStderr());
    sleepFor(300ms);  // let the last dump be written out
    process.signal(SIGKILL);
    std::vector<long long> counts;
    for (int n = 1; n <= flips; ++n) {
        std::istringstream text(readFile(dump(n)));
        // Stands for "no line found", so that a count of zero would still pass.
        long long count = -1;
        for (std::string line; std::getline(text, line);)
            if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
                count = std::stoll(line.substr(line.find(':') + 1));
        if (count < 0)
            throw std::runtime_error("no count in " + dump(n).string());
        counts.push_back(count);
    }
    return counts;
}

// Filled by measure and read by markdown and jsonText through at(), which throws on a missing key:
// a program or label known to only one side ends the bench with an error.
struct Results {
    std::map<std::string, std::map<std::string, Stats>> first_frame_ms;  // program, locale
    std::map<std::string, Stats> cpu_ms_per_minute;
    std::map<std::string, long> peak_rss_kib;
    // Being a map, it lists its labels alphabetically in the output. markdown looks up four of
    // them by their full text for its closing sentences.
    std::map<std::string, long long> instructions;  // what, count
};

// Works in three phases: first frames with one program up at a time, then all programs side by
// side for CPU time and memory, then callgrind with the others gone.
Results measure(int runs, const std::filesystem::path &picture)
{
    Results results;
    const auto all = programs();

    // First frames, in alternation, so that the machine's drift hits all alike.
    std::map<std::string, std::map<std::string, std::vector<double>>> samples;
    for (int run = 0; run < runs; ++run) {
        std::cerr << "bench: first frames, run " << run + 1 << " of " << runs << '\n';
        for (const std::string &locale : kLocales)
            for (const Program &program : all) {
                // Lives for one pass of the loop, so this program and its display are gone before
                // the next one starts.
                Run one(program, locale, picture);
                samples[program.name][locale].push_back(one.waitForFirstFrame());
            }
    }
    for (const auto &[name, by_locale] : samples)
        for (const auto &[locale, values] : by_locale)
            results.first_frame_ms[name][locale] = statsOf(values);

    // Steady state, all side by side: three windows of ten seconds each.
    std::cerr << "bench: CPU time and memory over 30 s of showing\n";
    // Kept in the order of `all`: the loops below pair showing[i], before[i] and all[i] by index.
    std::vector<std::unique_ptr<Run>> showing;
    for (const Program &program : all) {
        showing.push_back(std::make_unique<Run>(program, "C", picture));
        showing.back()->waitForFirstFrame();
    }
    // Lets the work that follows the last start die down before the first CPU reading.
    sleepFor(2s);
    std::map<std::string, std::vector<double>> cpu;
    std::vector<double> before;
    for (const auto &run : showing)
        before.push_back(1000 * cpuSecondsOf(run->pid()));
    for (int window = 0; window < 3; ++window) {
        sleepFor(10s);
        for (std::size_t i = 0; i < all.size(); ++i) {
            const double now = 1000 * cpuSecondsOf(showing[i]->pid());
            // Scales ten seconds to a minute: 5 ms used in a window count as 30 ms a minute.
            cpu[all[i].name].push_back((now - before[i]) * 6);
            // The end of one window is the start of the next, so no CPU time falls between them.
            before[i] = now;
        }
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        results.cpu_ms_per_minute[all[i].name] = statsOf(cpu[all[i].name]);
        // VmHWM is the highest the resident set has been, start-up included, and can only be read
        // while the process lives. For the emulated row that process is qemu-arm, so the
        // emulator's own memory is in it.
        results.peak_rss_kib[all[i].name] = statusKiB(showing[i]->pid(), "VmHWM");
    }
    showing.clear();

    std::cerr << "bench: instructions, counted by callgrind\n";
    const auto dummy = instructionsToFlips({SPLASH_HOST_BINARY}, "dummy", "C", picture, 3);
    results.instructions["splash, dummy driver: exec to first flip"] = dummy[0];
    // The third dump runs from the end of the second flip to the end of the third; the second
    // dump, the first cycle after start-up, is passed over.
    results.instructions["splash, dummy driver: one redraw cycle"] = dummy[2];
    const auto x11 = instructionsToFlips({SPLASH_HOST_BINARY}, "x11", "C", picture, 3);
    results.instructions["splash, X11 driver, C: exec to first flip"] = x11[0];
    results.instructions["splash, X11 driver: one redraw cycle"] = x11[2];
    results.instructions["splash, X11 driver, C.UTF-8: exec to first flip"] =
        instructionsToFlips({SPLASH_HOST_BINARY}, "x11", "C.UTF-8", picture, 1)[0];
    // The bare program flips once and then pauses for good, so one dump is all it can give.
    results.instructions["bare SDL, dummy driver: exec to first flip"] =
        instructionsToFlips({SPLASH_BARE_SDL}, "dummy", "C", picture, 1)[0];
    results.instructions["bare SDL, X11 driver, C: exec to first flip"] =
        instructionsToFlips({SPLASH_BARE_SDL}, "x11", "C", picture, 1)[0];
    return results;
}

std::string markdown(const Results &r, int runs)
{
    // Each ratio uses feh's median in the same locale, so feh's own row reads 1.00.
    const auto feh = [&](const std::string &locale) { return r.first_frame_ms.at("feh").at(locale).median; };
    std::ostringstream md;
    md << "# splash benchmark\n\n"
       << "Each figure on a private Xvfb at 320x240x16. First frame: exec to the first read of the picture's\n"
       << "known pixel on the screen, median (min-max) of " << runs
       << " runs, the programs in alternation. CPU: utime + stime a\n"
       << "minute of showing, from three 10 s windows. Memory: peak resident set (VmHWM).\n\n"
       << "| program | first frame, C (ms) | ÷ feh | first frame, C.UTF-8 (ms) | ÷ feh | CPU (ms/min) | peak RSS (KiB) |\n"
       << "|---|---|---|---|---|---|---|\n";
    for (const Program &program : programs()) {
        const auto &ff = r.first_frame_ms.at(program.name);
        md << "| " << program.name << (program.emulated ? " (emulated)" : "") << " | " << cell(ff.at("C")) << " | "
           << fixed(ff.at("C").median / feh("C"), 2) << " | " << cell(ff.at("C.UTF-8")) << " | "
           << fixed(ff.at("C.UTF-8").median / feh("C.UTF-8"), 2) << " | "
           << fixed(r.cpu_ms_per_minute.at(program.name).median, 0) << " | " << r.peak_rss_kib.at(program.name)
           << " |\n";
    }
    md << "\n| instructions (callgrind) | count |\n|---|---|\n";
    for (const auto &[what, count] : r.instructions)
        md << "| " << what << " | " << withSeparators(count) << " |\n";
    // Both counts use the X11 driver and the same program, so only the locale differs between
    // them.
    const long long compose = r.instructions.at("splash, X11 driver, C.UTF-8: exec to first flip") -
                              r.instructions.at("splash, X11 driver, C: exec to first flip");
    // Taken with the dummy driver on both sides, which keeps the X11 driver's work out of the
    // difference.
    const long long added = r.instructions.at("splash, dummy driver: exec to first flip") -
                            r.instructions.at("bare SDL, dummy driver: exec to first flip");
    md << "\nThe UTF-8 locale costs " << withSeparators(compose)
       << " instructions before the first flip: the display library's X11\n"
       << "driver opens an input method at start, which reads the locale's compose table. This program\n"
       << "adds " << withSeparators(added) << " instructions to the bare SDL floor before its first flip (dummy driver).\n";
    return md.str();
}

// Names and labels are written without escaping, so they must hold no quote or backslash.
std::string jsonText(const Results &r)
{
    std::ostringstream out;
    out << "{\n  \"programs\": [\n";
    const auto all = programs();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Program &p = all[i];
        const auto &ff = r.first_frame_ms.at(p.name);
        // The peak is a single reading, so it fills all three values of a Stats to be written in
        // the same form as the other figures.
        out << "    {\"name\": \"" << p.name << "\", \"emulated\": " << (p.emulated ? "true" : "false")
            << ",\n     \"first_frame_ms\": {\"C\": " << json(ff.at("C")) << ", \"C.UTF-8\": " << json(ff.at("C.UTF-8"))
            << "},\n     \"ratio_to_feh\": {\"C\": "
            << fixed(ff.at("C").median / r.first_frame_ms.at("feh").at("C").median, 3) << ", \"C.UTF-8\": "
            << fixed(ff.at("C.UTF-8").median / r.first_frame_ms.at("feh").at("C.UTF-8").median, 3)
            << "},\n     \"cpu_ms_per_minute\": " << json(r.cpu_ms_per_minute.at(p.name))
            << ",\n     \"peak_rss_kib\": " << json(Stats{double(r.peak_rss_kib.at(p.name)),
                                                         double(r.peak_rss_kib.at(p.name)),
                                                         double(r.peak_rss_kib.at(p.name))},
                                                   0)
            << "}" << (i + 1 < all.size() ? "," : "") << "\n";
    }
    out << "  ],\n  \"instructions\": {\n";
    // Counts the entries written, since a map has no index, so that the last one gets no comma.
    std::size_t n = 0;
    for (const auto &[what, count] : r.instructions)
        out << "    \"" << what << "\": " << count << (++n < r.instructions.size() ? "," : "") << "\n";
    out << "  }\n}\n";
    return out.str();
}

// Expects at least 2 minutes, which main ensures. With 10 it reads after minute 1, sleeps 9 more,
// reads again and reports 540 cycles, taking one cycle a second. The return value becomes the exit
// status.
int soak(int minutes, const std::filesystem::path &picture)
{
    Run run(programs().front(), "C", picture);
    run.waitForFirstFrame();
    sleepFor(std::chrono::minutes(1));
    const long first = statusKiB(run.pid(), "VmRSS");
    // Flushed with endl, so the first figure is out before the long sleep.
    std::cout << "soak: resident memory after minute 1: " << first << " KiB" << std::endl;
    sleepFor(std::chrono::minutes(minutes - 1));
    const long last = statusKiB(run.pid(), "VmRSS");
    std::cout << "soak: resident memory after minute " << minutes << ": " << last << " KiB\n";
    // Any difference fails the soak, a drop as well as a rise.
    if (last != first) {
        std::cout << "soak: FAILED: resident memory changed by " << last - first << " KiB over "
                  << (minutes - 1) * 60 << " cycles\n";
        return 1;
    }
    std::cout << "soak: passed: nothing grew over " << (minutes - 1) * 60 << " cycles\n";
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *usage = "usage: splash_bench [--runs N] OUTDIR | splash_bench --soak MINUTES\n";
    try {
        // Zero soak minutes means that the table was asked for.
        int runs = 9, soak_minutes = 0;
        std::filesystem::path out;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--runs" && i + 1 < argc)
                runs = std::max(1, std::stoi(argv[++i]));
            else if (arg == "--soak" && i + 1 < argc)
                soak_minutes = std::max(2, std::stoi(argv[++i]));
            else if (arg.rfind("--", 0) != 0 && out.empty())
                out = arg;
            else
                throw std::invalid_argument(arg);
        }
        // Has to outlive the measuring, since each start copies the picture from here.
        TempDir scratch;
        const auto picture = scratch.path() / "bench.png";
        writePng(benchPicture(), picture);
        // A soak needs no OUTDIR and ignores one that was given, so this comes before the check
        // for it.
        if (soak_minutes > 0)
            return soak(soak_minutes, picture);
        if (out.empty())
            throw std::invalid_argument("no OUTDIR");
        // Done before measuring, so a folder that can't be made fails at once and not after the
        // long run.
        std::filesystem::create_directories(out);
        const Results results = measure(runs, picture);
        const std::string md = markdown(results, runs);
        std::ofstream(out / "results.md") << md;
        std::ofstream(out / "results.json") << jsonText(results);
        std::cout << md << "\nwritten to " << (out / "results.md").string() << " and results.json\n";
        return 0;
    } catch (const std::invalid_argument &) {
        // This handler has to come before the general one, which would catch the same exception.
        // Status 2 stands for wrong usage, 1 for a failed run or soak.
        std::cerr << usage;
        return 2;
    } catch (const std::exception &error) {
        std::cerr << "bench: " << error.what() << '\n';
        return 1;
    }
}
