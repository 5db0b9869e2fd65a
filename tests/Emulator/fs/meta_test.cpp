// metafs: a root archive imported with owners, modes, devices and links,
// seen so by guest programs, changed by them, exported and imported again to
// the same tree; the database's path rules, its rebuild after a copy and its
// orphans; committed metadata survives a killed writer; bind mounts, the
// translate hook and the change feed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
#include "Emulator/kernel/offload.h"
#include "Emulator/kernel/task.h"
#include "guest_env.h"

namespace {
namespace fsys = std::filesystem;

std::string Capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// `bsdtar -tvf` lines, sorted, without the "./" some writers put in front
// of names and without the root's own entry.
std::vector<std::string> Listing(const std::string& archive, bool with_root = true) {
    std::istringstream in(Capture("bsdtar -tvf '" + archive + "' 2>&1"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        bool root = line.size() >= 3 && (line.compare(line.size() - 3, 3, " ./") == 0 || line.compare(line.size() - 2, 2, " .") == 0);
        if (root && !with_root) continue;
        for (size_t at; (at = line.find(" ./")) != std::string::npos;) line.erase(at + 1, 2);
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

struct Db {
    sqlite3* db = nullptr;
    // Read-only cannot open a WAL database that no connection has open
    // (its shared-memory file is gone); such a read takes a writable one.
    explicit Db(const std::string& path, bool writable = false) {
        sqlite3_open_v2(path.c_str(), &db, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr);
    }
    ~Db() { sqlite3_close(db); }
    // The first column of the first row as text ("" when there is none).
    std::string one(const std::string& sql) {
        sqlite3_stmt* q = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW &&
            sqlite3_column_text(q, 0))
            out = (const char*)sqlite3_column_text(q, 0);
        sqlite3_finalize(q);
        return out;
    }
    bool record(const std::string& path, fake_stat* out) {
        sqlite3_stmt* q = nullptr;
        bool found = false;
        if (sqlite3_prepare_v2(db, "select stat from stats natural join paths where path = ?", -1, &q, nullptr) == SQLITE_OK) {
            sqlite3_bind_blob(q, 1, path.data(), (int)path.size(), SQLITE_STATIC);
            if (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_bytes(q, 0) == 16) {
                memcpy(out, sqlite3_column_blob(q, 0), 16);
                found = true;
            }
        }
        sqlite3_finalize(q);
        return found;
    }
};

class MetaFs : public ::testing::Test {
protected:
    void SetUp() override {
        kt::boot();
        kt::fresh_tmp();
        current = kt::init_task();
        work = kt::host_tmp() + "/../metafs-" + std::to_string(getpid());
        fsys::remove_all(work);
        fsys::create_directories(work);
        work = fsys::canonical(work).string();
        source = work + "/source.tar";
        // A small root as a packager makes it: owners, modes, devices,
        // hard and symbolic links, a fifo.
        std::ofstream(work + "/make.py") << R"(import tarfile, io, sys
t = tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT)
def add(name, kind=tarfile.REGTYPE, mode=0o644, uid=0, gid=0, data=b'', **kw):
    i = tarfile.TarInfo(name); i.type = kind; i.mode = mode; i.uid = uid; i.gid = gid; i.mtime = 1700000000
    i.uname = ''; i.gname = ''
    for k, v in kw.items(): setattr(i, k, v)
    i.size = len(data) if kind == tarfile.REGTYPE else 0
    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
add('bin', tarfile.DIRTYPE, 0o755)
add('bin/su', mode=0o4755, data=b'#!/bin/sh\n')
add('bin/sh', tarfile.SYMTYPE, 0o777, linkname='su')
add('dev', tarfile.DIRTYPE, 0o755)
add('dev/null', tarfile.CHRTYPE, 0o666, devmajor=1, devminor=3)
add('dev/sda', tarfile.BLKTYPE, 0o660, gid=6, devmajor=8, devminor=0)
add('etc', tarfile.DIRTYPE, 0o755)
add('etc/shadow', mode=0o640, gid=42, data=b'root:*:1::::::\n')
add('home', tarfile.DIRTYPE, 0o755)
add('home/u', tarfile.DIRTYPE, 0o700, uid=1000, gid=1000)
add('home/u/f', mode=0o600, uid=1000, gid=1000, data=b'private\n')
add('home/u/g', tarfile.LNKTYPE, 0o600, uid=1000, gid=1000, linkname='home/u/f')
add('run', tarfile.DIRTYPE, 0o755)
add('run/fifo', tarfile.FIFOTYPE, 0o620, uid=1000)
t.close()
)";
        ASSERT_EQ(system(("python3 '" + work + "/make.py' '" + source + "'").c_str()), 0);
    }
    void TearDown() override {
        unmount();
        fsys::remove_all(work);
    }
    bool import(const std::string& root, const std::string& archive) {
        rootfs_error err{};
        bool ok = metafs_import(archive.c_str(), root.c_str(), &err, nullptr, nullptr);
        EXPECT_TRUE(ok) << err.step << " " << (err.message ? err.message : "");
        free(err.message);
        return ok;
    }
    bool exportTo(const std::string& root, const std::string& archive) {
        rootfs_error err{};
        bool ok = metafs_export(root.c_str(), archive.c_str(), &err, nullptr, nullptr);
        EXPECT_TRUE(ok) << err.step << " " << (err.message ? err.message : "");
        free(err.message);
        return ok;
    }
    // Mounts root/data at /tmp/meta.
    void mount(const std::string& root) {
        fsys::create_directories(kt::host_tmp() + "/meta");
        lock(&mounts_lock);
        ASSERT_EQ(do_mount(&metafs, (root + "/data").c_str(), "/tmp/meta", "", 0), 0);
        unlock(&mounts_lock);
        mounted = true;
    }
    void unmount() {
        if (!mounted) return;
        lock(&mounts_lock);
        EXPECT_EQ(do_umount("/tmp/meta"), 0);
        unlock(&mounts_lock);
        mounted = false;
    }
    std::string work, source;
    bool mounted = false;
};

TEST_F(MetaFs, ImportGuestViewExportAndReimport) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    // The metadata lies beside the tree, never in it.
    EXPECT_TRUE(fsys::is_regular_file(a + "/fsmeta.db"));
    EXPECT_FALSE(fsys::exists(a + "/data/fsmeta.db"));
    EXPECT_EQ(Db(a + "/fsmeta.db").one("pragma user_version"), "3");
    mount(a);
    EXPECT_EQ(Db(a + "/fsmeta.db").one("pragma user_version"), "4");
    kt::Run r = kt::sh("cd /tmp/meta && ls -a; for f in bin/su bin/sh dev/null dev/sda etc/shadow home/u home/u/f home/u/g run/fifo; do "
                       "stat -c '%n %a %u %g %F %t,%T %h' $f; done; cat home/u/g; readlink bin/sh; "
                       "echo hi > dev/null && echo through-device $(wc -c < dev/null); "
                       "chown 7:8 etc/shadow && chmod 600 etc/shadow && mknod dev/zero c 1 5 && mkdir -m 750 made && "
                       "ln -s ../etc/shadow made/link && stat -c '%n %a %u %g %F %t,%T' etc/shadow dev/zero made made/link");
    EXPECT_EQ(r.out,
              ".\n..\nbin\ndev\netc\nhome\nrun\n"
              "bin/su 4755 0 0 regular file 0,0 1\n"
              "bin/sh 777 0 0 symbolic link 0,0 1\n"
              "dev/null 666 0 0 character special file 1,3 1\n"
              "dev/sda 660 0 6 block special file 8,0 1\n"
              "etc/shadow 640 0 42 regular file 0,0 1\n"
              "home/u 700 1000 1000 directory 0,0 2\n"
              "home/u/f 600 1000 1000 regular file 0,0 2\n"
              "home/u/g 600 1000 1000 regular file 0,0 2\n"
              "run/fifo 620 1000 0 fifo 0,0 1\n"
              "private\n"
              "su\n"
              "through-device 0\n"
              "etc/shadow 600 7 8 regular file 0,0\n"
              "dev/zero 644 0 0 character special file 1,5\n"
              "made 750 0 0 directory 0,0\n"
              "made/link 777 0 0 symbolic link 0,0\n");
    // Permission changes live in the database only; links and devices are
    // plain host files.
    struct stat hs;
    ASSERT_EQ(lstat((a + "/data/etc/shadow").c_str(), &hs), 0);
    EXPECT_NE(hs.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat((a + "/data/made/link").c_str(), &hs), 0);
    EXPECT_TRUE(S_ISREG(hs.st_mode));
    EXPECT_EQ(fsys::file_size(a + "/data/dev/zero"), 0u);
    unmount();

    // Changes made in the guest are what the export carries; export and
    // re-import give the same tree.
    const std::string out1 = work + "/out1.tgz", out2 = work + "/out2.tgz";
    ASSERT_TRUE(exportTo(a, out1));
    std::vector<std::string> first = Listing(out1);
    EXPECT_NE(std::find_if(first.begin(), first.end(), [](const std::string& l) {
                  return l.find("crw-r--r--") == 0 && l.find("1,5") != std::string::npos && l.find("dev/zero") != std::string::npos;
              }),
              first.end());
    EXPECT_NE(std::find_if(first.begin(), first.end(),
                           [](const std::string& l) { return l.find("home/u/g link to home/u/f") != std::string::npos; }),
              first.end());
    ASSERT_TRUE(import(work + "/b", out1));
    ASSERT_TRUE(exportTo(work + "/b", out2));
    EXPECT_EQ(Listing(out2), first);

    // An untouched import exports the tree it was given (and a root entry).
    ASSERT_TRUE(import(work + "/c", source));
    const std::string out3 = work + "/out3.tgz";
    ASSERT_TRUE(exportTo(work + "/c", out3));
    EXPECT_EQ(Listing(out3, false), Listing(source));
    EXPECT_EQ(Listing(out3).size(), Listing(source).size() + 1);
}

TEST_F(MetaFs, ImportRefusals) {
    // Names outside the root are skipped, the rest goes in.
    ASSERT_EQ(system(("cd '" + work + "' && mkdir -p x && echo data > x/f && echo no > x/g && echo ok > x/h && "
                      "bsdtar -cf evil.tar -s ',^x/f,../escaped,' -s ',^x/g,a/../../b,' x/f x/g x/h")
                         .c_str()),
              0);
    ASSERT_TRUE(import(work + "/d", work + "/evil.tar"));
    EXPECT_FALSE(fsys::exists(work + "/escaped"));
    EXPECT_FALSE(fsys::exists(work + "/b"));
    EXPECT_EQ(Capture("cat '" + work + "/d/data/x/h'"), "ok\n");
    // An existing root is refused with the host's reason.
    rootfs_error err{};
    EXPECT_FALSE(metafs_import(source.c_str(), (work + "/d").c_str(), &err, nullptr, nullptr));
    EXPECT_EQ(err.step, 83);
    EXPECT_EQ(err.type, ROOTFS_HOST);
    EXPECT_STREQ(err.message, strerror(EEXIST));
    free(err.message);
    // A cancelled import stops with nothing committed.
    err = {};
    auto cancel = [](void*, const char*, uint8_t* stop, double) { *stop = 1; };
    EXPECT_FALSE(metafs_import(source.c_str(), (work + "/e").c_str(), &err, nullptr, cancel));
    EXPECT_EQ(err.type, ROOTFS_CANCELLED);
    free(err.message);
    // Archive names as database keys.
    char key[64];
    EXPECT_TRUE(path_normalize("./usr//bin/.", key));
    EXPECT_STREQ(key, "/usr/bin");
    EXPECT_TRUE(path_normalize("./", key));
    EXPECT_STREQ(key, "");
    EXPECT_FALSE(path_normalize("a/../../b", key));
}

// What the guest sees follows the database: host files without a record
// are not there; renames move whole subtrees by their keys; an inode whose
// last name goes while it is open keeps its record until it is closed; a
// copied root gets its inode numbers and hard links back, a fresh import
// is no copy and keeps its records.
TEST_F(MetaFs, DatabaseRules) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    const std::string imported = Db(a + "/fsmeta.db", true).one("select inode from paths where path = cast('/home/u/f' as blob)");
    mount(a);
    // Taken for a copy, the mount would have renumbered every record by
    // the host's inodes (and rewritten the whole database).
    EXPECT_EQ(Db(a + "/fsmeta.db").one("select inode from paths where path = cast('/home/u/f' as blob)"), imported);
    ASSERT_FALSE(imported.empty());
    EXPECT_EQ(kt::sh("stat -c %i /tmp/meta/home/u/f /tmp/meta/home/u/g").out, imported + "\n" + imported + "\n");
    std::ofstream(a + "/data/etc/stray") << "made on the host\n";
    kt::Run r = kt::sh("cd /tmp/meta && ls etc; stat etc/stray 2>&1 | head -1; "
                       "mkdir -p a/x ab a0 && echo y > a/x/y && echo s > ab/s && echo z > a0/z && mv a b && "
                       "ls b/x ab a0 && ls a 2>&1; "
                       "echo keep > old && echo new > repl && exec 3< old && mv repl old && cat <&3 && echo done");
    EXPECT_EQ(r.out,
              "shadow\n"
              "stat: can't stat 'etc/stray': No such file or directory\n"
              "a0:\nz\n\nab:\ns\n\nb/x:\ny\n"
              "ls: a: No such file or directory\n"
              "keep\ndone\n");
    {
        Db db(a + "/fsmeta.db");
        fake_stat st{};
        EXPECT_TRUE(db.record("/b/x/y", &st));
        EXPECT_FALSE(db.record("/a/x/y", &st));
        EXPECT_TRUE(db.record("/ab/s", &st));
        // The replaced file's record went when its last descriptor closed.
        EXPECT_EQ(db.one("select count(*) from orphans"), "0");
        EXPECT_EQ(db.one("select count(*) from stats where not exists (select 1 from paths where inode = stats.inode)"), "0");
    }
    unmount();

    // A copy that split the hard link: one file with two names again.
    const std::string copy = work + "/copy";
    ASSERT_EQ(system(("cp -r '" + a + "' '" + copy + "'").c_str()), 0);
    struct stat f1, g1;
    ASSERT_EQ(stat((copy + "/data/home/u/f").c_str(), &f1), 0);
    EXPECT_EQ(f1.st_nlink, 1u);
    mount(copy);
    ASSERT_EQ(stat((copy + "/data/home/u/f").c_str(), &f1), 0);
    ASSERT_EQ(stat((copy + "/data/home/u/g").c_str(), &g1), 0);
    EXPECT_EQ(f1.st_ino, g1.st_ino);
    struct stat dbs;
    ASSERT_EQ(stat((copy + "/fsmeta.db").c_str(), &dbs), 0);
    EXPECT_EQ(Db(copy + "/fsmeta.db").one("select db_inode from meta"), std::to_string(dbs.st_ino));
    r = kt::sh("cd /tmp/meta && stat -c '%i %u %a' home/u/f home/u/g | uniq | wc -l; cat home/u/g");
    EXPECT_EQ(r.out, "1\nprivate\n");
}

// A database another connection keeps locked past every retry: the change
// fails with EIO and nothing of it is recorded.
TEST_F(MetaFs, BusyDatabaseFailsTheChange) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    ASSERT_EQ(kt::sh("echo x > /tmp/meta/busy && chmod 644 /tmp/meta/busy").status, 0);
    struct mount* m = mount_find("/tmp/meta");
    ASSERT_EQ(m->fs, &metafs);
    auto* db = static_cast<metafs_db*>(m->data);
    sqlite3_busy_timeout(db->db, 0);  // the retries alone, not SQLite's waits
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((a + "/fsmeta.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
    kt::Run r = kt::sh("chmod 600 /tmp/meta/busy; echo \"status $?\"; mkfifo /tmp/meta/fifo; echo \"mkfifo $?\"; mkdir /tmp/meta/dir; echo \"mkdir $?\"");
    sqlite3_exec(other, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    sqlite3_busy_timeout(db->db, 5000);
    mount_release(m);
    EXPECT_NE(r.out.find("Input/output error"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status 1"), std::string::npos) << r.out;
    EXPECT_EQ(kt::sh("stat -c %a /tmp/meta/busy").out, "644\n");
    // The refused creation left a host node without a record: the guest
    // neither sees it (however its look-ups were remembered) nor is kept
    // from making the name.
    EXPECT_NE(r.out.find("mkfifo 1"), std::string::npos) << r.out;
    EXPECT_EQ(kt::sh("stat -c %F /tmp/meta/fifo 2>&1; mkfifo /tmp/meta/fifo && stat -c %F /tmp/meta/fifo").out,
              "stat: can't stat '/tmp/meta/fifo': No such file or directory\nfifo\n");
    // A creation refused because the name is taken leaves what look-ups
    // remembered as it was; one that makes a name does not.
    uint64_t before[6], after[6];
    path_cache_stats(before);
    EXPECT_EQ(generic_mkdirat(AT_PWD, "/tmp/meta/bin", 0755), -EEXIST);
    EXPECT_EQ(generic_mknodat(AT_PWD, "/tmp/meta/busy", guest::S_IFIFO_ | 0644, 0), -EEXIST);
    path_cache_stats(after);
    EXPECT_EQ(after[5], before[5]);
    EXPECT_EQ(generic_mkdirat(AT_PWD, "/tmp/meta/made", 0755), 0);
    path_cache_stats(after);
    EXPECT_GT(after[5], before[5]);
    // A refused mkdir leaves nothing: the guest neither sees the folder
    // (however its look-ups were remembered) nor is kept from making it.
    EXPECT_NE(r.out.find("mkdir 1"), std::string::npos) << r.out;
    EXPECT_FALSE(fsys::exists(a + "/data/dir"));
    EXPECT_EQ(kt::sh("stat -c %F /tmp/meta/dir 2>&1; mkdir /tmp/meta/dir && stat -c %F /tmp/meta/dir").out,
              "stat: can't stat '/tmp/meta/dir': No such file or directory\ndirectory\n");
}

// A root of an earlier build: records keyed by host inode, guest links as
// host links. Mounted, it shows the same files with the same metadata.
TEST_F(MetaFs, RootKeyedByHostInodeIsConverted) {
    const std::string a = work + "/old";
    fsys::create_directories(a + "/data/bin");
    fsys::create_directories(a + "/data/dev");
    std::ofstream(a + "/data/bin/tool") << "#!/bin/sh\n";
    fsys::create_symlink("tool", a + "/data/bin/sh");
    std::ofstream(a + "/data/dev/null");
    fsys::create_hard_link(a + "/data/bin/tool", a + "/data/bin/alias");
    std::ofstream(a + "/data/stray") << "no record\n";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((a + "/fsmeta.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE meta(ino INTEGER PRIMARY KEY, mode INTEGER NOT NULL, uid INTEGER NOT NULL, gid INTEGER NOT NULL, "
                               "rdev INTEGER NOT NULL DEFAULT 0)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto row = [&](const std::string& path, uint32_t mode, uint32_t uid, uint32_t rdev) {
        struct stat st;
        ASSERT_EQ(lstat((a + "/data/" + path).c_str(), &st), 0);
        std::string sql = "INSERT INTO meta VALUES(" + std::to_string(st.st_ino) + "," + std::to_string(mode) + "," + std::to_string(uid) +
                          ",5," + std::to_string(rdev) + ")";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    };
    row("bin/tool", guest::S_IFREG_ | 04750, 7, 0);
    row("bin/sh", guest::S_IFLNK_ | 0777, 0, 0);
    row("dev/null", guest::S_IFCHR_ | 0666, 0, guest::dev_make(1, 3));
    sqlite3_close(db);
    mount(a);
    kt::Run r = kt::sh("cd /tmp/meta && stat -c '%n %a %u %g %F %t,%T %h' bin/tool bin/alias bin/sh dev/null stray; readlink bin/sh");
    EXPECT_EQ(r.out,
              "bin/tool 4750 7 5 regular file 0,0 2\n"
              "bin/alias 4750 7 5 regular file 0,0 2\n"
              "bin/sh 777 0 5 symbolic link 0,0 1\n"
              "dev/null 666 0 5 character special file 1,3 1\n"
              "stray 644 0 0 regular file 0,0 1\n"
              "tool\n");
    EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(a + "/data/bin/sh")));
    unmount();
    EXPECT_EQ(Db(a + "/fsmeta.db").one("pragma user_version"), "4");
}

// A root mounted again as it was writes nothing into its database (a launch
// that only reads the guest leaves it as it found it); records a run left
// behind for files unlinked while open go at the next mount.
TEST_F(MetaFs, MountingAnUnchangedRootWritesNothing) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    unmount();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((a + "/fsmeta.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "insert into stats (stat) values (x'00'); insert into orphans select max(inode) from stats",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    mount(a);
    unmount();
    {
        Db db(a + "/fsmeta.db");
        EXPECT_EQ(db.one("select count(*) from orphans"), "0");
        EXPECT_EQ(db.one("select count(*) from stats where not exists (select 1 from paths where inode = stats.inode)"), "0");
    }
    auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string before = bytes(a + "/fsmeta.db");
    ASSERT_FALSE(before.empty());
    mount(a);
    EXPECT_EQ(kt::sh("ls /tmp/meta/etc; stat -c '%a %u' /tmp/meta/home/u/f").out, "shadow\n600 1000\n");
    struct stat log;
    const bool logged = stat((a + "/fsmeta.db-wal").c_str(), &log) == 0 && log.st_size > 0;
    unmount();
    EXPECT_FALSE(logged);
    EXPECT_EQ(bytes(a + "/fsmeta.db"), before);
}

// A writer killed mid-work keeps every change it had seen committed.
TEST_F(MetaFs, CommittedEntriesSurviveKill9) {
    const std::string root = work + "/k";
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        execl(METAFS_WRITER, "metafs_writer", root.c_str(), source.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(pipefd[1]);
    FILE* in = fdopen(pipefd[0], "r");
    int last = -1, n;
    while (last < 40 && fscanf(in, "%d", &n) == 1) last = n;
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    while (fscanf(in, "%d", &n) == 1) last = n;
    fclose(in);
    ASSERT_GE(last, 40);
    Db db(root + "/fsmeta.db");
    EXPECT_EQ(db.one("pragma integrity_check"), "ok");
    for (int i = 0; i <= last; i++) {
        fake_stat rec{};
        ASSERT_TRUE(db.record("/d" + std::to_string(i), &rec)) << i;
        EXPECT_EQ(rec.mode, guest::S_IFDIR_ | 0750);
        ASSERT_TRUE(db.record("/d" + std::to_string(i) + "/node", &rec)) << i;
        EXPECT_EQ(rec.mode, guest::S_IFCHR_ | 0620);
        EXPECT_EQ(rec.rdev, guest::dev_make(4, (uint32_t)i % 64));
    }
    fake_stat rec{};
    EXPECT_TRUE(db.record("/home/u/f", &rec));
    EXPECT_EQ(rec.uid, 1000u);
}

// A kernel with no root mount answers lookups with ENOENT instead of
// ending the process.
TEST(MountTable, LookupWithoutARootFails) {
    EXPECT_EQ(Capture(std::string(METAFS_WRITER) + " --no-root 2>/dev/null"), "stat -2\nopen -2\n");
}

// Host folders bound into the root: what is there before is replaced by the
// link; files below appear with records made on first sight; read-only ones
// refuse changes; /m2 is not below /m; a second mount of the same path
// moves the link; getcwd names the guest path.
TEST_F(MetaFs, BindMounts) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    const std::string h1 = work + "/host1", h2 = work + "/host2", h3 = work + "/host3";
    for (auto& h : {h1, h2, h3}) fsys::create_directories(h);
    fsys::create_directories(h1 + "/sub");
    std::ofstream(h1 + "/sub/one") << "one\n";
    std::ofstream(h2 + "/two") << "two\n";
    std::ofstream(h3 + "/three") << "three\n";
    ASSERT_EQ(kt::sh("mkdir -p /tmp/meta/m && echo old > /tmp/meta/m/old").status, 0);
    EXPECT_EQ(metafs_bind_mount("/m", h1.c_str(), false), 0);
    EXPECT_EQ(metafs_bind_mount("/m2", h2.c_str(), true), 0);
    EXPECT_TRUE(fsys::is_symlink(a + "/data/m"));
    char out[4096];
    ASSERT_EQ(metafs_bind_mount_translate_path("/m2/two", out, sizeof(out)), 1);
    EXPECT_EQ(std::string(out), fsys::canonical(h2).string() + "/two");
    EXPECT_EQ(metafs_bind_mount_translate_path("/mx", out, sizeof(out)), 0);
    kt::Run r = kt::sh("cd /tmp/meta && ls m m2; cat m/sub/one m2/two; stat -c '%n %a %u %F' m/sub m/sub/one m2 m2/two; "
                       "echo new > m/sub/made && cat m/sub/made; echo no > m2/two; echo no > m2/new; rm m2/two; mkdir m2/d; "
                       "cat m2/two; cd m/sub && pwd -P");
    EXPECT_EQ(r.out,
              "m:\nsub\n\nm2:\ntwo\n"
              "one\ntwo\n"
              "m/sub 755 0 directory\n"
              "m/sub/one 644 0 regular file\n"
              "m2 555 0 directory\n"
              "m2/two 644 0 regular file\n"
              "new\n"
              "sh: can't create m2/two: Read-only file system\n"
              "sh: can't create m2/new: Read-only file system\n"
              "rm: can't remove 'm2/two': Read-only file system\n"
              "mkdir: can't create directory 'm2/d': Read-only file system\n"
              "two\n"
              "/tmp/meta/m/sub\n");
    EXPECT_EQ(Capture("cat '" + h1 + "/sub/made'"), "new\n");
    EXPECT_FALSE(fsys::exists(h1 + "/old"));
    // The same path again with another folder: the link moves.
    EXPECT_EQ(metafs_bind_mount("/m", h3.c_str(), false), 0);
    EXPECT_EQ(kt::sh("cat /tmp/meta/m/three").out, "three\n");
    EXPECT_EQ(metafs_bind_unmount("/never"), -ENOENT);
    EXPECT_EQ(metafs_bind_unmount("/m2"), 0);
    EXPECT_FALSE(fsys::exists(a + "/data/m2"));
    // A host folder that holds the root's data folder never reverse-maps.
    EXPECT_EQ(metafs_bind_mount("/all", work.c_str(), true), 0);
    metafs_set_rootfs_data_path((a + "/data/").c_str());
    EXPECT_EQ(metafs_bind_mount_resolve_path((a + "/data/etc").c_str(), out, sizeof(out)), 0);
    EXPECT_EQ(metafs_bind_mount_resolve_path((fsys::canonical(h3).string() + "/three").c_str(), out, sizeof(out)), 1);
    EXPECT_STREQ(out, "/m/three");
    metafs_set_rootfs_data_path(nullptr);
}

// The embedding code's pair of hooks: /hooked/... is a host folder. The
// paths claimed are kept, to show which the hook was asked for.
std::string g_hooked;
std::mutex g_claimed_lock;
std::set<std::string> g_claimed;
int ClaimHooked(const char* path, uint64_t, char* out, size_t size) {
    if (strncmp(path, "/hooked", 7) != 0 || (path[7] != '/' && path[7] != 0)) return 0;
    snprintf(out, size, "%s%s", g_hooked.c_str(), path + 7);
    std::lock_guard<std::mutex> g(g_claimed_lock);
    g_claimed.insert(path);
    return 1;
}
int NameHooked(const char* host, char* out, size_t size) {
    size_t n = g_hooked.size();
    if (strncmp(host, g_hooked.c_str(), n) != 0 || (host[n] != '/' && host[n] != 0)) return 0;
    snprintf(out, size, "/hooked%s", host + n);
    return 1;
}

// Each kind of place the app shares, beside the metafs root the test
// mounted: a host folder bound at /m and the hook's folder at /hooked; and
// a tmpfs at /tmp/tfs, a place it does not share.
void share_places(const std::string& work) {
    const std::string bound = work + "/bound";
    fsys::create_directories(bound);
    ASSERT_EQ(metafs_bind_mount("/m", bound.c_str(), false), 0);
    g_hooked = work + "/hooked";
    fsys::create_directories(g_hooked);
    fsys::create_directories(kt::host_tmp() + "/tfs");
    lock(&mounts_lock);
    ASSERT_EQ(do_mount(&tmpfs, "tmpfs", "/tmp/tfs", "", 0), 0);
    unlock(&mounts_lock);
    metafs_set_path_translate_hook(ClaimHooked);
    metafs_set_path_reverse_hook(NameHooked);
}

void unshare_places() {
    metafs_set_path_translate_hook(nullptr);
    metafs_set_path_reverse_hook(nullptr);
    lock(&mounts_lock);
    EXPECT_EQ(do_umount("/tmp/tfs"), 0);
    unlock(&mounts_lock);
    EXPECT_EQ(metafs_bind_unmount("/m"), 0);
}

// The translate hook claims paths as plain host paths, and the feed reports
// what the guest changed; a feed nobody drains keeps the newest 1024.
TEST_F(MetaFs, HookAndChangeFeed) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    g_hooked = work + "/hooked";
    fsys::create_directories(g_hooked);
    std::ofstream(g_hooked + "/file") << "hooked\n";
    // The consumer stays installed for the process: its state outlives the test.
    struct Feed {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<std::string, int>> seen;
        bool hold = false, holding = false;
    };
    auto feed = std::make_shared<Feed>();
    metafs_install_change_consumer([feed](const metafs_change* c, size_t n) {
        std::unique_lock<std::mutex> g(feed->mu);
        if (feed->hold) {
            feed->holding = true;
            feed->cv.notify_all();
            feed->cv.wait(g, [&] { return !feed->hold; });
        }
        for (size_t i = 0; i < n; i++) feed->seen.push_back({c[i].path, c[i].kind});
        feed->cv.notify_all();
    });
    std::mutex& mu = feed->mu;
    std::condition_variable& cv = feed->cv;
    auto& seen = feed->seen;
    bool& hold = feed->hold;
    bool& holding = feed->holding;
    metafs_set_path_translate_hook(ClaimHooked);
    metafs_set_path_reverse_hook(NameHooked);
    kt::Run r = kt::sh("cd /tmp/meta && stat -c '%a %u' hooked/file && cat hooked/file && echo more >> hooked/file && "
                       "echo x > feed && mv feed fed && : > fed && rm fed");
    metafs_set_path_translate_hook(nullptr);
    metafs_set_path_reverse_hook(nullptr);
    EXPECT_EQ(r.out, "644 0\nhooked\n");
    EXPECT_EQ(Capture("cat '" + g_hooked + "/file'"), "hooked\nmore\n");
    auto has = [&](const std::string& path, int kind) {
        std::unique_lock<std::mutex> g(mu);
        cv.wait_for(g, std::chrono::seconds(10), [&] {
            return std::find(seen.begin(), seen.end(), std::make_pair(path, kind)) != seen.end();
        });
        return std::find(seen.begin(), seen.end(), std::make_pair(path, kind)) != seen.end();
    };
    EXPECT_TRUE(has("/hooked/file", CHANGE_WRITTEN));
    EXPECT_TRUE(has("/feed", CHANGE_WRITTEN));
    EXPECT_TRUE(has("/feed", CHANGE_REMOVED));
    EXPECT_TRUE(has("/fed", CHANGE_MOVED_IN));
    EXPECT_TRUE(has("/fed", CHANGE_REMOVED));

    // The consumer stalls on one record; 1030 more arrive meanwhile.
    uint64_t dropped = metafs_change_dropped_count();
    {
        std::lock_guard<std::mutex> g(mu);
        hold = true;
        seen.clear();
    }
    metafs_record_change("/first", CHANGE_WRITTEN);
    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return holding; }));
    }
    for (int i = 0; i < 1030; i++) metafs_record_change(("/n" + std::to_string(i)).c_str(), CHANGE_WRITTEN);
    {
        std::lock_guard<std::mutex> g(mu);
        hold = false;
    }
    cv.notify_all();
    {
        std::unique_lock<std::mutex> g(mu);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return seen.size() >= 1025; }));
        EXPECT_EQ(seen.size(), 1025u);
        EXPECT_EQ(seen[0].first, "/first");
        EXPECT_EQ(seen[1].first, "/n6");
        EXPECT_EQ(seen.back().first, "/n1029");
    }
    EXPECT_EQ(metafs_change_dropped_count() - dropped, 6u);
}

// A file opened again for writing by its descriptor's /proc link goes to
// the feed under the names it has, on the metafs root and below a bound
// host folder: by its own name (the link followed), by the other name of
// one whose name was removed, and under none for one with no name left.
// The writes are those of a native run.
TEST_F(MetaFs, FilesOpenedAgainByTheirLinksGoToTheFeed) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    ASSERT_EQ(kt::mount_proc(), 0);
    const std::string bound = work + "/bound";
    fsys::create_directories(bound);
    ASSERT_EQ(metafs_bind_mount("/m", bound.c_str(), false), 0);
    // The consumer stays installed for the process: its state outlives the test.
    struct Feed {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> seen;
    };
    auto feed = std::make_shared<Feed>();
    metafs_install_change_consumer([feed](const metafs_change* c, size_t n) {
        std::lock_guard<std::mutex> g(feed->mu);
        for (size_t i = 0; i < n; i++) {
            const int k = c[i].kind;
            const char* kind = k == CHANGE_WRITTEN ? "written " : k == CHANGE_REMOVED ? "removed " : "other ";
            feed->seen.push_back(kind + std::string(c[i].path));
        }
        feed->cv.notify_all();
    });
    for (const std::string folder : {"/home/rf", "/m/rf"}) {
        kt::Run r = kt::run(kt::prog("reopen_feed"), {"reopen_feed", "/tmp/meta" + folder});
        EXPECT_EQ(r.out, "named: written 5\nlinked after unlink: written 6\nalone after unlink: written 5\n"
                         "other-name holds \"linked\"\n")
            << folder;
        std::unique_lock<std::mutex> g(feed->mu);
        const std::string end = "written " + folder + "/end";
        feed->cv.wait_for(g, std::chrono::seconds(10), [&] {
            return std::find(feed->seen.begin(), feed->seen.end(), end) != feed->seen.end();
        });
        // The records of the folder's files, each as "kind name".
        std::string below;
        for (const std::string& line : feed->seen) {
            const size_t space = line.find(' ');
            if (line.compare(space + 1, folder.size() + 1, folder + "/") == 0)
                below += line.substr(0, space + 1) + line.substr(space + 1 + folder.size() + 1) + "\n";
        }
        feed->seen.clear();
        EXPECT_EQ(below, "written named\nwritten named\n"
                         "written linked\nwritten other-name\nremoved linked\nwritten other-name\n"
                         "written alone\nremoved alone\n"
                         "written end\n")
            << folder;
    }
    EXPECT_EQ(metafs_bind_unmount("/m"), 0);
}

// Every call that changes a tree the app shares, on each kind of place the
// app shares (the metafs root, a bound host folder, the hook's folder),
// goes to the feed with the names it changed; a read, an owner or mode
// change and all of a tmpfs (nothing the app sees) do not. A program makes
// the changes step by step; the records of each step are its row's, in
// order.
TEST_F(MetaFs, EachChangeOfASharedTreeGoesToTheFeed) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    share_places(work);
    // The consumer stays installed for the process: its state outlives the test.
    struct Feed {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<std::string, int>> seen;
    };
    auto feed = std::make_shared<Feed>();
    metafs_install_change_consumer([feed](const metafs_change* c, size_t n) {
        std::lock_guard<std::mutex> g(feed->mu);
        for (size_t i = 0; i < n; i++) feed->seen.push_back({c[i].path, c[i].kind});
        feed->cv.notify_all();
    });
    // Each step of feed_calls and the records it makes (kind and name
    // below the folder, "." the folder itself).
    static const struct {
        const char* step;
        std::vector<std::string> records;
    } steps[] = {
        {"mkdir folder", {"written ."}},
        {"create", {"written file"}},
        {"open to read", {}},
        {"open to write", {"written file"}},
        {"truncate", {"truncated file"}},
        {"mkdir", {"written dir"}},
        {"mknod fifo", {"written fifo"}},
        {"mknod file", {"written node"}},
        {"symlink", {"written sym"}},
        {"link", {"written hard"}},
        {"rename", {"removed hard", "moved moved"}},
        {"rename noreplace", {"removed moved", "moved kept"}},
        {"rename exchange", {"moved kept", "moved dir"}},
        {"chmod", {}},
        {"chown", {}},
        {"create draft", {"written draft"}},
        {"rename over", {"removed draft", "moved file"}},
        {"unlink", {"removed dir"}},
        {"rmdir", {"removed kept"}},
        {"end", {"written end"}},
    };
    // Where the program runs, the folder as the feed names it, and the
    // steps that are refused there (EPERM: the hook's folder takes no
    // symbolic links or nodes, a tmpfs keeps the mode a file was made with).
    static const struct {
        const char* guest;
        const char* folder;
        bool shared;
        std::set<std::string> refused;
    } places[] = {
        {"/tmp/meta/fc-root", "/fc-root", true, {}},
        {"/tmp/meta/m/fc-bound", "/m/fc-bound", true, {}},
        {"/tmp/meta/hooked/fc-hook", "/hooked/fc-hook", true, {"mknod fifo", "mknod file", "symlink"}},
        {"/tmp/tfs/fc-tmp", "/fc-tmp", false, {"chmod"}},
    };
    static const char* const kinds[] = {"written", "removed", "moved", "truncated"};
    for (const auto& p : places) {
        std::string out, want;
        for (const auto& s : steps) {
            const bool refused = p.refused.count(s.step) != 0;
            out += std::string(s.step) + (refused ? " -1\n" : " 0\n");
            if (refused || !p.shared || s.records.empty()) continue;
            want += std::string(s.step) + ":";
            for (const std::string& r : s.records) want += " " + r;
            want += "\n";
        }
        kt::Run run = kt::run(kt::prog("feed_calls"), {"feed_calls", p.guest});
        EXPECT_EQ(run.out, out) << p.guest;
        // A record made after the run is the last the run's are before.
        const std::string after = std::string(p.folder) + "-done";
        metafs_record_change(after.c_str(), CHANGE_WRITTEN);
        std::unique_lock<std::mutex> g(feed->mu);
        feed->cv.wait_for(g, std::chrono::seconds(10), [&] {
            return !feed->seen.empty() && feed->seen.back().first == after;
        });
        // The folder's records, each put with the first step from the one
        // at hand whose row holds it and has not had it yet.
        const std::string folder = p.folder;
        std::vector<std::vector<std::string>> got(std::size(steps));
        size_t at = 0;
        for (const auto& [path, kind] : feed->seen) {
            if (path.compare(0, folder.size(), folder) != 0 || (path.size() > folder.size() && path[folder.size()] != '/'))
                continue;
            const std::string rec = std::string(kind >= 0 && kind < 4 ? kinds[kind] : "?") + " " +
                                    (path.size() == folder.size() ? "." : path.substr(folder.size() + 1));
            for (size_t s = at; s < std::size(steps); s++) {
                const auto& row = steps[s].records;
                const size_t had = (size_t)std::count(got[s].begin(), got[s].end(), rec);
                if ((size_t)std::count(row.begin(), row.end(), rec) > had) {
                    at = s;
                    break;
                }
            }
            got[at].push_back(rec);
        }
        feed->seen.clear();
        std::string seen;
        for (size_t s = 0; s < std::size(steps); s++) {
            if (got[s].empty()) continue;
            seen += std::string(steps[s].step) + ":";
            for (const std::string& r : got[s]) seen += " " + r;
            seen += "\n";
        }
        EXPECT_EQ(seen, want) << p.guest;
    }
    unshare_places();
}

// A file's times set by name, through the open file, to now and with
// one left alone read back as set on each kind of place the app shares
// (the metafs root, a bound host folder, the hook's folder) as on a
// tmpfs, and a missing file's answer is ENOENT. (A native run's lines;
// below the bound folder every call answered EXDEV, in the hook's folder
// ENOENT, so touch and tar's times failed there.)
TEST_F(MetaFs, TimesSetOnEachSharedPlaceReadBack) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    share_places(work);
    for (const char* place : {"/tmp/meta/st-root", "/tmp/meta/m/st-bound", "/tmp/meta/hooked/st-hook", "/tmp/tfs/st-tmp"}) {
        kt::Run r = kt::run(kt::prog("set_times"), {"set_times", place});
        EXPECT_EQ(r.out, "utimensat: 0, atime 1e9, mtime 1.2e9\n"
                         "futimens: 0, atime 1.1e9, mtime 1.3e9\n"
                         "utimes now: 0, atime now, mtime now\n"
                         "omit atime: 0, atime now, mtime 1.2e9\n"
                         "missing: -1 No such file or directory\n")
            << place;
        EXPECT_EQ(r.status, 0) << place;
    }
    unshare_places();
}

// A hooked file that the guest maps and then cuts (with ftruncate, by its
// name, or by an open with O_TRUNC for writing or for reading only: the
// last three reach the host file by the hook's own way) is cut as a file
// of the guest's /tmp is: the
// translated code of its cut page faults at the next fetch rather than
// running on (raw_cut_code, whose answer is checked against Linux's in
// GuestRun.CodeOfAFileTheProcessCutFaultsAtItsFetch).
TEST_F(MetaFs, HookedFilesCutUnderTheirMapsAsOthersDo) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    g_hooked = work + "/hooked";
    fsys::create_directories(g_hooked);
    metafs_set_path_translate_hook(ClaimHooked);
    metafs_set_path_reverse_hook(NameHooked);
    for (const std::string how : {"ftruncate", "name", "open", "read"}) {
        kt::Run plain = kt::sh("cd /tmp && /progs/raw_cut_code " + how);
        {
            std::lock_guard<std::mutex> g(g_claimed_lock);
            g_claimed.clear();
        }
        kt::Run hooked = kt::sh("cd /tmp/meta/hooked && /progs/raw_cut_code " + how);
        {
            std::lock_guard<std::mutex> g(g_claimed_lock);
            EXPECT_EQ(g_claimed.count("/hooked/cut-code"), 1u) << how << ": the hook was not asked for the file";
        }
        EXPECT_EQ(hooked.out, plain.out) << how;
        EXPECT_EQ(hooked.status, 0) << how;
        EXPECT_NE(plain.out.find("signal 7"), std::string::npos) << how << ": " << plain.out;
    }
    metafs_set_path_translate_hook(nullptr);
    metafs_set_path_reverse_hook(nullptr);
    EXPECT_FALSE(fsys::exists(g_hooked + "/cut-code"));
}

// The name and descriptor calls answer on a metafs root (the app's guest
// root) as Linux does: the path, descriptor, metadata, lock, look-up and
// listing, and local socket programs, started in a folder of it, print what
// they print under qemu in a host folder.
TEST_F(MetaFs, NameCallsMatchQemu) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    for (const char* name : {"raw_paths", "raw_files", "raw_meta", "raw_handles", "raw_misc", "raw_lookups", "unix"}) {
        const bool folder = std::string(name) == "unix";  // it takes the folder for its sockets
        // A server nobody can reach waits for ever: the time limit turns
        // that into a failure (its watcher stays outside the mount).
        kt::Run r = kt::sh(std::string("mkdir -p /tmp/meta/home/run && exec busybox timeout 20 sh -c 'cd /tmp/meta/home/run && exec ") +
                           kt::prog(name) + (folder ? " /tmp/meta/home/run" : "") + "'");
        kt::Run q = folder ? kt::qemu({kt::prog(name), kt::qemu_tmp()}) : kt::qemu({kt::prog(name)});
        EXPECT_EQ(r.out, q.out) << name;
        EXPECT_EQ(r.status, 0) << name;
    }
}

// A working folder removed on the metafs root (and on a plain host folder,
// /tmp) is a folder with no links that lists nothing and takes no names,
// and ".." still leads out of it; ls in it lists nothing. (The lines of a
// native run on this host's disk.)
TEST_F(MetaFs, RemovedWorkingFolderListsNothingAndTakesNoNames) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    const std::string expected =
        "rmdir ../d 0\n"
        "stat . 0, nlink 0, a folder 1\n"
        "open . 0\n"
        "fstat 0, nlink 0\n"
        "getdents64 -2\n"
        "opendir 0, readdir's first none, errno 0\n"
        "open f O_CREAT -2, mkdir x -2, symlink y -2, mknod z -2\n"
        "stat f -2, stat .. 0\n"
        "getcwd -2\n"
        "chdir .. 0, back in the folder above 1\n";
    for (const char* folder : {"/tmp/meta/home", "/tmp"}) {
        kt::Run r = kt::run(kt::prog("removed_cwd"), {"removed_cwd", folder});
        EXPECT_EQ(r.out, expected) << folder;
        EXPECT_EQ(r.status, 0) << folder;
        r = kt::sh(std::string("cd ") + folder + " && mkdir e && cd e && rmdir ../e && ls; echo ls $?");
        EXPECT_EQ(r.out, "ls 0\n") << folder;
    }
}

// An open of a descriptor's /proc link on the metafs root opens what the
// descriptor is, as on a host folder (whose lines are a native run's): a
// FIFO and a regular file also once removed.
TEST_F(MetaFs, ProcLinksReopenWhatTheDescriptorIsAsOnAHostFolder) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    ASSERT_EQ(kt::mount_proc(), 0);
    kt::Run r = kt::run(kt::prog("proc_fd_reopen"), {"proc_fd_reopen", "/tmp/meta/home/pfr"});
    kt::Run host = kt::run(kt::prog("proc_fd_reopen"), {"proc_fd_reopen", "/tmp/pfr"});
    EXPECT_EQ(r.out, host.out);
    EXPECT_EQ(r.status, 0);
}

// A listing gives each entry the type stat gives it, which is the record's
// where the host file is of another kind: devices imported and a socket
// bound by the guest are plain host files, a link made by the guest is a
// file holding its target. The lines made in the guest's folder are those
// of the same program run natively in a host folder.
TEST_F(MetaFs, ListingsGiveEachEntrysRecordedType) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    kt::Run r = kt::run(kt::prog("host_listing_types"),
                        {"host_listing_types", "/tmp/meta/home/k", "/tmp/meta/dev", "/tmp/meta/run", "/tmp/meta/bin"});
    EXPECT_EQ(r.out, "a folder on disk, 7 entries (listed, then lstat):\n  . dir dir\n  .. dir dir\n  fifo fifo fifo\n"
                     "  file reg reg\n  folder dir dir\n  link lnk lnk\n  socket sock sock\n"
                     "/dev: null listed as chr, entries listed otherwise than lstat has them 0\n"
                     "/tmp/meta/dev, 4 entries:\n  . dir dir\n  .. dir dir\n  null chr chr\n  sda blk blk\n"
                     "/tmp/meta/run, 3 entries:\n  . dir dir\n  .. dir dir\n  fifo fifo fifo\n"
                     "/tmp/meta/bin, 4 entries:\n  . dir dir\n  .. dir dir\n  sh lnk lnk\n  su reg reg\n");
    EXPECT_EQ(r.status, 0);
    // The host holds the device, the socket and the link as plain files.
    for (const char* kept : {"/data/dev/null", "/data/home/k/kinds/socket", "/data/home/k/kinds/link"}) {
        struct stat hs;
        ASSERT_EQ(lstat((a + kept).c_str(), &hs), 0) << kept;
        EXPECT_TRUE(S_ISREG(hs.st_mode)) << kept;
    }
}

// A link made on the metafs root gives lstat a disk's blocks: none while
// its target is shorter than 60 bytes (kept in the inode), a block past
// that, though the host keeps every link as a file. (The lines of a native
// run on this host's disk.)
TEST_F(MetaFs, SymlinkBlocksAsOnADisk) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    ASSERT_EQ(kt::sh("mkdir -p /tmp/meta/home/sb").status, 0);
    kt::Run r = kt::run(kt::prog("symlink_blocks"), {"symlink_blocks", "/tmp/meta/home/sb"});
    EXPECT_EQ(r.out, "== first folder\n"
                     "  a target of   4 bytes: size 4, blocks 0\n"
                     "  a target of  59 bytes: size 59, blocks 0\n"
                     "  a target of  60 bytes: size 60, blocks 8\n"
                     "  a target of 127 bytes: size 127, blocks 8\n"
                     "  a target of 128 bytes: size 128, blocks 8\n"
                     "  a target of 200 bytes: size 200, blocks 8\n");
    EXPECT_EQ(r.status, 0);
}

// Verbose tracing names the entries listed in the chat app's folders (names,
// never contents), and nothing at all while it is off.
TEST_F(MetaFs, VerboseTraceNamesListedEntries) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    kt::Run made = kt::sh("cd /tmp/meta && mkdir -p home/tovick Library/TovickChat && echo secret > home/tovick/note && "
                          "echo x > Library/TovickChat/log && echo y > home/other && echo made");
    ASSERT_EQ(made.out, "made\n");
    auto listing = [&](bool on) {
        ziv_set_verbose_trace(on);
        testing::internal::CaptureStderr();
        kt::Run r = kt::sh("ls /tmp/meta/home/tovick /tmp/meta/Library/TovickChat /tmp/meta/home > /dev/null");
        std::string err = testing::internal::GetCapturedStderr();
        ziv_set_verbose_trace(false);
        EXPECT_EQ(r.status, 0);
        return err;
    };
    EXPECT_EQ(listing(false).find("metafs_readdir"), std::string::npos);
    const std::string on = listing(true);
    EXPECT_NE(on.find("metafs_readdir: getpath=\"/home/tovick\" entry=\"note\"\n"), std::string::npos) << on;
    EXPECT_NE(on.find("metafs_readdir: getpath=\"/Library/TovickChat\" entry=\"log\"\n"), std::string::npos) << on;
    EXPECT_EQ(on.find("getpath=\"/home\""), std::string::npos) << on;
    EXPECT_EQ(on.find("secret"), std::string::npos);
}

// A host builtin in place of a guest command: progress output, a guest
// path argument as a host path, a file made in the guest's folder, and an
// exit code.
int FwTool(int argc, char** argv, int, int out, int) {
    dprintf(out, "50%%\r60%%\r");
    dprintf(out, "arg %s\n", argc > 1 && access(argv[1], R_OK) == 0 ? "on the host" : "missing");
    std::ofstream(std::string(native_offload_cwd()) + "/made-by-tool") << "made\n";
    return 3;
}

TEST_F(MetaFs, HostBuiltinsRunInPlaceOfGuestCommands) {
    const std::string a = work + "/a";
    ASSERT_TRUE(import(a, source));
    mount(a);
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(native_offload_add_handler("fwtool", FwTool), 0);
        ASSERT_EQ(native_offload_add_handler("ffmpeg", FwTool), 0);
        registered = true;
    }
    EXPECT_EQ(native_offload_add("fwtool", "/bin/true"), -1);
    kt::Run r = kt::sh("cd /tmp/meta && printf '#!/bin/sh\necho guest $0\n' > fwtool && chmod 755 fwtool && cp fwtool ffmpeg && "
                       "echo in > in.txt && ./fwtool /tmp/meta/in.txt; echo status $?; stat -c '%n %u %g' made-by-tool; "
                       "./ffmpeg");
    EXPECT_EQ(r.out, "50%\n60%\narg on the host\nstatus 3\nmade-by-tool 0 0\nguest ./ffmpeg\n");
    EXPECT_EQ(Capture("cat '" + a + "/data/made-by-tool'"), "made\n");
    // The gated names run only from system folders and can be switched off.
    bool gated = false;
    const char env_off[] = "NO_OFFLOAD=1\0\0", env_on[] = "HOME=/\0\0";
    EXPECT_STREQ(native_offload_lookup_exec("/usr/bin/ffmpeg", env_on, &gated), "[builtin]");
    EXPECT_TRUE(gated);
    EXPECT_EQ(native_offload_lookup_exec("/usr/bin/ffmpeg", env_off, &gated), nullptr);
    EXPECT_EQ(native_offload_lookup_exec("/opt/ffmpeg", env_on, &gated), nullptr);
    EXPECT_STREQ(native_offload_lookup_exec("/opt/fwtool", env_off, &gated), "[builtin]");
    EXPECT_FALSE(gated);
    EXPECT_EQ(native_offload_lookup("/bin/other"), nullptr);
}

}  // namespace
