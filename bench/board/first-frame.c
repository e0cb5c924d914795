/* first-frame PROGRAM [ARGUMENT...]: starts PROGRAM, waits until it first
 * sleeps (for the splash program: the first cycle is drawn) and prints
 *   exec E frame F cpu C
 * E and F: the guest's boot clock, the one /proc/uptime shows, in
 * nanoseconds, just before the exec and when PROGRAM is first seen asleep in
 * nanosleep (looked at every 20 ms: a finer poll takes the processor from
 * the program it times, and on the emulated board a 1 ms one doubles its
 * start-up); C: the processor time PROGRAM had until then, in nanoseconds
 * (/proc/PID/schedstat; -1 without it), which no polling disturbs. Under
 * QEMU's -icount shift=0 a nanosecond of the guest's clock is one
 * instruction. With FIRST_FRAME_STEADY_SECONDS=N it then sleeps N seconds at
 * once, waits until PROGRAM sleeps again, and adds
 *   steady N cpu S sleeps K
 * S: the processor time PROGRAM took from its first sleep to that last one;
 * K: how many times it went to sleep in between (the kernel's count of its
 * voluntary context switches), that is the redraws S paid for, each of them
 * seen, however the window fell. PROGRAM is left running. Runs on the board,
 * built static. */

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The kernel's own call rather than the C library's clock_gettime: the
 * old-ABI musl reads the time of day for every clock, as Linux 2.4 had no
 * other, but the boards' kernels have the boot clock. The 32-bit call and
 * its layout, which both boards' kernels take. */
static int64_t boot_clock_ns(void)
{
	struct {
		long sec, nsec;
	} now = {0, 0};
	if (syscall(SYS_clock_gettime32, CLOCK_BOOTTIME, &now) != 0) {
		perror("first-frame: the boot clock");
		exit(1);
	}
	return (int64_t)now.sec * 1000000000 + now.nsec;
}

/* The first line of /proc/PID/NAME, or "" when it can't be read. */
static void read_proc(pid_t pid, const char *name, char *text, size_t size)
{
	char path[64];
	ssize_t got;
	int fd;

	snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, name);
	text[0] = '\0';
	fd = open(path, O_RDONLY);
	if (fd < 0)
		return;
	got = read(fd, text, size - 1);
	close(fd);
	text[got > 0 ? got : 0] = '\0';
}

/* The number on the line of /proc/PID/status that starts with LABEL, or -1. */
static long long status_field(pid_t pid, const char *label)
{
	char text[2048], line_start[64];
	const char *at;

	read_proc(pid, "status", text, sizeof text);
	snprintf(line_start, sizeof line_start, "\n%s", label);
	at = strstr(text, line_start);
	return at == NULL ? -1 : atoll(at + strlen(line_start));
}

/* The processor time PID has had, in nanoseconds, or -1. */
static int64_t cpu_of(pid_t pid)
{
	char text[256];
	long long cpu_ns;

	read_proc(pid, "schedstat", text, sizeof text);
	return sscanf(text, "%lld", &cpu_ns) == 1 ? cpu_ns : -1;
}

/* Waits until PID is in its sleep; 0 if it ended first. */
static int await_sleep(pid_t pid)
{
	const struct timespec poll_interval = {0, 20000000};
	char text[256];

	for (;;) {
		read_proc(pid, "wchan", text, sizeof text);
		if (strstr(text, "nanosleep") != NULL)
			return 1;
		if (kill(pid, 0) != 0)
			return 0;
		nanosleep(&poll_interval, NULL);
	}
}

int main(int argc, char **argv)
{
	const char *steady = getenv("FIRST_FRAME_STEADY_SECONDS");
	int started[2];
	int64_t exec_ns = -1, frame_ns, cpu_ns;
	pid_t pid;

	if (argc < 2) {
		fprintf(stderr, "usage: first-frame PROGRAM [ARGUMENT...]\n");
		return 2;
	}
	if (pipe(started) != 0) {
		perror("first-frame: pipe");
		return 1;
	}
	pid = fork();
	if (pid < 0) {
		perror("first-frame: fork");
		return 1;
	}
	if (pid == 0) {
		const int64_t now = boot_clock_ns();
		close(started[0]);
		if (write(started[1], &now, sizeof now) != sizeof now)
			_exit(126);
		close(started[1]);
		execv(argv[1], argv + 1);
		_exit(127);
	}
	close(started[1]);
	if (read(started[0], &exec_ns, sizeof exec_ns) != sizeof exec_ns) {
		fprintf(stderr, "first-frame: %s did not start\n", argv[1]);
		return 1;
	}
	close(started[0]);

	if (!await_sleep(pid)) {
		fprintf(stderr, "first-frame: %s ended before it slept\n", argv[1]);
		return 1;
	}
	frame_ns = boot_clock_ns();
	cpu_ns = cpu_of(pid);
	printf("exec %lld frame %lld cpu %lld", (long long)exec_ns, (long long)frame_ns, (long long)cpu_ns);
	if (steady != NULL && atoi(steady) > 0) {
		const struct timespec span = {atoi(steady), 0};
		long long sleeps_before = status_field(pid, "voluntary_ctxt_switches:"), sleeps_after = -1;
		int64_t later_ns = -1;

		nanosleep(&span, NULL);
		if (await_sleep(pid)) {
			later_ns = cpu_of(pid);
			sleeps_after = status_field(pid, "voluntary_ctxt_switches:");
		}
		if (later_ns < 0 || cpu_ns < 0 || sleeps_before < 0 || sleeps_after < 0)
			later_ns = cpu_ns = sleeps_after = sleeps_before = -1;
		printf(" steady %d cpu %lld sleeps %lld", atoi(steady), (long long)(later_ns - cpu_ns),
		       sleeps_after - sleeps_before);
	}
	printf("\n");
	return 0;
}
