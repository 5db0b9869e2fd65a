#!/usr/bin/perl
# Logos preprocessor: turns a Logos source (.x / .xm) into plain Objective-C
# (Objective-C++) that installs its hooks through the substrate-style API of
# the SDK (MSHookMessageEx / MSHookFunction) or, with -c generator=internal,
# through the Objective-C runtime alone.
#
# usage: logos.pl [-c generator=MobileSubstrate|internal|libhooker] file.x > file.m
#
# Directives: %hook Class ... %end, %subclass Name : Super <Protocols> ... %end,
# %group Name ... %end, %init, %init(Group), %init(Group, Class = expr),
# %ctor { }, %dtor { }, %new, %new(types), %property (attributes) type name;,
# %orig, %orig(args), %c(Class), %log, %config(generator=NAME),
# %hookf(return type, function or "symbol name", parameters) { }.
# Hooks outside any group are initialised by themselves when the file has no
# %ctor, or when it has one that never says %init and the file has no other
# group; every other hook that is never initialised is an error.
# Generated code carries #line markers so diagnostics point at the source.
use strict;
use warnings;

my $generator = 'MobileSubstrate';
my @files;
while (@ARGV) {
    my $arg = shift @ARGV;
    if ($arg eq '-c') {
        my $opt = shift @ARGV;
        die "logos: -c needs an option\n" unless defined $opt;
        if ($opt =~ /^generator=(.*)$/) {
            $generator = $1;
            die "logos: unknown generator '$generator'\n"
              unless $generator =~ /^(?:MobileSubstrate|internal|libhooker)$/;
        } else {
            die "logos: unknown option '$opt'\n";
        }
    } elsif ($arg =~ /^-c(generator=.*)$/) {
        unshift @ARGV, '-c', $1;
    } elsif ($arg eq '--') {
        push @files, @ARGV;
        last;
    } elsif ($arg =~ /^-/ && $arg ne '-') {
        die "logos: unknown option '$arg'\n";
    } else {
        push @files, $arg;
    }
}
die "usage: logos.pl [-c generator=NAME] file.x\n" unless @files == 1;
my $path = $files[0];

my $src;
{
    open(my $fh, '<', $path) or die "logos: cannot open $path: $!\n";
    binmode $fh;
    local $/;
    $src = <$fh>;
    $src = '' unless defined $src;
    close $fh;
}
my $lineName = $path;
$lineName =~ s/\\/\\\\/g;
$lineName =~ s/"/\\"/g;

# ---------------------------------------------------------------------------
# A masked copy of the source: comments, string and character literals are
# blanked (newlines kept), so directives and braces are found only in code.
my $masked = $src;
{
    my $out = '';
    my $len = length $src;
    my $i = 0;
    while ($i < $len) {
        my $c = substr($src, $i, 1);
        my $n = $i + 1 < $len ? substr($src, $i + 1, 1) : '';
        if ($c eq '/' && $n eq '/') {
            my $end = index($src, "\n", $i);
            $end = $len if $end < 0;
            $out .= ' ' x ($end - $i);
            $i = $end;
        } elsif ($c eq '/' && $n eq '*') {
            my $end = index($src, '*/', $i + 2);
            $end = $end < 0 ? $len : $end + 2;
            my $chunk = substr($src, $i, $end - $i);
            $chunk =~ s/[^\n]/ /g;
            $out .= $chunk;
            $i = $end;
        } elsif ($c eq '"' || $c eq "'") {
            my $j = $i + 1;
            while ($j < $len) {
                my $d = substr($src, $j, 1);
                if ($d eq '\\') { $j += 2; next; }
                last if $d eq $c || $d eq "\n";
                $j++;
            }
            $j = $len if $j > $len;
            my $closed = $j < $len && substr($src, $j, 1) eq $c;
            my $inner = substr($src, $i + 1, $j - ($i + 1));
            $inner =~ s/[^\n]/ /g;
            # The quotes stay, so string-shaped arguments remain recognisable.
            $out .= $c . $inner . ($closed ? $c : '');
            $i = $closed ? $j + 1 : $j;
        } else {
            $out .= $c;
            $i++;
        }
    }
    $masked = $out;
}

my @lineStarts = (0);
while ($src =~ /\n/g) { push @lineStarts, pos($src); }
sub lineOf {
    my ($pos) = @_;
    my ($lo, $hi) = (0, $#lineStarts);
    while ($lo < $hi) {
        my $mid = int(($lo + $hi + 1) / 2);
        if ($lineStarts[$mid] <= $pos) { $lo = $mid; } else { $hi = $mid - 1; }
    }
    return $lo + 1;
}

my $errors = 0;
sub fail {
    my ($pos, $msg) = @_;
    print STDERR "$path:" . lineOf($pos) . ": error: $msg\n";
    $errors++;
}

sub lineMarker { my ($pos) = @_; return "\n#line " . lineOf($pos) . " \"$lineName\"\n"; }

# After generated text that stands where shorter or longer source text stood
# on the same line: a line marker and the source's indentation, so what
# follows keeps its line and column in diagnostics (and the column-based
# repairs). Nothing when the rest of the line is empty, inside a preprocessor
# line, or (unless forced) inside parentheses, where a directive could land
# in a macro's arguments.
sub syncTo {
    my ($pos, $force) = @_;
    my $line = lineOf($pos);
    my $start = $lineStarts[$line - 1];
    my $nl = index($masked, "\n", $pos);
    $nl = length $masked if $nl < 0;
    return '' if substr($masked, $pos, $nl - $pos) !~ /\S/;
    return '' if substr($masked, $start, $nl - $start) =~ /^\s*#/;
    unless ($force) {
        my $before = substr($masked, $start, $pos - $start);
        my $depth = ($before =~ tr/(//) - ($before =~ tr/)//);
        return '' if $depth != 0;
    }
    return lineMarker($pos) . (' ' x ($pos - $start));
}

# Index just past the group that opens at $open (one of ( [ {), in the
# masked text; -1 when it is not closed.
sub matchClose {
    my ($open) = @_;
    my %pair = ('(' => ')', '[' => ']', '{' => '}');
    my @stack;
    my $len = length $masked;
    for (my $i = $open; $i < $len; $i++) {
        my $c = substr($masked, $i, 1);
        if (exists $pair{$c}) { push @stack, $pair{$c}; }
        elsif ($c eq ')' || $c eq ']' || $c eq '}') {
            return -1 unless @stack && $stack[-1] eq $c;
            pop @stack;
            return $i + 1 unless @stack;
        }
    }
    return -1;
}

sub trim { my ($s) = @_; $s =~ s/^\s+//; $s =~ s/\s+$//; return $s; }

# Splits at top-level commas.
sub splitArgs {
    my ($text) = @_;
    my @parts;
    my $depth = 0;
    my $cur = '';
    for my $c (split //, $text) {
        if ($c =~ /[([{<]/) { $depth++; }
        elsif ($c =~ /[)\]}>]/) { $depth--; }
        if ($c eq ',' && $depth == 0) { push @parts, $cur; $cur = ''; next; }
        $cur .= $c;
    }
    push @parts, $cur if trim($cur) ne '' || @parts;
    return map { trim($_) } @parts;
}

sub isObjectType {
    my ($type) = @_;
    my $t = trim($type);
    $t =~ s/\b(?:__strong|__weak|__unsafe_unretained|__autoreleasing|_Nullable|_Nonnull|_Null_unspecified|nullable|nonnull|const|__kindof)\b//g;
    $t = trim($t);
    return 1 if $t =~ /^(?:id|Class|instancetype)\b/;
    return 1 if $t =~ /^[A-Z]\w*\s*(?:<[^>]*>)?\s*\*$/ && $t !~ /^(?:CF|CG|CT|CV|Sec)\w*Ref/;
    return 1 if $t =~ /\^/;
    return 0;
}

sub logFormat {
    my ($type) = @_;
    return ('%@', '') if isObjectType($type);
    my $t = trim($type);
    return ('%f', '(double)') if $t =~ /^(?:float|double|CGFloat|NSTimeInterval)$/;
    return ('%lld', '(long long)')
      if $t =~ /^(?:(?:unsigned|signed)\s+)?(?:char|short|int|long|long long|BOOL|bool|NSInteger|NSUInteger|size_t|ssize_t|u?int\d+_t|unsigned|signed)$/;
    return ('%p', '(void *)') if $t =~ /\*$/;
    return ('--', undef);
}

# ---------------------------------------------------------------------------
# Generation state.
my $out = '';
my $copied = 0;          # source offset copied so far
my $preambleDone = 0;
my %groups;              # name => { hooks => [ ... ], order }
my @groupOrder;
my @functions;           # generated functions emitted after the source
my $hasCtor = 0;
my $ctorCount = 0;
my $ungroupedUsed = 0;
my %declaredClasses;
my @ctorMarks;           # placeholders at the start of every %ctor body

sub noteHook {
    my ($gname, $pos) = @_;
    my $g = group($gname);
    $g->{firstHook} = $pos unless defined $g->{firstHook};
}

sub group {
    my ($name) = @_;
    unless ($groups{$name}) {
        $groups{$name} = { name => $name, classes => {}, classOrder => [], hookfs => [], overrides => {}, firstHook => undef, inited => 0 };
        push @groupOrder, $name;
    }
    return $groups{$name};
}

sub classEntry {
    my ($g, $cls) = @_;
    unless ($g->{classes}{$cls}) {
        $g->{classes}{$cls} = { name => $cls, methods => [], news => [], props => [] };
        push @{ $g->{classOrder} }, $cls;
    }
    return $g->{classes}{$cls};
}

# First pass: the groups and classes of the file (the preamble declares them).
{
    my $tmp = $masked;
    while ($tmp =~ /%group\s+(\w+)/g) { group($1); }
    while ($tmp =~ /%(?:hook|subclass)\s+(\w+)/g) { $declaredClasses{$1} = 1; }
    # %config applies to the whole file, wherever it stands.
    while ($tmp =~ /%config\s*\(([^)]*)\)/g) {
        my $at = $-[0];
        for my $opt (split /,/, $1) {
            my ($key, $value) = map { trim($_) } split /=/, $opt, 2;
            $value = '' unless defined $value;
            if ($key eq 'generator') {
                if ($value =~ /^(?:MobileSubstrate|internal|libhooker)$/) { $generator = $value; }
                else { fail($at, "unknown generator '$value' in %config"); }
            } elsif ($key eq 'warnings' || $key eq 'dump') {
                # Accepted for compatibility; they change nothing here.
            } else {
                fail($at, "unknown %config option '$key'");
            }
        }
    }
}

sub emitCopy {
    my ($to) = @_;
    $out .= substr($src, $copied, $to - $copied) if $to > $copied;
    $copied = $to if $to > $copied;
}

sub preamble {
    my ($pos) = @_;
    return '' if $preambleDone;
    $preambleDone = 1;
    my $p = "\n#include <substrate.h>\n#include <objc/runtime.h>\n#include <objc/message.h>\n#include <stdio.h>\n#include <string.h>\n";
    $p .= "#if defined(__clang__)\n#if __has_feature(objc_arc)\n#define _LOGOS_SELF_TYPE_NORMAL __unsafe_unretained\n"
        . "#define _LOGOS_SELF_TYPE_INIT __attribute__((ns_consumed))\n#define _LOGOS_SELF_CONST const\n"
        . "#define _LOGOS_RETURN_RETAINED __attribute__((ns_returns_retained))\n#else\n#define _LOGOS_SELF_TYPE_NORMAL\n"
        . "#define _LOGOS_SELF_TYPE_INIT\n#define _LOGOS_SELF_CONST\n#define _LOGOS_RETURN_RETAINED\n#endif\n#else\n"
        . "#define _LOGOS_SELF_TYPE_NORMAL\n#define _LOGOS_SELF_TYPE_INIT\n#define _LOGOS_SELF_CONST\n#define _LOGOS_RETURN_RETAINED\n#endif\n";
    $p .= "\@class $_;\n" for sort keys %declaredClasses;
    $p .= "static __attribute__((unused)) void _logos_init_group_$_(void);\n" for ('_ungrouped', grep { $_ ne '_ungrouped' } @groupOrder);
    $p .= "static __attribute__((unused)) Class _logos_override(const char *name, Class given) { return given ? given : objc_getClass(name); }\n";
    $p .= "static __attribute__((unused)) Class _logos_overrides[64];\nstatic __attribute__((unused)) const char *_logos_override_names[64];\n";
    $p .= "static __attribute__((unused)) Class _logos_class_named(const char *name) {\n  for (int i = 0; i < 64 && _logos_override_names[i]; i++)\n"
        . "    if (strcmp(_logos_override_names[i], name) == 0) return _logos_override(name, _logos_overrides[i]);\n"
        . "  return objc_getClass(name);\n}\n";
    return $p . "#line 1 \"$lineName\"\n";
}

sub mangle { my ($s) = @_; $s =~ s/:/\$/g; return $s; }

# Rewrites %orig, %log, %c(...) and %init inside a code range [from, to) of
# the source and returns the text.  $ctx describes the enclosing method.
sub rewriteBody {
    my ($from, $to, $ctx) = @_;
    my $text = '';
    my $i = $from;
    my $seg = substr($masked, $from, $to - $from);
    while ($seg =~ /%(orig|log|c|init|new|property|hook|subclass|end|group|ctor|dtor|hookf|config)\b/g) {
        my $d = $1;
        my $at = $from + $-[0];
        my $after = $from + $+[0];
        next if $at < $i;
        $text .= substr($src, $i, $at - $i);
        if ($d eq 'orig') {
            unless ($ctx && $ctx->{orig}) {
                fail($at, '%orig outside a hooked method or function');
                $text .= '0';
                $i = $after;
                next;
            }
            my $args;
            my $end = $after;
            if (substr($masked, $after, 1) eq '(') {
                $end = matchClose($after);
                if ($end < 0) { fail($at, 'unterminated %orig('); $end = $to; }
                $args = substr($src, $after + 1, $end - $after - 2);
            }
            my $call = $ctx->{orig} . '(' . join(', ', @{ $ctx->{origHead} },
                defined $args ? (trim($args) eq '' ? () : ($args)) : @{ $ctx->{argNames} }) . ')';
            $text .= $call;
            my $orig = substr($src, $at, $end - $at);
            my $sync = syncTo($end);
            $text .= $sync ne '' ? $sync : ($orig =~ tr/\n//) != ($call =~ tr/\n//) ? lineMarker($end) : '';
            $i = $end;
            pos($seg) = $end - $from;
        } elsif ($d eq 'log') {
            unless ($ctx && $ctx->{selector}) {
                fail($at, '%log outside a hooked method');
                $i = $after;
                next;
            }
            my $end = $after;
            $end = matchClose($after) if substr($masked, $after, 1) eq '(';
            $end = $after if $end < 0;
            my @parts = split /:/, $ctx->{selector}, -1;
            my $fmt = "$ctx->{kind}\[<%\@: %p>";
            my @vals = ("[self class]", "(__bridge void *)self");
            if (@{ $ctx->{argNames} }) {
                for my $k (0 .. $#{ $ctx->{argNames} }) {
                    my ($f, $cast) = logFormat($ctx->{argTypes}[$k]);
                    $fmt .= ($k == 0 ? ' ' : ' ') . $parts[$k] . ':' . $f;
                    push @vals, ($cast // '') . $ctx->{argNames}[$k] if defined $cast;
                }
            } else {
                $fmt .= " $ctx->{selector}";
            }
            $fmt .= ']';
            $text .= "NSLog(\@\"$fmt\", " . join(', ', @vals) . ')' . syncTo($end);
            $i = $end;
            pos($seg) = $end - $from;
        } elsif ($d eq 'c') {
            if (substr($masked, $after, 1) ne '(') { fail($at, '%c needs a class name: %c(Name)'); $i = $after; next; }
            my $end = matchClose($after);
            if ($end < 0) { fail($at, 'unterminated %c('); $i = $after; next; }
            my $name = trim(substr($src, $after + 1, $end - $after - 2));
            my $meta = $name =~ s/^\+\s*//;
            unless ($name =~ /^\w+$/) { fail($at, "bad class name '$name' in %c"); $i = $end; next; }
            $text .= ($meta ? "object_getClass(_logos_class_named(\"$name\"))" : "_logos_class_named(\"$name\")") . syncTo($end);
            $i = $end;
            pos($seg) = $end - $from;
        } elsif ($d eq 'init') {
            my $end = $after;
            my $gname = '_ungrouped';
            my @over;
            my $k = $after;
            $k++ while substr($masked, $k, 1) =~ /[ \t]/;
            if (substr($masked, $k, 1) eq '(') {
                $end = matchClose($k);
                if ($end < 0) { fail($at, 'unterminated %init('); $end = $to; }
                my @a = splitArgs(substr($src, $k + 1, $end - $k - 2));
                for my $a (@a) {
                    if ($a =~ /^(\w+)\s*=\s*(.+)$/s) { push @over, [$1, $2]; }
                    elsif ($a =~ /^\w+$/) { $gname = $a; }
                    elsif ($a ne '') { fail($at, "bad %init argument '$a'"); }
                }
            }
            if ($gname ne '_ungrouped' && !$groups{$gname}) {
                fail($at, "%init of unknown group '$gname'");
                $i = $end;
                pos($seg) = $end - $from;
                next;
            }
            group($gname)->{inited} = 1;
            $ungroupedUsed = 1 if $gname eq '_ungrouped';
            my $code = '{';
            my $slot = 0;
            for my $o (@over) {
                $code .= " _logos_override_names[$slot] = \"$o->[0]\"; _logos_overrides[$slot] = (Class)($o->[1]);";
                $slot++;
            }
            $code .= " _logos_init_group_$gname();";
            $code .= " _logos_override_names[0] = 0;" if @over;
            $code .= ' }';
            my $rest = substr($masked, $end, 1);
            $end++ if $rest eq ';';
            $text .= $code;
            my $orig = substr($src, $at, $end - $at);
            my $sync = syncTo($end);
            $text .= $sync ne '' ? $sync : $orig =~ /\n/ ? lineMarker($end) : '';
            $i = $end;
            pos($seg) = $end - $from;
        } else {
            fail($at, "%$d is not allowed here");
            $i = $after;
        }
    }
    $text .= substr($src, $i, $to - $i);
    return $text;
}

# Parses a method declaration "- (type)a:(T)x b:(U)y" (masked and source
# text are the same length).  Returns a hash or undef.
sub parseMethod {
    my ($decl) = @_;
    my %m;
    return undef unless $decl =~ /^\s*([-+])\s*\(/;
    $m{kind} = $1;
    my $p = $+[0] - 1;
    my $depth = 0;
    my $q = $p;
    for (; $q < length $decl; $q++) {
        my $c = substr($decl, $q, 1);
        $depth++ if $c eq '(';
        if ($c eq ')') { $depth--; last if $depth == 0; }
    }
    return undef if $q >= length $decl;
    $m{ret} = trim(substr($decl, $p + 1, $q - $p - 1));
    my $rest = substr($decl, $q + 1);
    my (@parts, @types, @names);
    if ($rest =~ /:/) {
        while ($rest =~ /\G\s*(\w*)\s*:\s*\(/gc) {
            my $label = $1;
            my $start = pos($rest) - 1;
            my $d = 0;
            my $e = $start;
            for (; $e < length $rest; $e++) {
                my $c = substr($rest, $e, 1);
                $d++ if $c eq '(';
                if ($c eq ')') { $d--; last if $d == 0; }
            }
            return undef if $e >= length $rest;
            my $type = trim(substr($rest, $start + 1, $e - $start - 1));
            pos($rest) = $e + 1;
            return undef unless $rest =~ /\G\s*(\w+)/gc;
            push @parts, $label;
            push @types, $type;
            push @names, $1;
        }
        return undef unless @parts;
        $m{selector} = join('', map { "$_:" } @parts);
    } else {
        return undef unless $rest =~ /^\s*(\w+)/;
        $m{selector} = $1;
    }
    $m{argTypes} = \@types;
    $m{argNames} = \@names;
    return \%m;
}

sub methodFamilyRetains {
    my ($sel) = @_;
    my ($first) = $sel =~ /^_*([a-z]+)/;
    return 0 unless defined $first;
    return $first =~ /^(?:init|new|copy|mutableCopy|alloc)$/ || $sel =~ /^_*(?:mutableCopy)(?:[A-Z:]|$)/ ? 1 : 0;
}

sub isInitFamily { my ($sel) = @_; return $sel =~ /^_*init(?:[A-Z:]|$)/ ? 1 : 0; }

# ---------------------------------------------------------------------------
# Second pass: walk the directives in order.
my @stack;   # frames: { type => 'group'|'hook', name, pos }
my $pendingNew;
my $len = length $masked;
my $pos = 0;

sub currentGroup {
    for my $f (reverse @stack) { return $f->{name} if $f->{type} eq 'group'; }
    return '_ungrouped';
}
sub currentHook {
    return @stack && $stack[-1]{type} eq 'hook' ? $stack[-1]{name} : undef;
}

while ($pos < $len) {
    my $hook = currentHook();
    if (defined $hook) {
        # Inside %hook: methods, %new, %property, %end, or plain code.
        pos($masked) = $pos;
        if ($masked =~ /\G(\s+)/gc) { $pos = pos($masked); next; }
        if ($masked =~ /\G%end\b/gc) {
            emitCopy($pos);
            $copied = pos($masked);
            $out .= lineMarker($copied);
            pop @stack;
            $pos = pos($masked);
            next;
        }
        if ($masked =~ /\G%new\b/gc) {
            my $start = $pos;
            my $end = pos($masked);
            my $types;
            if (substr($masked, $end, 1) eq '(') {
                my $close = matchClose($end);
                if ($close < 0) { fail($start, 'unterminated %new('); $close = $end; }
                $types = trim(substr($src, $end + 1, $close - $end - 2));
                $end = $close;
            }
            emitCopy($start);
            $copied = $end;
            $pendingNew = { types => $types };
            $pos = $end;
            next;
        }
        if ($masked =~ /\G%property\b/gc) {
            my $start = $pos;
            my $semi = index($masked, ';', pos($masked));
            if ($semi < 0) { fail($start, '%property needs a terminating ;'); $pos = $len; last; }
            my $decl = trim(substr($src, pos($masked), $semi - pos($masked)));
            my @attrs;
            if ($decl =~ s/^\(([^)]*)\)\s*//) { @attrs = map { trim($_) } split /,/, $1; }
            unless ($decl =~ /^(.*?)(\w+)$/s && trim($1) ne '') {
                fail($start, "cannot read %property declaration '$decl'");
                $pos = $semi + 1;
                next;
            }
            my ($type, $name) = (trim($1), $2);
            my $g = group(currentGroup());
            push @{ classEntry($g, $hook)->{props} }, { type => $type, name => $name, attrs => \@attrs };
            emitCopy($start);
            $copied = $semi + 1;
            $pos = $semi + 1;
            next;
        }
        if ($masked =~ /\G[-+]\s*\(/gc) {
            my $start = $pos;
            my $brace = index($masked, '{', $start);
            my $semi = index($masked, ';', $start);
            if ($brace < 0 || ($semi >= 0 && $semi < $brace)) {
                fail($start, 'a hooked method needs a body');
                $pos = $brace < 0 ? $len : $brace;
                next;
            }
            my $m = parseMethod(substr($src, $start, $brace - $start));
            unless ($m) {
                fail($start, 'cannot read this method declaration');
                $pos = $brace + 1;
                next;
            }
            my $close = matchClose($brace);
            if ($close < 0) { fail($start, 'method body is not closed'); $pos = $len; last; }
            my $gname = currentGroup();
            my $g = group($gname);
            my $c = classEntry($g, $hook);
            my $id = "$gname\$$hook\$" . mangle($m->{selector});
            my $meta = $m->{kind} eq '+';
            # instancetype only exists on methods; the functions name the class.
            my $selfName = $c->{selfClass} // $hook;
            $m->{ret} = "$selfName *" if $m->{ret} =~ /^\s*instancetype\s*$/;
            my $selfType = $meta ? 'Class' : "$selfName *";
            my $retains = methodFamilyRetains($m->{selector});
            my $selfDecl = !$meta && isInitFamily($m->{selector})
              ? "_LOGOS_SELF_TYPE_INIT $selfType __unused self"
              : "_LOGOS_SELF_TYPE_NORMAL $selfType _LOGOS_SELF_CONST __unused self";
            my $selfProto = !$meta && isInitFamily($m->{selector})
              ? "_LOGOS_SELF_TYPE_INIT $selfType" : "_LOGOS_SELF_TYPE_NORMAL $selfType _LOGOS_SELF_CONST";
            my @params = map { "$m->{argTypes}[$_] $m->{argNames}[$_]" } 0 .. $#{ $m->{argTypes} };
            my $retAttr = $retains ? ' _LOGOS_RETURN_RETAINED' : '';
            emitCopy($start);
            my $header = '';
            my $isNew = defined $pendingNew;
            if ($isNew) {
                push @{ $c->{news} }, { %$m, id => $id, types => $pendingNew->{types}, meta => $meta };
                $header = "static $m->{ret} _logos_method\$$id($selfDecl, SEL __unused _cmd"
                  . join('', map { ", $_" } @params) . ")$retAttr ";
            } else {
                push @{ $c->{methods} }, { %$m, id => $id, meta => $meta };
                $header = "static $m->{ret} (*_logos_orig\$$id)($selfProto, SEL"
                  . join('', map { ", $_" } @{ $m->{argTypes} }) . ")$retAttr; "
                  . "static $m->{ret} _logos_method\$$id($selfDecl, SEL __unused _cmd"
                  . join('', map { ", $_" } @params) . ")$retAttr ";
            }
            $out .= $header . syncTo($brace, 1);
            my $ctx = {
                orig => $isNew ? undef : "_logos_orig\$$id",
                origHead => ['self', '_cmd'],
                argNames => $m->{argNames},
                argTypes => $m->{argTypes},
                selector => $m->{selector},
                kind => $m->{kind},
            };
            $out .= rewriteBody($brace, $close, $ctx);
            $copied = $close;
            $pendingNew = undef;
            $pos = $close;
            next;
        }
        if ($masked =~ /\G%(hook|subclass|group|ctor|dtor|hookf|init|config)\b/gc) {
            fail($pos, "%$1 inside %hook $hook (missing %end?)");
            $pos = pos($masked);
            next;
        }
        # Any other code inside the hook block is kept as it is.
        my $next = index($masked, "\n", $pos);
        $next = $next < 0 ? $len : $next + 1;
        my $piece = rewriteBody($pos, $next, undef);
        emitCopy($pos);
        $out .= $piece;
        $copied = $next;
        $pos = $next;
        next;
    }

    # Top level or inside a %group.
    pos($masked) = $pos;
    unless ($masked =~ /%(hook|subclass|group|end|ctor|dtor|hookf|init|c|orig|log|new|property|config)\b/g) {
        last;
    }
    my $d = $1;
    my $at = $-[0];
    my $after = $+[0];
    if ($d eq 'c' || $d eq 'init' || $d eq 'orig' || $d eq 'log' || $d eq 'new' || $d eq 'property') {
        emitCopy($at);
        if ($d eq 'new' || $d eq 'property') {
            fail($at, "%$d outside %hook");
            $copied = $after;
            $pos = $after;
            next;
        }
        # Find the end of this directive's text and rewrite just it.
        my $end = $after;
        my $k = $after;
        $k++ while $k < $len && substr($masked, $k, 1) =~ /[ \t]/;
        $end = matchClose($k) if $k < $len && substr($masked, $k, 1) eq '(';
        $end = $after if $end < 0;
        $end++ if $d eq 'init' && $end < $len && substr($masked, $end, 1) eq ';';
        $out .= rewriteBody($at, $end, undef);
        $copied = $end;
        $pos = $end;
        next;
    }
    emitCopy($at);
    if ($d eq 'config') {
        # Read by the first pass; only its text goes.
        my $k = $after;
        $k++ while $k < $len && substr($masked, $k, 1) =~ /[ \t]/;
        my $end = $k < $len && substr($masked, $k, 1) eq '(' ? matchClose($k) : -1;
        if ($end < 0) { fail($at, '%config needs (key=value)'); $end = $after; }
        $copied = $end;
        $pos = $end;
    } elsif ($d eq 'subclass') {
        unless ($masked =~ /\G\s+(\w+)\s*:\s*(\w+)\s*(?:<([^>]*)>)?/gc) {
            fail($at, '%subclass needs a name and a superclass: %subclass Name : Super');
            $copied = $after;
            $pos = $after;
            next;
        }
        my ($name, $super, $protocols) = ($1, $2, $3);
        my $gname = currentGroup();
        noteHook($gname, $at);
        my $c = classEntry(group($gname), $name);
        $c->{subclass} = { super => $super, protocols => [grep { $_ ne '' } map { trim($_) } split /,/, ($protocols // '')] };
        # Without an interface of its own the class is known by its superclass's.
        $c->{selfClass} = $masked =~ /\@interface\s+$name\b/ ? $name : $super;
        push @stack, { type => 'hook', name => $name, pos => $at };
        $ungroupedUsed = 1 if $gname eq '_ungrouped';
        $copied = pos($masked);
        $out .= lineMarker($copied);
        $pos = pos($masked);
    } elsif ($d eq 'hook') {
        unless ($masked =~ /\G\s+(\w+)/gc) { fail($at, '%hook needs a class name'); $copied = $after; $pos = $after; next; }
        push @stack, { type => 'hook', name => $1, pos => $at };
        noteHook(currentGroup(), $at);
        $ungroupedUsed = 1 if currentGroup() eq '_ungrouped';
        $copied = pos($masked);
        $out .= lineMarker($copied);
        $pos = pos($masked);
    } elsif ($d eq 'group') {
        unless ($masked =~ /\G\s+(\w+)/gc) { fail($at, '%group needs a name'); $copied = $after; $pos = $after; next; }
        fail($at, 'groups cannot be nested') if grep { $_->{type} eq 'group' } @stack;
        push @stack, { type => 'group', name => $1, pos => $at };
        group($1)->{declared} = $at;
        $copied = pos($masked);
        $out .= lineMarker($copied);
        $pos = pos($masked);
    } elsif ($d eq 'end') {
        if (@stack) { pop @stack; } else { fail($at, '%end without %hook or %group'); }
        $copied = $after;
        $out .= lineMarker($after);
        $pos = $after;
    } elsif ($d eq 'ctor' || $d eq 'dtor') {
        my $brace = index($masked, '{', $after);
        if ($brace < 0 || trim(substr($masked, $after, $brace - $after)) ne '') {
            fail($at, "%$d needs a block: %$d { ... }");
            $copied = $after;
            $pos = $after;
            next;
        }
        my $close = matchClose($brace);
        if ($close < 0) { fail($at, "%$d block is not closed"); $pos = $len; last; }
        $ctorCount++;
        $hasCtor = 1 if $d eq 'ctor';
        my $attr = $d eq 'ctor' ? 'constructor' : 'destructor';
        $out .= "static __attribute__(($attr)) void _logosLocal" . ucfirst($d) . "_$ctorCount(int __unused argc, char __unused **argv, char __unused **envp) " . syncTo($brace, 1);
        my $body = rewriteBody($brace, $close, undef);
        if ($d eq 'ctor') {
            my $mark = "\x{1}LOGOS_CTOR_$ctorCount\x{1}";
            push @ctorMarks, $mark;
            $body =~ s/^\{/{$mark/;
        }
        $out .= $body;
        $copied = $close;
        $pos = $close;
    } elsif ($d eq 'hookf') {
        my $k = $after;
        $k++ while substr($masked, $k, 1) =~ /\s/;
        if (substr($masked, $k, 1) ne '(') { fail($at, '%hookf needs (return type, function, parameters)'); $copied = $after; $pos = $after; next; }
        my $pclose = matchClose($k);
        my $brace = $pclose < 0 ? -1 : index($masked, '{', $pclose);
        if ($pclose < 0 || $brace < 0 || trim(substr($masked, $pclose, $brace - $pclose)) ne '') {
            fail($at, '%hookf needs (return type, function, parameters) { body }');
            $copied = $after;
            $pos = $after;
            next;
        }
        my @a = splitArgs(substr($src, $k + 1, $pclose - $k - 2));
        if (@a < 2) { fail($at, '%hookf needs at least a return type and a function'); $copied = $pclose; $pos = $pclose; next; }
        my ($ret, $fn, @params) = @a;
        @params = () if @params == 1 && $params[0] eq 'void';
        my @names;
        for my $p (@params) {
            if ($p =~ /(\w+)\s*(?:\[[^\]]*\])*\s*$/) { push @names, $1; }
            else { fail($at, "cannot find the parameter name in '$p'"); push @names, 'arg'; }
        }
        my $key = $fn;
        $key =~ s/\W/_/g;
        my $gname = currentGroup();
        noteHook($gname, $at);
        $ungroupedUsed = 1 if $gname eq '_ungrouped';
        my $id = "$gname\$$key";
        push @{ group($gname)->{hookfs} }, { fn => $fn, id => $id };
        my $plist = @params ? join(', ', @params) : 'void';
        $out .= "static $ret (*_logos_orig\$$id)($plist); static $ret _logos_function\$$id($plist) ";
        $out .= syncTo($brace, 1);
        my $ctx = { orig => "_logos_orig\$$id", origHead => [], argNames => \@names, argTypes => [], selector => undef };
        my $close = matchClose($brace);
        if ($close < 0) { fail($at, '%hookf body is not closed'); $pos = $len; last; }
        $out .= rewriteBody($brace, $close, $ctx);
        $copied = $close;
        $pos = $close;
    }
}
emitCopy($len);

for my $f (@stack) {
    fail($f->{pos}, "%$f->{type} $f->{name} is not closed with %end");
}

# ---------------------------------------------------------------------------
# Generated functions after the source: property accessors, then the group
# initialisers that install every hook.
my $tail = '';

sub policyFor {
    my ($attrs, $object) = @_;
    my %a = map { $_ => 1 } @$attrs;
    my $nonatomic = $a{nonatomic} ? '_NONATOMIC' : '';
    return 'OBJC_ASSOCIATION_RETAIN_NONATOMIC' unless $object;
    return 'OBJC_ASSOCIATION_ASSIGN' if $a{assign} || $a{weak} || $a{unsafe_unretained};
    return "OBJC_ASSOCIATION_COPY$nonatomic" if $a{copy};
    return "OBJC_ASSOCIATION_RETAIN$nonatomic";
}

for my $gname (@groupOrder) {
    my $g = $groups{$gname};
    for my $cls (@{ $g->{classOrder} }) {
        my $c = $g->{classes}{$cls};
        my $selfName = $c->{selfClass} // $cls;
        for my $p (@{ $c->{props} }) {
            my $id = "$gname\$$cls\$$p->{name}";
            my $setter = 'set' . ucfirst($p->{name});
            my $object = isObjectType($p->{type});
            my $policy = policyFor($p->{attrs}, $object);
            $p->{id} = $id;
            $p->{setter} = $setter;
            if ($object) {
                $tail .= "static $p->{type} _logos_property\$$id(_LOGOS_SELF_TYPE_NORMAL $selfName * _LOGOS_SELF_CONST self, SEL _cmd) {\n"
                  . "  return objc_getAssociatedObject(self, (const void *)&_logos_property\$$id);\n}\n";
                $tail .= "static void _logos_property\$$gname\$$cls\$$setter(_LOGOS_SELF_TYPE_NORMAL $selfName * _LOGOS_SELF_CONST self, SEL _cmd, $p->{type} value) {\n"
                  . "  objc_setAssociatedObject(self, (const void *)&_logos_property\$$id, value, $policy);\n}\n";
            } else {
                $tail .= "static $p->{type} _logos_property\$$id(_LOGOS_SELF_TYPE_NORMAL $selfName * _LOGOS_SELF_CONST self, SEL _cmd) {\n"
                  . "  $p->{type} value;\n  memset(&value, 0, sizeof(value));\n"
                  . "  NSValue *box = objc_getAssociatedObject(self, (const void *)&_logos_property\$$id);\n"
                  . "  if (box) [box getValue:&value size:sizeof(value)];\n  return value;\n}\n";
                $tail .= "static void _logos_property\$$gname\$$cls\$$setter(_LOGOS_SELF_TYPE_NORMAL $selfName * _LOGOS_SELF_CONST self, SEL _cmd, $p->{type} value) {\n"
                  . "  objc_setAssociatedObject(self, (const void *)&_logos_property\$$id, [NSValue valueWithBytes:&value objCType:\@encode($p->{type})], OBJC_ASSOCIATION_RETAIN_NONATOMIC);\n}\n";
            }
        }
    }
}

my @inits = @groupOrder;
unshift @inits, '_ungrouped' unless $groups{'_ungrouped'};
for my $gname (@inits) {
    my $g = $groups{$gname} || { classOrder => [], classes => {}, hookfs => [] };
    $tail .= "static __attribute__((unused)) void _logos_init_group_$gname(void) {\n";
    $tail .= "  static int _logos_done;\n  if (_logos_done) return;\n  _logos_done = 1;\n";
    for my $cls (@{ $g->{classOrder} }) {
        my $c = $g->{classes}{$cls};
        my $cv = "_logos_class\$$gname\$$cls";
        my $sub = $c->{subclass};
        if ($sub) {
            # A class of our own: made, given its methods, then registered.
            $tail .= "  {\n    Class _logos_super\$$gname\$$cls = _logos_class_named(\"$sub->{super}\");\n"
              . "    Class $cv = _logos_super\$$gname\$$cls ? objc_allocateClassPair(_logos_super\$$gname\$$cls, \"$cls\", 0) : Nil;\n";
        } else {
            $tail .= "  {\n    Class $cv = _logos_class_named(\"$cls\");\n";
        }
        $tail .= "    Class _logos_metaclass\$$gname\$$cls = $cv ? object_getClass($cv) : Nil;\n";
        $tail .= "    (void)_logos_metaclass\$$gname\$$cls;\n    if ($cv) {\n";
        for my $m (@{ $c->{methods} }) {
            my $target = $m->{meta} ? "_logos_metaclass\$$gname\$$cls" : $cv;
            if ($sub) {
                # %orig reaches the superclass's implementation.
                my $superTarget = $m->{meta} ? "object_getClass(_logos_super\$$gname\$$cls)" : "_logos_super\$$gname\$$cls";
                my @enc = ("\@encode($m->{ret})", '"@"', '":"', map { "\@encode($_)" } @{ $m->{argTypes} });
                $tail .= "      { SEL _sel = sel_registerName(\"$m->{selector}\"); Method _m = class_getInstanceMethod($superTarget, _sel);\n"
                  . "        char _typeEncoding[1024];\n"
                  . "        if (_m) snprintf(_typeEncoding, sizeof(_typeEncoding), \"%s\", method_getTypeEncoding(_m));\n"
                  . "        else snprintf(_typeEncoding, sizeof(_typeEncoding), \"" . ('%s' x @enc) . "\", " . join(', ', @enc) . ");\n"
                  . "        _logos_orig\$$m->{id} = (__typeof__(_logos_orig\$$m->{id}))class_getMethodImplementation($superTarget, _sel);\n"
                  . "        class_addMethod($target, _sel, (IMP)&_logos_method\$$m->{id}, _typeEncoding); }\n";
            } elsif ($generator eq 'internal') {
                $tail .= "      { SEL _sel = sel_registerName(\"$m->{selector}\"); Method _m = class_getInstanceMethod($target, _sel);\n"
                  . "        if (_m) { IMP _old = method_getImplementation(_m);\n"
                  . "          class_replaceMethod($target, _sel, (IMP)&_logos_method\$$m->{id}, method_getTypeEncoding(_m));\n"
                  . "          _logos_orig\$$m->{id} = (__typeof__(_logos_orig\$$m->{id}))_old; }\n"
                  . "      }\n";
            } else {
                $tail .= "      MSHookMessageEx($target, sel_registerName(\"$m->{selector}\"), (IMP)&_logos_method\$$m->{id}, (IMP *)&_logos_orig\$$m->{id});\n";
            }
        }
        for my $n (@{ $c->{news} }) {
            my $target = $n->{meta} ? "_logos_metaclass\$$gname\$$cls" : $cv;
            $tail .= "      { char _typeEncoding[1024];\n";
            if (defined $n->{types} && $n->{types} ne '') {
                (my $t = $n->{types}) =~ s/\\/\\\\/g;
                $t =~ s/"/\\"/g;
                $tail .= "        snprintf(_typeEncoding, sizeof(_typeEncoding), \"%s\", \"$t\");\n";
            } else {
                my @enc = ("\@encode($n->{ret})", '"@"', '":"', map { "\@encode($_)" } @{ $n->{argTypes} });
                $tail .= "        snprintf(_typeEncoding, sizeof(_typeEncoding), \"" . ('%s' x @enc) . "\", " . join(', ', @enc) . ");\n";
            }
            $tail .= "        class_addMethod($target, sel_registerName(\"$n->{selector}\"), (IMP)&_logos_method\$$n->{id}, _typeEncoding); }\n";
        }
        for my $p (@{ $c->{props} }) {
            $tail .= "      { char _typeEncoding[1024];\n"
              . "        snprintf(_typeEncoding, sizeof(_typeEncoding), \"%s\@:\", \@encode($p->{type}));\n"
              . "        class_addMethod($cv, sel_registerName(\"$p->{name}\"), (IMP)&_logos_property\$$p->{id}, _typeEncoding);\n"
              . "        snprintf(_typeEncoding, sizeof(_typeEncoding), \"v\@:%s\", \@encode($p->{type}));\n"
              . "        class_addMethod($cv, sel_registerName(\"$p->{setter}:\"), (IMP)&_logos_property\$$gname\$$cls\$$p->{setter}, _typeEncoding); }\n";
        }
        if ($sub) {
            $tail .= "      { Protocol *_p = objc_getProtocol(\"$_\"); if (_p) class_addProtocol($cv, _p); }\n" for @{ $sub->{protocols} };
            $tail .= "      objc_registerClassPair($cv);\n";
        }
        $tail .= "    }\n  }\n";
    }
    for my $h (@{ $g->{hookfs} }) {
        my $fn = $h->{fn};
        my $sym = $fn =~ /^"/ ? "MSFindSymbol(NULL, $fn)" : "(void *)&$fn";
        $tail .= "  { void *_symbol = $sym;\n"
          . "    if (_symbol) MSHookFunction(_symbol, (void *)&_logos_function\$$h->{id}, (void **)&_logos_orig\$$h->{id}); }\n";
    }
    $tail .= "}\n";
}

# Hooks outside any group install themselves when the file has no %ctor, or
# at the start of the first %ctor when it never says %init and there is no
# other group to initialise. Any other hook nobody initialises is an error:
# it would build a library that hooks nothing.
my $ungrouped = $groups{'_ungrouped'};
my @named = grep { $_ ne '_ungrouped' && defined $groups{$_}{firstHook} } @groupOrder;
my $autoInit = '';
if ($ungrouped && defined $ungrouped->{firstHook} && !$ungrouped->{inited}) {
    if (!$hasCtor) {
        $tail .= "static __attribute__((constructor)) void _logosLocalInit(void) { _logos_init_group__ungrouped(); }\n";
    } elsif (!@named && !grep { $groups{$_}{inited} } @groupOrder) {
        $autoInit = ' _logos_init_group__ungrouped();';
    } else {
        fail($ungrouped->{firstHook}, 'hooks outside a group are never initialised: add %init to the %ctor');
    }
}
for my $gname (@named) {
    my $g = $groups{$gname};
    fail($g->{declared} // $g->{firstHook}, "%group $gname is never initialised: add %init($gname)") unless $g->{inited};
}
for my $k (0 .. $#ctorMarks) {
    my $call = $k == 0 ? $autoInit : '';
    $out =~ s/\Q$ctorMarks[$k]\E/$call/;
}

if ($errors) {
    print STDERR "logos: $errors error" . ($errors == 1 ? '' : 's') . " in $path\n";
    exit 1;
}

print preamble(0) =~ s/\A\n//r;
print $out;
if ($tail ne '') {
    print "\n#line " . (scalar(@lineStarts) + 1) . " \"$lineName\"\n";
    print $tail;
}
exit 0;
