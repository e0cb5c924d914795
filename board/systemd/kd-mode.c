/* Prints the console's mode, "text" or "graphics" (KDGETMODE on the
 * foreground virtual terminal): the display library puts the console in
 * graphics mode while it runs and gives it back in text mode at shutdown. */
#include <fcntl.h>
#include <linux/kd.h>
#include <stdio.h>
#include <sys/ioctl.h>

int main(void)
{
    int mode = -1;
    int tty = open("/dev/tty0", O_RDONLY);
    if (tty < 0 || ioctl(tty, KDGETMODE, &mode) != 0) {
        perror("kd-mode: /dev/tty0");
        return 1;
    }
    puts(mode == KD_TEXT ? "text" : mode == KD_GRAPHICS ? "graphics" : "other");
    return 0;
}
