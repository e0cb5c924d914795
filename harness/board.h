// The emulated ARM board: qemu-system-arm's vexpress-a9 (or, for Linux 2.4,
// versatilepb) with a 320x240 LCD at 16 bits per pixel, booted into an
// initramfs whose init runs the device build of the program on the
// framebuffer and takes commands over the serial line (see board/init). The
// LCD is read through QMP's screendump.
#pragma once

#include "harness.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

namespace harness {

class Board {
public:
    struct Files {
        std::filesystem::path kernel, device_tree, initramfs;
        // QEMU's machine, and the folder of the helpers built for it (the
        // guest's /extras): the old-ABI board's kernel runs none of the
        // other board's.
        std::string machine;
        std::filesystem::path extras;
        // The files under `folder` named as the folder holding vmlinuz,
        // board.dtb and base.cpio, as board/make-image makes them.
        static Files in(const std::filesystem::path &folder);
        // The same with boot.cpio: busybox and the device bundle, booted
        // like a device (board/boot-init), with a shell on the console.
        static Files bootingLikeADevice(const std::filesystem::path &folder);
        // The same with systemd.cpio: Debian's systemd as PID 1 with the
        // splash unit enabled, and a shell on the console.
        static Files bootingWithSystemd(const std::filesystem::path &folder);
        // The same system with dpkg instead of the bundle's files, and make
        // deb's package installed into it by dpkg (package.cpio).
        static Files bootingWithThePackage(const std::filesystem::path &folder);
        // The board that stands for Linux 2.4: QEMU's versatilepb, an ARM926
        // core with the same LCD (oabi.dtb), whose kernel takes old-ABI
        // system calls only and has no user helpers (oabi-zImage), and
        // oabi.cpio, all old-ABI, with splash-oabi and extras/old-abi-kernel;
        // its helpers are in oabi-extras. With
        // "board.old-abi" on the kernel's command line board/init runs the
        // program under that tracer.
        static Files speakingLinux24(const std::filesystem::path &folder);
        // That board booted like a device with the old-ABI bundle, on its
        // busybox (oabi-boot.cpio).
        static Files bootingLinux24LikeADevice(const std::filesystem::path &folder);
    };

    struct Options {
        // More files for the guest, by their path in it ("bench/floor").
        std::map<std::string, std::filesystem::path> files;
        // More cpio archives, unpacked over the base one.
        std::vector<std::filesystem::path> archives;
        // Appended to the kernel's command line (board/init reads board.*).
        std::string kernel_arguments;
        // QEMU's -icount shift=0: one instruction is one nanosecond of the
        // guest's clock, so its clock counts instructions, the same each run.
        bool count_instructions = false;
        // A raw disk image on the board's SD card slot (mmcblk0 in the
        // guest). What QEMU has written to it stays in the file however QEMU
        // ends; a write still in flight is lost, as on a card.
        std::filesystem::path sd_card;
        // The initramfs ends in a shell on the console (bootingLikeADevice)
        // rather than board/init: each command is a shell command, and its
        // answer is its exit status and then its output on one line.
        bool console_shell = false;
        // With console_shell: called every few milliseconds from QEMU's start
        // until the shell answers, with QMP (screendump) already up.
        std::function<void(Board &)> while_booting;
        Clock::duration boot_timeout = 90s;
    };

    // Boots with each picture available to `start NAME` under its name, and
    // waits until the guest is ready.
    Board(const Files &files, const std::map<std::string, std::filesystem::path> &pictures,
          const Options &options);
    Board(const Files &files, const std::map<std::string, std::filesystem::path> &pictures)
        : Board(files, pictures, Options{}) {}
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Sends one command line and returns the guest's answer, without its
    // "board: " prefix.
    std::string command(const std::string &line, Clock::duration timeout = 60s);
    Screen screendump();
    // The next console line that holds `text`, read past whatever else the
    // console says (also while the guest powers off); nothing at the timeout.
    // With `since` (a linesRead() taken earlier), also the lines read from
    // then on, such as those that came before the answer to a command.
    std::optional<std::string> awaitLine(const std::string &text, Clock::duration timeout,
                                         std::optional<std::size_t> since = std::nullopt);
    // How many console lines have been read so far.
    std::size_t linesRead() const { return lines_.size(); }
    // What the guest said when it was ready, such as "320,240,16".
    const std::string &framebuffer() const { return framebuffer_; }
    // What the guest said before it was ready (board/init's boot-time lines).
    const std::vector<std::string> &bootAnswers() const { return boot_answers_; }
    // With console_shell: what the console printed until the shell started.
    const std::vector<std::string> &bootLines() const { return boot_lines_; }
    // When QEMU was started: the board's power-on.
    Clock::time_point started() const { return started_; }
    std::filesystem::path serialLog() const { return work_.path() / "serial.log"; }
    // Ends QEMU by its pid, as pulling the power ends a device: whatever the
    // guest had not yet written is lost. Called from while_booting, it ends
    // the boot too, and the constructor returns.
    void cutPower();
    bool poweredOn() const { return pid_ > 0; }

private:
    std::optional<std::string> nextLine(Clock::time_point deadline);
    std::string readAnswer(Clock::duration timeout);
    void waitForTheShell(Clock::time_point deadline, const std::function<void(Board &)> &while_booting);
    void connectQmp(const std::filesystem::path &path, Clock::time_point deadline);
    void shutDown();
    std::string qmp(const std::string &request);

    TempDir work_;
    std::ofstream serial_log_;
    int pid_ = -1;
    int serial_in_ = -1, serial_out_ = -1, qmp_ = -1;
    std::string serial_buffer_, qmp_buffer_;
    std::string framebuffer_;
    std::vector<std::string> boot_answers_, boot_lines_, lines_;
    Clock::time_point started_;
    bool console_shell_ = false;
    int dumps_ = 0;
};

}  // namespace harness
