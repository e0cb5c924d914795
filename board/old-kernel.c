/* old-kernel RELEASE LAST PROGRAM [ARGUMENT...]: runs PROGRAM as on an older
 * kernel: every system call numbered above LAST (the last one that kernel's
 * ARM EABI table has) fails with ENOSYS without reaching the kernel, and
 * uname's release reads RELEASE, for PROGRAM's whole life. Prints, when
 * PROGRAM first calls for a pause (the first cycle is drawn):
 *   old-kernel RELEASE denied N calls: NR NR ...
 * (N calls denied, each number once) and when it ends, what it was denied in
 * all:
 *   old-kernel RELEASE denied N calls in all: NR NR ...
 * A tracer of the project's own (ptrace), for the board; built static. */

#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <stddef.h>
#include <sys/wait.h>
#include <unistd.h>

#include "say-release.h"

/* musl names the 32-bit-time call by its time. */
#if !defined(__NR_clock_nanosleep) && defined(__NR_clock_nanosleep_time32)
#define __NR_clock_nanosleep __NR_clock_nanosleep_time32
#endif

#ifndef PTRACE_SET_SYSCALL
#define PTRACE_SET_SYSCALL 23
#endif

/* ARM's private calls (cacheflush, set_tls, ...) are older than EABI. */
#define ARM_PRIVATE_BASE 0x0f0000

static void report(const char *release, long calls, const long *denied, int count, const char *when)
{
	int i;
	printf("old-kernel %s denied %ld calls%s:", release, calls, when);
	for (i = 0; i < count; ++i)
		printf(" %ld", denied[i]);
	printf("\n");
	fflush(stdout);
}

int main(int argc, char **argv)
{
	const char *release;
	long last;
	pid_t pid;
	int status, entering = 1, denied_now = 0, uname_now = 0, paused = 0;
	long denied[64], denied_calls = 0;
	int denied_count = 0, i;
	unsigned long uname_buffer = 0;

	if (argc < 4) {
		fprintf(stderr, "usage: old-kernel RELEASE LAST PROGRAM [ARGUMENT...]\n");
		return 2;
	}
	release = argv[1];
	last = strtol(argv[2], NULL, 0);
	pid = fork();
	if (pid == 0) {
		ptrace(PTRACE_TRACEME, 0, NULL, NULL);
		raise(SIGSTOP);
		execv(argv[3], argv + 3);
		_exit(127);
	}
	waitpid(pid, &status, 0);
	ptrace(PTRACE_SETOPTIONS, pid, NULL, (void *)PTRACE_O_TRACESYSGOOD);
	ptrace(PTRACE_SYSCALL, pid, NULL, NULL);
	for (;;) {
		struct user_regs regs;
		if (waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status))
			break;
		if (!(WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80))) {
			/* A signal for PROGRAM: deliver it. */
			ptrace(PTRACE_SYSCALL, pid, NULL,
			       (void *)(long)(WIFSTOPPED(status) && WSTOPSIG(status) != SIGSTOP &&
					      WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0));
			continue;
		}
		ptrace(PTRACE_GETREGS, pid, NULL, &regs);
		if (entering) {
			const long number = regs.uregs[7];
			/* Its first pause: the first cycle is drawn. */
			if (!paused && (number == __NR_nanosleep || number == __NR_clock_nanosleep)) {
				report(release, denied_calls, denied, denied_count, "");
				paused = 1;
			}
			denied_now = number > last && number < ARM_PRIVATE_BASE;
			uname_now = number == __NR_uname;
			if (uname_now)
				uname_buffer = regs.uregs[0];
			if (denied_now) {
				for (i = 0; i < denied_count && denied[i] != number; ++i) {
				}
				if (i == denied_count && denied_count < 64)
					denied[denied_count++] = number;
				++denied_calls;
				ptrace(PTRACE_SET_SYSCALL, pid, NULL, (void *)-1L);
			}
		} else {
			if (denied_now) {
				regs.uregs[0] = (unsigned long)-ENOSYS;
				ptrace(PTRACE_SETREGS, pid, NULL, &regs);
			} else if (uname_now && (long)regs.uregs[0] == 0) {
				say_release(pid, uname_buffer, release);
			}
		}
		entering = !entering;
		ptrace(PTRACE_SYSCALL, pid, NULL, NULL);
	}
	if (!paused)
		report(release, denied_calls, denied, denied_count, "");
	report(release, denied_calls, denied, denied_count, " in all");
	return 0;
}
