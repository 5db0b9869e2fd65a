# Checks the linked vdso image and writes it out as a C++ array.
#   cmake -DIMAGE=<vdso image> -DOUT=<generated .cpp> -P embed.cmake
file(READ "${IMAGE}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
if(NOT bytes EQUAL 8192)
  message(FATAL_ERROR "vdso image is ${bytes} bytes, not the two pages (8192) the kernel maps")
endif()
string(SUBSTRING "${hex}" 0 8 magic)
if(NOT magic STREQUAL "7f454c46")
  message(FATAL_ERROR "vdso image is not an ELF file")
endif()
# mov x8, #139; svc #0 at 0x320, where signal frames return to.
string(SUBSTRING "${hex}" 1600 16 sigreturn)
if(NOT sigreturn STREQUAL "681180d2010000d4")
  message(FATAL_ERROR "vdso image has no rt_sigreturn trampoline at 0x320 (found ${sigreturn})")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from Emulator/kernel/vdso at build time: the guest's vdso.\n"
  "#include \"Emulator/kernel/memory.h\"\n\n"
  "alignas(4096) const unsigned char vdso_data[VDSO_SIZE] = {\n${hex}};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
