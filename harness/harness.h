// End-to-end harness: a private virtual X display at the device's 320x240x16,
// the splash program started on it in a working folder of its own, and the
// screen read back as the 16-bit values the display holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 320;
constexpr int kScreenHeight = 240;

// A screenful of RGB565 values, row by row.
using Screen = std::vector<std::uint16_t>;

// A folder under the system's temporary folder, removed with all it holds.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// True when process `pid` holds every listening abstract socket of display
// `number` (the socket a client tries first), and there is one.
bool holdsTheDisplaysAbstractSocket(int pid, const std::string &number);

// An Xvfb of its own, started with -displayfd so that no display number is
// guessed, and killed with the harness (also if the harness itself dies). Its
// clients reach it and no other server, whatever else runs on the machine.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::filesystem::path &log_file);
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    const std::string &name() const { return name_; }
    Screen grab() const;
    // One pixel, read on its own: cheap enough to poll every millisecond.
    std::uint16_t pixel(int x, int y) const;
    // True once some top-level window is mapped: the program has set its mode.
    bool hasMappedWindow() const;
    // Draws straight onto the screen, over any window, as another client would.
    void paintRect(int x, int y, int width, int height, std::uint16_t rgb565) const;
    // True when the pointer's current image has no visible pixel.
    bool pointerInvisible() const;
    // Holds the server for this connection alone (XGrabServer): every other
    // client's request waits, a flip's round trip among them, until let go.
    void holdServer(bool hold) const;
    // The 8-bit red, green and blue the X server's colour database gives a
    // colour name (XLookupColor's exact colour), or nothing for a name it
    // does not know.
    std::optional<std::array<std::uint8_t, 3>> namedColour(const std::string &name) const;

private:
    int pid_ = -1;
    std::string name_;
    _XDisplay *connection_ = nullptr;
};

struct ExitStatus {
    bool signaled = false;
    int code = 0;  // exit status, or the signal that ended it
};

// One run of the program under test. Signals the program cares about are at
// their default dispositions in the child, whatever the harness inherited.
class Process {
public:
    struct Options {
        std::vector<std::string> argv;
        std::filesystem::path working_dir;
        std::map<std::string, std::string> env;  // set on top of the harness's own
        std::filesystem::path stdout_file;
        std::filesystem::path stderr_file;
        bool new_session = false;  // lead a session of its own, so its children can be found
        std::uint64_t memory_limit_bytes = 0;  // RLIMIT_DATA when not 0
        std::vector<std::string> unset_env{};  // taken out of the harness's environment
    };
    explicit Process(const Options &options);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    int pid() const { return pid_; }
    bool running();
    // True while the process waits in a sleep (the program's pause between
    // cycles), as the kernel's wait channel says.
    bool asleep() const;
    // Processor time used so far, user and system, in seconds; once it has
    // ended, all it used, its waited-for children's included.
    double cpuSeconds() const;
    void signal(int signo) const;
    // Waits for the process to end; nothing if it still runs at the deadline.
    std::optional<ExitStatus> waitExit(Clock::duration timeout);
    std::string capturedStdout() const;
    std::string capturedStderr() const;

private:
    int pid_ = -1;
    std::optional<ExitStatus> status_;
    double cpu_seconds_at_exit_ = 0;
    Options options_;
};

// Processor time of process `pid` so far, user and system, in seconds.
double cpuSecondsOf(int pid);

// A command run to its end: how it ended and what it wrote.
struct Ran {
    ExitStatus status;
    std::string out, err;
    // Its processor time: the measure of its work that a loaded machine
    // does not stretch, as it does the clock's.
    double cpu_seconds = 0;
};
Ran run(const std::vector<std::string> &argv, const std::filesystem::path &folder,
        const std::map<std::string, std::string> &env = {}, Clock::duration timeout = 120s);

// The command that starts the program: SPLASH_COMMAND (words split at spaces)
// when set, so that the same cases run the device build under an emulator.
std::vector<std::string> splashCommand();

std::string readFile(const std::filesystem::path &path);
void sleepFor(Clock::duration duration);

// Polls until the predicate holds or the timeout passes; says which.
template <class Predicate>
bool waitUntil(Predicate predicate, Clock::duration timeout, Clock::duration interval = 40ms)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (predicate())
            return true;
        if (Clock::now() >= deadline)
            return false;
        sleepFor(interval);
    }
}

}  // namespace harness
