// splash_board_bench: how soon the picture is up on the emulated board, for
// the static port executable, Debian's dynamic build and the floor (a static
// program that decodes the same PNG with libpng and copies it into /dev/fb0),
// and how the program ends when SIGQUIT lands at a random moment; and the
// same start-up and redraws for splash-oabi on the board that stands for
// Linux 2.4, against the floor built on the same old-ABI musl, with the
// bytes each library brings into both executables.
//
//   splash_board_bench [--runs N] [--quits N] OUTDIR    OUTDIR/board.{md,json}
//
// Each timed run is a boot whose init runs the program at once under the
// bench's first-frame timer (board/init, bench/board/first-frame.c): the
// guest's boot clock just before exec and when the program first sleeps, and
// the processor time it had by then. Under QEMU's -icount shift=0 the guest's
// clock advances one nanosecond an instruction, so the same runs give exact
// instruction counts.

#include "board.h"
#include "expectations.h"
#include "harness.h"
#include "pictures.h"
#include "report.h"

#include <cstdio>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

using namespace harness;
using namespace report;

namespace {

const std::filesystem::path kBoardDir = SPLASH_BOARD_DIR;
const std::filesystem::path kExtras = kBoardDir / "extras";
const std::filesystem::path kOldAbiExtras = Board::Files::speakingLinux24(kBoardDir).extras;

struct BoardProgram {
    std::string name;
    std::string guest_path;
    std::vector<std::filesystem::path> archives;  // unpacked over the base initramfs
    std::map<std::string, std::filesystem::path> files;
    std::string kernel_arguments = "";
    bool draws = true;  // on the LCD
    Board::Files (*board)(const std::filesystem::path &) = &Board::Files::in;
};

std::vector<BoardProgram> programs()
{
    return {
        {"splash, static port executable", "/splash", {}, {}},
        {"splash, Debian's dynamic build", "/dynamic/splash", {kExtras / "dynamic.cpio"}, {}},
        {"floor: libpng into /dev/fb0", "/extras/fb-floor", {}, {{"extras/fb-floor", kExtras / "fb-floor"}}},
    };
}

// On the board that stands for Linux 2.4 (not under the tracer, whose stops
// would be counted too: the board suite proves the calls).
std::vector<BoardProgram> linux24Programs()
{
    BoardProgram oabi{"splash-oabi, on the Linux 2.4 board", "/splash", {}, {}};
    BoardProgram floor{"floor on the old-ABI musl, on the Linux 2.4 board", "/extras/fb-floor-oabi", {},
                       {{"extras/fb-floor-oabi", kOldAbiExtras / "fb-floor-oabi"}}};
    oabi.board = floor.board = &Board::Files::speakingLinux24;
    return {oabi, floor};
}

// The floors for a picture already in the LCD's layout (prepare --fast's
// 565 BMP): a read, then a plain copy into /dev/fb0 once a second.
BoardProgram fastFloor()
{
    return {"floor: a read and a copy into /dev/fb0", "/extras/fb-floor-fast", {},
            {{"extras/fb-floor-fast", kExtras / "fb-floor-fast"}}};
}

BoardProgram linux24FastFloor()
{
    BoardProgram floor{"copy floor on the old-ABI musl, on the Linux 2.4 board", "/extras/fb-floor-fast-oabi", {},
                       {{"extras/fb-floor-fast-oabi", kOldAbiExtras / "fb-floor-fast-oabi"}}};
    floor.board = &Board::Files::speakingLinux24;
    return floor;
}

// Where the static executable's start-up goes beyond the floor's: the same
// executable with the dummy driver draws nothing and touches neither the
// framebuffer nor the console, so the difference is the framebuffer driver's.
const BoardProgram kStaticOnDummy{"splash, static port executable, dummy driver", "/splash", {}, {},
                                  "board.driver=dummy", false};

struct Timed {
    double exec_ns = 0, frame_ns = 0, cpu_ns = 0;
    double steady_cpu_ns = -1;  // over the steady seconds asked for, if any
    long long steady_sleeps = 0;  // the program's sleeps in them: its redraws
};

// What the LCD holds once a picture is up: for prepare --fast's BMP, the
// file's own pixels; for a PNG, its 16-bit quantization.
harness::Screen expectedScreenOf(const std::filesystem::path &picture)
{
    const std::string bytes = readFile(picture);
    if (bytes.compare(0, 2, "BM") != 0)
        return pictures::expectedScreen(pictures::readPng(picture));
    harness::Screen screen(kScreenWidth * kScreenHeight, 0);
    // prepare --fast writes 320x240, bottom row first, from where the header
    // says.
    std::size_t rows_at = 0;
    for (int i = 3; i >= 0; --i)
        rows_at = rows_at << 8 | static_cast<std::uint8_t>(bytes[10 + i]);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x) {
            const std::size_t at = rows_at + (static_cast<std::size_t>(kScreenHeight - 1 - y) * kScreenWidth + x) * 2;
            screen[y * kScreenWidth + x] =
                static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
        }
    return screen;
}

Board::Options optionsFor(const BoardProgram &program)
{
    Board::Options options;
    options.files = program.files;
    options.files["extras/first-frame"] = program.board(kBoardDir).extras / "first-frame";
    options.archives = program.archives;
    options.boot_timeout = 180s;
    return options;
}

// One boot that runs the program at once; checks that the LCD then holds the
// picture, so that what was timed is the picture being up.
Timed bootAndTime(const BoardProgram &program, const std::filesystem::path &picture, bool count_instructions,
                  int steady_seconds = 0)
{
    Board::Options options = optionsFor(program);
    options.kernel_arguments =
        "board.bench=" + program.guest_path + " board.picture=bench " + program.kernel_arguments;
    if (steady_seconds > 0)
        options.kernel_arguments += " board.steady=" + std::to_string(steady_seconds);
    options.count_instructions = count_instructions;
    Board board(program.board(kBoardDir), {{"bench", picture}}, options);
    for (const std::string &line : board.bootAnswers()) {
        long long exec = 0, frame = 0, cpu = 0, steady_cpu = -1, sleeps = 0;
        int steady = 0;
        const int read = std::sscanf(line.c_str(), "timed exec %lld frame %lld cpu %lld steady %d cpu %lld sleeps %lld",
                                     &exec, &frame, &cpu, &steady, &steady_cpu, &sleeps);
        if (read < 3)
            continue;
        if (frame <= exec)
            throw std::runtime_error(program.name + ": the first-frame timer's clock did not advance: '" + line + "'");
        if (program.draws) {
            const harness::Screen expected = expectedScreenOf(picture);
            const ::testing::AssertionResult shown =
                expectations::screenBecomes([&] { return board.screendump(); }, expected, 5s);
            if (!shown)
                throw std::runtime_error(program.name + " did not show the picture: " + shown.message());
        }
        if (steady_seconds > 0 && (read != 6 || steady_cpu < 0 || sleeps <= 0))
            throw std::runtime_error(program.name + ": no count of the steady redraws in '" + line + "'");
        return {double(exec), double(frame), double(cpu), read == 6 ? double(steady_cpu) : -1, sleeps};
    }
    throw std::runtime_error(program.name + ": no timing from the board; see " + board.serialLog().string());
}

struct ProgramResults {
    Stats exec_to_frame_ms, power_on_to_frame_ms;
    std::vector<double> exec_to_frame_instructions, own_instructions, power_on_instructions;
};

// Two boots under -icount: exec to first frame, the program's own, and
// power-on to first frame, each twice, to show that they agree.
void countInstructions(const BoardProgram &program, const std::filesystem::path &picture, ProgramResults &r)
{
    std::cerr << "board bench: instructions (-icount shift=0), " << program.name << '\n';
    for (int run = 0; run < 2; ++run) {
        const Timed counted = bootAndTime(program, picture, true);
        r.exec_to_frame_instructions.push_back(counted.frame_ns - counted.exec_ns);
        r.own_instructions.push_back(counted.cpu_ns);
        r.power_on_instructions.push_back(counted.frame_ns);
    }
}

// Instructions a redraw, over the steady seconds that were asked for.
double perRedraw(const Timed &timed)
{
    return timed.steady_cpu_ns / double(timed.steady_sleeps);
}

// A program's redraws against its floor's, for one picture: instructions a
// redraw, and how many redraws each figure holds.
struct SteadyRow {
    std::string kind;
    double port_per_cycle, floor_per_cycle;
    long long port_cycles, floor_cycles;
};

SteadyRow steadyAgainstTheFloor(const std::string &kind, BoardProgram program, BoardProgram floor,
                                const std::filesystem::path &picture, int seconds)
{
    // An alpha picture is still building up, and the floor shows every
    // picture as RGB: neither screen is checked here.
    program.draws = floor.draws = false;
    const Timed port = bootAndTime(program, picture, true, seconds);
    const Timed floor_run = bootAndTime(floor, picture, true, seconds);
    return {kind, perRedraw(port), perRedraw(floor_run), port.steady_sleeps, floor_run.steady_sleeps};
}

double fileSize(const std::filesystem::path &path)
{
    return static_cast<double>(std::filesystem::file_size(path));
}

// One picture in the two forms prepare writes: the program's own
// instructions from exec to the first frame and a redraw's, against the
// floor for that form.
struct FormRow {
    std::string picture, form;
    double bytes;
    Timed port;
    std::optional<Timed> floor;  // none for a form no floor reads
};

FormRow formAgainstItsFloor(const std::string &picture_name, const std::string &form,
                            const std::filesystem::path &file, const std::optional<BoardProgram> &floor,
                            int steady_seconds)
{
    std::cerr << "board bench: " << picture_name << ", " << form << '\n';
    // The harness reads no JPEG, and JPEG decoders differ: that screen is the
    // preview's to judge.
    BoardProgram program = programs().front();
    program.draws = readFile(file).compare(0, 2, "\xff\xd8") != 0;
    FormRow row{picture_name, form, fileSize(file), bootAndTime(program, file, true, steady_seconds), {}};
    if (floor)
        row.floor = bootAndTime(*floor, file, true, steady_seconds);
    return row;
}

// PICTURE through tools/prepare, with ARGUMENTS before it, into OUT.
void prepare(const std::filesystem::path &picture, const std::vector<std::string> &arguments,
             const std::filesystem::path &out)
{
    std::vector<std::string> command{SPLASH_PREPARE};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(picture.string());
    command.push_back(out.string());
    const Ran ran = run(command, out.parent_path());
    if (ran.status.code != 0)
        throw std::runtime_error("prepare failed on " + picture.string() + ": " + ran.err);
}

struct QuitResults {
    int sent = 0, ended_by_quit = 0, still_running = 0, other = 0;
};

// SIGQUIT at a random moment from start-up to the second cycle: ended by that
// signal within a second, or not.
QuitResults quitAtRandomMoments(const std::filesystem::path &picture, int count)
{
    Board board(Board::Files::in(kBoardDir), {{"bench", picture}}, optionsFor(programs().front()));
    std::mt19937 random(20261221);
    std::uniform_int_distribution<int> delay_ms(0, 1500);
    QuitResults results;
    for (int i = 0; i < count; ++i) {
        if (board.command("launch bench") != "launched")
            throw std::runtime_error("the board did not launch the program");
        sleepFor(std::chrono::milliseconds(delay_ms(random)));
        board.command("signal QUIT");
        std::string status;
        waitUntil([&] { return (status = board.command("status")) != "running"; }, 1s, 20ms);
        ++results.sent;
        if (status == "signal 3")
            ++results.ended_by_quit;
        else if (status == "running")
            ++results.still_running;
        else
            ++results.other;
    }
    return results;
}

// Power-on to picture with the device bundle, booted as a device boots it:
// QEMU's start to the LCD showing the demo picture (screendump polled from
// the host), split at the init's start by the guest's clock.
struct BundleBoot {
    double to_picture_s = 0, kernel_s = 0, ours_s = 0;
};

// One kind of boot over the runs.
struct BootRuns {
    std::vector<double> to_picture_s, kernel_s, ours_s;
    void add(const BundleBoot &boot)
    {
        to_picture_s.push_back(boot.to_picture_s);
        kernel_s.push_back(boot.kernel_s);
        ours_s.push_back(boot.ours_s);
    }
};

// Boots `files` until the LCD shows the demo picture. The kernel's part ends
// where the init says it started, or, under systemd, where systemd-analyze
// says the kernel's part of the boot ended.
BundleBoot bootTheBundle(const Screen &demo, const Board::Files &files, bool systemd)
{
    std::optional<Clock::time_point> shown;
    Clock::time_point last_poll;
    // Every 25 ms: each screendump holds the emulation up for a moment.
    const auto poll = [&](Board &board) {
        if (Clock::now() - last_poll < 25ms)
            return;
        last_poll = Clock::now();
        try {
            if (!shown && board.screendump() == demo)
                shown = Clock::now();
        } catch (const std::runtime_error &) {
            // Before the kernel sets up the LCD, QEMU's screen is 640x480.
        }
    };
    Board::Options options;
    options.console_shell = true;
    options.boot_timeout = 180s;
    options.while_booting = poll;
    Board board(files, {}, options);
    while (!shown && Clock::now() - board.started() < 180s) {
        poll(board);
        sleepFor(5ms);
    }
    if (!shown)
        throw std::runtime_error("the bundle's boot never showed the demo picture");
    double init_s = -1;
    for (const std::string &line : board.bootLines())
        if (const auto at = line.find("init: started at "); at != std::string::npos)
            init_s = std::stod(line.substr(at + 17));
    for (int asked = 0; systemd && init_s < 0 && asked < 120; ++asked) {
        // "0 Startup finished in 2.887s (kernel) + 19.515s (userspace) = ..."
        const std::string analyzed = board.command("systemd-analyze");
        if (const auto at = analyzed.find("Startup finished in "); at != std::string::npos)
            init_s = std::stod(analyzed.substr(at + 20));
        else
            sleepFor(1s);
    }
    if (init_s < 0)
        throw std::runtime_error("the init did not say when it started");
    // The guest's clock against the host's, from one question and answer.
    const auto asked = Clock::now();
    const std::string uptime = board.command("cat /proc/uptime");
    const auto answered = Clock::now();
    const double guest_s = std::stod(uptime.substr(2));
    const double host_s = std::chrono::duration<double>(asked - board.started() + (answered - asked) / 2).count();
    BundleBoot boot;
    boot.to_picture_s = std::chrono::duration<double>(*shown - board.started()).count();
    boot.kernel_s = init_s;
    boot.ours_s = boot.to_picture_s - (host_s - guest_s) - init_s;
    return boot;
}

// A boot under systemd as JSON: power-on to the picture, the kernel's part,
// and systemd's start to the picture.
std::string systemdBootJson(const BootRuns &runs)
{
    return "{\"power_on_to_picture_s\": " + json(statsOf(runs.to_picture_s), 3) +
           ", \"kernel_s\": " + json(statsOf(runs.kernel_s), 3) +
           ", \"systemd_to_picture_s\": " + json(statsOf(runs.ours_s), 3) + "}";
}

// The bytes each archive (or the program's own objects) brings into a static
// executable's file, from its link map: every input section the link kept
// but zeroed data (.bss, common), which takes no bytes in the file.
std::map<std::string, double> bytesPerLibrary(const std::filesystem::path &map_file)
{
    std::ifstream in(map_file);
    if (!in)
        throw std::runtime_error(map_file.string() + " is missing: run make device");
    std::map<std::string, double> bytes;
    bool in_memory_map = false;
    std::string section;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Linker script and memory map", 0) == 0)
            in_memory_map = true;
        if (!in_memory_map || line.size() < 2 || line[0] != ' ')
            continue;
        std::istringstream fields(line);
        std::string first, address, size, file;
        fields >> first;
        if (first.rfind(".", 0) == 0) {
            section = first;
            if (!(fields >> address))
                continue;  // its address and size are on the next line
        } else {
            address = first;
        }
        if (!(fields >> size >> file) || address.rfind("0x", 0) != 0 || size.rfind("0x", 0) != 0)
            continue;
        for (const char *outside : {".comment", ".debug", ".ARM.attributes", ".note", ".stab", ".bss", ".tbss"})
            if (section.rfind(outside, 0) == 0)
                file.clear();
        if (file.empty())
            continue;
        const std::size_t archive_end = file.find(".a(");
        const std::string owner = archive_end == std::string::npos
                                      ? "the program's own objects and the start files"
                                      : std::filesystem::path(file.substr(0, archive_end + 2)).filename().string();
        bytes[owner] += double(std::stoull(size, nullptr, 16));
    }
    return bytes;
}

std::string megabytes(double bytes)
{
    return fixed(bytes / 1e6, 1) + " MB";
}

std::string millions(double count)
{
    return fixed(count / 1e6, 2) + " M";
}

// The preview's "faster:" figures, as the header it is built with
// (tools/splash-preview/fast_form_figures.h, which make bench replaces).
std::string fastFormFigures(const std::vector<FormRow> &rows)
{
    struct Span {
        double fewest = 0, most = 0, redraw = 0;
        bool seen = false;
    };
    std::map<std::string, Span> spans;  // PNG, JPEG, 565 BMP
    for (const FormRow &row : rows) {
        const std::string format = row.form.find("--fast") != std::string::npos ? "565 BMP"
                                   : row.form.rfind("PNG", 0) == 0               ? "PNG"
                                   : row.form.rfind("JPEG", 0) == 0              ? "JPEG"
                                                                                 : "";
        if (format.empty())
            continue;
        Span &span = spans[format];
        const double first = row.port.cpu_ns / 1e6, redraw = perRedraw(row.port) / 1e6;
        span.fewest = span.seen ? std::min(span.fewest, first) : first;
        span.most = span.seen ? std::max(span.most, first) : first;
        span.redraw = span.seen ? std::max(span.redraw, redraw) : redraw;
        span.seen = true;
    }
    const auto form = [&](const std::string &format) {
        const Span &span = spans[format];
        // Whole instructions (six decimals of a million), so that the docs'
        // two decimals and the preview's, each rounded once, are the same.
        return "{\"" + format + "\", " + fixed(span.fewest, 6) + ", " + fixed(span.most, 6) + ", " +
               fixed(span.redraw, 6) + "}";
    };
    return "// Written by `make bench` from the board bench's forms (build/bench/board.json,\n"
           "// the table \"The forms prepare writes\" in docs/performance.md): the program's\n"
           "// own instructions on the board, in millions, from exec to the first frame\n"
           "// (the fewest and the most over the bench's pictures) and per redraw.\n"
           "#pragma once\n\n"
           "namespace preview::measured {\n\n"
           "struct Form {\n"
           "    const char *format;\n"
           "    double first_frame_fewest, first_frame_most, redraw;\n"
           "};\n\n"
           "constexpr Form kForms[] = {\n"
           "    " + form("PNG") + ",\n"
           "    " + form("JPEG") + ",\n"
           "};\n"
           "// prepare --fast's 565 BMP of the same pictures.\n"
           "constexpr Form kFast = " + form("565 BMP") + ";\n\n"
           "}  // namespace preview::measured\n";
}

}  // namespace

// What the ARMv4T baseline costs: the static executables of both ABIs
// against their twins built for ARMv5TE (make device-armv5te), as they were
// before, on the same boards, for the demo picture as prepare writes it and
// as prepare --fast writes it: the size, the program's own instructions from
// exec to the first frame, and a redraw's.
std::string baselineAgainstArmv5te()
{
    const std::filesystem::path armv5te = SPLASH_DEVICE_ARMV5TE_DIR;
    struct Abi {
        std::string name;
        BoardProgram armv4t, armv5te;
        std::filesystem::path armv4t_file, armv5te_file;
    };
    BoardProgram oabi_v4t{"splash-oabi, ARMv4T", "/splash", {}, {}};
    BoardProgram oabi_v5te{"splash-oabi, ARMv5TE", "/extras/splash-armv5te", {},
                           {{"extras/splash-armv5te", armv5te / "oabi/splash"}}};
    oabi_v4t.board = oabi_v5te.board = &Board::Files::speakingLinux24;
    const std::vector<Abi> abis{
        {"EABI (splash), Debian's kernel", {"splash, ARMv4T", "/splash", {}, {}},
         {"splash, ARMv5TE", "/extras/splash-armv5te", {}, {{"extras/splash-armv5te", armv5te / "eabi/splash"}}},
         SPLASH_DEVICE_STATIC, armv5te / "eabi/splash"},
        {"old ABI (splash-oabi), the Linux 2.4 board", oabi_v4t, oabi_v5te, SPLASH_DEVICE_OLD_ABI,
         armv5te / "oabi/splash"},
    };
    for (const Abi &abi : abis)
        if (!std::filesystem::exists(abi.armv5te_file))
            throw std::runtime_error(abi.armv5te_file.string() + " is missing: run make device-armv5te");
    const harness::TempDir forms;
    const std::filesystem::path png = forms.path() / "prepared.png", bmp = forms.path() / "fast.png";
    prepare(SPLASH_DEMO_PICTURE, {}, png);
    prepare(SPLASH_DEMO_PICTURE, {"--fast"}, bmp);
    constexpr int kSteadySeconds = 10;
    const auto ratio = [](double ours, double before) {
        char said[16];
        std::snprintf(said, sizeof said, "%.3fx", ours / before);
        return std::string(said);
    };
    std::ostringstream md;
    md << "# The ARMv4T baseline against ARMv5TE\n\n"
       << "The static executables, built for ARMv4T, against the same sources built for ARMv5TE as they were\n"
       << "before (`make device-armv5te`, with the toolchain's own libgcc), each booted on its board under\n"
       << "-icount shift=0: the program's own instructions from exec to the first frame, and per redraw over\n"
       << kSteadySeconds << " s, for the demo picture as prepare writes it (PNG) and as prepare --fast writes it.\n\n"
       << "| ABI | picture | ARMv4T | ARMv5TE | ARMv4T against ARMv5TE |\n|---|---|---|---|---|\n";
    for (const Abi &abi : abis) {
        md << "| " << abi.name << " | size | " << static_cast<long long>(fileSize(abi.armv4t_file)) << " bytes | "
           << static_cast<long long>(fileSize(abi.armv5te_file))
           << " bytes | " << ratio(fileSize(abi.armv4t_file), fileSize(abi.armv5te_file)) << " |\n";
        for (const auto &[name, file] : std::vector<std::pair<std::string, std::filesystem::path>>{
                 {"PNG", png}, {"565 BMP (--fast)", bmp}}) {
            std::cerr << "board bench: the baseline, " << abi.name << ", " << name << '\n';
            const Timed ours = bootAndTime(abi.armv4t, file, true, kSteadySeconds);
            const Timed before = bootAndTime(abi.armv5te, file, true, kSteadySeconds);
            md << "| " << abi.name << " | " << name << ": exec to first frame | " << millions(ours.cpu_ns) << " | "
               << millions(before.cpu_ns) << " | " << ratio(ours.cpu_ns, before.cpu_ns) << " |\n"
               << "| " << abi.name << " | " << name << ": a redraw | " << millions(perRedraw(ours)) << " | "
               << millions(perRedraw(before)) << " | " << ratio(perRedraw(ours), perRedraw(before)) << " |\n";
        }
    }
    return md.str();
}

int main(int argc, char **argv)
{
    const char *usage = "usage: splash_board_bench [--runs N] [--quits N] [--baseline] OUTDIR\n"
                        "  --baseline  only the ARMv4T executables against ARMv5TE ones: OUTDIR/baseline.md\n";
    try {
        int runs = 9, quits = 50;
        bool only_the_baseline = false;
        std::filesystem::path out;
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--baseline")
                only_the_baseline = true;
            else if (arg == "--runs" && i + 1 < argc)
                runs = std::max(1, std::stoi(argv[++i]));
            else if (arg == "--quits" && i + 1 < argc)
                quits = std::max(1, std::stoi(argv[++i]));
            else if (arg.rfind("--", 0) != 0 && out.empty())
                out = arg;
            else
                throw std::invalid_argument(arg);
        }
        if (out.empty())
            throw std::invalid_argument("no OUTDIR");
        std::filesystem::create_directories(out);
        if (only_the_baseline) {
            const std::string md = baselineAgainstArmv5te();
            std::ofstream(out / "baseline.md") << md;
            std::cout << md << "\nwritten to " << (out / "baseline.md").string() << '\n';
            return 0;
        }
        const std::filesystem::path picture = SPLASH_DEMO_PICTURE;

        std::map<std::string, ProgramResults> results;
        std::map<std::string, std::vector<double>> exec_ms, power_on_ms;
        // Timed boots, the programs in alternation so that the machine's drift
        // hits all alike; then two counted boots each, to show they agree.
        for (int run = 0; run < runs; ++run) {
            std::cerr << "board bench: timed boots, run " << run + 1 << " of " << runs << '\n';
            for (const BoardProgram &program : programs()) {
                const Timed timed = bootAndTime(program, picture, false);
                exec_ms[program.name].push_back((timed.frame_ns - timed.exec_ns) / 1e6);
                power_on_ms[program.name].push_back(timed.frame_ns / 1e6);
            }
        }
        for (const BoardProgram &program : programs()) {
            ProgramResults &r = results[program.name];
            r.exec_to_frame_ms = statsOf(exec_ms[program.name]);
            r.power_on_to_frame_ms = statsOf(power_on_ms[program.name]);
            countInstructions(program, picture, r);
        }
        for (const BoardProgram &program : linux24Programs())
            countInstructions(program, picture, results[program.name]);
        std::cerr << "board bench: instructions (-icount shift=0), " << kStaticOnDummy.name << '\n';
        const Timed on_dummy = bootAndTime(kStaticOnDummy, picture, true);
        // The steady state: the redraws once the picture is up, each one
        // counted by the program's own sleep, over about ten seconds of the
        // guest's clock under -icount (an instruction a nanosecond), for each
        // kind of decoded picture, against the floor's plain loop into the
        // mapped framebuffer.
        std::cerr << "board bench: the steady state, a boot per kind of picture\n";
        std::vector<SteadyRow> steady_rows, linux24_steady_rows;
        constexpr int kSteadySeconds = 10;
        const harness::TempDir kinds;
        const pictures::Image image = pictures::gradient(320, 240);
        pictures::Image clear = image;
        for (auto &pixel : clear.pixels)
            pixel.a = static_cast<std::uint8_t>(pixel.r);
        const std::vector<std::pair<std::string, std::function<void(const std::filesystem::path &)>>> kind_makers{
            {"24-bit RGB PNG", [&](const auto &path) { pictures::writePng(image, path); }},
            {"32-bit RGBA PNG", [&](const auto &path) { pictures::writePng(clear, path, pictures::PngKind::Rgba); }},
            {"palette PNG", [&](const auto &path) { pictures::writePng(pictures::squares(), path, pictures::PngKind::Palette); }},
            {"grey PNG", [&](const auto &path) { pictures::writePng(pictures::greyRamp(), path, pictures::PngKind::Grey); }},
            // What prepare --fast writes: the screen's own layout, drawn by a
            // copy, and so against the copy floor.
            {"16-bit 565 BMP (prepare --fast), against the copy floor",
             [&](const auto &path) { pictures::writeBmp565(image, path); }},
        };
        for (const auto &[kind, make] : kind_makers) {
            const std::filesystem::path file = kinds.path() / (std::to_string(steady_rows.size()) + ".png");
            make(file);
            const bool fast = kind.find("565 BMP") != std::string::npos;
            steady_rows.push_back(steadyAgainstTheFloor(kind, programs().front(),
                                                        fast ? fastFloor() : programs().back(), file, kSteadySeconds));
            linux24_steady_rows.push_back(steadyAgainstTheFloor(
                kind, linux24Programs().front(), fast ? linux24FastFloor() : linux24Programs().back(), file,
                kSteadySeconds));
        }
        // The forms prepare writes, for the demo picture and for a busy one
        // (a photograph's gradients, dithered), each against its floor; and
        // the photograph as a camera leaves it, a JPEG, which the program
        // shows too.
        std::vector<FormRow> form_rows;
        const harness::TempDir forms;
        pictures::writeJpeg(pictures::gradient(320, 240), forms.path() / "photo.jpg");
        for (const auto &[name, source] :
             std::vector<std::pair<std::string, std::filesystem::path>>{{"the demo picture", picture},
                                                                        {"a photograph", forms.path() / "photo.jpg"}}) {
            const std::filesystem::path png = forms.path() / (std::to_string(form_rows.size()) + "-prepared.png");
            const std::filesystem::path bmp = forms.path() / (std::to_string(form_rows.size()) + "-fast.png");
            prepare(source, {}, png);
            prepare(source, {"--fast"}, bmp);
            form_rows.push_back(formAgainstItsFloor(name, "PNG, as prepare writes it", png, programs().back(),
                                                    kSteadySeconds));
            form_rows.push_back(
                formAgainstItsFloor(name, "565 BMP, as prepare --fast writes it", bmp, fastFloor(), kSteadySeconds));
        }
        form_rows.push_back(formAgainstItsFloor("a photograph", "JPEG, as a camera writes it", forms.path() / "photo.jpg",
                                                std::nullopt, kSteadySeconds));
        // The same fast picture with the dummy driver, which draws nowhere:
        // what of its start-up is the framebuffer driver's.
        const Timed fast_on_dummy = bootAndTime(kStaticOnDummy, forms.path() / "0-fast.png", true);
        std::cerr << "board bench: the device bundle, under busybox, under systemd and as a package, " << runs
                  << " boots each\n";
        const Screen demo = pictures::expectedScreen(pictures::readPng(picture));
        BootRuns busybox, systemd, package;
        for (int run = 0; run < runs; ++run) {
            busybox.add(bootTheBundle(demo, Board::Files::bootingLikeADevice(kBoardDir), false));
            systemd.add(bootTheBundle(demo, Board::Files::bootingWithSystemd(kBoardDir), true));
            package.add(bootTheBundle(demo, Board::Files::bootingWithThePackage(kBoardDir), true));
        }
        std::vector<double> busybox_ours_ms;
        for (const double seconds : busybox.ours_s)
            busybox_ours_ms.push_back(seconds * 1000);
        std::cerr << "board bench: SIGQUIT at " << quits << " random moments\n";
        const QuitResults quit = quitAtRandomMoments(picture, quits);

        const std::vector<BoardProgram> all = programs();
        const auto &port = results.at(all[0].name);
        const auto &floor = results.at(all[2].name);
        const double base = fileSize(kBoardDir / "base.cpio");
        const double dynamic = fileSize(kExtras / "dynamic.cpio");

        std::ostringstream md;
        md << "# splash on the emulated board\n\n"
           << "QEMU's vexpress-a9 with a 320x240 16-bit LCD, booted into busybox and one program that the\n"
           << "init starts at once. Times from the guest's boot clock (what /proc/uptime shows): exec to the\n"
           << "program's first sleep (the first frame is drawn), and power-on (the kernel's start) to the same;\n"
           << "median (min-max) of " << runs << " boots. Instructions: the same, under -icount shift=0, two boots\n"
           << "each: exec to first frame is the guest's clock under -icount, so it also counts the idle time until\n"
           << "the timer's next look (it looks every 20 ms, so as not to take the processor from the program); the\n"
           << "program's own is its processor time, the figure to compare; power-on to first frame is the guest's clock\n"
           << "under -icount, which also counts the time the processor sat idle while the kernel booted.\n\n"
           << "| program | exec to first frame (ms) | power-on to first frame (ms) | exec to first frame (instructions) | the program's own | power-on to first frame (-icount clock) |\n"
           << "|---|---|---|---|---|---|\n";
        for (const BoardProgram &program : all) {
            const ProgramResults &r = results.at(program.name);
            const auto both = [](const std::vector<double> &two) {
                return millions(two[0]) + (two[0] == two[1] ? " (both boots)" : ", " + millions(two[1]));
            };
            md << "| " << program.name << " | " << cell(r.exec_to_frame_ms, 1) << " | "
               << cell(r.power_on_to_frame_ms, 0) << " | " << both(r.exec_to_frame_instructions) << " | "
               << both(r.own_instructions) << " | " << both(r.power_on_instructions) << " |\n";
        }
        md << "\nThe static port executable takes "
           << fixed(port.exec_to_frame_instructions[0] / floor.exec_to_frame_instructions[0], 2)
           << "x the floor's instructions from exec to the first frame (its own: "
           << fixed(port.own_instructions[0] / floor.own_instructions[0], 2) << "x). With the dummy driver,\n"
           << "which draws nowhere, its own are " << millions(on_dummy.cpu_ns)
           << ": the framebuffer driver (console and keyboard set-up, the mode, the\n"
           << "first flip into /dev/fb0) takes " << millions(port.own_instructions[0] - on_dummy.cpu_ns)
           << ", and decoding, converting and the library's start take the rest.\n\n"
           << "| size | bytes |\n|---|---|\n"
           << "| kernel (Debian's armmp) | " << megabytes(fileSize(kBoardDir / "vmlinuz")) << " |\n"
           << "| initramfs: busybox, the static executable, the init | " << megabytes(base) << " |\n"
           << "| initramfs with Debian's dynamic build and its libraries instead | "
           << megabytes(base - fileSize(SPLASH_DEVICE_STATIC) + dynamic)
           << " |\n"
           << "| initramfs booting like a device: busybox, the bundle, the init | "
           << megabytes(fileSize(kBoardDir / "boot.cpio")) << " |\n"
           << "| the bundle, " << std::filesystem::path(SPLASH_BUNDLE).filename().string() << " | "
           << megabytes(fileSize(SPLASH_BUNDLE)) << " |\n"
           << "| the static executable (stripped) | "
           << withSeparators(static_cast<long long>(fileSize(SPLASH_DEVICE_STATIC))) << " |\n\n"
           << "The device bundle booted as a device boots it (" << runs
           << " boots): power-on (QEMU's start) to the LCD showing the demo picture " << cell(statsOf(busybox.to_picture_s), 2)
           << " s; of it the kernel's part, to the init, " << cell(statsOf(busybox.kernel_s), 2)
           << " s, and ours, from the init's start to the picture by the guest's clock, "
           << cell(statsOf(busybox_ours_ms), 0) << " ms (the LCD polled through screendump every 25 ms; the host's and the\n"
           << "guest's clocks matched by one question of /proc/uptime).\n\n"
           << "The same program under Debian's systemd as PID 1 with packaging/splash.service (systemd.cpio, "
           << megabytes(fileSize(kBoardDir / "systemd.cpio")) << ", booted in alternation with the above): power-on to "
           << "the picture " << cell(statsOf(systemd.to_picture_s), 2) << " s; the kernel's part "
           << cell(statsOf(systemd.kernel_s), 2) << " s, and from systemd's start to the picture "
           << cell(statsOf(systemd.ours_s), 2) << " s (the unit starts in early boot, as soon as /dev/fb0 exists, "
           << "without waiting for udev's first pass over the devices).\n\n"
           << "The same system with make deb's package installed into it by dpkg instead of the bundle's files "
           << "(package.cpio, " << megabytes(fileSize(kBoardDir / "package.cpio"))
           << ", with dpkg, tar and perl for dpkg on the board; booted in the same alternation): power-on to the "
           << "picture " << cell(statsOf(package.to_picture_s), 2) << " s; the kernel's part "
           << cell(statsOf(package.kernel_s), 2) << " s, and from systemd's start to the picture "
           << cell(statsOf(package.ours_s), 2) << " s.\n\n"
           << "The steady state, once the picture is up (a boot each, under -icount shift=0): the program's\n"
           << "processor time from one of its sleeps to another about " << kSteadySeconds << " s of the guest's clock "
           << "later, divided by the sleeps it went to in between (the kernel's count of its voluntary context "
           << "switches), so each redraw is counted, not assumed: instructions a redraw and the share of the "
           << "processor, against the floor's plain RGB565 loop into the mapped framebuffer.\n\n"
           << "| picture | splash, static port executable | redraws counted | share | floor | redraws counted | the splash against the floor |\n"
           << "|---|---|---|---|---|---|---|\n";
        for (const SteadyRow &row : steady_rows)
            md << "| " << row.kind << " | " << millions(row.port_per_cycle) << " | " << row.port_cycles << " | "
               << fixed(row.port_per_cycle / 1e9 * 100, 2) << " % | " << millions(row.floor_per_cycle) << " | "
               << row.floor_cycles << " | " << fixed(row.port_per_cycle / row.floor_per_cycle, 2) << "x |\n";
        md << "\n### The forms prepare writes\n\n"
           << "The same picture as `tools/prepare` writes it (a PNG) and as `tools/prepare --fast` writes it (a "
           << "16-bit BMP in the LCD's own 5-6-5 layout, which the image library loads by its signature under the "
           << "name donein.png and blits by a copy), each booted with the static port executable under "
           << "-icount shift=0, against the floor for its form: libpng into /dev/fb0 for the PNG, a read and a "
           << "copy for the BMP. Instructions are the program's own, from exec to the first frame and per "
           << "redraw (as above, each redraw counted by its sleep).\n\n"
           << "| picture | form | bytes | exec to first frame | floor | against the floor | a redraw | floor | against the floor |\n"
           << "|---|---|---|---|---|---|---|---|---|\n";
        for (const FormRow &row : form_rows) {
            md << "| " << row.picture << " | " << row.form << " | " << withSeparators(static_cast<long long>(row.bytes))
               << " | " << millions(row.port.cpu_ns) << " | ";
            if (row.floor)
                md << millions(row.floor->cpu_ns) << " | " << fixed(row.port.cpu_ns / row.floor->cpu_ns, 2) << "x | "
                   << millions(perRedraw(row.port)) << " | " << millions(perRedraw(*row.floor)) << " | "
                   << fixed(perRedraw(row.port) / perRedraw(*row.floor), 2) << "x |\n";
            else
                md << "- | - | " << millions(perRedraw(row.port)) << " | - | - |\n";
        }
        const FormRow &demo_fast = form_rows[1];
        md << "\nWith the dummy driver, which draws nowhere, the program's own instructions to its first sleep with "
           << "the demo picture's 565 BMP are " << millions(fast_on_dummy.cpu_ns) << ": of the "
           << millions(demo_fast.port.cpu_ns) << " on the LCD the framebuffer driver (console and keyboard set-up, "
           << "the mode, the first flip) takes " << millions(demo_fast.port.cpu_ns - fast_on_dummy.cpu_ns)
           << ", and the library's start, the reading of the file through the library's window into the picture's surface take "
           << "the rest; the floor's one read and one copy take "
           << millions(demo_fast.floor->cpu_ns) << ".\n";
        // Each form against prepare --fast's file of the same picture.
        md << "\n";
        for (const FormRow &row : form_rows) {
            if (row.form.find("--fast") != std::string::npos)
                continue;
            for (const FormRow &fast : form_rows)
                if (fast.picture == row.picture && fast.form.find("--fast") != std::string::npos)
                    md << "For " << row.picture << " as a " << row.form << ", prepare --fast's file is up in "
                       << fixed(row.port.cpu_ns / fast.port.cpu_ns, 1) << "x fewer instructions, and each redraw "
                       << "takes " << fixed(perRedraw(row.port) / perRedraw(fast.port), 1) << "x fewer, for "
                       << withSeparators(static_cast<long long>(fast.bytes - row.bytes)) << " more bytes on flash.\n";
        }
        const auto &oabi = results.at(linux24Programs().front().name);
        const auto &oabi_floor = results.at(linux24Programs().back().name);
        md << "\n### splash-oabi on the board that stands for Linux 2.4\n\n"
           << "The same counts for the old-ABI executable on the board that stands for Linux 2.4, QEMU's "
           << "versatilepb (an ARM926 core), whose kernel takes the old ABI's calls only and has no user helpers "
           << "(oabi-zImage and oabi.cpio: its busybox on the old-ABI musl), not under the tracer, against the "
           << "floor built the same way, on the old-ABI musl. Its kernel is another than the other board's, so "
           << "its counts are not that board's.\n\n"
           << "| program | exec to first frame (instructions) | the program's own |\n|---|---|---|\n";
        for (const BoardProgram &program : linux24Programs()) {
            const ProgramResults &r = results.at(program.name);
            md << "| " << program.name << " | " << millions(r.exec_to_frame_instructions[0]) << ", "
               << millions(r.exec_to_frame_instructions[1]) << " | " << millions(r.own_instructions[0]) << ", "
               << millions(r.own_instructions[1]) << " |\n";
        }
        md << "\nsplash-oabi takes " << fixed(oabi.exec_to_frame_instructions[0] / oabi_floor.exec_to_frame_instructions[0], 2)
           << "x its floor's instructions from exec to the first frame (its own: "
           << fixed(oabi.own_instructions[0] / oabi_floor.own_instructions[0], 2) << "x).\n\n"
           << "| picture | splash-oabi | redraws counted | floor | redraws counted | splash-oabi against its floor |\n"
           << "|---|---|---|---|---|---|\n";
        for (const SteadyRow &row : linux24_steady_rows)
            md << "| " << row.kind << " | " << millions(row.port_per_cycle) << " | " << row.port_cycles << " | "
               << millions(row.floor_per_cycle) << " | " << row.floor_cycles << " | "
               << fixed(row.port_per_cycle / row.floor_per_cycle, 2) << "x |\n";
        const auto eabi_bytes = bytesPerLibrary(std::string(SPLASH_DEVICE_STATIC) + ".map");
        const auto oabi_bytes = bytesPerLibrary(std::string(SPLASH_DEVICE_OLD_ABI) + ".map");
        md << "\nWhat each library brings into the two static executables (the input sections their link maps "
           << "show kept: code and data, without the zeroed data that takes no room in the file), and the files' "
           << "sizes, stripped:\n\n"
           << "| library | splash (EABI) | splash-oabi (Linux 2.4) |\n|---|---|---|\n";
        std::map<std::string, bool> owners;
        for (const auto &[owner, bytes] : eabi_bytes)
            owners[owner] = true;
        for (const auto &[owner, bytes] : oabi_bytes)
            owners[owner] = true;
        const auto bytesOf = [](const std::map<std::string, double> &all, const std::string &owner) {
            const auto found = all.find(owner);
            return found == all.end() ? std::string("-") : withSeparators(static_cast<long long>(found->second));
        };
        for (const auto &[owner, unused] : owners)
            md << "| " << owner << " | " << bytesOf(eabi_bytes, owner) << " | " << bytesOf(oabi_bytes, owner) << " |\n";
        md << "| the file | " << withSeparators(static_cast<long long>(fileSize(SPLASH_DEVICE_STATIC))) << " | "
           << withSeparators(static_cast<long long>(fileSize(SPLASH_DEVICE_OLD_ABI))) << " |\n";
        md << "\n"
           << "SIGQUIT at " << quit.sent << " random moments from start-up to the second cycle: " << quit.ended_by_quit
           << " ended the program by that signal within a second, " << quit.still_running << " left it running, "
           << quit.other << " ended it otherwise.\n";

        std::ostringstream json_out;
        json_out << "{\n  \"programs\": [\n";
        for (std::size_t i = 0; i < all.size(); ++i) {
            const BoardProgram &program = all[i];
            const ProgramResults &r = results.at(program.name);
            json_out << "    {\"name\": \"" << program.name << "\", \"exec_to_frame_ms\": " << json(r.exec_to_frame_ms)
                     << ", \"power_on_to_frame_ms\": " << json(r.power_on_to_frame_ms)
                     << ", \"exec_to_frame_instructions\": " << fixed(r.exec_to_frame_instructions[0])
                     << ", \"own_instructions\": " << fixed(r.own_instructions[0])
                     << ", \"power_on_to_frame_instructions\": " << fixed(r.power_on_instructions[0]) << "}"
                     << (i + 1 < all.size() ? "," : "") << "\n";
        }
        json_out << "  ],\n  \"sizes\": {\"kernel\": " << fixed(fileSize(kBoardDir / "vmlinuz"))
                 << ", \"initramfs\": " << fixed(base) << ", \"initramfs_dynamic\": " << fixed(base - fileSize(SPLASH_DEVICE_STATIC) + dynamic)
                 << ", \"static_executable\": " << fixed(fileSize(SPLASH_DEVICE_STATIC))
                 << ", \"old_abi_executable\": " << fixed(fileSize(SPLASH_DEVICE_OLD_ABI)) << "},\n"
                 << "  \"linux_2_4\": {\"exec_to_frame_instructions\": " << fixed(oabi.exec_to_frame_instructions[0])
                 << ", \"own_instructions\": " << fixed(oabi.own_instructions[0])
                 << ", \"floor_exec_to_frame_instructions\": " << fixed(oabi_floor.exec_to_frame_instructions[0])
                 << ", \"floor_own_instructions\": " << fixed(oabi_floor.own_instructions[0]) << "},\n"
                 << "  \"static_dummy_driver_own_instructions\": " << fixed(on_dummy.cpu_ns) << ",\n"
                 << "  \"fast_picture_dummy_driver_own_instructions\": " << fixed(fast_on_dummy.cpu_ns) << ",\n"
                 << "  \"bundle_boot\": {\"power_on_to_picture_s\": " << json(statsOf(busybox.to_picture_s), 3)
                 << ", \"kernel_s\": " << json(statsOf(busybox.kernel_s), 3)
                 << ", \"ours_ms\": " << json(statsOf(busybox_ours_ms), 1) << "},\n"
                 << "  \"systemd_boot\": " << systemdBootJson(systemd) << ",\n"
                 << "  \"package_boot\": " << systemdBootJson(package) << ",\n"
                 << "  \"forms\": [\n";
        for (std::size_t i = 0; i < form_rows.size(); ++i) {
            const FormRow &row = form_rows[i];
            json_out << "    {\"picture\": \"" << row.picture << "\", \"form\": \"" << row.form
                     << "\", \"bytes\": " << fixed(row.bytes) << ", \"own_instructions\": " << fixed(row.port.cpu_ns)
                     << ", \"redraw_instructions\": " << fixed(perRedraw(row.port));
            if (row.floor)
                json_out << ", \"floor_own_instructions\": " << fixed(row.floor->cpu_ns)
                         << ", \"floor_redraw_instructions\": " << fixed(perRedraw(*row.floor));
            json_out << "}"
                     << (i + 1 < form_rows.size() ? "," : "") << "\n";
        }
        json_out << "  ],\n"
                 << "  \"sigquit\": {\"sent\": " << quit.sent << ", \"ended_by_quit_within_1s\": " << quit.ended_by_quit
                 << ", \"still_running\": " << quit.still_running << ", \"other\": " << quit.other << "}\n}\n";

        std::ofstream(out / "board.md") << md.str();
        std::ofstream(out / "board.json") << json_out.str();
        std::ofstream(out / "fast_form_figures.h") << fastFormFigures(form_rows);
        std::cout << md.str() << "\nwritten to " << (out / "board.md").string() << " and board.json\n";
        return 0;
    } catch (const std::invalid_argument &) {
        std::cerr << usage;
        return 2;
    } catch (const std::exception &error) {
        std::cerr << "board bench: " << error.what() << '\n';
        return 1;
    }
}
