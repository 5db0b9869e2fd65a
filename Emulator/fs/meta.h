// metafs: host contents with Linux metadata kept in "fsmeta.db" (see meta.cpp).
#pragma once

#include <cstddef>

struct fs_ops;
// Mounted by the host only (it is not among the types a guest may name).
extern const struct fs_ops metafs;

// Unpacks a root file system archive into folder, recording every entry's
// type, permissions, owner, group and device number; 0 or a negative errno
// with a message in err.
int metafs_import(const char* folder, const char* archive, char* err, size_t err_size);
// Writes folder as a gzip-compressed tar archive with the recorded metadata.
int metafs_export(const char* folder, const char* archive, char* err, size_t err_size);

// The same for an environment root: the files are in root/data and the
// database is root/fsmeta.db, outside the tree the guest sees. Such a tree
// is mounted with source root/data and mount data "db=" + root/fsmeta.db.
int metafs_import_root(const char* root, const char* archive, char* err, size_t err_size);
int metafs_export_root(const char* root, const char* archive, char* err, size_t err_size);
