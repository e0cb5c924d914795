/* libc-check FOLDER: checks, in a folder it may write, the C library calls
 * whose form differs between ARM's two kernel interfaces (the old ABI of
 * Linux 2.4 and EABI): where the system call's number goes, how a 64-bit
 * argument is split, the stat64 layout, the signal return, and the thread
 * pointer behind errno. Prints "ok NAME" or "FAIL NAME: ..." a line, then
 *   libc-check: N passed, M failed
 * and ends with status 0 only if none failed. Built static, for the device's
 * C library; run under qemu-arm and on the board. */

#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Runs groups of C library calls one after another and judges their results against values worked
   out beforehand; a failed test is reported and the run goes on. The test functions hand their
   verdicts to check, which keeps the two counters that main turns into the summary and exit
   status. One scratch file ties the first half together: it is written from a formula, examined
   with stat, then read back at high offsets and finally cut short, so these steps must keep their
   order. The later groups need nothing from that file. */
static int passed, failed;

/* The format and its arguments describe what was found and are printed for a failure alone; a
   success prints just the name. */
static void check(int good, const char *name, const char *format, ...)
{
	if (good) {
		printf("ok %s\n", name);
		++passed;
		return;
	}
	va_list arguments;
	va_start(arguments, format);
	printf("FAIL %s: ", name);
	vprintf(format, arguments);
	printf("\n");
	va_end(arguments);
	++failed;
}

/* A byte that differs with its offset, so a read from the wrong place shows. */
static unsigned char pattern(long long offset)
{
	/* The second term makes bytes 256 apart differ, which the first alone would not: pattern(0) is
	   1, while pattern(256) is 1792 + 13 + 1 = 1806, or 14 in a byte. */
	return (unsigned char)(offset * 7 + (offset >> 8) * 13 + 1);
}

static const long long file_size = 100003;  /* past 65536: st_size's upper half */

static void errno_is_kept(void)
{
	/* Cleared first, so that a value left by an earlier call cannot pass for the one expected
	   here. */
	errno = 0;
	int fd = open("/nonexistent-folder/file", O_RDONLY);
	check(fd == -1 && errno == ENOENT, "errno-enoent", "open gave %d, errno %d", fd, errno);
	errno = 0;
	int closed = close(-1);
	check(closed == -1 && errno == EBADF, "errno-ebadf", "close gave %d, errno %d", closed, errno);
}

/* Returns a descriptor open for reading and writing, which the caller must close, or -1 if the
   open fails or a write takes fewer bytes than asked. */
static int write_the_file(const char *path)
{
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	if (fd < 0)
		return -1;
	unsigned char block[4096];
	for (long long at = 0; at < file_size; at += sizeof block) {
		/* The last block is shorter: 24 blocks of 4096 reach 98304, which leaves 1699 bytes of the
		   100003. */
		size_t n = file_size - at < (long long)sizeof block ? (size_t)(file_size - at) : sizeof block;
		for (size_t i = 0; i < n; ++i)
			block[i] = pattern(at + i);
		if (write(fd, block, n) != (ssize_t)n)
			return -1;
	}
	return fd;
}

/* Needs the file at its full size, so it must run before reads_at_64_bit_offsets truncates it. The
   time passed as before must be taken ahead of the writing. */
static void stat_fields_match_the_file(const char *folder, int fd, const char *path, time_t before)
{
	char other[512];
	snprintf(other, sizeof other, "%s/second-name", folder);
	/* A second name left by an interrupted run would make link fail with EEXIST. */
	unlink(other);
	/* fchmod ignores the umask, so the mode is exactly 0640 and differs from the 0600 asked for at
	   creation. The link raises the count of names to 2. */
	check(fchmod(fd, 0640) == 0 && link(path, other) == 0, "stat-setup", "errno %d", errno);

	struct stat by_path, by_fd, by_link;
	const time_t after = time(NULL);
	check(stat(path, &by_path) == 0, "stat", "errno %d", errno);
	check(fstat(fd, &by_fd) == 0, "fstat", "errno %d", errno);
	check(lstat(other, &by_link) == 0, "lstat", "errno %d", errno);
	check(by_path.st_size == file_size && by_fd.st_size == file_size, "stat-size",
	      "%lld and %lld, not %lld", (long long)by_path.st_size, (long long)by_fd.st_size, file_size);
	check(S_ISREG(by_path.st_mode) && (by_path.st_mode & 07777) == 0640, "stat-mode", "0%o",
	      (unsigned)by_path.st_mode);
	check(by_path.st_nlink == 2, "stat-nlink", "%lu", (unsigned long)by_path.st_nlink);
	check(by_path.st_uid == getuid() && by_path.st_gid == getgid(), "stat-owner", "%u:%u, not %u:%u",
	      (unsigned)by_path.st_uid, (unsigned)by_path.st_gid, (unsigned)getuid(), (unsigned)getgid());
	/* Both names and the open descriptor lead to one inode, so three separate calls must give the
	   same number. */
	check(by_path.st_ino != 0 && by_path.st_ino == by_fd.st_ino && by_path.st_ino == by_link.st_ino &&
	      by_path.st_dev == by_fd.st_dev, "stat-inode", "%llu, %llu, %llu",
	      (unsigned long long)by_path.st_ino, (unsigned long long)by_fd.st_ino, (unsigned long long)by_link.st_ino);
	/* st_blocks counts units of 512 bytes whatever st_blksize says: 100003 bytes need at least 196
	   of them. */
	check(by_path.st_blksize > 0 && by_path.st_blocks * 512 >= file_size, "stat-blocks", "%ld bytes a block, %lld blocks",
	      (long)by_path.st_blksize, (long long)by_path.st_blocks);
	/* The two seconds of slack on both sides let a coarsely rounded file timestamp pass. */
	check(by_path.st_mtime >= before - 2 && by_path.st_mtime <= after + 2, "stat-mtime", "%lld, not in %lld..%lld",
	      (long long)by_path.st_mtime, (long long)before, (long long)after);
	unlink(other);
}

/* Changes the file as it goes: four bytes at 90000 are overwritten, clear of the ranges compared
   with the pattern, and the truncation comes last because the earlier steps need the full length. */
static void reads_at_64_bit_offsets(int fd)
{
	unsigned char got[16];
	const long long at = 70001;
	ssize_t n = pread(fd, got, sizeof got, at);
	int same = n == (ssize_t)sizeof got;
	for (size_t i = 0; same && i < sizeof got; ++i)
		same = got[i] == pattern(at + i);
	check(same, "pread", "%zd bytes at %lld, first 0x%02x, not 0x%02x", n, at, got[0], pattern(at));

	const unsigned char mark[4] = {0xde, 0xad, 0xbe, 0xef};
	unsigned char back[4] = {0};
	check(pwrite(fd, mark, 4, 90000) == 4 && pread(fd, back, 4, 90000) == 4 && memcmp(mark, back, 4) == 0,
	      "pwrite", "errno %d", errno);

	off_t end = lseek(fd, 0, SEEK_END);
	check(end == file_size, "lseek", "%lld", (long long)end);

	/* The mapping's offset goes to mmap2 in pages. */
	unsigned char *mapped = mmap(NULL, 8192, PROT_READ, MAP_PRIVATE, fd, 65536);
	/* The mapping covers offsets 65536 to 73727, wholly inside the file; touching a page past its
	   end would raise SIGBUS. */
	check(mapped != MAP_FAILED && mapped[0] == pattern(65536) && mapped[8191] == pattern(65536 + 8191), "mmap2",
	      "errno %d", errno);
	if (mapped != MAP_FAILED)
		munmap(mapped, 8192);

	struct stat truncated;
	check(ftruncate(fd, 3) == 0 && fstat(fd, &truncated) == 0 && truncated.st_size == 3, "ftruncate",
	      "size %lld", (long long)truncated.st_size);
}

static void allocates_small_and_large(void)
{
	/* Small ones come from brk, large ones from anonymous mappings. */
	void *small[200];
	int good = 1;
	for (int i = 0; i < 200; ++i) {
		small[i] = malloc(24 + i);
		if (!small[i]) {
			good = 0;
			break;
		}
		memset(small[i], i, 24 + i);
	}
	/* Checked after all blocks are filled, so that a block overlapping a later one shows. The last
	   byte of block i is at 24 + i - 1 and holds i, which fits a byte up to 199. */
	for (int i = 0; good && i < 200; ++i)
		good = ((unsigned char *)small[i])[23 + i] == (unsigned char)i;
	check(good, "malloc-small", "errno %d", errno);
	for (int i = 0; i < 200; ++i)
		free(small[i]);

	const size_t large_size = 3 << 20;
	unsigned char *large = malloc(large_size);
	if (large) {
		memset(large, 0x5a, large_size);
		/* Growing from 3 to 6 MiB may move the block; the last byte of the old size must arrive
		   with it. */
		large = realloc(large, 2 * large_size);
	}
	check(large && large[large_size - 1] == 0x5a, "malloc-large", "errno %d", errno);
	free(large);
}

static void lists_a_folder(const char *folder)
{
	char path[512];
	const char *names[] = {"alpha", "beta", "gamma"};
	ino_t inodes[3] = {0};
	snprintf(path, sizeof path, "%s/listed", folder);
	/* The result is not looked at: a folder left by an earlier run serves as well, and opendir
	   tells if there is none. */
	mkdir(path, 0700);
	for (int i = 0; i < 3; ++i) {
		char file[600];
		struct stat st;
		snprintf(file, sizeof file, "%s/%s", path, names[i]);
		close(open(file, O_WRONLY | O_CREAT, 0600));
		if (stat(file, &st) == 0)
			inodes[i] = st.st_ino;
	}
	DIR *dir = opendir(path);
	int seen = 0, inodes_match = 1;
	for (struct dirent *entry; dir && (entry = readdir(dir));)
		for (int i = 0; i < 3; ++i)
			if (strcmp(entry->d_name, names[i]) == 0) {
				/* One bit a name, so all three give 1 + 2 + 4 = 7 in whatever order they are
				   listed; "." and ".." match no name. */
				seen |= 1 << i;
				/* Once one inode number differs from the one stat gave, this stays 0. */
				inodes_match &= entry->d_ino == inodes[i];
			}
	if (dir)
		closedir(dir);
	check(seen == 7 && inodes_match, "readdir", "found 0x%x of 0x7, inodes %s", seen, inodes_match ? "match" : "differ");
}

/* Written by the handlers and read by the interrupted code, hence volatile and of a type that is
   stored in one piece. */
static volatile sig_atomic_t plain_caught, info_caught, info_code;

static void on_plain(int signal_number)
{
	plain_caught = signal_number;
	errno = EIO;  /* the interrupted code's errno must come back */
}

static void on_info(int signal_number, siginfo_t *info, void *context)
{
	(void)context;
	info_caught = signal_number;
	info_code = info->si_signo;
}

/* raise returns after the handler has run, so step gains its next digit, 1 to 12 to 123, only if
   control comes back with the local variable intact. */
static void signal_handlers_return(void)
{
	struct sigaction plain = {0}, with_info = {0};
	plain.sa_handler = on_plain;
	with_info.sa_sigaction = on_info;
	with_info.sa_flags = SA_SIGINFO;
	sigaction(SIGUSR1, &plain, NULL);
	sigaction(SIGUSR2, &with_info, NULL);
	int step = 1;
	raise(SIGUSR1);
	step = step * 10 + 2;
	check(plain_caught == SIGUSR1 && step == 12, "signal-return", "caught %d, step %d", (int)plain_caught, step);
	raise(SIGUSR2);
	step = step * 10 + 3;
	check(info_caught == SIGUSR2 && info_code == SIGUSR2 && step == 123, "signal-return-siginfo",
	      "caught %d with si_signo %d, step %d", (int)info_caught, (int)info_code, step);

	sigset_t blocked, pending;
	sigemptyset(&blocked);
	sigaddset(&blocked, SIGUSR1);
	/* Still holds SIGUSR1 from the first raise, which would hide whether the blocked signal was
	   held back. */
	plain_caught = 0;
	sigprocmask(SIG_BLOCK, &blocked, NULL);
	raise(SIGUSR1);
	sigpending(&pending);
	const int held = sigismember(&pending, SIGUSR1) && plain_caught == 0;
	/* The pending signal is delivered before this call returns, so the check below can expect the
	   handler to have run. */
	sigprocmask(SIG_UNBLOCK, &blocked, NULL);
	check(held && plain_caught == SIGUSR1, "sigprocmask", "held %d, caught %d", held, (int)plain_caught);
}

static void sleeps_and_tells_the_time(void)
{
	struct timespec start, end, pause = {0, 150 * 1000 * 1000};
	struct timeval wall;
	check(clock_gettime(CLOCK_MONOTONIC, &start) == 0, "clock-monotonic", "errno %d", errno);
	check(nanosleep(&pause, NULL) == 0, "nanosleep", "errno %d", errno);
	clock_gettime(CLOCK_MONOTONIC, &end);
	/* The nanosecond difference may be negative and the seconds make up for it: from 1.90 s to
	   2.05 s is 1000000000 - 850000000 = 150000000. */
	const long long slept = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
	check(slept >= 140 * 1000 * 1000LL && slept < 5 * 1000 * 1000 * 1000LL, "nanosleep-length", "%lld ns", slept);
	check(gettimeofday(&wall, NULL) == 0 && wall.tv_sec > 0 && time(NULL) >= wall.tv_sec, "gettimeofday",
	      "%lld", (long long)wall.tv_sec);
}

static jmp_buf jump_back;

static void jump(int value)
{
	longjmp(jump_back, value);
}

static void jumps_back(void)
{
	/* Without volatile, a local changed between setjmp and longjmp has no defined value after the
	   jump. */
	volatile int count = 0;
	int value = setjmp(jump_back);
	/* setjmp gives 0 at first and then the value jumped with, 1, 2 and 3; the last ends the
	   jumping, with count at 3. The jumps are made from here while this function's frame is still
	   live, as longjmp requires. */
	if (value < 3) {
		++count;
		jump(value + 1);
	}
	check(value == 3 && count == 3, "setjmp-longjmp", "value %d after %d jumps", value, (int)count);
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fprintf(stderr, "usage: libc-check FOLDER\n");
		return 2;
	}
	const char *folder = argv[1];
	/* Unbuffered, so that the results printed so far are not lost if a later test crashes; it must
	   precede the first output. */
	setvbuf(stdout, NULL, _IONBF, 0);
	char path[512];
	snprintf(path, sizeof path, "%s/file", folder);
	const time_t before = time(NULL);

	errno_is_kept();
	const int fd = write_the_file(path);
	check(fd >= 0, "write", "errno %d", errno);
	if (fd >= 0) {
		stat_fields_match_the_file(folder, fd, path, before);
		reads_at_64_bit_offsets(fd);
		close(fd);
	}
	unlink(path);
	allocates_small_and_large();
	lists_a_folder(folder);
	signal_handlers_return();
	sleeps_and_tells_the_time();
	jumps_back();

	printf("libc-check: %d passed, %d failed\n", passed, failed);
	return failed ? 1 : 0;
}
