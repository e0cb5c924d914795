// The roads that run the program with the picture: a private display on
// the host (the host build, or the device build under qemu-arm), or the
// emulated board, and how each load ended.

#include "preview.h"

#include "harness.h"
#include "formats.h"
#include "imagemagick.h"
#include "process.h"

#include "board.h"

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace preview {

using namespace harness;
using tools::Interrupted;
using tools::pause;

// The host build, as the display road runs it.
std::vector<std::string> hostProgramCommand()
{
    const std::filesystem::path binary = SPLASH_HOST_BINARY;
    if (!std::filesystem::exists(binary))
        throw std::runtime_error(binary.string() + " is missing: build it with `make`");
    return {binary};
}

// Called as the first cycle draws. Frames are read half-way through each
// cycle, clear of the flips. A road that holds the program in its first
// pause reads that cycle there, however late, and lets it go (`release`) a
// second after, when its pause is over: the second cycle draws at once.
std::vector<Screen> captureFrames(const Options &options, const std::function<Screen()> &grab, Screen &first_cycle,
                                  const std::function<void()> &release)
{
    Clock::time_point first_drawn;
    if (release) {
        first_cycle = grab();
        pause(1s);
        release();
        first_drawn = Clock::now() - 1s;
    } else {
        first_drawn = Clock::now();
        pause(500ms);
        first_cycle = grab();
    }
    const auto grabAt = [&](Clock::duration since_first_drawn) {
        const auto wait = first_drawn + since_first_drawn - Clock::now();
        if (wait > Clock::duration::zero())
            pause(wait);
        return grab();
    };
    std::vector<Screen> frames;
    if (options.frames) {
        frames.push_back(first_cycle);
        for (int cycle = 2; cycle <= options.seconds; ++cycle)
            frames.push_back(grabAt(std::chrono::seconds(cycle) - 500ms));
    } else {
        frames.push_back(grabAt(std::chrono::seconds(options.seconds)));
    }
    return frames;
}

// What the program is doing while the picture loads, as one look tells.
struct LoadState {
    // Held: asleep, and held there until released.
    enum { Loading, Asleep, Held, Died } what = Loading;
    std::string signal;        // what ended it, when it died
    double cpu_seconds = 0;    // its processor time so far, while loading
};

// Looks at the program every `interval` until its first pause (its first
// cycle is drawn), its death, or the load time is up. A death or a load that
// never ends is the result, with the screen as the program left it; at the
// pause there is none yet, and `paused` says whether the program is held.
std::optional<RunResult> endOfTheLoad(const Options &options, Clock::time_point started,
                                      const std::function<LoadState()> &look, const std::function<Screen()> &grab,
                                      Clock::duration interval, LoadState &paused)
{
    RunResult result;
    const auto deadline = started + std::chrono::seconds(options.load_seconds);
    for (paused = look(); paused.what != LoadState::Asleep && paused.what != LoadState::Held; paused = look()) {
        if (paused.what == LoadState::Died) {
            result.loading = Loading::Died;
            result.signal = paused.signal;
            result.frames.push_back(grab());
            return result;
        }
        if (Clock::now() > deadline) {
            pause(1s);
            const double busy = (look().cpu_seconds - paused.cpu_seconds) * 100 + 0.5;
            result.busy_percent = std::clamp(static_cast<int>(busy), 0, 100);
            result.loading = Loading::Stuck;
            result.frames.push_back(grab());
            return result;
        }
        pause(interval);
    }
    return std::nullopt;
}

// The load, and the frames once the first cycle is drawn.
RunResult waitForTheFirstCycle(const Options &options, Clock::time_point started,
                               const std::function<LoadState()> &look, const std::function<Screen()> &grab,
                               Clock::duration interval, const std::function<void()> &release = {})
{
    LoadState paused;
    if (std::optional<RunResult> ended = endOfTheLoad(options, started, look, grab, interval, paused))
        return *ended;
    RunResult result;
    result.frames = captureFrames(options, grab, result.first_cycle,
                                  paused.what == LoadState::Held ? release : std::function<void()>{});
    return result;
}

// How a process of this machine stands, as one look tells.
LoadState lookAt(Process &program)
{
    LoadState state;
    if (program.asleep()) {
        state.what = LoadState::Asleep;
    } else if (const std::optional<ExitStatus> status = program.waitExit(0s)) {
        if (!status->signaled)
            throw std::runtime_error("the program ended early: " + program.capturedStderr());
        state.what = LoadState::Died;
        state.signal = signalName(status->code);
    } else {
        state.cpu_seconds = program.cpuSeconds();
    }
    return state;
}

RunResult runOnDisplay(const Options &options)
{
    const std::vector<std::string> command =
        options.program.empty() ? hostProgramCommand() : std::vector<std::string>{options.program.string()};
    TempDir work;
    std::filesystem::copy_file(options.picture, work.path() / "donein.png");
    VirtualDisplay display(work.path() / "xvfb.log");
    Process splash({command, work.path(), {{"DISPLAY", display.name()}}, work.path() / "stdout",
                    work.path() / "stderr", false, std::uint64_t(options.memory_mib) << 20});
    // The window appears when the mode is set; then the picture loads, the
    // first cycle draws, and the program pauses for the first time.
    const auto started = Clock::now();
    while (!display.hasMappedWindow()) {
        // The picture loads right after the mode is set: a crash may come
        // before the window is seen.
        const std::optional<ExitStatus> status = splash.waitExit(0s);
        if (status && status->signaled)
            break;
        if (status || Clock::now() - started > 20s)
            throw std::runtime_error("the program showed no window: " + splash.capturedStderr());
        pause(20ms);
    }
    RunResult result = waitForTheFirstCycle(
        options, started, [&] { return lookAt(splash); }, [&] { return display.grab(); }, 10ms);
    if (result.loading == Loading::Finished && !splash.running())
        throw std::runtime_error("the program ended early: " + splash.capturedStderr());
    return result;
}

// The device road: the static executable that ships, run by qemu-arm with the
// display library's dummy driver, tells how the load ends: whether it dies,
// never finishes, or draws its first cycle and sleeps. Where it sleeps, its
// screen twin (the same link, whose flips write the screen to a file, held
// to the device's memory) draws the frames: qemu-arm keeps a data limit from
// its guest, so only the twin can be held to one.
RunResult runOnQemuArm(const Options &options)
{
    for (const std::filesystem::path file : {SPLASH_DEVICE_BINARY, SPLASH_DEVICE_SCREEN_TWIN})
        if (!std::filesystem::exists(file))
            throw std::runtime_error(file.string() + " is missing: build it with `make device`");
    const Screen black(kScreenWidth * kScreenHeight, 0);
    TempDir work;
    std::filesystem::copy_file(options.picture, work.path() / "donein.png");
    {
        Process shipped({{"qemu-arm", SPLASH_DEVICE_BINARY}, work.path(), {{"SDL_VIDEODRIVER", "dummy"}},
                         work.path() / "shipped.stdout", work.path() / "shipped.stderr"});
        LoadState paused;
        if (std::optional<RunResult> ended = endOfTheLoad(
                options, Clock::now(), [&] { return lookAt(shipped); }, [&] { return black; }, 10ms, paused))
            return *ended;
    }
    const std::filesystem::path screen_file = work.path() / "screen";
    Process twin({{"qemu-arm", SPLASH_DEVICE_SCREEN_TWIN},
                  work.path(),
                  {{"SDL_VIDEODRIVER", "dummy"},
                   {"SPLASH_SCREEN_FILE", screen_file.string()},
                   {"SPLASH_MEMORY_LIMIT", std::to_string(std::uint64_t(options.memory_mib) << 20)}},
                  work.path() / "stdout",
                  work.path() / "stderr"});
    const auto grab = [&] {
        const std::string pixels = readFile(screen_file);
        Screen screen = black;
        if (pixels.size() == screen.size() * 2)
            std::memcpy(screen.data(), pixels.data(), pixels.size());
        return screen;
    };
    RunResult result = waitForTheFirstCycle(options, Clock::now(), [&] { return lookAt(twin); }, grab, 10ms);
    if (result.loading == Loading::Finished && !twin.running())
        throw std::runtime_error("the program ended early: " + twin.capturedStderr());
    return result;
}

// Each load of the picture starts the program afresh where it ran first: on
// a display of its own each time, or on the one board, booted once.

class DisplayRoad : public Road {
public:
    RunResult load(const Options &options) override
    {
        return options.device && options.program.empty() ? runOnQemuArm(options) : runOnDisplay(options);
    }
};

class BoardRoad : public Road {
public:
    RunResult load(const Options &options) override
    {
        if (options.boot)
            return boot(options);
        if (!board_)
            return firstLaunch(options);
        return launch(options);
    }

    ~BoardRoad() override
    {
        try {
            if (board_ && !booted_)
                board_->command("poweroff");
        } catch (const std::exception &) {
            // The board is ended with its emulator either way.
        }
    }

private:
    static std::string dataLimitKiB(const Options &options) { return std::to_string(options.memory_mib * 1024); }

    // Booted from the bundle: the start script started the program, and its
    // pid file names it. Each load is a boot of its own, as a device's is:
    // a restart by the start script, over what the last program left on the
    // LCD, drew another first cycle for a picture with alpha. The console
    // answers only once the boot is over, cycles after the first, so the
    // boot holds the program in its first pause for the preview to read: a
    // script of the preview's own runs right after the start script and
    // leaves a watcher that stops it there, once it gets there (not where it
    // is still loading, or gone).
    RunResult boot(const Options &options)
    {
        board_.reset();
        std::cerr << "preview: booting the emulated board like a device, from the bundle\n";
        const std::filesystem::path hold = hold_script_.path() / "S06hold-first-cycle";
        if (!std::filesystem::exists(hold)) {
            // In the background, so that the boot goes on.
            std::ofstream(hold) << "#!/bin/sh\n"
                                   "/bin/hold-first-pause /tmp/held-in-its-first-pause </dev/null >/dev/null 2>&1 &\n";
            std::filesystem::permissions(hold, std::filesystem::perms(0755));
        }
        Board::Options boot;
        boot.console_shell = true;
        boot.boot_timeout = 180s;
        boot.files["usr/share/splash/donein.png"] = options.picture;
        boot.files["etc/init.d/S06hold-first-cycle"] = hold;
        const Board::Files files = options.linux24 ? Board::Files::bootingLinux24LikeADevice(SPLASH_BOARD_DIR)
                                                   : Board::Files::bootingLikeADevice(SPLASH_BOARD_DIR);
        boot.files["bin/hold-first-pause"] = files.extras / "hold-first-pause";
        boot.kernel_arguments = "board.memory=" + dataLimitKiB(options);
        board_ = std::make_unique<Board>(files, std::map<std::string, std::filesystem::path>{}, boot);
        booted_ = true;
        return watchBooted(options, Clock::now());
    }

    RunResult watchBooted(const Options &options, Clock::time_point started)
    {
        // "held", "asleep" (not held yet), "running TICKS" (its processor
        // time in 1/100 s) or "gone".
        const std::string ask = "p=$(cat /var/run/splash.pid); "
                                "if [ -e /tmp/held-in-its-first-pause ]; then echo held; "
                                "elif grep -q nanosleep /proc/$p/wchan 2>/dev/null; then echo asleep; "
                                "elif set -- $(cat /proc/$p/stat 2>/dev/null) && [ $# -gt 15 ] && [ \"$3\" != Z ]; "
                                "then echo running $((${14} + ${15})); else echo gone; fi";
        double cpu_seconds = 0;
        const auto look = [&] {
            const std::string answer = board_->command(ask);  // "0 WHAT|"
            LoadState state;
            state.cpu_seconds = cpu_seconds;
            if (answer.rfind("0 held", 0) == 0) {
                state.what = LoadState::Held;
            } else if (answer.rfind("0 asleep", 0) == 0) {
                // In its first pause, and held in a moment.
            } else if (answer.rfind("0 running ", 0) == 0) {
                state.cpu_seconds = cpu_seconds = std::stod(answer.substr(10)) / 100;
            } else {
                state.what = LoadState::Died;
                state.signal = "a signal or an exit: the start script's program is gone";
            }
            return state;
        };
        const auto release = [&] {
            board_->command("rm -f /tmp/held-in-its-first-pause; kill -CONT $(cat /var/run/splash.pid) 2>/dev/null");
        };
        return waitForTheFirstCycle(options, started, look, [&] { return board_->screendump(); }, 100ms, release);
    }

    RunResult firstLaunch(const Options &options)
    {
        std::cerr << "preview: booting the emulated board" << (options.linux24 ? " that stands for Linux 2.4" : "")
                  << "\n";
        const std::map<std::string, std::filesystem::path> pictures{{"picture", options.picture}};
        if (options.linux24) {
            Board::Options under_the_tracer;
            under_the_tracer.kernel_arguments = "board.old-abi";
            board_ = std::make_unique<Board>(Board::Files::speakingLinux24(SPLASH_BOARD_DIR), pictures,
                                             under_the_tracer);
        } else {
            board_ = std::make_unique<Board>(Board::Files::in(SPLASH_BOARD_DIR), pictures);
        }
        return launch(options);
    }

    RunResult launch(const Options &options)
    {
        Board &board = *board_;
        // The guest holds the program in its first pause: a busy host reads
        // the LCD late, and a picture with alpha blends again each cycle.
        if (board.command("memory " + dataLimitKiB(options)) != "memory " + dataLimitKiB(options) ||
            board.command("hold picture") != "launched")
            throw std::runtime_error("the board could not start the program; see " + board.serialLog().string());
        // "held", "asleep" (not held yet), "running TICKS" (its processor
        // time in 1/100 s), or how it ended.
        double cpu_seconds = 0;
        const auto look = [&] {
            const std::string answer = board.command("state");
            LoadState state;
            state.cpu_seconds = cpu_seconds;
            if (answer == "held") {
                state.what = LoadState::Held;
            } else if (answer == "asleep") {
                // In its first pause, and held in a moment.
            } else if (answer.rfind("signal ", 0) == 0) {
                state.what = LoadState::Died;
                state.signal = signalName(std::stoi(answer.substr(7)));
            } else if (answer.rfind("running ", 0) == 0) {
                state.cpu_seconds = cpu_seconds = std::stod(answer.substr(8)) / 100;
            } else {
                throw std::runtime_error("the program ended early: " + answer + "; it wrote: " +
                                         board.command("output").substr(7));
            }
            return state;
        };
        const auto release = [&] {
            if (board.command("release") != "released")
                throw std::runtime_error("the board could not let the program go on; see " +
                                         board.serialLog().string());
        };
        RunResult result =
            waitForTheFirstCycle(options, Clock::now(), look, [&] { return board.screendump(); }, 100ms, release);
        if (result.loading == Loading::Finished) {
            const std::string status = board.command("status");
            if (status != "running")
                std::cout << "the program ended: " << status << "; it wrote: " << board.command("output").substr(7)
                          << '\n';
        }
        return result;
    }

    std::unique_ptr<Board> board_;
    bool booted_ = false;  // from the bundle, by its start script
    TempDir hold_script_;
};


bool leftTheScreenBlack(const RunResult &run)
{
    return run.loading == Loading::Finished &&
           std::all_of(run.first_cycle.begin(), run.first_cycle.end(), [](std::uint16_t pixel) { return pixel == 0; });
}

std::string outcome(const RunResult &run)
{
    switch (run.loading) {
    case Loading::Died: return "the program died of " + run.signal;
    case Loading::Stuck: return "it never finished loading";
    case Loading::Finished: break;
    }
    return leftTheScreenBlack(run) ? "the screen stayed black" : "it drew its first cycle";
}

long differingPixels(const Screen &one, const Screen &other)
{
    long differing = 0;
    for (std::size_t i = 0; i < std::min(one.size(), other.size()); ++i)
        differing += one[i] != other[i];
    return differing + static_cast<long>(std::max(one.size(), other.size()) - std::min(one.size(), other.size()));
}

bool sameOutcome(const RunResult &one, const RunResult &other)
{
    return one.loading == other.loading && (one.loading != Loading::Finished || one.first_cycle == other.first_cycle);
}


std::unique_ptr<Road> roadFor(const Options &options)
{
    if (options.board)
        return std::make_unique<BoardRoad>();
    return std::make_unique<DisplayRoad>();
}

}  // namespace preview
