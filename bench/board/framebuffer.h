/* The floors' framebuffer: /dev/fb0 opened and mapped whole, with its mode
 * and layout, or NULL after saying on stderr, led by PROGRAM, why. The
 * floors draw on a 16-bit framebuffer only. */

#ifndef SPLASH_FLOOR_FRAMEBUFFER_H
#define SPLASH_FLOOR_FRAMEBUFFER_H

#include <errno.h>
#include <fcntl.h>
#include <linux/fb.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

static uint8_t *map_framebuffer(const char *program, struct fb_var_screeninfo *mode,
				struct fb_fix_screeninfo *layout)
{
	void *lcd;
	const int fb = open("/dev/fb0", O_RDWR);

	if (fb < 0 || ioctl(fb, FBIOGET_VSCREENINFO, mode) != 0 || ioctl(fb, FBIOGET_FSCREENINFO, layout) != 0 ||
	    mode->bits_per_pixel != 16) {
		fprintf(stderr, "%s: /dev/fb0 is not a 16-bit framebuffer: %s\n", program, strerror(errno));
		return NULL;
	}
	lcd = mmap(NULL, (size_t)layout->line_length * mode->yres, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0);
	if (lcd == MAP_FAILED) {
		fprintf(stderr, "%s: mapping /dev/fb0: %s\n", program, strerror(errno));
		return NULL;
	}
	return lcd;
}

#endif
