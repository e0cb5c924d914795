// What `make dist` ships: the bundle's tree, its checksum, the start script
// with the host build on a private display under dash and dpkg's tools and
// under busybox, and the systemd unit for a PC.

#include "expectations.h"
#include "harness.h"
#include "pictures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace harness;
using namespace pictures;

namespace {

using expectations::operator<<;


bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The file of make dist's folder whose name ends in ENDING.
std::filesystem::path inDist(const std::string &ending)
{
    for (const auto &entry : std::filesystem::directory_iterator(SPLASH_DIST_DIR))
        if (endsWith(entry.path().string(), ending))
            return entry.path();
    throw std::runtime_error("no file ending in " + ending + " in " + SPLASH_DIST_DIR + ": run make dist");
}

// The bundle for today's kernels ("-armel") or Linux 2.4's ("-armel-oabi").
std::filesystem::path bundle(const std::string &kind = "-armel")
{
    return inDist(kind + ".tar.gz");
}

struct EntryCase {
    const char *name;
    std::string mode_and_path;  // as tar -tv lists it: "-rwxr-xr-x 0/0 ... ./usr/bin/splash"
};

class Bundle : public ::testing::TestWithParam<EntryCase> {};

TEST_P(Bundle, HoldsTheFileAsADeviceTakesIt)
{
    const Ran listed = harness::run({"tar", "-tvzf", bundle().string()}, ".");
    ASSERT_EQ(listed.status.code, 0) << listed.err;
    const std::string mode = GetParam().mode_and_path.substr(0, GetParam().mode_and_path.find(' '));
    const std::string path = GetParam().mode_and_path.substr(GetParam().mode_and_path.rfind(' ') + 1);
    std::istringstream lines(listed.out);
    bool found = false;
    for (std::string line; std::getline(lines, line);)
        if (endsWith(line, " " + path)) {
            found = true;
            EXPECT_EQ(line.substr(0, mode.size()), mode) << line;
            EXPECT_NE(line.find(" 0/0 "), std::string::npos) << "not owned by root: " << line;
        }
    EXPECT_TRUE(found) << path << " is not in the bundle:\n" << listed.out;
}

INSTANTIATE_TEST_SUITE_P(Entries, Bundle,
                         ::testing::Values(EntryCase{"executable", "-rwxr-xr-x ./usr/bin/splash"},
                                           EntryCase{"man_page", "-rw-r--r-- ./usr/share/man/man1/splash.1.gz"},
                                           EntryCase{"picture", "-rw-r--r-- ./usr/share/splash/donein.png"},
                                           EntryCase{"start_script", "-rwxr-xr-x ./etc/init.d/S05splash"},
                                           EntryCase{"copyright", "-rw-r--r-- ./usr/share/doc/splash/copyright"},
                                           EntryCase{"systemd_unit", "-rw-r--r-- ./usr/lib/systemd/system/splash.service"},
                                           EntryCase{"udev_rule",
                                                     "-rw-r--r-- ./usr/lib/udev/rules.d/70-splash-framebuffer.rules"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BundleFile, MatchesItsChecksumAndHoldsTheDemoPicture)
{
    const std::filesystem::path file = bundle();
    const Ran checked = harness::run({"sha256sum", "-c", file.filename().string() + ".sha256"}, file.parent_path());
    EXPECT_EQ(checked.status.code, 0) << checked.out << checked.err;
    TempDir root;
    ASSERT_EQ(harness::run({"tar", "-xzf", file.string(), "-C", root.path().string()}, ".").status.code, 0);
    EXPECT_EQ(readFile(root.path() / "usr/share/splash/donein.png"), readFile(SPLASH_DEMO_PICTURE));
}

// Each bundle carries the executable for its kernel interface.
TEST(BundleFile, EachHoldsTheExecutableOfItsKernelInterface)
{
    for (const auto &[kind, executable] : {std::pair{"-armel", "splash"}, std::pair{"-armel-oabi", "splash-oabi"}}) {
        const std::filesystem::path file = bundle(kind);
        const Ran checked = harness::run({"sha256sum", "-c", file.filename().string() + ".sha256"}, file.parent_path());
        EXPECT_EQ(checked.status.code, 0) << checked.out << checked.err;
        TempDir root;
        ASSERT_EQ(harness::run({"tar", "-xzf", file.string(), "-C", root.path().string()}, ".").status.code, 0);
        EXPECT_EQ(readFile(root.path() / "usr/bin/splash"), readFile(std::filesystem::path(SPLASH_DEVICE_DIR) / executable))
            << file << " does not hold " << executable;
    }
}

TEST(BundleFile, IsTheSameWhateverTheBuildersUmask)
{
    std::map<std::string, std::vector<std::string>> bytes;
    for (const char *umask : {"022", "077", "002"}) {
        TempDir out;
        const Ran packed = harness::run({"/bin/sh", "-c", std::string("umask ") + umask + "; exec \"$0\" \"$1\" \"$2\"",
                                         SPLASH_DIST_TOOL, SPLASH_DEVICE_DIR, out.path().string()},
                                        ".");
        ASSERT_EQ(packed.status.code, 0) << packed.err;
        for (const auto &entry : std::filesystem::directory_iterator(out.path()))
            if (endsWith(entry.path().string(), ".tar.gz"))
                bytes[entry.path().filename().string()].push_back(readFile(entry.path()));
    }
    ASSERT_EQ(bytes.size(), 2u) << "a bundle for each kernel interface";
    for (const auto &[name, made] : bytes) {
        ASSERT_EQ(made.size(), 3u) << name;
        EXPECT_TRUE(made[0] == made[1] && made[1] == made[2]) << name << " follows the builder's umask";
    }
}

// Running and not a zombie that nobody has waited for yet.
bool alive(int pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

std::string linkOf(const std::filesystem::path &link)
{
    std::error_code error;
    const auto target = std::filesystem::read_symlink(link, error);
    return error ? "" : target.string();
}

// The signals a process ignores, as /proc/PID/status says.
unsigned long long ignoredSignals(int pid)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigIgn:\t");
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 8, 16), nullptr, 16);
}
constexpr unsigned long long kSigquit = 1ull << (SIGQUIT - 1);

// The pids of every running process whose executable is `program`, also
// after the file was replaced; or, for a script, that its interpreter runs:
// its executable is the interpreter, and the script its first argument.
std::vector<int> processesOf(const std::filesystem::path &program)
{
    std::vector<int> pids;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string exe = linkOf(entry.path() / "exe");
        const std::string arguments = readFile(entry.path() / "cmdline");
        const std::size_t first = arguments.find('\0') + 1;
        const bool runs_the_script =
            first != 0 && arguments.compare(first, std::string::npos, program.string() + '\0') == 0;
        if ((exe == program.string() || exe == program.string() + " (deleted)" || runs_the_script) &&
            alive(std::stoi(name)))
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// The two kinds of system a device or PC has: Debian's dash with dpkg's
// start-stop-daemon and GNU tools, and busybox's ash with its own applets
// and nothing else on the PATH.
struct Shell {
    const char *name;
    bool busybox;
};

// The start script driving the host build on a private display, with a
// copy of the program of its own so that its processes can be counted, and
// its settings in a defaults file as a device maker writes one: plain
// assignments. The script and busybox run as copies in the case's folder,
// which a user without privilege can read wherever the clone is (a clone in
// Debian's /root, mode 0700, is not).
class StartScript : public ::testing::TestWithParam<Shell> {
protected:
    TempDir work;
    TempDir logs;
    VirtualDisplay display{logs.path() / "xvfb.log"};
    std::filesystem::path program = work.path() / "bin/splash";
    std::filesystem::path pictures = work.path() / "pictures";
    std::filesystem::path pid_folder = work.path() / "run";
    std::filesystem::path start_script = work.path() / "init.d/S05splash";  // a case may name it otherwise
    std::filesystem::path busybox = work.path() / "busybox/busybox";
    Image picture = gradient(320, 240);

    void SetUp() override
    {
        std::filesystem::create_directories(program.parent_path());
        std::filesystem::create_directories(pictures);
        std::filesystem::create_directories(start_script.parent_path());
        std::filesystem::copy_file(SPLASH_BINARY, program);
        std::filesystem::copy_file(SPLASH_START_SCRIPT, start_script);
        writePng(picture, pictures / "donein.png");
        if (GetParam().busybox) {
            ASSERT_TRUE(std::filesystem::exists(SPLASH_BUSYBOX)) << SPLASH_BUSYBOX << " is missing: run make test";
            std::filesystem::create_directories(busybox.parent_path());
            std::filesystem::copy_file(SPLASH_BUSYBOX, busybox);
            ASSERT_EQ(harness::run({busybox.string(), "--install", "-s", busybox.parent_path().string()}, ".")
                          .status.code,
                      0);
        }
        writeDefaults({"SDL_VIDEODRIVER=x11", "DISPLAY=" + display.name(), "SDL_VIDEO_X11_WMCLASS=from-defaults"});
    }

    void TearDown() override
    {
        script("stop");
        for (int pid : processesOf(program))
            kill(pid, SIGKILL);
    }

    void writeDefaults(const std::vector<std::string> &more, const std::filesystem::path &pid_file = {})
    {
        std::ofstream defaults(work.path() / "defaults");
        defaults << "SPLASH_DIR=" << pictures.string() << "\nSPLASH_PROGRAM=" << program.string()
                 << "\nSPLASH_PIDFILE=" << (pid_file.empty() ? pid_folder / "splash.pid" : pid_file).string() << "\n";
        for (const auto &line : more)
            defaults << line << "\n";
    }

    // The script with `action`; `before` runs first in the same shell (to
    // set a disposition that the script then inherits).
    std::vector<std::string> command(const std::string &action, const std::string &before = "") const
    {
        const std::string shell = GetParam().busybox ? busybox.string() + " ash" : "dash";
        return {"/bin/sh", "-c", before + " exec " + shell + " \"$0\" \"$1\"", start_script.string(), action};
    }

    std::map<std::string, std::string> environment() const
    {
        return {{"SPLASH_DEFAULTS", (work.path() / "defaults").string()},
                {"PATH", GetParam().busybox ? (work.path() / "busybox").string() : "/usr/sbin:/usr/bin:/sbin:/bin"}};
    }

    Ran script(const std::string &action, const std::string &before = "")
    {
        return harness::run(command(action, before), work.path(), environment());
    }

    int pidInFile() const { return std::stoi(readFile(pid_folder / "splash.pid")); }

    ::testing::AssertionResult showsThePicture()
    {
        return expectations::screenBecomes([&] { return display.grab(); }, expectedScreen(picture), 60s);
    }
};

TEST_P(StartScript, StartsOneProgramInThePictureFolderThatSigquitStops)
{
    const Ran started = script("start");
    ASSERT_EQ(started.status.code, 0) << started.err;
    EXPECT_EQ(started.out, "splash: started\n");
    EXPECT_EQ(started.err, "");
    const int pid = pidInFile();
    EXPECT_EQ(processesOf(program), std::vector<int>{pid});
    EXPECT_EQ(linkOf("/proc/" + std::to_string(pid) + "/cwd"), pictures.string());
    EXPECT_TRUE(showsThePicture());
    // The defaults file's plain assignments reach the program.
    const std::string environ = readFile("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(environ.find(std::string("SDL_VIDEO_X11_WMCLASS=from-defaults") + '\0'), std::string::npos);
    EXPECT_NE(environ.find(std::string("SDL_NOMOUSE=1") + '\0'), std::string::npos);
    EXPECT_EQ(ignoredSignals(pid) & (kSigquit | 1ull << (SIGINT - 1)), 0u);

    const Ran again = script("start");
    EXPECT_EQ(again.status.code, 0);
    EXPECT_EQ(again.out, "splash: already running (pid " + std::to_string(pid) + ")\n");
    EXPECT_EQ(script("status").status.code, 0);

    const auto stopping = Clock::now();
    const Ran stopped = script("stop");
    EXPECT_EQ(stopped.out, "splash: stopped by SIGQUIT\n") << stopped.err;
    EXPECT_LT(Clock::now() - stopping, 1500ms);
    EXPECT_TRUE(processesOf(program).empty());
    EXPECT_FALSE(std::filesystem::exists(pid_folder / "splash.pid"));
    const Ran after = script("status");
    EXPECT_EQ(after.status.code, 3);
    EXPECT_EQ(after.out, "splash: not running\n");
}

TEST_P(StartScript, TenStartsAtOnceLeaveOneProgramThatStopEnds)
{
    std::vector<Ran> ran(10);
    std::vector<std::thread> starts;
    for (auto &each : ran)
        starts.emplace_back([&] { each = script("start"); });
    for (auto &start : starts)
        start.join();
    const std::vector<int> running = processesOf(program);
    ASSERT_EQ(running.size(), 1u);
    int started = 0;
    for (const Ran &each : ran) {
        EXPECT_EQ(each.status.code, 0) << each.err;
        started += each.out == "splash: started\n";
        if (each.out != "splash: started\n") {
            EXPECT_EQ(each.out, "splash: already running (pid " + std::to_string(running[0]) + ")\n");
        }
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(script("stop").out, "splash: stopped by SIGQUIT\n");
    EXPECT_TRUE(processesOf(program).empty());
    EXPECT_EQ(script("status").status.code, 3);
}

// Any mix of calls at once leaves at most one program, and once they have all
// returned, status says what runs. With the dummy driver, which draws
// nowhere, so that the rounds go quickly; the programs are counted, not the
// script's words.
TEST_P(StartScript, FiftyMixedCallsAtOnceLeaveAtMostOneProgramOverTwentyRounds)
{
    writeDefaults({"SDL_VIDEODRIVER=dummy"});
    const char *const actions[] = {"start", "stop", "restart", "force-reload", "start"};
    for (int round = 0; round < 20; ++round) {
        std::vector<std::thread> calls;
        for (int i = 0; i < 50; ++i)
            calls.emplace_back([&, i] { script(actions[(i + round) % 5]); });
        for (auto &call : calls)
            call.join();
        const std::vector<int> running = processesOf(program);
        ASSERT_LE(running.size(), 1u) << "round " << round;
        EXPECT_EQ(script("status").status.code, running.empty() ? 3 : 0) << "round " << round;
    }
}

// A lock whose holder is gone (a start killed while it held it), then 20
// starts at once: one program.
TEST_P(StartScript, TwentyStartsOverAStaleLockLeaveOneProgram)
{
    // A program that never pauses keeps the start waiting with the lock.
    const std::filesystem::path busy = work.path() / "bin/busy";
    std::ofstream(busy) << "#!/bin/sh\nwhile :; do :; done\n";
    std::filesystem::permissions(busy, std::filesystem::perms::owner_all);
    writeDefaults({"SDL_VIDEODRIVER=dummy", "SPLASH_PROGRAM=" + busy.string()});
    Process holder({command("start"), work.path(), environment(), logs.path() / "holder.out", logs.path() / "holder.err"});
    const auto locked = [&] { return std::filesystem::exists(std::filesystem::symlink_status(pid_folder / "splash.pid.lock")); };
    // The start holds the lock while it waits for the program it started,
    // which is then killed with it: started, it cannot outlive the case.
    ASSERT_TRUE(waitUntil([&] { return locked() && !processesOf(busy).empty(); }, 60s));
    kill(holder.pid(), SIGKILL);
    holder.waitExit(5s);
    for (int pid : processesOf(busy))
        kill(pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return processesOf(busy).empty(); }, 10s)) << "the busy program outlived its kill";
    ASSERT_TRUE(locked()) << "no stale lock was left";

    writeDefaults({"SDL_VIDEODRIVER=dummy"});
    std::vector<Ran> ran(20);
    std::vector<std::thread> starts;
    for (auto &each : ran)
        starts.emplace_back([&] { each = script("start"); });
    for (auto &start : starts)
        start.join();
    EXPECT_EQ(processesOf(program).size(), 1u);
    for (const Ran &each : ran)
        EXPECT_EQ(each.status.code, 0) << each.err;
}

// A lock that names a live process that is no start or stop of this script
// (a pid used again, a pid folder that outlived a reboot) is stale too.
TEST_P(StartScript, ALockNamingALiveStrangerIsBroken)
{
    writeDefaults({"SDL_VIDEODRIVER=dummy"});
    Process stranger({{"sleep", "60"}, work.path(), {}, logs.path() / "sleep.out", logs.path() / "sleep.err"});
    // The lock as the script makes it: a folder holding one entry, its
    // holder's pid and start time.
    const std::string stat = readFile("/proc/" + std::to_string(stranger.pid()) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }
    std::filesystem::create_directories(pid_folder / "splash.pid.lock");
    std::ofstream(pid_folder / "splash.pid.lock" / (std::to_string(stranger.pid()) + "-" + field));
    // A lock it did not break would fail the start after 15 s.
    const Ran start = script("start");
    EXPECT_EQ(start.status.code, 0) << start.err;
    EXPECT_EQ(processesOf(program).size(), 1u);
    const Ran stop = script("stop");
    EXPECT_EQ(stop.out, "splash: stopped by SIGQUIT\n") << stop.err;
    EXPECT_TRUE(alive(stranger.pid())) << "the stranger was signalled";
}

// Lock entries that name no live start or stop of this script, each of
// which a start used to take for a holder and wait 15 s on: the caller's own
// pid and start time, left by a boot before (a pid folder that survives a
// power cut, and a start that is the same each boot), with or without that
// boot's id; an older script's entry naming the running program, whose path
// holds the script's name in the Debian package (/etc/init.d/splash,
// /usr/bin/splash); and an older script's link lock naming a live stranger.
struct StaleLockCase {
    const char *name;
    // Shell words run before the script, in its own process; LOCK is the
    // lock's path, ME the caller's "PID-TICKS", STRANGER a live process's pid.
    std::string before;
    bool running_program_named = false;
};

const std::vector<StaleLockCase> kStaleLockCases = {
    {"the_callers_own_from_a_boot_before", "mkdir -p \"$LOCK\" && echo another-boot >\"$LOCK/$ME\";"},
    {"the_callers_own_without_a_boot", "mkdir -p \"$LOCK\" && : >\"$LOCK/$ME\";"},
    {"the_callers_own_taking_folder_from_a_boot_before",
     "mkdir -p \"$LOCK.$ME\" && echo another-boot >\"$LOCK.$ME/$ME\";"},
    {"an_older_scripts_naming_the_running_program", "", true},
    {"an_older_scripts_link_naming_a_live_stranger", "ln -s \"holder $STRANGER\" \"$LOCK\";"},
};

TEST_P(StartScript, StartsAtOnceOverEveryKindOfStaleLock)
{
    // As the Debian package names it, so that the program's path holds the
    // script's name.
    start_script = start_script.parent_path() / "splash";
    std::filesystem::copy_file(SPLASH_START_SCRIPT, start_script);
    ASSERT_EQ(program.filename(), "splash");
    writeDefaults({"SDL_VIDEODRIVER=dummy"});
    Process stranger({{"sleep", "60"}, work.path(), {}, logs.path() / "sleep.out", logs.path() / "sleep.err"});
    const std::string identity_of_this_shell =
        "read -r s </proc/$$/stat; ticks() { shift 19; ME=$$-$1; }; ticks ${s##*) }; LOCK=" +
        (pid_folder / "splash.pid.lock").string() + "; STRANGER=" + std::to_string(stranger.pid()) + "; mkdir -p " +
        pid_folder.string() + ";";
    for (const StaleLockCase &stale : kStaleLockCases) {
        SCOPED_TRACE(stale.name);
        std::string before = identity_of_this_shell + stale.before;
        if (stale.running_program_named) {
            ASSERT_EQ(script("start").status.code, 0);
            const std::string stat = readFile("/proc/" + std::to_string(pidInFile()) + "/stat");
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::string field;
            for (int i = 3; i <= 22 && fields >> field; ++i) {
            }
            before += "mkdir -p \"$LOCK\" && : >\"$LOCK/" + std::to_string(pidInFile()) + "-" + field + "\";";
        }
        const auto started = Clock::now();
        const Ran start = script(stale.running_program_named ? "restart" : "start", before);
        EXPECT_EQ(start.status.code, 0) << start.out << start.err;
        EXPECT_LT(Clock::now() - started, 10s) << "it waited on the stale lock";
        EXPECT_EQ(processesOf(program).size(), 1u);
        const Ran stop = script("stop");
        EXPECT_EQ(stop.out, "splash: stopped by SIGQUIT\n") << stop.err;
        std::error_code ignored;
        std::filesystem::remove_all(pid_folder, ignored);
    }
}

// status waits for a start or stop under way: while restarts come and go it
// answers "running" or "not running", never "dead, pid file left".
TEST_P(StartScript, StatusNeverCallsARunningProgramDead)
{
    writeDefaults({"SDL_VIDEODRIVER=dummy"});
    ASSERT_EQ(script("start").status.code, 0);
    std::atomic<bool> done{false};
    std::thread restarts([&] {
        for (int i = 0; i < 8; ++i)
            script("restart");
        done = true;
    });
    std::map<int, int> answers;  // LSB code: count
    std::mutex counted;
    std::vector<std::thread> asking;
    for (int t = 0; t < 4; ++t)
        asking.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                const int code = script("status").status.code;
                const std::lock_guard<std::mutex> lock(counted);
                ++answers[code];
            }
        });
    for (auto &each : asking)
        each.join();
    restarts.join();
    std::ostringstream all;
    for (const auto &[code, count] : answers)
        all << " " << count << "x " << code;
    EXPECT_EQ(answers[1], 0) << "200 calls:" << all.str();
    EXPECT_EQ(answers[0] + answers[3], 200) << "200 calls:" << all.str();
}

// A caller without privilege over root's program (nobody) gets LSB's 4 from
// status, stop and restart, never "dead" or "not running" while it runs, and
// the program keeps running.
TEST_P(StartScript, CallersWithoutPrivilegeGetFourAndLeaveItRunning)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root's program and another user";
    writeDefaults({"SDL_VIDEODRIVER=dummy"});
    ASSERT_EQ(script("start").status.code, 0);
    const int pid = pidInFile();
    std::filesystem::permissions(work.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    for (const char *action : {"status", "stop", "restart"}) {
        std::vector<std::string> as_nobody{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        const std::vector<std::string> call = command(action);
        as_nobody.insert(as_nobody.end(), call.begin(), call.end());
        const Ran ran = harness::run(as_nobody, work.path(), environment());
        EXPECT_EQ(ran.status.code, 4) << action << ": " << ran.out << ran.err;
        EXPECT_NE((ran.out + ran.err).find("no right"), std::string::npos) << action << ": " << ran.out << ran.err;
        EXPECT_TRUE(alive(pid)) << action;
    }
    EXPECT_EQ(processesOf(program), std::vector<int>{pid});
}

// Folders named relative to the caller, one of them "-P", which cd would take
// for an option: the program runs in the folder meant, on both tool sets
// (dpkg's start-stop-daemon changes to / before the program starts).
TEST_P(StartScript, TakesRelativeFoldersFromTheCallerWhateverTheirName)
{
    for (const std::string folder : {"pictures", "-P"}) {
        std::filesystem::create_directories(work.path() / folder);
        writePng(picture, work.path() / folder / "donein.png");
        writeDefaults({"SDL_VIDEODRIVER=x11", "DISPLAY=" + display.name(), "SPLASH_DIR=" + folder});
        const Ran started = script("start");
        ASSERT_EQ(started.status.code, 0) << folder << ": " << started.err;
        EXPECT_EQ(linkOf("/proc/" + std::to_string(pidInFile()) + "/cwd"), (work.path() / folder).string()) << folder;
        EXPECT_TRUE(showsThePicture()) << folder;
        EXPECT_EQ(script("stop").out, "splash: stopped by SIGQUIT\n") << folder;
    }
}

TEST_P(StartScript, StopDuringAStartLeavesTheStateOneOrTheOther)
{
    for (auto delay : {0ms, 5ms, 20ms, 60ms}) {
        Ran started, stopped;
        std::thread start([&] { started = script("start"); });
        sleepFor(delay);
        stopped = script("stop");
        start.join();
        const std::vector<int> running = processesOf(program);
        const int status = script("status").status.code;
        if (stopped.out == "splash: not running\n") {
            // The stop came first: the start then started it, and says so.
            EXPECT_EQ(running.size(), 1u) << "after " << delay.count() << " ms";
            EXPECT_EQ(status, 0);
            script("stop");
        } else {
            EXPECT_EQ(stopped.out, "splash: stopped by SIGQUIT\n") << stopped.err;
            EXPECT_TRUE(running.empty()) << "after " << delay.count() << " ms";
            EXPECT_EQ(status, 3);
        }
        EXPECT_EQ(started.out, "splash: started\n") << started.err;
    }
}

TEST_P(StartScript, FailsAndLeavesNoProgramWhenThePidFolderIsReadOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a read-only folder needs root";
    std::filesystem::create_directories(pid_folder);
    ASSERT_EQ(harness::run({"mount", "-t", "tmpfs", "-o", "ro", "tmpfs", pid_folder.string()}, ".").status.code, 0);
    struct Unmount {
        std::filesystem::path folder;
        ~Unmount() { harness::run({"umount", "-l", folder.string()}, "."); }
    } unmount{pid_folder};

    const Ran started = script("start");
    EXPECT_EQ(started.status.code, 1);
    EXPECT_NE(started.err.find("cannot write in " + pid_folder.string()), std::string::npos) << started.err;
    sleepFor(300ms);
    EXPECT_TRUE(processesOf(program).empty());
    const Ran stopped = script("stop");
    EXPECT_EQ(stopped.status.code, 0);
    EXPECT_EQ(stopped.out, "splash: not running\n");
    EXPECT_EQ(script("status").status.code, 3);
}

TEST_P(StartScript, FailsWhenTheProgramEndsAtOnce)
{
    writeDefaults({"SDL_VIDEODRIVER=x11", "DISPLAY=:nosuchdisplay"});
    const Ran started = script("start");
    EXPECT_EQ(started.status.code, 1);
    EXPECT_NE(started.err.find("ended at once"), std::string::npos) << started.err;
    EXPECT_EQ(started.out, "");
    EXPECT_FALSE(std::filesystem::exists(pid_folder / "splash.pid"));
    EXPECT_EQ(script("status").status.code, 3);
}

TEST_P(StartScript, KnowsTheProgramAfterAnUpgradeReplacedItsFile)
{
    ASSERT_EQ(script("start").status.code, 0);
    const int pid = pidInFile();
    std::filesystem::copy_file(program, work.path() / "bin/splash.new");
    std::filesystem::rename(work.path() / "bin/splash.new", program);
    ASSERT_EQ(linkOf("/proc/" + std::to_string(pid) + "/exe"), program.string() + " (deleted)");

    EXPECT_EQ(script("status").out, "splash: running (pid " + std::to_string(pid) + ")\n");
    EXPECT_EQ(script("start").out, "splash: already running (pid " + std::to_string(pid) + ")\n");
    EXPECT_EQ(script("stop").out, "splash: stopped by SIGQUIT\n");
    EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(processesOf(program).empty());
}

// A caller's "&" leaves SIGQUIT ignored: GNU env gives the program the
// default back; busybox has no way, and the script says what that means.
TEST_P(StartScript, StartedWithSigquitIgnored)
{
    const Ran started = script("start", "trap '' INT QUIT;");
    ASSERT_EQ(started.status.code, 0) << started.err;
    const int pid = pidInFile();
    EXPECT_TRUE(showsThePicture());
    if (GetParam().busybox) {
        EXPECT_NE(started.err.find("SIGQUIT is ignored here"), std::string::npos) << started.err;
        EXPECT_NE(ignoredSignals(pid) & kSigquit, 0u);
        const Ran stopped = script("stop");
        EXPECT_NE(stopped.err.find("killed"), std::string::npos);
    } else {
        EXPECT_EQ(started.err, "");
        EXPECT_EQ(ignoredSignals(pid) & kSigquit, 0u);
        EXPECT_EQ(script("stop").out, "splash: stopped by SIGQUIT\n");
    }
    EXPECT_TRUE(processesOf(program).empty());
}

TEST_P(StartScript, RestartsAsLsbAsks)
{
    // restart starts a program that is not running; force-reload does not.
    EXPECT_EQ(script("force-reload").out, "splash: not running\n");
    EXPECT_TRUE(processesOf(program).empty());
    const Ran restarted = script("restart");
    EXPECT_EQ(restarted.out, "splash: not running\nsplash: started\n") << restarted.err;
    const int first = pidInFile();
    for (const char *action : {"restart", "force-reload"}) {
        const int before = pidInFile();
        const Ran again = script(action);
        EXPECT_EQ(again.status.code, 0) << action << again.err;
        EXPECT_EQ(again.out, "splash: stopped by SIGQUIT\nsplash: started\n") << action;
        EXPECT_NE(pidInFile(), before) << action;
        EXPECT_EQ(processesOf(program), std::vector<int>{pidInFile()}) << action;
    }
    EXPECT_FALSE(alive(first));
    EXPECT_TRUE(showsThePicture());
}

struct ActionCase {
    const char *name;
    std::string pid_file;  // "" for none
    std::string action;
    int code;  // LSB
    std::string says;
};

const std::vector<ActionCase> kActionCases = {
    {"never_started", "", "status", 3, "splash: not running"},
    // pid 1 runs, but it is not the splash program.
    {"pid_file_names_another_program", "1", "status", 1, "splash: not running, but"},
    {"pid_file_names_no_process", "999999999", "status", 1, "splash: not running, but"},
    {"pid_file_holds_junk", "x; rm -rf /", "status", 1, "splash: not running, but"},
    {"stop_when_another_program_is_named", "1", "stop", 0, "splash: not running"},
    {"reload_is_not_offered", "", "reload", 3, ""},
    {"unknown_action", "", "frobnicate", 2, ""},
    {"no_action", "", "", 2, ""},
};

TEST_P(StartScript, AnswersEachActionWithItsLsbCode)
{
    for (const ActionCase &each : kActionCases) {
        std::filesystem::remove_all(pid_folder);
        if (!each.pid_file.empty()) {
            std::filesystem::create_directories(pid_folder);
            std::ofstream(pid_folder / "splash.pid") << each.pid_file << "\n";
        }
        const Ran ran = script(each.action);
        EXPECT_EQ(ran.status.code, each.code) << each.name;
        EXPECT_EQ(ran.out.rfind(each.says, 0), 0u) << each.name << ": " << ran.out;
        if (each.code == 2) {
            EXPECT_NE(ran.err.find("usage:"), std::string::npos) << each.name;
        }
    }
    EXPECT_TRUE(alive(1)) << "stop must not signal a process the pid file names wrongly";
}

INSTANTIATE_TEST_SUITE_P(Shells, StartScript,
                         ::testing::Values(Shell{"dash_with_dpkg_tools", false}, Shell{"busybox_ash", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The Debian package, as make deb (and make dist) builds it.
std::filesystem::path debianPackage()
{
    return inDist("_armel.deb");
}

TEST(DebianPackage, IsLintianClean)
{
    // lintian leaves a folder of its own in TMPDIR: one of this test's, so
    // that the suite's stays as it was.
    const TempDir lintian_tmp;
    const Ran checked = harness::run({"lintian", "--fail-on", "error,warning", debianPackage().string()}, ".",
                                     {{"TMPDIR", lintian_tmp.path().string()}}, 600s);
    EXPECT_EQ(checked.status.code, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out.find("\nE: "), std::string::npos) << checked.out;
    EXPECT_EQ(checked.out.find("\nW: "), std::string::npos) << checked.out;
}

// The bundle's and the package's copyright file, in Debian's machine-readable
// form: the project's files under the zlib licence of its LICENSE, and a
// paragraph for each of the six libraries linked into the executable.
TEST(Licence, IsTheZlibLicenceInLicenseAndInEachInstalledCopyrightFile)
{
    const std::string licence = readFile(SPLASH_SOURCE_DIR "/LICENSE");
    EXPECT_NE(licence.find("Permission is granted to anyone to use this software for any purpose"), std::string::npos);
    TempDir bundle_root;
    ASSERT_EQ(harness::run({"tar", "-xzf", bundle().string(), "-C", bundle_root.path().string()}, ".").status.code, 0);
    TempDir package_root;
    ASSERT_EQ(harness::run({"dpkg-deb", "-x", debianPackage().string(), package_root.path().string()}, ".").status.code,
              0);
    for (const auto &root : {bundle_root.path(), package_root.path()}) {
        const std::string copyright = readFile(root / "usr/share/doc/splash/copyright");
        EXPECT_EQ(copyright.rfind("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0), 0u)
            << root;
        EXPECT_NE(copyright.find("\n\nFiles: *\nCopyright: 2026 the splash developers\nLicense: Zlib\n"),
                  std::string::npos)
            << root;
        EXPECT_NE(copyright.find("\n\nLicense: Zlib\n This software is provided 'as-is'"), std::string::npos) << root;
        for (const char *library : {"libsdl1.2", "libpng1.6", "libjpeg-turbo", "zlib", "musl"})
            EXPECT_NE(copyright.find(std::string("\nLicense: debian-copyright-of-") + library + "\n"),
                      std::string::npos)
                << library << " in " << root;
        // The archive serves no Debian tarball of SDL_image: its own COPYING.
        EXPECT_NE(copyright.find("\nLicense: upstream-copying-of-sdl-image1.2\n"), std::string::npos) << root;
        EXPECT_NE(copyright.find("Copyright (C) 1997-2012 Sam Lantinga"), std::string::npos) << root;
    }
}

// The package's maintainer as Debian's tools take it: DEBFULLNAME and DEBEMAIL.
TEST(DebianPackage, TakesItsMaintainerFromDebfullnameAndDebemail)
{
    TempDir out;
    const Ran built = harness::run({SPLASH_DEB_TOOL, SPLASH_DEVICE_DIR, out.path().string()}, ".",
                                   {{"DEBFULLNAME", "Ann Maker"}, {"DEBEMAIL", "ann@maker.test"}}, 300s);
    ASSERT_EQ(built.status.code, 0) << built.err;
    const Ran field =
        harness::run({"dpkg-deb", "-f", (out.path() / "splash_1.0.0_armel.deb").string(), "Maintainer"}, ".");
    EXPECT_EQ(field.out, "Ann Maker <ann@maker.test>\n");
}

// Every file under ROOT, as a path from ROOT, but dpkg's own records and the
// device nodes.
std::set<std::string> filesUnder(const std::filesystem::path &root)
{
    std::set<std::string> files;
    for (auto at = std::filesystem::recursive_directory_iterator(root); at != std::filesystem::end(at); ++at) {
        const std::string path = "/" + std::filesystem::relative(at->path(), root).string();
        if (path == "/var/lib/dpkg" || path == "/dev") {
            at.disable_recursion_pending();
            continue;
        }
        if (!at->is_directory())
            files.insert(path);
    }
    return files;
}

// The package installed, upgraded, removed and purged by dpkg into a root
// whose only other tools are busybox's (a device without Debian's init
// helpers): each step succeeds, the conffiles stay until the purge, and the
// purge leaves nothing of the package behind.
TEST(DebianPackage, InstallsUpgradesRemovesAndPurgesOnABusyboxRoot)
{
    if (std::string(SPLASH_BUSYBOX).empty())
        GTEST_SKIP() << "no busybox given (make busybox)";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: dpkg runs the maintainer scripts chrooted into the root, with its /dev/null";
    const TempDir work;
    const std::filesystem::path root = work.path() / "root";
    for (const char *folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "bin", "sbin", "usr/bin", "usr/sbin",
                               "tmp", "dev", "run"})
        std::filesystem::create_directories(root / folder);
    writeText(root / "var/lib/dpkg/status", "");
    std::filesystem::copy_file(SPLASH_BUSYBOX, root / "bin/busybox");
    for (const char *applet : {"sh", "rm", "cat", "mkdir", "ls", "sleep", "mv", "kill"})
        std::filesystem::create_symlink("busybox", root / "bin" / applet);
    ASSERT_EQ(harness::run({"mknod", "-m", "666", (root / "dev/null").string(), "c", "1", "3"}, ".").status.code, 0);
    const std::set<std::string> before = filesUnder(root);

    // A newer build of the same package, for the upgrade.
    const Ran newer = harness::run({SPLASH_DEB_TOOL, SPLASH_DEVICE_DIR, (work.path() / "newer").string()}, ".",
                                   {{"SPLASH_DEB_VERSION", "1.0.0+1"}}, 300s);
    ASSERT_EQ(newer.status.code, 0) << newer.err;
    const auto dpkg = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"dpkg", "--root=" + root.string(), "--force-architecture"});
        return harness::run(arguments, ".", {}, 300s);
    };
    for (const std::vector<std::string> &step :
         std::vector<std::vector<std::string>>{{"-i", debianPackage().string()},
                                               {"-i", (work.path() / "newer/splash_1.0.0+1_armel.deb").string()}}) {
        const Ran installed = dpkg(step);
        ASSERT_EQ(installed.status.code, 0) << installed.out << installed.err;
    }
    const std::set<std::string> installed = filesUnder(root);
    for (const char *file : {"/usr/bin/splash", "/usr/share/splash/donein.png", "/etc/init.d/splash",
                             "/etc/default/splash", "/lib/systemd/system/splash.service",
                             "/lib/udev/rules.d/70-splash-framebuffer.rules", "/usr/share/man/man1/splash.1.gz",
                             "/usr/share/doc/splash/copyright"})
        EXPECT_EQ(installed.count(file), 1u) << file << " is not installed";
    EXPECT_NE(readFile(root / "var/lib/dpkg/status").find("Version: 1.0.0+1"), std::string::npos);

    const Ran removed = dpkg({"-r", "splash"});
    ASSERT_EQ(removed.status.code, 0) << removed.out << removed.err;
    const std::set<std::string> after_remove = filesUnder(root);
    EXPECT_EQ(after_remove.count("/usr/bin/splash"), 0u);
    EXPECT_EQ(after_remove.count("/etc/default/splash"), 1u) << "a conffile is kept until the purge";

    const Ran purged = dpkg({"-P", "splash"});
    ASSERT_EQ(purged.status.code, 0) << purged.out << purged.err;
    EXPECT_EQ(filesUnder(root), before);
}

// Sandboxed to what the program needs, as systemd-analyze scores a unit:
// an exposure of at most 3.0 ("OK"; with no sandbox it was 9.5, "UNSAFE"),
// with no namespace of its own, which would put the picture up later.
// The board's systemd cases show the picture through it.
TEST(SystemdUnit, IsSandboxedToAnExposureOfAtMostThree)
{
    TempDir work;
    std::string here = readFile(SPLASH_SYSTEMD_UNIT);
    here.replace(here.find("ExecStart=/usr/bin/splash"), 25, std::string("ExecStart=") + SPLASH_BINARY);
    here.replace(here.find("WorkingDirectory=/usr/share/splash"), 34, "WorkingDirectory=" + work.path().string());
    std::ofstream(work.path() / "splash.service") << here;
    const Ran scored = harness::run(
        {"systemd-analyze", "security", "--offline=yes", "--no-pager", (work.path() / "splash.service").string()}, ".");
    const std::string said = scored.out + scored.err;
    const auto at = said.find("Overall exposure level for splash.service: ");
    ASSERT_NE(at, std::string::npos) << said;
    const double exposure = std::stod(said.substr(at + 43));
    std::cout << said.substr(at, said.find('\n', at) - at) << '\n';
    EXPECT_LE(exposure, 3.0) << said;
}

TEST(SystemdUnit, VerifiesCleanAndStopsBySigquit)
{
    const std::string unit = readFile(SPLASH_SYSTEMD_UNIT);
    EXPECT_NE(unit.find("\nKillSignal=SIGQUIT\n"), std::string::npos);
    EXPECT_NE(unit.find("\nTimeoutStopSec=5s\n"), std::string::npos);
    // The program itself, with SIGHUP at its default; no core into a pipe.
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/splash\n"), std::string::npos);
    EXPECT_NE(unit.find("\nLimitCORE=1\n"), std::string::npos);
    // systemd-analyze wants the program and folder to exist: this machine's.
    TempDir work;
    std::string here = unit;
    here.replace(here.find("ExecStart=/usr/bin/splash"), 25, std::string("ExecStart=") + SPLASH_BINARY);
    here.replace(here.find("WorkingDirectory=/usr/share/splash"), 34, "WorkingDirectory=" + work.path().string());
    std::ofstream(work.path() / "splash.service") << here;
    const Ran verified = harness::run({"systemd-analyze", "verify", (work.path() / "splash.service").string()}, ".");
    EXPECT_EQ(verified.status.code, 0);
    EXPECT_EQ(verified.out + verified.err, "") << "systemd-analyze has something to say";
}

}  // namespace
