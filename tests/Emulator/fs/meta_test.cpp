// metafs: a root archive imported with owners, modes, devices and links,
// seen so by guest programs, changed by them, exported and imported again to
// the same tree; committed metadata survives a killed writer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Emulator/fs/fs.h"
#include "Emulator/fs/meta.h"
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

// `bsdtar -tvf` lines, sorted, without the "./" some writers put in front.
std::vector<std::string> Listing(const std::string& archive) {
    std::istringstream in(Capture("bsdtar -tvf '" + archive + "' 2>&1"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(" ./");
        if (at != std::string::npos) line.erase(at + 1, 2);
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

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
    void TearDown() override { fsys::remove_all(work); }
    int import(const std::string& folder, const std::string& archive) {
        fsys::create_directories(folder);
        char err[256] = {};
        int r = metafs_import(folder.c_str(), archive.c_str(), err, sizeof(err));
        EXPECT_EQ(r, 0) << err;
        return r;
    }
    std::string work, source;
};

TEST_F(MetaFs, ImportGuestViewExportAndReimport) {
    const std::string a = work + "/a";
    ASSERT_EQ(import(a, source), 0);
    fsys::create_directories(kt::host_tmp() + "/meta");
    lock(&mounts_lock);
    ASSERT_EQ(do_mount(&metafs, a.c_str(), "/tmp/meta", "", 0), 0);
    unlock(&mounts_lock);
    kt::Run r = kt::sh("cd /tmp/meta && for f in bin/su bin/sh dev/null dev/sda etc/shadow home/u home/u/f home/u/g run/fifo; do "
                       "stat -c '%n %a %u %g %F %t,%T %h' $f; done; cat home/u/g; "
                       "echo hi > dev/null && echo through-device $(wc -c < dev/null); "
                       "chown 7:8 etc/shadow && chmod 600 etc/shadow && mknod dev/zero c 1 5 && mkdir -m 750 made && "
                       "stat -c '%n %a %u %g %F %t,%T' etc/shadow dev/zero made");
    EXPECT_EQ(r.out,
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
              "through-device 0\n"
              "etc/shadow 600 7 8 regular file 0,0\n"
              "dev/zero 644 0 0 character special file 1,5\n"
              "made 750 0 0 directory 0,0\n");
    // Changes made in the guest are what the export carries.
    lock(&mounts_lock);
    ASSERT_EQ(do_umount("/tmp/meta"), 0);
    unlock(&mounts_lock);
    char err[256] = {};
    const std::string out1 = work + "/out1.tgz", out2 = work + "/out2.tgz";
    ASSERT_EQ(metafs_export(a.c_str(), out1.c_str(), err, sizeof(err)), 0) << err;
    std::vector<std::string> first = Listing(out1);
    EXPECT_NE(std::find_if(first.begin(), first.end(), [](const std::string& l) {
                  return l.find("crw-r--r--") == 0 && l.find("1,5") != std::string::npos && l.find("dev/zero") != std::string::npos;
              }),
              first.end());
    ASSERT_EQ(import(work + "/b", out1), 0);
    ASSERT_EQ(metafs_export((work + "/b").c_str(), out2.c_str(), err, sizeof(err)), 0) << err;
    EXPECT_EQ(Listing(out2), first);

    // An untouched import exports the tree it was given.
    ASSERT_EQ(import(work + "/c", source), 0);
    const std::string out3 = work + "/out3.tgz";
    ASSERT_EQ(metafs_export((work + "/c").c_str(), out3.c_str(), err, sizeof(err)), 0) << err;
    EXPECT_EQ(Listing(out3), Listing(source));
}

TEST_F(MetaFs, ArchiveEntriesOutsideTheRootAreRefused) {
    ASSERT_EQ(system(("cd '" + work + "' && mkdir -p x && echo data > x/f && bsdtar -cf evil.tar -s ',^x/f,../escaped,' x/f").c_str()), 0);
    fsys::create_directories(work + "/d");
    char err[256] = {};
    EXPECT_LT(metafs_import((work + "/d").c_str(), (work + "/evil.tar").c_str(), err, sizeof(err)), 0);
    EXPECT_FALSE(fsys::exists(work + "/escaped"));
}

// A writer killed mid-import keeps every import it had reported committed.
TEST_F(MetaFs, CommittedEntriesSurviveKill9) {
    const std::string folder = work + "/k";
    fsys::create_directories(folder);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        execl(METAFS_WRITER, "metafs_writer", folder.c_str(), source.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(pipefd[1]);
    FILE* in = fdopen(pipefd[0], "r");
    int last = -1, n;
    while (last < 5 && fscanf(in, "%d", &n) == 1) last = n;
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    while (fscanf(in, "%d", &n) == 1) last = n;
    fclose(in);
    ASSERT_GE(last, 5);
    sqlite3* db;
    ASSERT_EQ(sqlite3_open((folder + "/r0/fsmeta.db").c_str(), &db), SQLITE_OK);
    sqlite3_close(db);
    for (int i = 0; i <= last; i++) {
        std::string dir = folder + "/r" + std::to_string(i);
        ASSERT_EQ(sqlite3_open((dir + "/fsmeta.db").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* q;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &q, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
        EXPECT_STREQ((const char*)sqlite3_column_text(q, 0), "ok");
        sqlite3_finalize(q);
        struct stat hs;
        ASSERT_EQ(lstat((dir + "/home/u/f").c_str(), &hs), 0);
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT uid FROM meta WHERE ino = ?", -1, &q, nullptr), SQLITE_OK);
        sqlite3_bind_int64(q, 1, (sqlite3_int64)hs.st_ino);
        ASSERT_EQ(sqlite3_step(q), SQLITE_ROW) << i;
        EXPECT_EQ(sqlite3_column_int(q, 0), 1000);
        sqlite3_finalize(q);
        sqlite3_close(db);
    }
}

}  // namespace
