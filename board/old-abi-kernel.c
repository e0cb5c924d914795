/* old-abi-kernel TABLE RELEASE REPORT PROGRAM [ARGUMENT...]: runs PROGRAM
 * as on a Linux 2.4 kernel for ARM, which takes system calls the old-ABI way
 * only (swi 0x900000 + n). TABLE is that kernel's call table, a number and a
 * name a line, "-" for an empty slot (its ARM private calls, 0xf0000 + k,
 * named in its first line's "0xf000K name" pairs). Every call PROGRAM makes,
 * from its exec to its end, is checked: an EABI call (swi 0), a number the
 * table leaves empty or lacks, the indirect call (113) to such a number, or
 * a private call the table does not name fails with ENOSYS without reaching
 * the kernel; uname's release reads RELEASE. When PROGRAM ends, REPORT holds
 *   traced N calls (S nanosleep), denied M: NUMBER ...
 * and this ends as PROGRAM did, with its status or by its signal. A tracer
 * of the project's own (ptrace), for the board; built static. */

#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "say-release.h"

#ifndef PTRACE_SET_SYSCALL
#define PTRACE_SET_SYSCALL 23
#endif

#define OLD_ABI_BASE 0x900000
#define PRIVATE_BASE 0xf0000
#define INDIRECT_CALL 113
#define UNAME_CALL 122
#define NANOSLEEP_CALL 162
#define CALLS 512

static char names[CALLS][64];      /* empty where the table has no call */
static int private_calls[16];      /* 1 where 0xf0000 + k is named */
static char denied_text[4096];
static unsigned long traced, sleeps, denied;

static void read_table(const char *path)
{
	FILE *table = fopen(path, "r");
	char line[512];
	if (!table) {
		fprintf(stderr, "old-abi-kernel: cannot read the call table %s\n", path);
		exit(2);
	}
	while (fgets(line, sizeof line, table)) {
		if (line[0] == '#') {
			/* "0xf0001 breakpoint, 0xf0002 cacheflush, ..." */
			for (char *at = strstr(line, "0xf000"); at; at = strstr(at + 1, "0xf000")) {
				char *end;
				unsigned long number = strtoul(at, &end, 16);
				/* A pair, not a mention such as "(0xf0005)". */
				if ((at == line || at[-1] == ' ') && *end == ' ' &&
				    number >= PRIVATE_BASE && number < PRIVATE_BASE + 16)
					private_calls[number - PRIVATE_BASE] = 1;
			}
			continue;
		}
		char name[64];
		int number;
		if (sscanf(line, "%d %63s", &number, name) == 2 && number >= 0 && number < CALLS &&
		    strcmp(name, "-") != 0)
			snprintf(names[number], sizeof names[number], "%s", name);
	}
	fclose(table);
}

static void deny(const char *kind, unsigned long number)
{
	char one[64];
	++denied;
	snprintf(one, sizeof one, " %s%lu", kind, number);
	if (strlen(denied_text) + strlen(one) < sizeof denied_text)
		strcat(denied_text, one);
}

/* Whether Linux 2.4 would have run the call that stopped PROGRAM; *number
 * gets the call it makes (the inner one of an indirect call). */
static int taken_by_2_4(pid_t pid, const struct user_regs *regs, unsigned long *number)
{
	const int thumb = (regs->uregs[16] & 0x20) != 0;
	errno = 0;
	const unsigned long instruction = (unsigned long)ptrace(PTRACE_PEEKTEXT, pid, (void *)(regs->uregs[15] - 4), NULL);
	const unsigned long immediate = instruction & 0xffffff;
	*number = regs->uregs[7];
	if (thumb || errno != 0 || (instruction & 0x0f000000) != 0x0f000000 || immediate == 0) {
		deny("eabi:", *number);
		return 0;
	}
	if ((immediate & 0xf00000) != OLD_ABI_BASE) {
		deny("swi:", immediate);
		return 0;
	}
	*number = immediate - OLD_ABI_BASE;
	if (*number >= PRIVATE_BASE) {
		const unsigned long k = *number - PRIVATE_BASE;
		if (k < 16 && private_calls[k])
			return 1;
		deny("arm:0x", *number);
		return 0;
	}
	if (*number == INDIRECT_CALL) {
		/* 2.4 takes r0 as the old-ABI number, base and all. */
		const unsigned long inner = regs->uregs[0];
		if ((inner & 0xf00000) != OLD_ABI_BASE || (inner & 0xfffff) >= CALLS ||
		    (inner & 0xfffff) == INDIRECT_CALL || !names[inner & 0xfffff][0]) {
			deny("syscall:", inner);
			return 0;
		}
		*number = inner & 0xfffff;
		return 1;
	}
	if (*number >= CALLS || !names[*number][0]) {
		deny("", *number);
		return 0;
	}
	return 1;
}

int main(int argc, char **argv)
{
	if (argc < 5) {
		fprintf(stderr, "usage: old-abi-kernel TABLE RELEASE REPORT PROGRAM [ARGUMENT...]\n");
		return 2;
	}
	read_table(argv[1]);
	const char *release = argv[2], *report = argv[3];

	/* Seized rather than traced from the start, so that a SIGSTOP sent to
	 * PROGRAM holds it until a SIGCONT, as the kernel holds a stopped
	 * process (PTRACE_LISTEN). */
	const pid_t pid = fork();
	if (pid == 0) {
		raise(SIGSTOP);
		execv(argv[4], argv + 4);
		_exit(127);
	}
	int status;
	waitpid(pid, &status, WUNTRACED);
	if (ptrace(PTRACE_SEIZE, pid, NULL, (void *)(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC)) != 0) {
		perror("old-abi-kernel: ptrace");
		kill(pid, SIGKILL);
		return 2;
	}
	kill(pid, SIGCONT);

	/* Until the exec the calls are this tracer's own library's. */
	int exec_done = 0, entering = 1, denied_now = 0, uname_now = 0;
	unsigned long uname_buffer = 0;
	for (;;) {
		if (waitpid(pid, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status))
			break;
		if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
			exec_done = 1;
			ptrace(PTRACE_SYSCALL, pid, NULL, NULL);
			continue;
		}
		if (status >> 16 == PTRACE_EVENT_STOP) {
			/* Stopped by a stop signal: held; the stop a SIGCONT ends
			 * reports SIGTRAP, as does the seizure of the stopped child. */
			const int signal_number = WSTOPSIG(status);
			if (signal_number == SIGSTOP || signal_number == SIGTSTP || signal_number == SIGTTIN ||
			    signal_number == SIGTTOU)
				ptrace(PTRACE_LISTEN, pid, NULL, NULL);
			else
				ptrace(PTRACE_SYSCALL, pid, NULL, NULL);
			continue;
		}
		if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
			/* A signal for PROGRAM: deliver it. */
			const int signal_number = WSTOPSIG(status);
			ptrace(PTRACE_SYSCALL, pid, NULL, (void *)(long)(signal_number == SIGTRAP ? 0 : signal_number));
			continue;
		}
		struct user_regs regs;
		ptrace(PTRACE_GETREGS, pid, NULL, &regs);
		if (entering && exec_done) {
			unsigned long number;
			++traced;
			denied_now = !taken_by_2_4(pid, &regs, &number);
			uname_now = !denied_now && number == UNAME_CALL;
			sleeps += !denied_now && number == NANOSLEEP_CALL;
			if (uname_now)
				uname_buffer = regs.uregs[0];
			if (denied_now)
				ptrace(PTRACE_SET_SYSCALL, pid, NULL, (void *)-1L);
		} else if (!entering && exec_done) {
			if (denied_now) {
				regs.uregs[0] = (unsigned long)-ENOSYS;
				ptrace(PTRACE_SETREGS, pid, NULL, &regs);
			} else if (uname_now && (long)regs.uregs[0] == 0) {
				say_release(pid, uname_buffer, release);
			}
			denied_now = uname_now = 0;
		}
		entering = !entering;
		ptrace(PTRACE_SYSCALL, pid, NULL, NULL);
	}

	FILE *out = fopen(report, "w");
	if (out) {
		fprintf(out, "traced %lu calls (%lu nanosleep), denied %lu:%s\n", traced, sleeps, denied, denied_text);
		fclose(out);
	}
	if (WIFSIGNALED(status)) {
		signal(WTERMSIG(status), SIG_DFL);
		sigset_t all;
		sigfillset(&all);
		sigprocmask(SIG_UNBLOCK, &all, NULL);
		raise(WTERMSIG(status));
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
