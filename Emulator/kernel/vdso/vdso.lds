/* Two pages, linked at address 0 so that every address in the dynamic
 * section is also the offset in the image.  The signal trampoline sits at
 * a fixed offset that the kernel relies on. */
OUTPUT_FORMAT("elf64-littleaarch64")
OUTPUT_ARCH(aarch64)

PHDRS {
    text PT_LOAD FILEHDR PHDRS FLAGS(5);
    dynamic PT_DYNAMIC FLAGS(4);
}

SECTIONS {
    . = SIZEOF_HEADERS;
    .hash : { *(.hash) } :text
    .gnu.hash : { *(.gnu.hash) } :text
    .dynsym : { *(.dynsym) } :text
    .dynstr : { *(.dynstr) } :text
    .gnu.version : { *(.gnu.version) } :text
    .gnu.version_d : { *(.gnu.version_d) } :text
    .gnu.version_r : { *(.gnu.version_r) } :text

    ASSERT(. <= 0x31c, "the dynamic tables run into the signal trampoline")
    . = 0x31c;
    .text : { *(.text.sigreturn) *(.text .text.*) } :text
    ASSERT(__kernel_rt_sigreturn == 0x320, "__kernel_rt_sigreturn is not at 0x320")

    .dynamic : { *(.dynamic) } :text :dynamic
    .rodata : { *(.rodata .rodata.*) } :text

    /* Fills the image to its two pages. */
    .pad : { BYTE(0); . = ALIGN(0x2000); } :text
    ASSERT(. == 0x2000, "the vdso outgrew its two pages")

    /DISCARD/ : { *(.data .data.* .bss .bss.* .got .got.* .plt .eh_frame .note.*) }
}
