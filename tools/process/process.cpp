/*
 * Stops, waits and checks for a command-line process. A caught signal only sets one atomic flag;
 * pause() polls that flag and throws Interrupted, while interrupted() reports it without throwing.
 * The two file checks throw a runtime_error naming the path and the reason, and open nothing
 * themselves.
 */
#include "process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace tools {
namespace {

using namespace harness;

// Nothing here sets it back to false, so after one signal every later pause that has time left to
// wait throws too.
std::atomic<bool> interrupt_seen{false};

void onInterrupt(int)
{
    interrupt_seen = true;
}

}  // namespace

void catchInterrupts()
{
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    // Calls under way carry on; the next pause is where the tool stops.
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signo, &action, nullptr);
}

bool interrupted()
{
    return interrupt_seen;
}

void pause(Clock::duration duration)
{
    const auto until = Clock::now() + duration;
    // A zero or negative duration skips the loop, so such a pause returns without looking at the
    // flag.
    while (Clock::now() < until) {
        if (interrupt_seen)
            throw Interrupted();
        // Short sleeps bound how long a signal goes unnoticed: a 120 ms pause sleeps about 50, 50
        // and 20 ms.
        sleepFor(std::min<Clock::duration>(50ms, until - Clock::now()));
    }
}

void requireReadableFile(const std::filesystem::path &path)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    std::string why;
    if (error)
        why = error.message();
    else if (status.type() == std::filesystem::file_type::directory)
        why = "it is a folder";
    else if (status.type() == std::filesystem::file_type::fifo)
        why = "it is a FIFO, not a file";
    else if (status.type() == std::filesystem::file_type::character ||
             status.type() == std::filesystem::file_type::block)
        why = "it is a device, not a file";
    else if (status.type() != std::filesystem::file_type::regular)
        why = "it is not a regular file";
    else if (access(path.c_str(), R_OK) != 0)
        why = std::strerror(errno);
    if (!why.empty())
        throw std::runtime_error("cannot read " + path.string() + ": " + why);
}

void requireWritable(const std::filesystem::path &path)
{
    std::error_code error;
    const auto refuse = [&](const std::string &why) {
        throw std::runtime_error("cannot write " + path.string() + ": " + why);
    };
    if (std::filesystem::is_directory(path, error))
        refuse("it is a folder");
    // An existing file is judged by its own permission, a new one by its folder's, where it would
    // be created.
    if (std::filesystem::exists(path, error)) {
        if (access(path.c_str(), W_OK) != 0)
            refuse(std::strerror(errno));
        return;
    }
    // A bare name such as out.png has no parent path, so the current folder is checked.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    if (!std::filesystem::is_directory(folder, error))
        refuse("no such folder " + folder.string());
    if (access(folder.c_str(), W_OK) != 0)
        refuse(std::strerror(errno));
}

void limitProcessorTime(unsigned seconds)
{
    const rlimit processor{seconds, seconds + 1};
    setrlimit(RLIMIT_CPU, &processor);
}

}  // namespace tools
