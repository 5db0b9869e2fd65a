#pragma once
// Helpers shared by the git engine and the git preferences: the git error,
// library result translation, safe project paths, the remote address rule,
// digests, object ids and owners for library objects.

#include "Platform/Foundation/Error.h"

#include <QByteArray>
#include <QString>

#include <git2.h>

namespace fwk::git {

// Stores the git error (domain "Holvane.Git", code 1; "Git 操作失败" for an
// empty message) and returns false.
bool Fail(fw::Error* error, const QString& message);
// The repository key of a remote address: no user, password, query or
// fragment, one trailing "/" and then one trailing ".git" cut, host in
// lower case. Text that does not parse as an address comes back unchanged.
QString CredentialKey(const QString& url);
// True for library codes >= 0; otherwise stores the user-facing text.
bool Check(int code, fw::Error* error);
// root joined with a project-relative path, or empty when the path is
// absolute, empty, names ".git", "..", a ".tessary-git-" side file, or
// leaves the project through a symbolic link.
QString Safe(const QString& root, const QString& relative);
// The remote address rule: HTTPS with a host, no credentials in it.
bool TransportURL(const QString& url, fw::Error* error);
// 64 lower-case hex digits of SHA-256, "missing" for no bytes.
QString Digest(const QByteArray* bytes);
// The digest of a file's bytes ("missing" when absent or unreadable; a
// symbolic link is not followed).
QString FileDigest(const QString& path);
QString OID(const git_oid* oid);
// UTF-8 text of C string, "" for nothing or bytes that are not UTF-8.
QString S(const char* text);
// Whether bytes are valid UTF-8; the text goes to *out when they are.
bool Utf8(const QByteArray& bytes, QString* out);
// The library's last error message ("" when none).
QString LastMessage();
// The archivable-path rule of automatic archives.
bool AutoPath(const QString& relative);
// Seconds since 1970.
double Now();

// A library object that frees itself.
template <class T, void (*Free)(T*)>
class Owned {
public:
    Owned() = default;
    explicit Owned(T* p) : p_(p) {}
    ~Owned() { reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T** out() { reset(); return &p_; }
    T* get() const { return p_; }
    operator T*() const { return p_; }  // NOLINT: handed to library calls
    explicit operator bool() const { return p_ != nullptr; }
    void reset(T* p = nullptr) {
        if (p_) Free(p_);
        p_ = p;
    }
    T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

using Repo = Owned<git_repository, git_repository_free>;
using Ref = Owned<git_reference, git_reference_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Index = Owned<git_index, git_index_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Object = Owned<git_object, git_object_free>;
using Remote = Owned<git_remote, git_remote_free>;
using StatusList = Owned<git_status_list, git_status_list_free>;
using Diff = Owned<git_diff, git_diff_free>;
using Walk = Owned<git_revwalk, git_revwalk_free>;
using Config = Owned<git_config, git_config_free>;
using Signature = Owned<git_signature, git_signature_free>;
using Annotated = Owned<git_annotated_commit, git_annotated_commit_free>;
using BranchIter = Owned<git_branch_iterator, git_branch_iterator_free>;
using RefIter = Owned<git_reference_iterator, git_reference_iterator_free>;
using ConflictIter = Owned<git_index_conflict_iterator, git_index_conflict_iterator_free>;

class Buf {
public:
    Buf() = default;
    ~Buf() { git_buf_dispose(&b_); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    git_buf* operator&() { return &b_; }  // NOLINT
    QByteArray bytes() const { return b_.ptr ? QByteArray(b_.ptr, qsizetype(b_.size)) : QByteArray(); }

private:
    git_buf b_ = GIT_BUF_INIT;
};

}  // namespace fwk::git
