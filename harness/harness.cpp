#include "harness.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {
namespace {

// Reads errno, so call it directly after the system call that failed, with nothing in between.
[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// In a freshly forked child: die with the harness, and start from default
// signal dispositions and an empty mask, as a program started from a login
// shell would.
void prepareChild()
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Ignored signals and the blocked mask survive exec, so without these resets the program would
    // inherit whatever the harness had set.
    for (int signo : {SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGHUP, SIGPIPE})
        std::signal(signo, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // SIGQUIT dumps core by default; no core files in the test folders.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

// Points fd at the file, emptied first, or at /dev/null when the path is empty. If the open fails,
// fd stays as it was inherited.
void redirect(int fd, const std::filesystem::path &file)
{
    const int target = file.empty() ? open("/dev/null", O_WRONLY)
                                    : open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (target >= 0) {
        dup2(target, fd);
        close(target);
    }
}

// Never returns. The pointers borrow the strings in argv, which must not be empty. A failed exec
// shows up in the parent as exit code 127; _exit skips the exit handlers and stream buffers copied
// from the harness.
[[noreturn]] void execOrDie(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

// The guard matters: kill() takes 0 as the caller's process group and -1 as every process it may
// signal. The wait is repeated when a signal interrupts it, so that no zombie stays behind.
void killAndReap(int pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

TempDir::TempDir()
{
    // mkdtemp writes the real name over the X's in place, so the string must be writable and
    // afterwards holds the folder's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "splash-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// The inodes of the listening sockets that /proc/net/unix lists by `path`
// ("@..." for an abstract one).
std::set<unsigned long> listeningUnixSockets(const std::string &path)
{
    std::set<unsigned long> inodes;
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        // Num RefCount Protocol Flags Type St Inode Path
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, name;
        unsigned long inode = 0;
        if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> name && name == path &&
            state == "01")
            inodes.insert(inode);
    }
    return inodes;
}

// The inodes of the sockets that process `pid` holds open.
std::set<unsigned long> socketsOf(int pid)
{
    std::set<unsigned long> inodes;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind("socket:[", 0) == 0)
            inodes.insert(std::stoul(target.substr(8)));
    }
    return inodes;
}

// Starts an Xvfb and returns its pid and display number, or a pid and an
// empty number where it never said which display it took.
std::pair<int, std::string> startXvfb(const std::filesystem::path &log_file)
{
    // Close-on-exec, so that no other child holds the pipe open.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        fail("pipe");
    const int pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        prepareChild();
        if (ready[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(ready[1], 3);
        redirect(STDOUT_FILENO, log_file);
        redirect(STDERR_FILENO, log_file);
        // -noreset: without it the server resets when its last client leaves
        // and refuses connections meanwhile. -br: a black root, as the LCD.
        execOrDie({"Xvfb", "-displayfd", "3", "-noreset", "-br", "-nolisten", "tcp", "-screen", "0",
                   "320x240x16"});
    }
    close(ready[1]);
    std::string number;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    return {pid, number};
}

}  // namespace

bool holdsTheDisplaysAbstractSocket(int pid, const std::string &number)
{
    const std::set<unsigned long> listening = listeningUnixSockets("@/tmp/.X11-unix/X" + number);
    const std::set<unsigned long> held = socketsOf(pid);
    return !listening.empty() &&
           std::all_of(listening.begin(), listening.end(), [&](unsigned long inode) { return held.count(inode) > 0; });
}

VirtualDisplay::VirtualDisplay(const std::filesystem::path &log_file)
{
    // Xlib reaches a display by its abstract socket first, and abstract
    // sockets are shared by every root on the machine that shares this
    // network namespace (a chroot, a container), whose lock files this
    // machine does not see. A server that does not hold its display's
    // abstract socket is one the cases would not be talking to: it is kept
    // running, so that its number stays taken, until another is found.
    std::vector<int> not_ours;
    for (int attempt = 0; attempt < 8 && name_.empty(); ++attempt) {
        const auto [pid, number] = startXvfb(log_file);
        if (number.empty()) {
            killAndReap(pid);
            break;
        }
        if (holdsTheDisplaysAbstractSocket(pid, number)) {
            pid_ = pid;
            name_ = ":" + number;
        } else {
            not_ours.push_back(pid);
        }
    }
    for (int pid : not_ours)
        killAndReap(pid);
    if (name_.empty())
        throw std::runtime_error("Xvfb did not start on a display of its own; see " + log_file.string() +
                                 " (is the xvfb package installed?)");
    // The program's window can vanish between two requests about it (the
    // program dies, or ends): Xlib's default handler would then end the
    // harness itself. Such a request fails instead, and says so by its result.
    static std::once_flag handler_installed;
    std::call_once(handler_installed, [] { XSetErrorHandler([](Display *, XErrorEvent *) { return 0; }); });
    connection_ = XOpenDisplay(name_.c_str());
    if (connection_ == nullptr) {
        killAndReap(pid_);
        throw std::runtime_error("cannot connect to Xvfb on " + name_);
    }
}

VirtualDisplay::~VirtualDisplay()
{
    // The connection is closed while the server still lives: Xlib ends the whole process when it
    // finds its server gone.
    if (connection_ != nullptr)
        XCloseDisplay(connection_);
    killAndReap(pid_);
}

// Copies the root window, with the windows on it, row by row: pixel (x, y) lands at y *
// kScreenWidth + x. The server runs at depth 16, so each value fits in 16 bits.
Screen VirtualDisplay::grab() const
{
    XImage *image = XGetImage(connection_, DefaultRootWindow(connection_), 0, 0, kScreenWidth,
                              kScreenHeight, AllPlanes, ZPixmap);
    if (image == nullptr)
        throw std::runtime_error("XGetImage failed on " + name_);
    Screen screen(kScreenWidth * kScreenHeight);
    for (int y = 0; y < kScreenHeight; ++y)
        for (int x = 0; x < kScreenWidth; ++x)
            screen[y * kScreenWidth + x] = static_cast<std::uint16_t>(XGetPixel(image, x, y));
    XDestroyImage(image);
    return screen;
}

// Fetches a single pixel rather than the whole screen. A point outside the root makes the request
// fail, and so throws.
std::uint16_t VirtualDisplay::pixel(int x, int y) const
{
    XImage *image = XGetImage(connection_, DefaultRootWindow(connection_), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        throw std::runtime_error("XGetImage failed on " + name_);
    const auto value = static_cast<std::uint16_t>(XGetPixel(image, 0, 0));
    XDestroyImage(image);
    return value;
}

std::optional<std::array<std::uint8_t, 3>> VirtualDisplay::namedColour(const std::string &name) const
{
    XColor exact{}, shown{};
    if (!XLookupColor(connection_, DefaultColormap(connection_, DefaultScreen(connection_)), name.c_str(), &exact,
                      &shown))
        return std::nullopt;
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(exact.red >> 8),
                                       static_cast<std::uint8_t>(exact.green >> 8),
                                       static_cast<std::uint8_t>(exact.blue >> 8)};
}

bool VirtualDisplay::hasMappedWindow() const
{
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    bool mapped = false;
    if (XQueryTree(connection_, DefaultRootWindow(connection_), &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !mapped; ++i) {
            XWindowAttributes attributes;
            // A window that vanished since the query fails this call and counts as not mapped.
            mapped = XGetWindowAttributes(connection_, children[i], &attributes) &&
                     attributes.map_state == IsViewable;
        }
        XFree(children);
    }
    return mapped;
}

void VirtualDisplay::paintRect(int x, int y, int width, int height, std::uint16_t rgb565) const
{
    XGCValues values;
    values.foreground = rgb565;
    // By default drawing on the root is clipped by its child windows; this mode paints over them
    // too.
    values.subwindow_mode = IncludeInferiors;
    GC gc = XCreateGC(connection_, DefaultRootWindow(connection_), GCForeground | GCSubwindowMode,
                      &values);
    XFillRectangle(connection_, DefaultRootWindow(connection_), gc, x, y, width, height);
    XFreeGC(connection_, gc);
    XSync(connection_, False);
}

// While held, the server handles requests from this connection alone and other clients stall, so
// each hold needs its release. XSync makes the change take effect before returning, as Xlib would
// otherwise keep the request in its buffer.
void VirtualDisplay::holdServer(bool hold) const
{
    if (hold)
        XGrabServer(connection_);
    else
        XUngrabServer(connection_);
    XSync(connection_, False);
}

bool VirtualDisplay::pointerInvisible() const
{
    XFixesCursorImage *cursor = XFixesGetCursorImage(connection_);
    if (cursor == nullptr)
        throw std::runtime_error("XFixes cursor image unavailable on " + name_);
    bool invisible = true;
    // Pixels are ARGB, so the shift leaves alpha: 0x80ffffff gives 0x80, which is visible. One
    // such pixel is enough to make the result false.
    for (int i = 0; i < cursor->width * cursor->height; ++i)
        invisible = invisible && (cursor->pixels[i] >> 24) == 0;
    XFree(cursor);
    return invisible;
}

Process::Process(const Options &options) : options_(options)
{
    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        prepareChild();
        if (options.new_session)
            setsid();
        if (options.memory_limit_bytes > 0) {
            // The heap and every private writable mapping: what a runaway
            // decoder allocates. (An address-space limit would also refuse
            // the reservation that qemu-arm makes for its guest.)
            const rlimit data{options.memory_limit_bytes, options.memory_limit_bytes};
            setrlimit(RLIMIT_DATA, &data);
        }
        // Exit code 126 marks a missing working folder, apart from the 127 of a failed exec. The
        // output files are opened after this, so relative paths would be resolved from here; give
        // absolute ones.
        if (chdir(options.working_dir.c_str()) != 0)
            _exit(126);
        // Set before the exec, so a PATH given here also decides where the program is found. Names
        // are unset last, so one in both lists ends up unset.
        for (const auto &[name, value] : options.env)
            setenv(name.c_str(), value.c_str(), 1);
        for (const auto &name : options.unset_env)
            unsetenv(name.c_str());
        redirect(STDIN_FILENO, {});
        redirect(STDOUT_FILENO, options.stdout_file);
        redirect(STDERR_FILENO, options.stderr_file);
        execOrDie(options.argv);
    }
}

Process::~Process()
{
    // Once reaped, the pid may belong to another process, so it is no longer signalled.
    if (!status_)
        killAndReap(pid_);
}

// A poll that does not wait, but it does reap a child that has ended and records its status.
bool Process::running()
{
    return !waitExit(0s).has_value();
}

double cpuSecondsOf(int pid)
{
    std::istringstream stat(readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // The name may hold spaces, which would shift the fields if they were split from the start of
    // the line.
    std::getline(stat, field, ')');  // past the command name
    std::vector<std::string> fields;
    while (stat >> field)
        fields.push_back(field);
    // After the name: the state is field 3, utime and stime are 14 and 15.
    if (fields.size() < 13)
        return 0;
    // Index 0 is field 3, so fields 14 and 15 are at 11 and 12. At 100 ticks a second, 150 and 50
    // ticks make 2.0 seconds. A process that is gone has no stat text and gives 0 above.
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Process::cpuSeconds() const
{
    // The /proc entry disappears when the child is reaped, so from then on the figure saved by
    // waitExit is used.
    return status_ ? cpu_seconds_at_exit_ : cpuSecondsOf(pid_);
}

Ran run(const std::vector<std::string> &argv, const std::filesystem::path &folder,
        const std::map<std::string, std::string> &env, Clock::duration timeout)
{
    TempDir logs;
    // Declared after logs and so destroyed first: on a timeout the child is killed before its
    // output folder is removed.
    Process process({argv, folder, env, logs.path() / "stdout", logs.path() / "stderr"});
    const std::optional<ExitStatus> status = process.waitExit(timeout);
    if (!status)
        throw std::runtime_error(argv.at(0) + " did not end within its time");
    return {*status, process.capturedStdout(), process.capturedStderr(), process.cpuSeconds()};
}

bool Process::asleep() const
{
    // wchan names the kernel function the process is blocked in. A file that cannot be read gives
    // an empty string, hence false.
    return readFile("/proc/" + std::to_string(pid_) + "/wchan").find("nanosleep") != std::string::npos;
}

void Process::signal(int signo) const
{
    if (!status_)
        kill(pid_, signo);
}

// Returns nothing if the child is still running at the timeout. Later calls return the stored
// status, since a child can be waited for only once.
std::optional<ExitStatus> Process::waitExit(Clock::duration timeout)
{
    waitUntil(
        [&] {
            if (status_)
                return true;
            int raw = 0;
            rusage used{};
            if (wait4(pid_, &raw, WNOHANG, &used) != pid_)
                return false;
            // Whole seconds and microseconds are summed apart: 1.25 s user and 0.5 s system give 1
            // + 750000 / 1e6 = 1.75.
            cpu_seconds_at_exit_ = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                                   static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
            status_ = WIFSIGNALED(raw) ? ExitStatus{true, WTERMSIG(raw)}
                                       : ExitStatus{false, WEXITSTATUS(raw)};
            return true;
        },
        timeout, 20ms);
    return status_;
}

std::string Process::capturedStdout() const
{
    return readFile(options_.stdout_file);
}

std::string Process::capturedStderr() const
{
    return readFile(options_.stderr_file);
}

std::vector<std::string> splashCommand()
{
    const char *command = std::getenv("SPLASH_COMMAND");
    if (command == nullptr || *command == '\0')
        throw std::runtime_error("SPLASH_COMMAND is not set: it names the program under test");
    std::vector<std::string> words;
    std::istringstream split(command);
    // Splits at whitespace with no quoting, so "runner ./program" is two words and a path with a
    // space in it would be broken up.
    for (std::string word; split >> word;)
        words.push_back(word);
    return words;
}

// A file that cannot be opened reads as empty, which the /proc readers above rely on when a
// process has gone. Reading to the end also suits /proc files, whose reported size is 0.
std::string readFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void sleepFor(Clock::duration duration)
{
    std::this_thread::sleep_for(duration);
}

}  // namespace harness
