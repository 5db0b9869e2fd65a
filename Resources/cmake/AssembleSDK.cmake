# Assembles the SDK tree that is packed into SDK.zip: our own SDK folder and
# the C++ standard library headers (Debian's libc++-14-dev) as its
# usr/include/c++/v1. Run with -DSRC=... -DCXX=... -DDEST=...
file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}")
file(COPY "${SRC}/" DESTINATION "${DEST}")
file(MAKE_DIRECTORY "${DEST}/usr/include/c++")
file(COPY "${CXX}/" DESTINATION "${DEST}/usr/include/c++/v1" FOLLOW_SYMLINK_CHAIN)
# The headers' licence travels with them.
if(EXISTS "${CXX_COPYRIGHT}")
  configure_file("${CXX_COPYRIGHT}" "${DEST}/usr/include/c++/LICENSE-libc++.txt" COPYONLY)
endif()
