/* fb-floor-fast: the floor for a picture already in the LCD's own layout,
 * what prepare --fast writes: reads donein.png, a 16-bit BI_BITFIELDS 565
 * BMP, whole into memory, and then once a second for ever copies its rows
 * straight into the mapped /dev/fb0 at the top-left corner, and sleeps.
 * Nothing is decoded or converted: a read and a copy, the least a splash can
 * do with a file. Runs on the board, built static. */

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framebuffer.h"

static uint32_t little(const uint8_t *at, int size)
{
	uint32_t value = 0;
	while (size-- > 0)
		value = value << 8 | at[size];
	return value;
}

int main(void)
{
	struct fb_var_screeninfo mode;
	struct fb_fix_screeninfo layout;
	struct stat file;
	uint8_t *bmp, *lcd;
	uint32_t offset, width, rows, stride, y, shown_width, shown_rows;
	int32_t height;
	int in;

	in = open("donein.png", O_RDONLY);
	if (in < 0 || fstat(in, &file) != 0 || file.st_size < 66) {
		perror("fb-floor-fast: donein.png");
		return 1;
	}
	bmp = malloc((size_t)file.st_size);
	if (bmp == NULL || read(in, bmp, (size_t)file.st_size) != file.st_size) {
		perror("fb-floor-fast: reading donein.png");
		return 1;
	}
	close(in);
	offset = little(bmp + 10, 4);
	width = little(bmp + 18, 4);
	height = (int32_t)little(bmp + 22, 4);
	rows = height < 0 ? (uint32_t)-height : (uint32_t)height;
	stride = (width * 2 + 3) & ~3u;
	if (bmp[0] != 'B' || bmp[1] != 'M' || little(bmp + 28, 2) != 16 || little(bmp + 30, 4) != 3 ||
	    little(bmp + 54, 4) != 0xf800 || little(bmp + 58, 4) != 0x07e0 || little(bmp + 62, 4) != 0x001f ||
	    offset + (uint64_t)stride * rows > (uint64_t)file.st_size) {
		fprintf(stderr, "fb-floor-fast: donein.png is not a 16-bit 565 BMP\n");
		return 1;
	}

	lcd = map_framebuffer("fb-floor-fast", &mode, &layout);
	if (lcd == NULL)
		return 1;
	shown_width = width < mode.xres ? width : mode.xres;
	shown_rows = rows < mode.yres ? rows : mode.yres;
	for (;;) {
		/* A BMP of positive height holds its bottom row first. */
		for (y = 0; y < shown_rows; ++y) {
			const uint32_t from = height < 0 ? y : rows - 1 - y;
			memcpy(lcd + (size_t)y * layout.line_length, bmp + offset + (size_t)from * stride,
			       (size_t)shown_width * 2);
		}
		sleep(1);
	}
}
