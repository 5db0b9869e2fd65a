// The perl tool framework: an embedded Perl 5 interpreter run as a function
// of the app's own process (the build runs the Logos preprocessor with it).
//
// Every run gets a fresh interpreter.  Its STDIN, STDOUT and STDERR are the
// tool thread's streams (tied handles over thread_stdin/out/err, so the
// process's fds 0-2 are never touched), %ENV and @INC come from the tool
// session's environment, and `exit`/`die` end only the script.

#include "Platform/ToolSession/ToolSession.h"

#include <EXTERN.h>
#include <perl.h>
#include <XSUB.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" void boot_DynaLoader(pTHX_ CV* cv);

namespace {

std::mutex gRunLock;  // one interpreter at a time: Perl's process globals are shared
PerlInterpreter* gParent = nullptr;

// A dormant interpreter that stays "the first one" for the life of the
// process.  Perl lets only that interpreter modify the process environment
// (and clears environ when it is given another environment), so the run
// interpreters, never being first, leave the process environment alone.
void initializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    static char arg0[] = "perl";
    static char* args[] = {arg0, nullptr};
    static char* envs[] = {nullptr};
    int argc = 1;
    char** argv = args;
    char** env = envs;
    // Perl's start-up ignores SIGFPE; keep the process's own disposition.
    struct sigaction fpe;
    sigaction(SIGFPE, nullptr, &fpe);
    PERL_SYS_INIT3(&argc, &argv, &env);
    sigaction(SIGFPE, &fpe, nullptr);
    std::string locale = std::setlocale(LC_ALL, nullptr) ? std::setlocale(LC_ALL, nullptr) : "C";
    gParent = perl_alloc();
    perl_construct(gParent);
    std::setlocale(LC_ALL, locale.c_str());
  });
}

// The first failed write to the script's output in this run (an errno), so
// a run whose output did not all arrive does not end as a success.
thread_local int tOutputError = 0;

FILE* streamFor(IV fd) {
  switch (fd) {
    case 0: return ios_stdin();
    case 2: return ios_stderr();
    default: return ios_stdout();
  }
}

XS(xsWrite) {
  dXSARGS;
  if (items != 2) croak_xs_usage(cv, "fd, text");
  IV fd = SvIV(ST(0));
  SV* text = ST(1);
  STRLEN len = 0;
  const char* bytes;
  SV* copy = nullptr;
  if (SvUTF8(text)) {
    // Like a handle without an encoding layer: characters below 256 go out
    // as single bytes; wider text goes out as UTF-8.
    copy = sv_mortalcopy(text);
    if (!sv_utf8_downgrade(copy, TRUE)) copy = text;
    bytes = SvPV(copy, len);
  } else {
    bytes = SvPV(text, len);
  }
  FILE* f = streamFor(fd);
  errno = 0;
  size_t written = len ? std::fwrite(bytes, 1, len, f) : 0;
  if (written < len && fd == 1 && !tOutputError) tOutputError = errno ? errno : EIO;
  if (fd == 2) std::fflush(f);
  // Undef, with $! telling why, as a failed print on a real handle.
  if (written < len) XSRETURN_UNDEF;
  XSRETURN_IV(static_cast<IV>(written));
}

XS(xsFlush) {
  dXSARGS;
  if (items != 1) croak_xs_usage(cv, "fd");
  std::fflush(streamFor(SvIV(ST(0))));
  XSRETURN_EMPTY;
}

// One record of STDIN, ended as $/ says (undef: the rest of the input;
// "": a paragraph).  Undef at the end of the input.
XS(xsReadline) {
  dXSARGS;
  PERL_UNUSED_VAR(items);
  FILE* f = ios_stdin();
  SV* rs = get_sv("/", 0);
  std::string sep;
  bool slurp = !rs || !SvOK(rs);
  bool paragraph = false;
  if (!slurp) {
    STRLEN n;
    const char* p = SvPV(rs, n);
    sep.assign(p, n);
    if (sep.empty()) {
      paragraph = true;
      sep = "\n\n";
    }
  }
  std::string out;
  int c;
  if (paragraph) {
    while ((c = std::fgetc(f)) == '\n') {
    }
    if (c != EOF) std::ungetc(c, f);
  }
  while ((c = std::fgetc(f)) != EOF) {
    out.push_back(static_cast<char>(c));
    if (!slurp && out.size() >= sep.size() && out.compare(out.size() - sep.size(), sep.size(), sep) == 0) break;
  }
  if (paragraph) {
    while ((c = std::fgetc(f)) == '\n') {
    }
    if (c != EOF) std::ungetc(c, f);
  }
  if (out.empty() && !slurp) XSRETURN_UNDEF;
  if (out.empty() && std::feof(f) && slurp) {
    ST(0) = sv_2mortal(newSVpvs(""));
    XSRETURN(1);
  }
  ST(0) = sv_2mortal(newSVpvn(out.data(), out.size()));
  XSRETURN(1);
}

XS(xsRead) {
  dXSARGS;
  if (items != 1) croak_xs_usage(cv, "length");
  IV want = SvIV(ST(0));
  std::string out;
  if (want > 0) {
    out.resize(static_cast<size_t>(want));
    out.resize(std::fread(out.data(), 1, out.size(), ios_stdin()));
  }
  ST(0) = sv_2mortal(newSVpvn(out.data(), out.size()));
  XSRETURN(1);
}

XS(xsEof) {
  dXSARGS;
  PERL_UNUSED_VAR(items);
  FILE* f = ios_stdin();
  int c = std::fgetc(f);
  if (c != EOF) std::ungetc(c, f);
  if (c == EOF) XSRETURN_YES;
  XSRETURN_NO;
}

// The tie class, installed before the script is compiled (from a BEGIN block
// placed ahead of it, so the script's line numbers are unchanged).
const char* kThreadIOCode = R"PERL(
package Fernwick::ThreadIO;
sub TIEHANDLE { my ($class, $fd) = @_; return bless { fd => $fd }, $class; }
sub PRINT {
  my $self = shift;
  my $text = join(defined $, ? $, : '', @_);
  $text .= $\ if defined $\;
  return defined(_write($self->{fd}, $text)) ? 1 : undef;
}
sub PRINTF { my $self = shift; my $fmt = shift; return defined(_write($self->{fd}, sprintf($fmt, @_))) ? 1 : undef; }
sub WRITE {
  my ($self, $buf, $len, $off) = @_;
  $off = 0 unless defined $off;
  $len = length($buf) - $off unless defined $len;
  return defined(_write($self->{fd}, substr($buf, $off, $len))) ? $len : undef;
}
sub READLINE {
  if (wantarray) { my @lines; while (defined(my $l = _readline())) { push @lines, $l; } return @lines; }
  return _readline();
}
sub GETC { my $c = _read(1); return length($c) ? $c : undef; }
sub READ {
  my ($self, undef, $len, $off) = @_;
  my $data = _read($len);
  my $buf = \$_[1];
  $$buf = '' unless defined $$buf;
  $off = 0 unless defined $off;
  $$buf .= "\0" x ($off - length $$buf) if $off > length $$buf;
  substr($$buf, $off) = $data;
  return length $data;
}
sub EOF { return _eof(); }
sub CLOSE { _flush($_[0]{fd}); return 1; }
sub BINMODE { return 1; }
sub FILENO { return $_[0]{fd}; }
sub OPEN { return 0; }
sub UNTIE { }
sub DESTROY { }
package main;
tie *STDIN, 'Fernwick::ThreadIO', 0;
tie *STDOUT, 'Fernwick::ThreadIO', 1;
tie *STDERR, 'Fernwick::ThreadIO', 2;
1;
)PERL";

XS(xsInstall) {
  dXSARGS;
  PERL_UNUSED_VAR(items);
  eval_pv(kThreadIOCode, TRUE);
  XSRETURN_EMPTY;
}

void xsInit(pTHX) {
  static const char file[] = __FILE__;
  newXS("DynaLoader::boot_DynaLoader", boot_DynaLoader, file);
  newXS("Fernwick::ThreadIO::_write", xsWrite, file);
  newXS("Fernwick::ThreadIO::_flush", xsFlush, file);
  newXS("Fernwick::ThreadIO::_readline", xsReadline, file);
  newXS("Fernwick::ThreadIO::_read", xsRead, file);
  newXS("Fernwick::ThreadIO::_eof", xsEof, file);
  newXS("Fernwick::ThreadIO::_install", xsInstall, file);
}

std::vector<std::string> split(const char* value, char sep) {
  std::vector<std::string> out;
  if (!value) return out;
  std::string cur;
  for (const char* p = value; *p; ++p) {
    if (*p == sep) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(*p);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Perl reports an unreadable script before the script's handles exist, on
// the process's fd 2; check it here so the message reaches the tool's stream.
bool scriptReadable(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a) break;
    if (std::strcmp(a, "--") == 0) {
      a = i + 1 < argc ? argv[i + 1] : nullptr;
    } else if (a[0] == '-') {
      if (a[1] == 'e' || a[1] == 'E') return true;  // program text on the command line
      if ((a[1] == 'I' || a[1] == 'M' || a[1] == 'm') && a[2] == 0) ++i;
      continue;
    }
    if (!a) return true;
    FILE* f = std::fopen(a, "r");
    if (!f) {
      std::fprintf(ios_stderr(), "Can't open perl script \"%s\": %s\n", a, std::strerror(errno));
      return false;
    }
    std::fclose(f);
    return true;
  }
  return true;
}

int runPerl(int argc, char** argv) {
  if (!scriptReadable(argc, argv)) {
    std::fflush(ios_stderr());
    return 2;
  }
  initializeOnce();
  std::lock_guard<std::mutex> lock(gRunLock);
  tOutputError = 0;

  // Arguments: the program name, the session's PERL5LIB folders as -I (Perl
  // itself would read the process environment), then the caller's.
  std::vector<std::string> storage;
  storage.push_back(argc > 0 && argv[0] ? argv[0] : "perl");
  for (const auto& dir : split(ios_getenv("PERL5LIB"), ':')) storage.push_back("-I" + dir);
  for (int i = 1; i < argc; ++i) storage.push_back(argv[i] ? argv[i] : "");
  std::vector<char*> args;
  for (auto& s : storage) args.push_back(s.data());
  args.push_back(nullptr);

  std::vector<std::string> envStorage = fw::toolsession::environment();
  std::vector<char*> env;
  for (auto& e : envStorage) env.push_back(e.data());
  env.push_back(nullptr);

  std::string locale = std::setlocale(LC_ALL, nullptr) ? std::setlocale(LC_ALL, nullptr) : "C";
  PerlInterpreter* my_perl = perl_alloc();
  PERL_SET_CONTEXT(my_perl);
  perl_construct(my_perl);
  PL_exit_flags |= PERL_EXIT_DESTRUCT_END;
  PL_origalen = 1;  // $0 assignments must not write over our argument strings
  PL_preambleav = newAV();
  av_push(PL_preambleav, newSVpvs("BEGIN { Fernwick::ThreadIO::_install() }"));

  int status = perl_parse(my_perl, xsInit, static_cast<int>(args.size() - 1), args.data(), env.data());
  if (status == 0) status = perl_run(my_perl);
  int destructStatus = perl_destruct(my_perl);
  if (status == 0) status = destructStatus;
  perl_free(my_perl);
  PERL_SET_CONTEXT(gParent);
  std::setlocale(LC_ALL, locale.c_str());

  errno = 0;
  if (std::fflush(ios_stdout()) != 0 && !tOutputError) tOutputError = errno ? errno : EIO;
  // As perl itself ends a run whose output could not be written.
  if (tOutputError && status == 0) {
    std::fprintf(ios_stderr(), "Unable to flush stdout: %s\n", std::strerror(tOutputError));
    status = 1;
  }
  std::fflush(ios_stderr());
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int main(int argc, char** argv) {
  return runPerl(argc, argv);
}
