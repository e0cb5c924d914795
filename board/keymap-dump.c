/* keymap-dump [TTY]: fills the framebuffer driver's key tables the way the
 * SDL source it is built with does, from TTY (default /dev/tty0): at start-up
 * as Debian's source does, or at the first event pump as the port's does, and
 * prints
 *   kdgkbent N kept K table H
 * N: KDGKBENT ioctls made, K: entries the tables hold that are not zero, H: a
 * hash of the kernel's maps as kept and of the key translation table built
 * from them. Built once from Debian's SDL source and once from the
 * port's patched one; the same H from both on the same kernel shows that the
 * patch leaves the tables as they were. The driver's source is included here
 * whole, so that its file-local tables can be read after its own code filled
 * them. Linked with -Wl,--wrap=ioctl, which counts the ioctls. */

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include "SDL_fbevents.c"
#pragma GCC diagnostic pop

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

static unsigned long kdgkbent_calls;

int __real_ioctl(int fd, unsigned long request, ...);

int __wrap_ioctl(int fd, unsigned long request, ...)
{
	va_list arguments;
	void *argument;

	va_start(arguments, request);
	argument = va_arg(arguments, void *);
	va_end(arguments);
	if (request == KDGKBENT)
		++kdgkbent_calls;
	return __real_ioctl(fd, request, argument);
}

static uint64_t fnv1a(uint64_t hash, const void *data, size_t size)
{
	const unsigned char *byte = data;
	while (size-- > 0) {
		hash ^= *byte++;
		hash *= 1099511628211u;
	}
	return hash;
}

int main(int argc, char **argv)
{
	const char *tty = argc > 1 ? argv[1] : "/dev/tty0";
	const int fd = open(tty, O_RDONLY);
	uint64_t hash = 14695981039346656037u;
	unsigned long kept = 0;
	size_t map, key;

	if (fd < 0) {
		perror(tty);
		return 1;
	}
#ifdef FB_KEYMAPS_READ_AT_THE_FIRST_PUMP
	{
		/* What the first FB_PumpEvents does before it reads a key. */
		SDL_VideoDevice device;
		struct SDL_PrivateVideoData hidden;
		SDL_VideoDevice *this = &device;  /* the driver's macros name it */
		SDL_memset(&device, 0, sizeof device);
		SDL_memset(&hidden, 0, sizeof hidden);
		device.hidden = &hidden;
		keyboard_fd = fd;
		FB_InitOSKeymap(this);
		FB_ReadKeymapsOnce(this);
	}
#else
	FB_vgainitkeymaps(fd);
	FB_InitOSKeymap(NULL);
#endif
	for (map = 0; map < NUM_VGAKEYMAPS; ++map)
		for (key = 0; key < NR_KEYS; ++key)
			kept += vga_keymap[map][key] != 0;
	for (key = 0; key < 128; ++key)
		kept += keymap_temp[key] != 0;
	hash = fnv1a(hash, vga_keymap, sizeof vga_keymap);
	hash = fnv1a(hash, keymap_temp, sizeof keymap_temp);
	hash = fnv1a(hash, keymap, sizeof keymap);
	printf("kdgkbent %lu kept %lu table %016llx\n", kdgkbent_calls, kept, (unsigned long long)hash);
	return 0;
}
