// The device bundle on the emulated board, booted the way a device boots it:
// busybox, the bundle unpacked as it is, and an init that runs its start
// script as rcS would (board/boot-init); and the same program under Debian's
// systemd with the project's unit. The LCD is judged with no command from
// outside; then the start script or systemctl is driven from the console.

#include "board.h"
#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

using namespace harness;
using namespace pictures;
using namespace expectations;

namespace {

// Bounds on waits that end as soon as what they wait for is there: wide
// enough for a board emulated on a loaded machine, many times slower than
// on an idle one.
constexpr auto kBootToPicture = 300s;
constexpr auto kRedraw = 120s;
const char *const kScript = "/etc/init.d/S05splash";

std::filesystem::path boardFolder()
{
    const char *folder = std::getenv("SPLASH_BOARD_DIR");
    if (folder == nullptr)
        throw std::runtime_error("SPLASH_BOARD_DIR names the folder that board/make-image fills");
    return folder;
}

Board::Options likeADevice(std::map<std::string, std::filesystem::path> files = {})
{
    Board::Options options;
    options.console_shell = true;
    options.files = std::move(files);
    options.boot_timeout = kBootToPicture;
    return options;
}

::testing::AssertionResult lcdBecomes(Board &board, const Screen &expected, Clock::duration timeout)
{
    return screenBecomes([&] { return board.screendump(); }, expected, timeout);
}

// Runs one shell command on the board; its exit status and output.
std::string sh(Board &board, const std::string &command)
{
    return board.command(command, 180s);
}

// Each bundle on its kernel: the EABI one on Debian's kernel, the old-ABI
// one, with the old-ABI busybox running its start script, on the board that
// speaks Linux 2.4.
struct KernelCase {
    const char *name;
    Board::Files (*files)(const std::filesystem::path &);
};

void PrintTo(const KernelCase &kernel, std::ostream *out)
{
    *out << kernel.name;
}

class BootedBundles : public ::testing::TestWithParam<KernelCase> {};

TEST_P(BootedBundles, ShowTheDemoPictureAndTheirScriptStopsAndStartsIt)
{
    Board board(GetParam().files(boardFolder()), {}, likeADevice());
    ASSERT_EQ(board.framebuffer(), "320,240,16");
    const Screen demo = expectedScreen(readPng(SPLASH_DEMO_PICTURE));
    EXPECT_TRUE(lcdBecomes(board, demo, kBootToPicture)) << "the boot did not bring up the demo picture";
    const std::string pid = sh(board, "cat /var/run/splash.pid");
    ASSERT_EQ(pid.substr(0, 2), "0 ");
    EXPECT_EQ(sh(board, std::string(kScript) + " status"),
              "0 splash: running (pid " + pid.substr(2, pid.size() - 3) + ")|");

    // Started through start-stop-daemon at boot: SIGINT and SIGQUIT are not
    // ignored (bits 2 and 3 of SigIgn), so SIGQUIT can end it.
    const std::string ignored = sh(board, "sed -n 's/^SigIgn:\\t//p' /proc/$(cat /var/run/splash.pid)/status");
    ASSERT_EQ(ignored.substr(0, 2), "0 ");
    EXPECT_EQ(std::stoull(ignored.substr(2), nullptr, 16) & 0x6, 0u) << "SigIgn: " << ignored;

    // A second start keeps the one program.
    EXPECT_EQ(sh(board, std::string(kScript) + " start").rfind("0 splash: already running", 0), 0u);
    EXPECT_EQ(sh(board, "pidof splash | wc -w"), "0 1|");

    // Stop: by SIGQUIT, within a second, and the console is handed back.
    EXPECT_EQ(sh(board, std::string(kScript) + " stop"), "0 splash: stopped by SIGQUIT|");
    EXPECT_EQ(sh(board, std::string(kScript) + " status"), "3 splash: not running|");
    EXPECT_EQ(sh(board, "pidof splash"), "1 ");

    // With the LCD cleared, a new start draws again.
    sh(board, "dd if=/dev/zero of=/dev/fb0 bs=640 count=240 2>/dev/null");
    ASSERT_TRUE(lcdBecomes(board, Screen(kScreenWidth * kScreenHeight, 0), kRedraw));
    EXPECT_EQ(sh(board, std::string(kScript) + " start"), "0 splash: started|");
    EXPECT_TRUE(lcdBecomes(board, demo, kRedraw));
    EXPECT_EQ(sh(board, "pidof splash | wc -w"), "0 1|");
}

// A splash reads no input, and its start script sets SDL_NOMOUSE: the
// program holds no input device open and writes nothing to a mouse. The
// framebuffer driver used to open /dev/input/mice read-write whatever
// SDL_NOMOUSE said and write an IMPS/2 probe into it; a plain file in its
// place, where the kernel has none, shows any such write.
TEST_P(BootedBundles, HoldNoInputDeviceAndWriteNothingToAMouse)
{
    Board board(GetParam().files(boardFolder()), {}, likeADevice());
    ASSERT_TRUE(lcdBecomes(board, expectedScreen(readPng(SPLASH_DEMO_PICTURE)), kBootToPicture));
    ASSERT_EQ(sh(board, std::string(kScript) + " stop"), "0 splash: stopped by SIGQUIT|");
    ASSERT_EQ(sh(board, "mkdir -p /dev/input && { [ -e /dev/input/mice ] || : >/dev/input/mice; }; echo"), "0 |");
    ASSERT_EQ(sh(board, std::string(kScript) + " start"), "0 splash: started|");
    EXPECT_EQ(sh(board, "ls -l /proc/$(pidof splash)/fd | grep -c -e /dev/input -e /dev/psaux -e mouse"), "1 0|");
    // A plain file of ours, or the kernel's device: nothing written to either.
    EXPECT_EQ(sh(board, "if [ -f /dev/input/mice ]; then echo $(($(wc -c </dev/input/mice))); else echo 0; fi"),
              "0 0|");
    EXPECT_EQ(sh(board, "pidof splash | wc -w"), "0 1|");
}

// A Linux 2.4 device often runs devfs: its framebuffer is /dev/fb/0 and its
// consoles /dev/vc/N, with no /dev/fb0 or /dev/ttyN. With only those names
// the start script's program still finds both and shows the picture, and
// SIGQUIT still gives the console back. The framebuffer driver found
// /dev/fb/0 but then opened /dev/fb0 alone, and failed.
TEST_P(BootedBundles, ShowThePictureWithOnlyDevfsNamesInDev)
{
    Board board(GetParam().files(boardFolder()), {}, likeADevice());
    const Screen demo = expectedScreen(readPng(SPLASH_DEMO_PICTURE));
    ASSERT_TRUE(lcdBecomes(board, demo, kBootToPicture));
    ASSERT_EQ(sh(board, std::string(kScript) + " stop"), "0 splash: stopped by SIGQUIT|");
    ASSERT_EQ(sh(board, "mkdir -p /dev/fb /dev/vc && mv /dev/fb0 /dev/fb/0 && mv /dev/tty0 /dev/vc/0 && "
                        "for t in /dev/tty[1-9]*; do mv $t /dev/vc/${t#/dev/tty}; done && "
                        "ls /dev | grep -c -e '^fb[0-9]' -e '^tty[0-9]'"),
              "1 0|");
    sh(board, "dd if=/dev/zero of=/dev/fb/0 bs=640 count=240 2>/dev/null");
    ASSERT_TRUE(lcdBecomes(board, Screen(kScreenWidth * kScreenHeight, 0), kRedraw));
    EXPECT_EQ(sh(board, std::string(kScript) + " start"), "0 splash: started|");
    EXPECT_TRUE(lcdBecomes(board, demo, kRedraw)) << sh(board, "cat /tmp/*.log 2>/dev/null; dmesg | tail -5");
    EXPECT_EQ(sh(board, "ls -l /proc/$(pidof splash)/fd | grep -c -e /dev/fb/0 -e /dev/vc/"), "0 2|");
    EXPECT_EQ(sh(board, std::string(kScript) + " stop"), "0 splash: stopped by SIGQUIT|");
}

INSTANTIATE_TEST_SUITE_P(OnTheirKernels, BootedBundles,
                         ::testing::Values(KernelCase{"eabi", &Board::Files::bootingLikeADevice},
                                           KernelCase{"linux_2_4", &Board::Files::bootingLinux24LikeADevice}),
                         [](const auto &info) { return std::string(info.param.name); });

// After any end that skips the library's shutdown (SIGKILL, SIGHUP, and a
// crash's SIGSEGV), a stop and the next start are as after a clean boot: a
// start without a picture leaves the LCD and the framebuffer black with the
// program asleep in its cycle, and one with the picture shows it. The end
// used to leave the console's switching locked and its terminal in graphics
// mode, where the next start waited for its switch for ever, the LCD still
// holding the last picture. A start with no stop before it, on the console
// the ended program left, is as fast from exec to its first frame as after
// a clean end: under systemd, whose console is bound to the LCD, putting the
// left terminal back in text mode for the switch used to cost 60 ms of
// redrawing the console there (80 ms against 20). On the bundle's start script, on both kernels, and under
// systemd; under -icount, where the guest's clock counts instructions.
struct EndingCase {
    const char *name;
    Board::Files (*files)(const std::filesystem::path &);
    const char *stop, *start;
    // Waits until the boot's own work is done.
    const char *settle;
};

void PrintTo(const EndingCase &ending, std::ostream *out)
{
    *out << ending.name;
}

class AfterAnEnd : public ::testing::TestWithParam<EndingCase> {};

// Starts the program from its picture's folder as the start script and the
// unit do, under the bench's first-frame timer: nanoseconds of the guest's
// clock from exec to its first sleep, the first frame drawn. It is left
// running. Also the processor time it took until then.
struct FirstFrame {
    long long clock_ns, cpu_ns;
};

FirstFrame execToFirstFrame(Board &board)
{
    const std::string timed = sh(board, "cd /usr/share/splash && SDL_VIDEODRIVER=fbcon SDL_NOMOUSE=1 "
                                        "/extras/first-frame /usr/bin/splash >/tmp/timed 2>/dev/null; cat /tmp/timed");
    long long exec = 0, frame = 0, cpu = 0;
    if (std::sscanf(timed.c_str(), "0 exec %lld frame %lld cpu %lld", &exec, &frame, &cpu) != 3 || frame <= exec ||
        cpu <= 0)
        throw std::runtime_error("first-frame said: " + timed);
    return {frame - exec, cpu};
}

// The timer looks for the first sleep every 20 ms: a clock figure is that
// much coarse.
constexpr long long kTimersStepNs = 20'000'000;

TEST_P(AfterAnEnd, WithoutTheLibrarysShutdownTheNextStartIsClean)
{
    const Board::Files files = GetParam().files(boardFolder());
    Board::Options options = likeADevice({{"extras/first-frame", files.extras / "first-frame"}});
    options.count_instructions = true;
    Board board(files, {}, options);
    const Screen demo = expectedScreen(readPng(SPLASH_DEMO_PICTURE));
    const Screen black(kScreenWidth * kScreenHeight, 0);
    ASSERT_TRUE(lcdBecomes(board, demo, kBootToPicture));
    const std::string stop = GetParam().stop, start = GetParam().start;
    const auto ended = [&] { return waitUntil([&] { return sh(board, "pidof splash") == "1 "; }, kRedraw, 200ms); };
    // A unit's start returns once systemd has forked: the program is there
    // when it sleeps in its cycle.
    const auto asleep = [&] {
        return waitUntil([&] { return sh(board, "grep -c nanosleep /proc/$(pidof splash)/wchan") == "0 1|"; }, kRedraw,
                         200ms);
    };

    // A clean end's console, on a boot that has settled: the start after it
    // is the one to match.
    ASSERT_EQ(sh(board, stop + " >/dev/null 2>&1; " + GetParam().settle + " >/dev/null; pidof splash"), "1 ");
    const FirstFrame clean = execToFirstFrame(board);
    ASSERT_TRUE(lcdBecomes(board, demo, kRedraw));
    ASSERT_EQ(sh(board, "kill -QUIT $(pidof splash)"), "0 ");
    ASSERT_TRUE(ended());
    ASSERT_EQ(sh(board, start + " >/dev/null 2>&1; echo"), "0 |");
    ASSERT_TRUE(asleep());

    for (const char *signal : {"KILL", "HUP", "SEGV"}) {
        SCOPED_TRACE(signal);
        ASSERT_EQ(sh(board, std::string("kill -") + signal + " $(pidof splash)"), "0 ");
        ASSERT_TRUE(ended());
        sh(board, stop + " >/dev/null 2>&1");
        EXPECT_EQ(sh(board, "mv /usr/share/splash/donein.png /tmp/donein.png && " + start + " >/dev/null 2>&1; echo"),
                  "0 |");
        EXPECT_TRUE(lcdBecomes(board, black, kRedraw)) << "the last picture stayed up";
        EXPECT_TRUE(asleep()) << sh(board, "cat /proc/$(pidof splash)/wchan");
        EXPECT_EQ(sh(board, "tr -d '\\000' </dev/fb0 | wc -c"), "0 0|") << "the framebuffer is not all zero";
        EXPECT_EQ(sh(board, stop + " >/dev/null 2>&1; mv /tmp/donein.png /usr/share/splash/donein.png && " + start +
                                " >/dev/null 2>&1; echo"),
                  "0 |");
        EXPECT_TRUE(lcdBecomes(board, demo, kRedraw));
        ASSERT_TRUE(asleep());

        // The same end, and a start with no stop between.
        ASSERT_EQ(sh(board, std::string("kill -") + signal + " $(pidof splash)"), "0 ");
        ASSERT_TRUE(ended());
        sh(board, "dd if=/dev/zero of=/dev/fb0 bs=640 count=240 2>/dev/null");
        const FirstFrame after = execToFirstFrame(board);
        EXPECT_LE(after.clock_ns, clean.clock_ns * 11 / 10 + kTimersStepNs);
        EXPECT_LE(after.cpu_ns, clean.cpu_ns * 11 / 10);
        std::cout << signal << ": exec to first frame " << after.clock_ns / 1000 << " us of the guest's clock, "
                  << after.cpu_ns / 1000 << " us of the program's; after a clean end " << clean.clock_ns / 1000
                  << " and " << clean.cpu_ns / 1000 << std::endl;
        EXPECT_TRUE(lcdBecomes(board, demo, kRedraw));
        ASSERT_EQ(sh(board, "kill -QUIT $(pidof splash)"), "0 ");
        ASSERT_TRUE(ended());
        ASSERT_EQ(sh(board, start + " >/dev/null 2>&1; echo"), "0 |");
        ASSERT_TRUE(asleep());
    }
}

INSTANTIATE_TEST_SUITE_P(
    OnEachBoot, AfterAnEnd,
    ::testing::Values(
        EndingCase{"start_script", &Board::Files::bootingLikeADevice, "/etc/init.d/S05splash stop",
                   "/etc/init.d/S05splash start", "true"},
        EndingCase{"start_script_on_linux_2_4", &Board::Files::bootingLinux24LikeADevice,
                   "/etc/init.d/S05splash stop", "/etc/init.d/S05splash start", "true"},
        EndingCase{"systemd", &Board::Files::bootingWithSystemd, "systemctl stop splash", "systemctl start splash",
                   "udevadm settle"}),
    [](const auto &info) { return std::string(info.param.name); });

// Busybox's tools only: ten starts at once leave one program, and a pid
// folder that is read-only (a root file system before /var/run is mounted)
// fails the start and leaves none.
TEST(BootedBundle, StartsOneProgramWhateverTheConcurrencyAndNoneWithoutAPidFile)
{
    Board board(Board::Files::bootingLikeADevice(boardFolder()), {}, likeADevice());
    const Screen demo = expectedScreen(readPng(SPLASH_DEMO_PICTURE));
    ASSERT_TRUE(lcdBecomes(board, demo, kBootToPicture));
    ASSERT_EQ(sh(board, std::string(kScript) + " stop"), "0 splash: stopped by SIGQUIT|");

    sh(board, "dd if=/dev/zero of=/dev/fb0 bs=640 count=240 2>/dev/null");
    EXPECT_EQ(sh(board, "for i in 1 2 3 4 5 6 7 8 9 10; do " + std::string(kScript) +
                            " start >>/tmp/starts 2>&1 & done; wait; pidof splash | wc -w"),
              "0 1|");
    EXPECT_EQ(sh(board, "grep -c 'splash: started' /tmp/starts"), "0 1|");
    EXPECT_EQ(sh(board, "grep -c 'already running' /tmp/starts"), "0 9|");
    // The shell's "&" jobs have SIGQUIT ignored, and busybox has no way to
    // give the program the default back: the one start says so, and stop
    // ends the program by SIGKILL.
    EXPECT_EQ(sh(board, "grep -c 'SIGQUIT is ignored here' /tmp/starts"), "0 1|");
    EXPECT_TRUE(lcdBecomes(board, demo, kRedraw));
    EXPECT_EQ(sh(board, std::string(kScript) + " stop 2>&1; pidof splash"),
              "1 splash: did not end on SIGQUIT within a second; killed|");

    EXPECT_EQ(sh(board, "mkdir -p /tmp/ro && mount -t tmpfs -o ro tmpfs /tmp/ro && "
                        "echo SPLASH_PIDFILE=/tmp/ro/splash.pid >/tmp/ro.defaults"),
              "0 ");
    const std::string started = sh(board, "SPLASH_DEFAULTS=/tmp/ro.defaults " + std::string(kScript) + " start");
    EXPECT_EQ(started.rfind("1 splash: cannot write in /tmp/ro", 0), 0u) << started;
    EXPECT_EQ(sh(board, "sleep 1; pidof splash"), "1 ");
    EXPECT_EQ(sh(board, "SPLASH_DEFAULTS=/tmp/ro.defaults " + std::string(kScript) + " status"),
              "3 splash: not running|");
}

TEST(BootedBundle, ShowsTheUsersPictureFromThePictureFolder)
{
    TempDir work;
    const Image picture = gradient(320, 240);
    writePng(picture, work.path() / "donein.png");
    Board board(Board::Files::bootingLikeADevice(boardFolder()), {},
                likeADevice({{"usr/share/splash/donein.png", work.path() / "donein.png"}}));
    EXPECT_TRUE(lcdBecomes(board, expectedScreen(picture), kBootToPicture));
}

// A PC's road: Debian's systemd as PID 1 with packaging/splash.service
// enabled and its udev rule, which make the framebuffer's device unit start
// it. The board's drop-in writes each end of the program to the console.
std::string lastLines(const std::string &text, int count)
{
    std::size_t at = text.size();
    while (count-- > 0 && at > 0)
        at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at);
}

// The unit runs the program itself, a session leader: SIGTERM and SIGINT
// leave the picture up and SIGHUP ends it, as anywhere else. With Debian's
// own SDL, which takes the console for its controlling terminal, the unit
// would end by SIGHUP in its first second.
TEST(SystemdBoot, SigtermAndSigintLeaveThePictureUpAndSighupEndsIt)
{
    Board board(Board::Files::bootingWithSystemd(boardFolder()), {}, likeADevice());
    const Screen demo = expectedScreen(readPng(SPLASH_DEMO_PICTURE));
    ASSERT_TRUE(lcdBecomes(board, demo, kBootToPicture)) << "systemd did not bring up the demo picture";
    for (const char *signal : {"TERM", "INT"}) {
        EXPECT_EQ(sh(board, std::string("systemctl kill -s ") + signal + " splash"), "0 ") << signal;
        sleepFor(1500ms);
        EXPECT_EQ(sh(board, "systemctl is-active splash"), "0 active|") << signal;
    }
    EXPECT_TRUE(lcdBecomes(board, demo, kRedraw));
    EXPECT_EQ(sh(board, "systemctl kill -s HUP splash"), "0 ");
    waitUntil([&] { return sh(board, "systemctl is-active splash") != "0 active|"; }, kRedraw, 200ms);
    EXPECT_EQ(sh(board, "systemctl show splash -p ExecMainCode -p ExecMainStatus"), "0 ExecMainCode=2|ExecMainStatus=1|");
}

// The control for the above: the same boot with the program linked against
// the port without its console patch, whose console code takes the free
// virtual terminal for the controlling terminal of the unit's session
// leader; the driver's TIOCNOTTY then hangs its own process group up, and
// the unit ends by SIGHUP with no signal sent from outside.
TEST(SystemdBoot, WithoutTheConsolePatchTheUnitEndsBySighupAtOnce)
{
    Board board(Board::Files::bootingWithSystemd(boardFolder()), {},
                likeADevice({{"usr/bin/splash", std::string(SPLASH_DEVICE_DIR) + "/splash-with-a-controlling-console"}}));
    EXPECT_TRUE(waitUntil(
        [&] {
            return sh(board, "systemctl show -P ExecMainStartTimestampMonotonic splash") != "0 0|" &&
                   sh(board, "systemctl is-active splash") != "0 active|";
        },
        kBootToPicture, 500ms))
        << "the unit is still running";
    EXPECT_EQ(sh(board, "systemctl show splash -p ExecMainCode -p ExecMainStatus"), "0 ExecMainCode=2|ExecMainStatus=1|");
}

// The picture in early boot: the unit starts from sysinit, on the
// framebuffer the kernel made, before udev has made dev-fb0.device of it;
// stopped then, as the next program stops it, udev's later look at the
// framebuffer does not start it again. Without a framebuffer it is skipped,
// neither failed nor waiting.
TEST(SystemdBoot, StartsInEarlyBootStaysStoppedAndIsSkippedWithoutAFramebuffer)
{
    Board board(Board::Files::bootingWithSystemd(boardFolder()), {}, likeADevice());
    const Screen demo = expectedScreen(readPng(SPLASH_DEMO_PICTURE));
    ASSERT_TRUE(lcdBecomes(board, demo, kBootToPicture)) << "systemd did not bring up the demo picture";
    EXPECT_EQ(sh(board, "systemctl stop splash"), "0 ");
    // The picture is up while udev's coldplug still runs: its device unit
    // and the boot's end first.
    EXPECT_TRUE(
        waitUntil([&] { return sh(board, "systemctl is-active dev-fb0.device") == "0 active|"; }, kBootToPicture, 500ms));
    const std::string boot = sh(board, "systemctl is-system-running --wait");
    EXPECT_TRUE(boot == "0 running|" || boot == "1 degraded|") << boot;
    const auto stamp = [&](const std::string &unit, const std::string &property) {
        const std::string said = sh(board, "systemctl show -P " + property + " " + unit);
        EXPECT_EQ(said.substr(0, 2), "0 ") << unit;
        return std::stoll(said.substr(2));
    };
    const long long device_came = stamp("dev-fb0.device", "ActiveEnterTimestampMonotonic");
    EXPECT_LT(stamp("splash.service", "ActiveEnterTimestampMonotonic"), device_came);
    EXPECT_LT(stamp("splash.service", "InactiveEnterTimestampMonotonic"), device_came)
        << "stopped only after udev's look: the case was not made";
    EXPECT_EQ(sh(board, "systemctl is-active splash"), "3 inactive|") << "udev started it again";

    EXPECT_EQ(sh(board, "mv /dev/fb0 /dev/fb0.hidden && systemctl start splash && systemctl list-jobs --no-legend"),
              "0 ");
    EXPECT_EQ(sh(board, "systemctl show -p ActiveState -p Result -p ConditionResult splash"),
              "0 Result=success|ActiveState=inactive|ConditionResult=no|");
    // The framebuffer back, as a late driver brings it, in a boot where the
    // splash has not run: udev's look at it starts the splash.
    EXPECT_EQ(sh(board, "mv /dev/fb0.hidden /dev/fb0 && rm -r /run/splash && "
                        "udevadm trigger --action=add --sysname-match=fb0 --settle"),
              "0 ");
    EXPECT_TRUE(
        waitUntil([&] { return sh(board, "systemctl is-active splash") == "0 active|"; }, kRedraw, 500ms));
    EXPECT_TRUE(lcdBecomes(board, demo, kRedraw));
}

// Ten restarts in a row work, and the SIGQUIT stop is clean where cores go
// to a pipe.
TEST(SystemdBoot, ShowsThePictureAndStopsBySigquitCleanlyAndAtPoweroff)
{
    Board board(Board::Files::bootingWithSystemd(boardFolder()), {}, likeADevice());
    const Screen demo = expectedScreen(readPng(SPLASH_DEMO_PICTURE));
    ASSERT_TRUE(lcdBecomes(board, demo, kBootToPicture)) << "systemd did not bring up the demo picture";
    EXPECT_EQ(sh(board, "systemctl is-active splash"), "0 active|");
    EXPECT_EQ(sh(board, "kd-mode"), "0 graphics|");
    EXPECT_EQ(sh(board, "for i in 1 2 3 4 5 6 7 8 9 10; do systemctl restart splash || exit 1; done"), "0 ");
    EXPECT_EQ(sh(board, "systemctl is-active splash"), "0 active|");
    EXPECT_TRUE(lcdBecomes(board, demo, kRedraw));

    // As systemd-coredump and apport set it.
    EXPECT_EQ(sh(board, "echo '|/bin/busybox cat' >/proc/sys/kernel/core_pattern"), "0 ");
    EXPECT_EQ(sh(board, "systemctl stop splash"), "0 ");
    // Ended by SIGQUIT (code 2, killed; status 3) within the unit's stop
    // timeout, which the unit counts clean; past it, the result is "timeout".
    EXPECT_EQ(sh(board, "systemctl show splash -p Result -p ExecMainCode -p ExecMainStatus"),
              "0 Result=success|ExecMainCode=2|ExecMainStatus=3|");
    EXPECT_EQ(sh(board, "systemctl is-failed splash"), "1 inactive|");
    EXPECT_EQ(sh(board, "kd-mode"), "0 text|") << "the console was not given back";

    sh(board, "dd if=/dev/zero of=/dev/fb0 bs=640 count=240 2>/dev/null");
    EXPECT_EQ(sh(board, "systemctl start splash"), "0 ");
    EXPECT_TRUE(lcdBecomes(board, demo, kRedraw));
    // What `systemctl poweroff` asks for where no logind runs. The program
    // may end before the shell has answered, on a slow board.
    const std::size_t before_poweroff = board.linesRead();
    EXPECT_EQ(sh(board, "systemctl start poweroff.target --job-mode=replace-irreversibly --no-block"), "0 ");
    const std::optional<std::string> ended = board.awaitLine("splash.service ended:", kBootToPicture, before_poweroff);
    ASSERT_TRUE(ended) << "the power-off did not stop the program; the console said at last:\n"
                       << lastLines(readFile(board.serialLog()), 40);
    EXPECT_NE(ended->find("splash.service ended: success killed QUIT"), std::string::npos) << *ended;
}

// make deb's package in the systemd image, installed as an image builder
// installs one: the boot shows the picture with no command; an upgrade to a
// newer build leaves one program, the new one, showing the picture; dpkg -r
// stops it, and dpkg -P leaves no file of the package behind.
TEST(DebianPackage, BootsToThePictureAndUpgradesRemovesAndPurgesUnderSystemd)
{
    const TempDir work;
    const Ran newer = run({SPLASH_DEB_TOOL, SPLASH_DEVICE_DIR, work.path().string()}, work.path(),
                          {{"SPLASH_DEB_VERSION", "1.0.0+1"}}, 300s);
    ASSERT_EQ(newer.status.code, 0) << newer.err;
    Board board(Board::Files::bootingWithThePackage(boardFolder()), {},
                likeADevice({{"root/newer.deb", work.path() / "splash_1.0.0+1_armel.deb"}}));
    const Screen demo = expectedScreen(readPng(SPLASH_DEMO_PICTURE));
    ASSERT_TRUE(lcdBecomes(board, demo, kBootToPicture)) << "the package's boot did not bring up the demo picture";
    const std::string first = sh(board, "pidof splash");
    ASSERT_EQ(first.substr(0, 2), "0 ") << first;

    // Debian's dpkg by its path: the console's busybox shell takes its own
    // applets before PATH, and busybox has a dpkg of its own.
    const std::string upgraded =
        sh(board, "/usr/bin/dpkg -i /root/newer.deb >/dev/null 2>/tmp/dpkg.err || cat /tmp/dpkg.err");
    EXPECT_EQ(upgraded, "0 ");
    EXPECT_EQ(sh(board, "dpkg-query -W -f '${Version}' splash"), "0 1.0.0+1");
    // The restart returns once systemd has forked the program: it becomes
    // the program after the unit's sandbox is set up.
    std::string second;
    EXPECT_TRUE(waitUntil([&] { return (second = sh(board, "pidof splash")).substr(0, 2) == "0 "; }, kRedraw, 200ms))
        << second;
    EXPECT_EQ(second.find(' ', 2), std::string::npos) << "more than one program: " << second;
    EXPECT_NE(second, first) << "the upgrade did not restart the program";
    EXPECT_TRUE(lcdBecomes(board, demo, kRedraw));

    // Every file of the package, and what its scripts made: the unit's
    // enabling, the init script's links.
    const std::string files = sh(board, "dpkg-query -L splash | while read -r f; do [ -d \"$f\" ] || echo \"$f\"; done | "
                                        "tr '\\n' ' '");
    ASSERT_EQ(files.substr(0, 2), "0 ") << files;
    const std::string made = "/etc/systemd/system/sysinit.target.wants/splash.service /etc/rcS.d/S01splash";
    EXPECT_EQ(sh(board, "ls " + made + " >/dev/null"), "0 ");

    EXPECT_EQ(sh(board, "/usr/bin/dpkg -r splash >/dev/null 2>/tmp/dpkg.err || cat /tmp/dpkg.err"), "0 ");
    EXPECT_EQ(sh(board, "pidof splash"), "1 ");
    EXPECT_EQ(sh(board, "systemctl is-active splash"), "3 inactive|");
    EXPECT_EQ(sh(board, "/usr/bin/dpkg -P splash >/dev/null 2>/tmp/dpkg.err || cat /tmp/dpkg.err"), "0 ");
    EXPECT_EQ(sh(board, "for f in " + files.substr(2, files.size() - 3) + " " + made +
                            "; do [ -e \"$f\" ] || [ -L \"$f\" ] && echo \"$f\"; done; true"),
              "0 ")
        << "left behind after the purge";
}

}  // namespace

// A device that keeps /var/run on its SD card (ext4, mounted sync), its
// power cut twice in a row while its start script runs, ten times over:
// every next boot shows the picture. The board counts instructions, so that
// it repeats itself boot after boot as a device does: the next boot's start
// script had the pid and start time that the entry a cut left named, took
// that entry for a live holder's, waited 15 s and failed, boot after boot.
namespace {

// Runs a host command line; its standard output, or the test fails.
std::string onTheHost(const TempDir &work, const std::string &command)
{
    Process shell({{"sh", "-c", command}, work.path(), {}, work.path() / "host.out", work.path() / "host.err"});
    const auto status = shell.waitExit(60s);
    if (!status || status->signaled || status->code != 0)
        throw std::runtime_error(command + " failed: " + shell.capturedStderr());
    return shell.capturedStdout();
}

// What a cut left of the start script's lock on the card: the names under
// the pid folder that are the lock or an entry for it, as the kernel's
// mount finds them once it has replayed the journal (e2fsck does the same).
std::string lockLeftOnTheCard(const TempDir &work, const std::filesystem::path &card)
{
    return onTheHost(work, "cp " + card.string() + " replayed.img && e2fsck -fy replayed.img >/dev/null 2>&1; "
                           "debugfs -R 'ls -p /' replayed.img 2>/dev/null | tr '/' '\\n' | grep '^splash.pid.lock' "
                           "| sort | tr '\\n' ' '; "
                           "debugfs -R 'ls -p /splash.pid.lock' replayed.img 2>/dev/null | tr '/' '\\n' | "
                           "grep -E '^[0-9]+-' | tr '\\n' ' '; rm -f replayed.img");
}

}  // namespace

// The line boot-init writes once the card is mounted, and the one the
// start script writes when it is done.
bool said(const Board &board, const std::string &text)
{
    const auto &lines = board.bootLines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return line.find(text) != std::string::npos; });
}

TEST(BootedBundle, PowerCutsDuringTheStartLeaveEveryNextBootWithThePicture)
{
    TempDir work;
    const auto card = work.path() / "card.img";
    // Without metadata checksums, as a card of Linux 2.4's time had none: a
    // cut tears a 4 KB journal block at a 512-byte sector, and with them the
    // kernel takes a torn commit block for a corrupt journal and refuses the
    // card ("journal transaction N is corrupt"), which no start script mends.
    onTheHost(work, "truncate -s 16M " + card.string() + " && mkfs.ext4 -q -F -O ^metadata_csum " + card.string());
    Board::Options options = likeADevice();
    options.count_instructions = true;
    options.sd_card = card;
    options.kernel_arguments = "board.var-run=/dev/mmcblk0";
    const auto files = Board::Files::bootingLinux24LikeADevice(boardFolder());
    const Screen demo = expectedScreen(readPng(SPLASH_DEMO_PICTURE));

    // How long the start script runs here, from the card's mount to its
    // "started": the cuts fall across that time.
    Clock::time_point mounted{}, started{};
    Board::Options timed = options;
    timed.while_booting = [&](Board &board) {
        if (mounted == Clock::time_point{} && said(board, "init: /var/run on"))
            mounted = Clock::now();
        if (started == Clock::time_point{} && said(board, "splash: started"))
            started = Clock::now();
    };
    {
        Board board(files, {}, timed);
        ASSERT_TRUE(said(board, "init: /var/run on")) << "the card was not mounted on /var/run";
        ASSERT_TRUE(lcdBecomes(board, demo, kBootToPicture));
        ASSERT_EQ(sh(board, std::string(kScript) + " stop"), "0 splash: stopped by SIGQUIT|");
    }
    ASSERT_GT(started, mounted);
    const Clock::duration start_takes = started - mounted;

    constexpr int kRuns = 10;
    int cuts_during_the_start = 0, cuts_that_left_a_lock = 0;
    for (int run = 0; run < kRuns; ++run) {
        for (int cut = 0; cut < 2; ++cut) {
            const Clock::duration after = start_takes * (2 * run + cut + 1) / (2 * kRuns + 1);
            Board::Options cutting = options;
            Clock::time_point at{};
            bool during = false;
            cutting.while_booting = [&](Board &board) {
                if (at == Clock::time_point{} && said(board, "init: /var/run on"))
                    at = Clock::now() + after;
                // A start faster than the one timed: cut once it is done.
                const bool done = said(board, "splash: started");
                if (at != Clock::time_point{} && (Clock::now() >= at || done)) {
                    during = !done;
                    board.cutPower();
                }
            };
            Board board(files, {}, cutting);
            ASSERT_FALSE(board.poweredOn()) << "the power was not cut: the card was not mounted; init said:\n"
                                            << readFile(board.serialLog());
            cuts_during_the_start += during;
            const std::string left = lockLeftOnTheCard(work, card);
            cuts_that_left_a_lock += !left.empty();
            std::cout << "run " << run << ", cut " << cut << " after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms"
                      << (during ? " during the start" : " after the start") << ": left "
                      << (left.empty() ? "no lock" : left) << std::endl;
        }
        Board board(files, {}, options);
        EXPECT_TRUE(lcdBecomes(board, demo, kBootToPicture)) << "run " << run << ": no picture after two cuts";
        EXPECT_EQ(sh(board, std::string(kScript) + " status").rfind("0 splash: running", 0), 0u) << "run " << run;
        EXPECT_EQ(sh(board, std::string(kScript) + " stop"), "0 splash: stopped by SIGQUIT|") << "run " << run;
    }
    // The case is made only where cuts fell in the start and left its lock;
    // how many do depends on how fast the host runs the board.
    EXPECT_GT(cuts_during_the_start, 0);
    EXPECT_GT(cuts_that_left_a_lock, 0);
    std::cout << cuts_during_the_start << " of " << 2 * kRuns << " cuts fell during the start, and "
              << cuts_that_left_a_lock << " left its lock" << std::endl;
}
