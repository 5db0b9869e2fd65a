# Replaces DEST with a copy of SRC (so files removed from SRC disappear from
# the bundle too).  Run with -DSRC=... -DDEST=...
file(REMOVE_RECURSE "${DEST}")
get_filename_component(parent "${DEST}" DIRECTORY)
file(MAKE_DIRECTORY "${parent}")
file(COPY "${SRC}/" DESTINATION "${DEST}")
