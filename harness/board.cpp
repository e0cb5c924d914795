#include "board.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {
namespace {

constexpr const char *kAnswerPrefix = "board: ";

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The next whole line from fd, read into buffer as it comes; nothing at the
// deadline or at end of file.
std::optional<std::string> readLine(int fd, std::string &buffer, Clock::time_point deadline)
{
    for (;;) {
        const std::size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
}

void writeAll(int fd, const std::string &data)
{
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t wrote = write(fd, data.data() + done, data.size() - done);
        if (wrote < 0 && errno != EINTR)
            fail("writing to the board");
        done += wrote > 0 ? static_cast<std::size_t>(wrote) : 0;
    }
}

void concatenate(const std::vector<std::filesystem::path> &parts, const std::filesystem::path &out)
{
    std::ofstream joined(out, std::ios::binary);
    for (const auto &part : parts) {
        std::ifstream in(part, std::ios::binary);
        if (!in)
            throw std::runtime_error("cannot read " + part.string());
        joined << in.rdbuf();
    }
    if (!joined.flush())
        throw std::runtime_error("cannot write " + out.string());
}

// A shell command line whose answer is "board: STATUS OUTPUT", the output on
// one line. The echo is split so that the console's echo of the line itself
// does not read as the answer.
std::string inShell(const std::string &command)
{
    return "{ " + command + "\n} >/tmp/.answer 2>&1; echo \"boa\"\"rd: $? $(tr '\\n' '|' </tmp/.answer)\"";
}

// QEMU writes the LCD as PPM with each 16-bit channel shifted up to 8 bits.
Screen readPpm(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int width = 0, height = 0, maximum = 0;
    in >> magic >> width >> height >> maximum;
    in.get();
    if (magic != "P6" || width != kScreenWidth || height != kScreenHeight || maximum != 255)
        throw std::runtime_error("screendump " + path.string() + " is not a 320x240 PPM (" + magic + " " +
                                 std::to_string(width) + "x" + std::to_string(height) + ")");
    Screen screen(kScreenWidth * kScreenHeight);
    for (auto &pixel : screen) {
        unsigned char rgb[3];
        if (!in.read(reinterpret_cast<char *>(rgb), 3))
            throw std::runtime_error("screendump " + path.string() + " is short");
        pixel = static_cast<std::uint16_t>((rgb[0] >> 3) << 11 | (rgb[1] >> 2) << 5 | rgb[2] >> 3);
    }
    return screen;
}

// The vexpress board on Debian's kernel, booted into INITRAMFS of FOLDER.
Board::Files onDebiansKernel(const std::filesystem::path &folder, const char *initramfs)
{
    return {folder / "vmlinuz", folder / "board.dtb", folder / initramfs, "vexpress-a9", folder / "extras"};
}

// The versatilepb board that stands for Linux 2.4.
Board::Files onTheOldAbiKernel(const std::filesystem::path &folder, const char *initramfs)
{
    return {folder / "oabi-zImage", folder / "oabi.dtb", folder / initramfs, "versatilepb", folder / "oabi-extras"};
}

}  // namespace

Board::Files Board::Files::in(const std::filesystem::path &folder)
{
    return onDebiansKernel(folder, "base.cpio");
}

Board::Files Board::Files::bootingLikeADevice(const std::filesystem::path &folder)
{
    return onDebiansKernel(folder, "boot.cpio");
}

Board::Files Board::Files::bootingWithSystemd(const std::filesystem::path &folder)
{
    return onDebiansKernel(folder, "systemd.cpio");
}

Board::Files Board::Files::bootingWithThePackage(const std::filesystem::path &folder)
{
    return onDebiansKernel(folder, "package.cpio");
}

Board::Files Board::Files::speakingLinux24(const std::filesystem::path &folder)
{
    return onTheOldAbiKernel(folder, "oabi.cpio");
}

Board::Files Board::Files::bootingLinux24LikeADevice(const std::filesystem::path &folder)
{
    return onTheOldAbiKernel(folder, "oabi-boot.cpio");
}

Board::Board(const Files &files, const std::map<std::string, std::filesystem::path> &pictures,
             const Options &options)
    : serial_log_(work_.path() / "serial.log"), console_shell_(options.console_shell)
{
    for (const auto &file : {files.kernel, files.device_tree, files.initramfs})
        if (!std::filesystem::exists(file))
            throw std::runtime_error(file.string() + " is missing: run make board");

    // The pictures travel as a second cpio archive after the base one; the
    // kernel unpacks both into the same root.
    const auto pictures_root = work_.path() / "extra";
    std::filesystem::create_directories(pictures_root / "pictures");
    for (const auto &[name, path] : pictures)
        std::filesystem::copy_file(path, pictures_root / "pictures" / name);
    for (const auto &[guest_path, path] : options.files) {
        const auto into = pictures_root / guest_path;
        std::filesystem::create_directories(into.parent_path());
        std::filesystem::copy_file(path, into);
    }
    {
        Process cpio({{"sh", "-c", "cd \"$1\" && find . | cpio -o -H newc --quiet > \"$2\"", "sh",
                       pictures_root.string(), (work_.path() / "extra.cpio").string()},
                      work_.path(), {}, {}, work_.path() / "cpio.log"});
        const auto status = cpio.waitExit(30s);
        if (!status || status->signaled || status->code != 0)
            throw std::runtime_error("cpio failed: " + cpio.capturedStderr() + " (is the cpio package installed?)");
    }
    std::vector<std::filesystem::path> archives{files.initramfs};
    archives.insert(archives.end(), options.archives.begin(), options.archives.end());
    archives.push_back(work_.path() / "extra.cpio");
    concatenate(archives, work_.path() / "initrd");

    const auto qmp_path = work_.path() / "qmp.sock";
    int to_guest[2], from_guest[2];
    if (pipe2(to_guest, O_CLOEXEC) != 0 || pipe2(from_guest, O_CLOEXEC) != 0)
        fail("pipe");
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The guest keeps the host's time: on a host busy with other work
        // the emulator gets a fraction of a processor, and the kernel, the
        // init and the program slow down until every timeout in the guest
        // and here falls short. So it runs ahead of ordinary work where the
        // host allows it (as root), and as it is elsewhere.
        setpriority(PRIO_PROCESS, 0, -10);
        dup2(to_guest[0], STDIN_FILENO);
        dup2(from_guest[1], STDOUT_FILENO);
        const int log = open((work_.path() / "qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(log, STDERR_FILENO);
        setenv("QEMU_AUDIO_DRV", "none", 1);
        const std::string initrd = (work_.path() / "initrd").string();
        const std::string qmp = "unix:" + qmp_path.string() + ",server=on,wait=off";
        const std::string append =
            "console=ttyAMA0 rdinit=/init quiet vt.global_cursor_default=0 panic=-1 " + options.kernel_arguments;
        std::vector<const char *> argv{"qemu-system-arm", "-M", files.machine.c_str(), "-m", "256", "-kernel",
                                       files.kernel.c_str(), "-dtb", files.device_tree.c_str(), "-initrd",
                                       initrd.c_str(), "-append", append.c_str(), "-serial", "stdio",
                                       "-display", "none", "-monitor", "none", "-qmp", qmp.c_str(), "-no-reboot"};
        if (options.count_instructions) {
            argv.push_back("-icount");
            argv.push_back("shift=0");
        }
        const std::string card = "if=sd,format=raw,file=" + options.sd_card.string();
        if (!options.sd_card.empty()) {
            argv.push_back("-drive");
            argv.push_back(card.c_str());
        }
        argv.push_back(nullptr);
        execvp(argv[0], const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    close(to_guest[0]);
    close(from_guest[1]);
    serial_in_ = to_guest[1];
    serial_out_ = from_guest[0];

    // A constructor that throws runs no destructor: end QEMU here then.
    try {
        const auto deadline = Clock::now() + options.boot_timeout;
        if (options.while_booting)
            connectQmp(qmp_path, deadline);
        if (console_shell_) {
            waitForTheShell(deadline, options.while_booting);
        } else {
            // Lines before "ready" are what the init did at boot, as asked on
            // the kernel's command line; no "ready" in time is a failed boot.
            std::string ready = readAnswer(options.boot_timeout);
            while (ready.rfind("ready", 0) != 0) {
                boot_answers_.push_back(ready);
                ready = readAnswer(std::max<Clock::duration>(deadline - Clock::now(), 1s));
            }
            framebuffer_ = ready.size() > 6 ? ready.substr(6) : "";
        }

        if (qmp_ < 0 && poweredOn())
            connectQmp(qmp_path, Clock::now() + 10s);
    } catch (...) {
        shutDown();
        throw;
    }
}

// QEMU makes the socket as it starts; until then connecting is refused.
void Board::connectQmp(const std::filesystem::path &path, Clock::time_point deadline)
{
    for (;;) {
        qmp_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (connect(qmp_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            break;
        close(qmp_);
        qmp_ = -1;
        if (Clock::now() >= deadline)
            fail("connecting to QEMU's QMP socket");
        std::this_thread::sleep_for(10ms);
    }
    qmp(R"({"execute":"qmp_capabilities"})");
}

Board::~Board()
{
    shutDown();
}

void Board::shutDown()
{
    for (int *fd : {&serial_in_, &serial_out_, &qmp_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// The next line from the console, without its carriage return, kept in the
// serial log; nothing at the deadline.
std::optional<std::string> Board::nextLine(Clock::time_point deadline)
{
    std::optional<std::string> line = readLine(serial_out_, serial_buffer_, deadline);
    if (line) {
        if (!line->empty() && line->back() == '\r')
            line->pop_back();
        serial_log_ << *line << std::endl;
        lines_.push_back(*line);
    }
    return line;
}

// Waits for board/boot-init to say it starts the shell, then asks the shell
// to say "ready N" until the answer to the last ask comes. Each ask starts
// with Ctrl-C, which drops whatever half a line the shell may hold.
void Board::waitForTheShell(Clock::time_point deadline, const std::function<void(Board &)> &while_booting)
{
    const auto fail = [&] {
        const std::string said = readFile(serialLog());
        throw std::runtime_error("the board's shell did not answer; its console said at last: " +
                                 said.substr(said.size() > 600 ? said.size() - 600 : 0));
    };
    for (bool shell = false; !shell;) {
        if (Clock::now() >= deadline)
            fail();
        if (while_booting)
            while_booting(*this);
        if (!poweredOn())
            return;
        const std::optional<std::string> line = nextLine(while_booting ? std::min(deadline, Clock::now() + 10ms) : deadline);
        if (!line)
            continue;
        boot_lines_.push_back(*line);
        shell = line->find("init: a shell on the console") != std::string::npos;
    }
    // Each ask's Ctrl-C also ends the ask before it, if that still runs: on a
    // board slowed by a loaded host a fixed pace could end every ask before it
    // answers, so each ask waits twice as long as the one before for its
    // answer, up to 8 s.
    int asked = 0;
    auto next_ask = Clock::now() + 300ms;
    Clock::duration patience = 1s;
    for (;;) {
        if (Clock::now() >= deadline)
            fail();
        if (Clock::now() >= next_ask) {
            writeAll(serial_in_, "\x03" + inShell("echo ready " + std::to_string(++asked) +
                                                  " $(cat /sys/class/graphics/fb0/virtual_size),"
                                                  "$(cat /sys/class/graphics/fb0/bits_per_pixel)") +
                                     "\n");
            next_ask = Clock::now() + patience;
            patience = std::min<Clock::duration>(patience * 2, 8s);
        }
        const std::optional<std::string> line = nextLine(std::min(next_ask, deadline));
        // The answer to the last ask: "board: 0 ready N 320,240,16|".
        const std::string ready = std::string(kAnswerPrefix) + "0 ready " + std::to_string(asked) + " ";
        const auto at = line ? line->find(ready) : std::string::npos;
        if (at != std::string::npos) {
            framebuffer_ = line->substr(at + ready.size());
            if (!framebuffer_.empty() && framebuffer_.back() == '|')
                framebuffer_.pop_back();
            return;
        }
    }
}

std::string Board::readAnswer(Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (const std::optional<std::string> line = nextLine(deadline)) {
        const auto at = line->find(kAnswerPrefix);
        if (at != std::string::npos)
            return line->substr(at + std::strlen(kAnswerPrefix));
    }
    throw std::runtime_error("no answer from the board; see " + serialLog().string());
}

std::optional<std::string> Board::awaitLine(const std::string &text, Clock::duration timeout,
                                            std::optional<std::size_t> since)
{
    for (std::size_t i = since.value_or(lines_.size()); i < lines_.size(); ++i)
        if (lines_[i].find(text) != std::string::npos)
            return lines_[i];
    const auto deadline = Clock::now() + timeout;
    while (const std::optional<std::string> line = nextLine(deadline))
        if (line->find(text) != std::string::npos)
            return line;
    return std::nullopt;
}

std::string Board::command(const std::string &line, Clock::duration timeout)
{
    writeAll(serial_in_, (console_shell_ ? inShell(line) : line) + "\n");
    return readAnswer(timeout);
}

std::string Board::qmp(const std::string &request)
{
    writeAll(qmp_, request + "\n");
    const auto deadline = Clock::now() + 20s;
    while (const std::optional<std::string> reply = readLine(qmp_, qmp_buffer_, deadline)) {
        if (reply->find("\"return\"") != std::string::npos)
            return *reply;
        if (reply->find("\"error\"") != std::string::npos)
            throw std::runtime_error("QMP refused " + request + ": " + *reply);
        // Greetings and events: not the answer.
    }
    throw std::runtime_error("no QMP answer to " + request);
}

void Board::cutPower()
{
    shutDown();
}

Screen Board::screendump()
{
    const auto file = work_.path() / ("lcd" + std::to_string(dumps_++) + ".ppm");
    qmp(R"({"execute":"screendump","arguments":{"filename":")" + file.string() + R"("}})");
    Screen screen = readPpm(file);
    std::filesystem::remove(file);
    return screen;
}

}  // namespace harness
