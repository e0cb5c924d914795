@ eabi-probe: says "alive" and exits 42 by EABI system calls (swi 0, the
@ number in r7), and nothing else: no C library, whose start-up may die on
@ an old kernel before its first call. A kernel that takes EABI calls runs
@ it; one that takes the old ABI's only (as Linux 2.4) kills it with SIGILL
@ at its first call. Should the exit come back (a tracer that refuses the
@ call), an undefined instruction ends it with SIGILL too. ARMv4T code.

	.syntax unified
	.arm
	.text
	.global _start
_start:
	mov	r0, #1			@ stdout
	adr	r1, alive
	mov	r2, #(alive_end - alive)
	mov	r7, #4			@ write
	swi	#0
	mov	r0, #42
	mov	r7, #1			@ exit
	swi	#0
	.word	0xe7f000f0		@ undefined
alive:
	.ascii	"alive\n"
alive_end:
	.section .note.GNU-stack, "", %progbits
