/* What both tracers say to uname: RELEASE in the release field of the
 * struct utsname at BUFFER in the traced process, the rest of the field
 * zero, written word by word; the last word is read first, so that what lies
 * past the field is left as it is. Included by board/old-kernel.c and
 * board/old-abi-kernel.c. */

#include <stddef.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/utsname.h>

static void say_release(pid_t pid, unsigned long buffer, const char *release)
{
	char field[sizeof ((struct utsname *)0)->release] = {0};
	const unsigned long at = buffer + offsetof(struct utsname, release);
	size_t w;
	strncpy(field, release, sizeof field - 1);
	for (w = 0; w < sizeof field; w += sizeof(long)) {
		long word = 0;
		const size_t in_field = sizeof field - w < sizeof word ? sizeof field - w : sizeof word;
		if (in_field < sizeof word)
			word = ptrace(PTRACE_PEEKDATA, pid, (void *)(at + w), NULL);
		memcpy(&word, field + w, in_field);
		ptrace(PTRACE_POKEDATA, pid, (void *)(at + w), (void *)word);
	}
}
