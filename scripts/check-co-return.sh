#!/usr/bin/env bash
# QCoro's Task<T> takes a `co_return x;` by forwarding reference and moves from
# it, so returning an object that outlives the coroutine empties it for the
# next caller. This flags a co_return of a name, or of a field, element or
# pointee reached from it, unless the coroutine owns what it names: a local or
# a parameter taken by value (and what they own: `local.field`, `local[i]`,
# `*awaitedOptional`), or anything const. Flagged are members (with or without
# `m_`, through `this->`, `(*this).` or a captured `this`), captures of a
# coroutine lambda, statics and globals, non-const references, and what a
# pointer, iterator or shared pointer points to (`*p`, `it->second`,
# `self->name`), also as the left side of an assignment, as both arms of a ?:,
# or through an accessor that gives a reference (`.value()`, `.first()`,
# `.last()`, `.front()`, `.back()`). Other calls, copies, literals and
# `std::move(x)` make a new value and pass. Return a copy instead:
#     QString name = m_name;
#     co_return name;
# Names qualified with `::` (a static member, an enumerator) are not looked at.
#
# check-co-return.sh [folder...]   checks the C++ files under the folders (Tessivane/)
# check-co-return.sh --self-test   shows that it catches what it is for, and only that
set -euo pipefail
cd "$(dirname "$0")/.."

check() {
    find "$@" -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z | xargs -0 -r perl -e '
use strict;
use warnings;

my $status = 0;

my %notType = map { $_ => 1 } qw(return co_return co_await co_yield throw case else delete new goto sizeof using typedef);
my %control = map { $_ => 1 } qw(if for while switch catch return co_return co_await sizeof decltype alignof noexcept requires static_assert);
my %value = map { $_ => 1 } qw(true false nullptr this);

# Comments and literals blanked, lines kept, so positions still give the line.
sub blank {
    my ($text) = @_;
    $text =~ s{
        (//[^\n]*)
      | (/\*.*?\*/)
      | (R"([^(\s]*)\(.*?\)\4")
      | ("(?:\\.|[^"\\\n])*")
      | (\x27(?:\\.|[^\x27\\\n])*\x27)
    }{ my $m = $&; $m =~ s/[^\n]/ /g; $m }gsex;
    return $text;
}

# A type without its template arguments: "std::map<int, QString> &" reads "std::map &".
sub plain {
    my ($type) = @_;
    for (1 .. 8) {
        last unless $type =~ s/<[^<>]*>//g;
    }
    return $type;
}

# Where the bracket that closes at the end of $s opens; -1 when it does not.
sub opening {
    my ($s, $open, $close) = @_;
    my $depth = 0;
    for (my $i = length($s) - 1; $i >= 0; --$i) {
        my $c = substr($s, $i, 1);
        ++$depth if $c eq $close;
        if ($c eq $open) {
            --$depth;
            return $i if $depth == 0;
        }
    }
    return -1;
}

# The end of the head before a "{": without blanks, a trailing return type
# and qualifiers.
sub headEnd {
    my ($h) = @_;
    $h =~ s/\s+$//;
    my $arrow = rindex($h, "->");
    $h = substr($h, 0, $arrow) if $arrow >= 0 && substr($h, $arrow + 2) !~ /[(){};\[\]]/;
    $h =~ s/\s+$//;
    for (1 .. 8) {
        last unless $h =~ s/(?:\b(?:const|noexcept|override|final|mutable|constexpr|volatile)|&&|&)$//;
        $h =~ s/\s+$//;
    }
    return $h;
}

# What the "{" at $at opens: a namespace, a class, a function or a lambda
# (with where its parameters start and what it captures), or a block. $piece
# is the text since the last brace or semicolon, of which only the end is
# read; the brackets were matched beforehand (defaults in the parameters may
# hold braces), so each head costs little whatever its length.
sub opens {
    my ($text, $at, $piece, $parenOpen, $bracketOpen) = @_;
    my $tail = length($piece) > 300 ? substr($piece, -300) : $piece;
    return {kind => "ns"} if $tail =~ /\bnamespace\b[\w\s:]*$/ || $tail =~ /\bextern\s*$/;
    return {kind => "class"} if $tail =~ /\b(?:class|struct|union|enum)\b[^(){};=]*$/;
    my $h = headEnd($tail);
    my $last = $at - length($tail) + length($h) - 1;
    my ($params, $captures);
    if ($h =~ /\)$/) {
        my $open = $parenOpen->{$last};
        return {kind => "block"} unless defined $open;
        $params = $open;
        my $from = $open > 200 ? $open - 200 : 0;
        my $before = substr($text, $from, $open - $from);
        $before =~ s/\s+$//;
        if ($before =~ /\]$/) {
            my $close = $from + length($before) - 1;
            my $o = $bracketOpen->{$close};
            return {kind => "block"} unless defined $o;
            $captures = substr($text, $o + 1, $close - $o - 1);
        } elsif ($before =~ /(\w+)$/) {
            return {kind => "block"} if $control{$1};
        } elsif ($before !~ />$/) {
            return {kind => "block"};
        }
    } elsif ($h =~ /\]$/) {
        my $o = $bracketOpen->{$last};
        return {kind => "block"} unless defined $o;
        # "[0] {" is no lambda; "= [x] {" or "([x] {" is
        my $from = $o > 200 ? $o - 200 : 0;
        return {kind => "block"} if substr($text, $from, $o - $from) =~ /[\w\])]\s*$/;
        $captures = substr($text, $o + 1, $last - $o - 1);
        $params = $last + 1;
    } else {
        return {kind => "block"};
    }
    my %named;
    my $default = 0;
    if (defined $captures) {
        for my $capture (split /,/, $captures) {
            $capture =~ s/^\s+|\s+$//g;
            if ($capture eq "&" || $capture eq "=") {
                $default = 1;
            } elsif ($capture =~ /^&?\s*([A-Za-z_]\w*)/ && $1 ne "this") {
                $named{$1} = 1;
            }
        }
    }
    return {kind => "function", lambda => defined $captures, named => \%named, default => $default,
            scanned => $params, names => {}};
}

# For each closing bracket, where it opens.
sub matchBrackets {
    my ($text, $open, $close) = @_;
    my (%opens, @stack);
    my $pattern = $open eq "(" ? qr/[()]/ : qr/[\[\]]/;
    while ($text =~ /$pattern/g) {
        my $at = pos($text) - 1;
        if (substr($text, $at, 1) eq $open) {
            push @stack, $at;
        } elsif (@stack) {
            $opens{$at} = pop @stack;
        }
    }
    return \%opens;
}

# The text from the last of ; { } ( , before $at, at most 300 characters back.
sub prefixBefore {
    my ($text, $at) = @_;
    my $from = $at > 300 ? $at - 300 : 0;
    my $window = substr($text, $from, $at - $from);
    my $cut = -1;
    for my $c (";", "{", "}", "(", ",") {
        my $i = rindex($window, $c);
        $cut = $i if $i > $cut;
    }
    return substr($window, $cut + 1);
}

# A name, or a field, element or pointee reached from it.
my $lvalue = qr/^((?:\*\s*)*)(this\s*->\s*|\(\s*\*\s*this\s*\)\s*\.\s*)?(?:\(\s*\*\s*([A-Za-z_]\w*)\s*\)|([A-Za-z_]\w*))((?:\s*(?:\.|->)\s*[A-Za-z_]\w*|\s*\[[^\]]*\])*)$/;

# Without the parentheses around the whole of it.
sub bare {
    my ($expr) = @_;
    $expr =~ s/^\s+|\s+$//g;
    while ($expr =~ /^\((.*)\)$/s) {
        my $inside = $1;
        last unless opening($expr, "(", ")") == 0;
        ($expr = $inside) =~ s/^\s+|\s+$//g;
    }
    return $expr;
}

# The objects a co_return hands over when its expression is an lvalue: the
# expression itself; the left side of an assignment (`m_x = y`); both arms of
# a ?: whose arms are both objects; the element an accessor gives by reference
# (`m_list.first()`, `m_opt.value()`, `it.value()`), read as an element.
sub operands {
    my ($expr, $depthLeft) = @_;
    $depthLeft //= 8;
    return () if $depthLeft <= 0;
    $expr = bare($expr);
    my ($depth, $asks, $question, $colon, $assign) = (0, 0, -1, -1, -1);
    my $n = length $expr;
    for (my $i = 0; $i < $n; ++$i) {
        my $c = substr($expr, $i, 1);
        if ($c =~ /[(\[{]/) {
            ++$depth;
        } elsif ($c =~ /[)\]}]/) {
            --$depth;
        } elsif ($depth == 0 && $c eq "?") {
            $question = $i if $question < 0;
            ++$asks;
        } elsif ($depth == 0 && $c eq ":") {
            if ($i + 1 < $n && substr($expr, $i + 1, 1) eq ":") {
                ++$i;
            } elsif ($asks > 0) {
                $colon = $i if $asks == 1 && $colon < 0;
                --$asks;
            }
        } elsif ($depth == 0 && $c eq "=" && $question < 0 && $assign < 0) {
            my $before = $i > 0 ? substr($expr, $i - 1, 1) : "";
            my $after = $i + 1 < $n ? substr($expr, $i + 1, 1) : "";
            next if $after eq "=" || $before =~ /[=!<>]/ && !($before =~ /[<>]/ && $i > 1 && substr($expr, $i - 2, 1) eq $before);
            $assign = $i;
        }
    }
    if ($assign > 0) {
        my $left = substr($expr, 0, $assign);
        $left =~ s/(?:<<|>>|[-+*\/%&|^])$//;
        return operands($left, $depthLeft - 1);
    }
    if ($question > 0 && $colon > $question) {
        my @then = operands(substr($expr, $question + 1, $colon - $question - 1), $depthLeft - 1);
        my @else = operands(substr($expr, $colon + 1), $depthLeft - 1);
        return @then && @else ? (@then, @else) : ();
    }
    $expr =~ s/((?:\.|->)\s*(?:value|first|last|front|back))\s*\(\s*\)$/$1\[0\]/;
    return $expr =~ $lvalue ? ($expr) : ();
}

# Notes what a declaration of `name` binds: a reference, a const, a static, a
# pointer or iterator (and whether what it points to is const).
sub note {
    my ($f, $text, $name, $nameAt, $sigil, $init) = @_;
    my $prefix = prefixBefore($text, $nameAt);
    return if $prefix =~ /[=?!+\-\/%|^]|<<|\b(?:return|co_return|co_await|co_yield|throw|delete|new|else|case)\b/;
    my $type = plain($prefix);
    my $ptr = $sigil =~ /\*/ || $type =~ /\*|iterator|\b(?:shared_ptr|weak_ptr|QSharedPointer|QWeakPointer|QPointer)\b/ ? 1 : 0;
    my $constTarget = $type =~ /const_iterator|\bconst\b[^*]*\*/ ? 1 : 0;
    if (!$ptr && defined $init && $init !~ /\bco_await\b/) {
        if ($init =~ /(?:\.|->)\s*(?:find|begin|end|rbegin|rend|lower_bound|upper_bound|get|data|lock|constFind|cbegin|cend|constBegin|constEnd)\s*\(|\b(?:shared_from_this|weak_from_this)\b|^\s*&(?!&)|\bstd\s*::\s*(?:find\w*|begin|end|prev|next|addressof)\b/) {
            $ptr = 1;
            $constTarget = 1 if $init =~ /\b(?:constFind|cbegin|cend|constBegin|constEnd|crbegin|crend)\b/;
        }
    }
    push @{$f->{names}{$name}}, {
        ref => ($sigil =~ /&/ ? 1 : 0),
        const => ($type =~ /\bconst(?:expr)?\b/ ? 1 : 0),
        static => ($type =~ /\b(?:static|thread_local)\b/ ? 1 : 0),
        ptr => $ptr,
        constTarget => $constTarget,
    };
}

# Reads the declarations of function $f from where it was read up to $upTo,
# each part of the text once.
sub scan {
    my ($f, $text, $upTo) = @_;
    my $from = $f->{scanned};
    return if $from >= $upTo;
    $f->{scanned} = $upTo;
    my $part = substr($$text, $from, $upTo - $from);
    while ($part =~ /((?<!\w)\w+|>)\s*(&&|&|\*+)?\s*\b([A-Za-z_]\w*)\s*(=(?!=)|;|\{|:(?!:)|,|\)|\()|\b(auto)\s*(?:const\s*)?(&{0,2})\s*\[([^\]]*)\]\s*[=:]/g) {
        my $end = $from + pos($part);
        if (defined $5) {
            my ($sigil, $names, $nameAt) = ($6, $7, $from + $-[7]);
            for my $name ($names =~ /([A-Za-z_]\w*)/g) {
                note($f, $$text, $name, $nameAt, $sigil, undef);
            }
            next;
        }
        my ($word, $sigil, $name, $endChar, $nameAt) = ($1, $2 // "", $3, $4, $from + $-[3]);
        # "x(" and "x," consumed what may start the next declaration.
        pos($part) = pos($part) - 1 if $endChar eq "(" || $endChar eq ",";
        next if $notType{$word} || $notType{$name} || $value{$name} || $control{$name};
        # In the body "a && b)" is a condition, not a declaration.
        next if $nameAt > $f->{open} && ($endChar eq ")" || $endChar eq ",") && $sigil eq "&&" && $word ne "auto";
        my $init;
        if ($endChar eq "=") {
            $init = substr($$text, $end, 300);
            $init =~ s/;.*//s;
        }
        note($f, $$text, $name, $nameAt, $sigil, $init);
    }
}

for my $file (@ARGV) {
    open(my $in, "<", $file) or die "$file: $!";
    local $/;
    my $text = blank(<$in>);
    close $in;

    my %lasting; # names at namespace scope: 1, or 2 when const
    my @stack;   # one entry per open brace
    my @functions; # those that are functions or lambdas
    my $parenOpen = matchBrackets($text, "(", ")");
    my $bracketOpen = matchBrackets($text, "[", "]");
    my ($lineAt, $lineCount) = (0, 1);
    my $inner = 0; # entries that are not namespaces
    my $start = 0;
    my $noteLasting = sub {
        my ($piece) = @_;
        return if $piece =~ /^\s*(?:using|typedef|friend|template|return|static_assert)\b/;
        my ($decl) = split /=/, $piece, 2;
        return if !defined $decl || $decl =~ /\(/;
        $decl = substr($decl, -300) if length($decl) > 300;
        if ($decl =~ /[\w>*&]\s*[*&]*\s*\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\]\s*)*$/) {
            my $name = $1;
            $lasting{$name} = $decl =~ /\bconst(?:expr)?\b/ ? 2 : 1;
        }
    };
    while ($text =~ /([{};])|\bco_return\b/g) {
        my $at = pos($text) - 1;
        if (defined $1) {
            my $piece = substr($text, $start, $at - $start);
            $start = $at + 1;
            if ($1 eq "{") {
                my $block = opens($text, $at, $piece, $parenOpen, $bracketOpen);
                $block->{open} = $at;
                push @functions, $block if $block->{kind} eq "function";
                $noteLasting->($piece) if $inner == 0 && $block->{kind} eq "block";
                push @stack, $block;
                ++$inner if $block->{kind} ne "ns";
            } elsif ($1 eq "}") {
                my $block = pop @stack;
                --$inner if $block && $block->{kind} ne "ns";
                pop @functions if $block && $block->{kind} eq "function";
            } elsif ($inner == 0) {
                $noteLasting->($piece);
            }
            next;
        }
        $at = pos($text) - length("co_return");
        next unless substr($text, pos($text), 500) =~ /^\s+([^;{}]*?)\s*;/;
        my $expr = $1;
        my $why;
        for my $operand (operands($expr)) {
        next unless $operand =~ $lvalue;
        my ($stars, $this, $base, $path) = ($1, $2, $3 // $4, $5);
        my $deref = $stars ne "" || defined $3 || $path =~ /->/;
        my $index = $path =~ /\[/;
        my $function = $functions[-1];
        if ($this) {
            $why = "a member";
        } elsif ($value{$base}) {
            next;
        } elsif (!$function) {
            # Not inside a body this check can read: only the plain forms.
            $why = "a member" if $base =~ /^m_/;
        } else {
            scan($function, \$text, $at);
            my $names = $function->{names}{$base};
            my $decl = $names ? $names->[-1] : undef;
            if ($decl) {
                if ($decl->{static}) {
                    $why = "a static" unless $decl->{const} && !$deref;
                } elsif ($decl->{ref} && !$decl->{const}) {
                    $why = "a non-const reference";
                } elsif (($deref || ($index && $decl->{ptr})) && $decl->{ptr} && !$decl->{constTarget} && !$decl->{ref}) {
                    $why = "what a pointer or iterator points to";
                }
            } elsif ($function->{lambda} && ($function->{named}{$base} || $function->{default})) {
                $why = "a capture of a coroutine lambda";
            } elsif ($lasting{$base}) {
                $why = "a global" unless $lasting{$base} == 2 && !$deref;
            } else {
                $why = "a member";
            }
        }
        last if $why;
        }
        next unless $why;
        $lineCount += substr($text, $lineAt, $at - $lineAt) =~ tr/\n//;
        $lineAt = $at;
        my $line = $lineCount;
        (my $shown = $expr) =~ s/\s+/ /g;
        print "$file:$line: co_return $shown; moves out of $why, which outlives the coroutine: return a copy\n";
        $status = 1;
    }
}
exit $status;
' || return 1
}

self_test() {
    local dir
    dir=$(mktemp -d)
    trap 'rm -rf "$dir"' RETURN
    local failures=0
    # name|source: each must be flagged
    local bad=(
        'member|QCoro::Task<QString> A::name() { co_return m_name; }'
        'member through this|QCoro::Task<QString> A::name() { co_return this->name; }'
        'member through (*this)|QCoro::Task<QString> A::name() { co_return (*this).name; }'
        'field of a member|QCoro::Task<QString> A::name() { co_return m_user.name; }'
        'member through self|QCoro::Task<QString> A::name() { auto self = shared_from_this(); co_return self->m_name; }'
        'capture|auto f = [name]() -> QCoro::Task<QString> { co_return name; };'
        'init capture|auto f = [name = std::move(n)]() mutable -> QCoro::Task<QString> { co_return name; };'
        'capture by reference|auto f = [&name](int x) -> QCoro::Task<QString> { co_return name; };'
        'default capture|auto f = [&]() -> QCoro::Task<QString> { QString other; co_return name; };'
        'static local|QCoro::Task<QString> name() { static QString cached = load(); co_return cached; }'
        'global|namespace { QString g_cached; }
QCoro::Task<QString> name() { co_return g_cached; }'
        'reference to a member|QCoro::Task<QString> A::name() { QString &name = m_names[0]; co_return name; }'
        'reference parameter|QCoro::Task<QString> take(QString &out) { co_return out; }'
        'reference in a loop|QCoro::Task<QString> A::first() { for (auto &name : m_names) co_return name; co_return {}; }'
        'member without the prefix|class A { QString name; QCoro::Task<QString> get(); };
QCoro::Task<QString> A::get() { co_return name; }'
        'member declared in the header|QCoro::Task<QString> A::get() { co_return name; }'
        'element of a member|QCoro::Task<QString> A::first() { co_return names[0]; }'
        'field of a member without the prefix|QCoro::Task<QString> A::name() { co_return config.name; }'
        'member in parentheses|QCoro::Task<QString> A::name() { co_return (m_name); }'
        'iterator into a member|QCoro::Task<QString> A::get(int k) { auto it = m_names.find(k); co_return it->second; }'
        'iterator, dereferenced|QCoro::Task<QString> A::get(int k) { auto it = names.find(k); co_return (*it).second; }'
        'iterator of a loop|QCoro::Task<QString> A::get() { for (auto it = names.begin(); it != names.end(); ++it) co_return *it; co_return {}; }'
        'pointer|QCoro::Task<QString> A::get() { QString *p = &m_name; co_return *p; }'
        'pointer parameter|QCoro::Task<QString> take(QString *p) { co_return *p; }'
        'field through a pointer parameter|QCoro::Task<QString> take(Item *item) { co_return item->name; }'
        'field through a shared pointer|QCoro::Task<QString> take(std::shared_ptr<Item> item) { co_return item->name; }'
        'field of a reference|QCoro::Task<QString> A::get() { Item &item = items[0]; co_return item.name; }'
        'structured binding by reference|QCoro::Task<QString> A::get() { for (auto &[key, value] : m_map) co_return value; co_return {}; }'
        'field of a capture|auto f = [item]() -> QCoro::Task<QString> { co_return item.name; };'
        'member through a captured this|auto f = [this]() -> QCoro::Task<QString> { co_return name; };'
        'member in a lambda without parameters|auto f = [this] -> QCoro::Task<QString> { co_return name; };'
        'member after a local block|QCoro::Task<QString> A::get() { if (ready) { QString other = load(); } co_return name; }'
        'either of two members|QCoro::Task<QString> A::name() { co_return ready ? m_name : m_other; }'
        'member assigned on the way|QCoro::Task<QString> A::name() { co_return m_cached = load(); }'
        'element an accessor gives|QCoro::Task<QString> A::name() { co_return m_names.first(); }'
        'value of an optional member|QCoro::Task<QString> A::name() { co_return m_found.value(); }'
        'value through an iterator|QCoro::Task<QString> A::get(int k) { auto it = m_map.find(k); if (it == m_map.end()) co_return {}; co_return it.value(); }'
    )
    # each must pass
    local good=(
        'local|QCoro::Task<QString> A::name() { QString name = m_name; co_return name; }'
        'local named like a member elsewhere|QCoro::Task<QString> A::name() { const QString name = load(); co_return name; }'
        'parameter|QCoro::Task<QString> echo(QString text) { co_return text; }'
        'const reference|QCoro::Task<QString> A::first() { for (const QString &name : m_names) co_return name; co_return {}; }'
        'copy of a member|QCoro::Task<QString> A::name() { co_return QString(m_name); }'
        'call|QCoro::Task<bool> A::known() { co_return m_names.contains(x); }'
        'expression|QCoro::Task<bool> A::done() { co_return self && self->m_finished; }'
        'lambda local|auto f = [n]() -> QCoro::Task<QString> { QString name = n; co_return name; };'
        'lambda parameter|auto f = [](QString name) -> QCoro::Task<QString> { co_return name; };'
        'default capture, local|auto f = [&](int x) -> QCoro::Task<QString> { QString name = load(x); co_return name; };'
        'local named as a reference elsewhere|void A::f() { QString &name = m_name; }
QCoro::Task<QString> A::g() { QString name = load(); co_return name; }'
        'in a comment|QCoro::Task<QString> A::name() { QString n = m_name; co_return n; } // not co_return m_name;'
        'in a string|QCoro::Task<QString> A::name() { co_return QStringLiteral("co_return m_name;"); }'
        'parameter by value, its field|QCoro::Task<QString> take(Item item) { co_return item.name; }'
        'const reference parameter|QCoro::Task<QString> echo(const QString &text) { co_return text; }'
        'parameter named like a member|QCoro::Task<QString> A::get(QString name) { co_return name; }'
        'awaited optional|QCoro::Task<QString> A::get() { std::optional<QString> got = co_await fetch(); co_return *got; }'
        'awaited result through ->|QCoro::Task<QString> A::get() { auto me = co_await client->getMe(); co_return me->username; }'
        'local container element|QCoro::Task<QString> A::get() { QList<QString> names = load(); co_return names[0]; }'
        'copy of a member, its field|QCoro::Task<QString> A::get() { Item item = m_item; co_return item.name; }'
        'std::move of a local|QCoro::Task<QString> A::get() { QString name = load(); co_return std::move(name); }'
        'temporary|QCoro::Task<QString> A::get() { co_return QString(name) + suffix; }'
        'literals|QCoro::Task<bool> A::get() { if (a) co_return true; if (b) co_return false; co_return {}; }'
        'null pointer|QCoro::Task<Item *> A::get() { co_return nullptr; }'
        'enum value|QCoro::Task<Kind> A::get() { co_return Kind::none; }'
        'structured binding by value|QCoro::Task<QString> A::get() { auto [key, value] = load(); co_return value; }'
        'const iterator|QCoro::Task<bool> A::get(int k) { const auto known = cache.constFind(k); co_return known->ready; }'
        'constant at namespace scope|namespace { const QString kName = QStringLiteral("x"); }
QCoro::Task<QString> A::get() { co_return kName; }'
        'local of a lambda that captures this|auto f = [this]() -> QCoro::Task<QString> { QString name = m_name; co_return name; };'
        'local of a loop body|QCoro::Task<QString> A::get() { for (int i = 0; i < 3; ++i) { QString name = load(i); if (ok(name)) co_return name; } co_return {}; }'
        'a member or a new value|QCoro::Task<QString> A::name() { co_return ready ? m_name : QString(); }'
        'comparisons|QCoro::Task<bool> A::full() { if (a) co_return m_count == limit; if (b) co_return m_count <= limit; co_return m_count != limit; }'
        'value of a hash by key|QCoro::Task<QString> A::name(int k) { co_return m_names.value(k); }'
        'accessor of a local|QCoro::Task<QString> A::get() { std::optional<QString> got = load(); co_return got.value(); }'
        'local assigned on the way|QCoro::Task<QString> A::get() { QString name; co_return name = load(); }'
    )
    local row name source out
    for row in "${bad[@]}"; do
        name=${row%%|*}; source=${row#*|}
        rm -f "$dir"/*; printf '%s\n' "$source" > "$dir/planted.cpp"
        if out=$(check "$dir" 2>&1); then
            echo "FAIL: not caught: $name"; failures=$((failures + 1))
        elif [[ $out != *"planted.cpp:"* ]]; then
            echo "FAIL: $name: $out"; failures=$((failures + 1))
        fi
    done
    for row in "${good[@]}"; do
        name=${row%%|*}; source=${row#*|}
        rm -f "$dir"/*; printf '%s\n' "$source" > "$dir/planted.cpp"
        if ! out=$(check "$dir" 2>&1); then
            echo "FAIL: flagged though sound: $name: $out"; failures=$((failures + 1))
        elif [[ -n $out ]]; then
            echo "FAIL: $name: $out"; failures=$((failures + 1))
        fi
    done
    # Hostile sizes: long names, blanks, nesting and many declarations and
    # co_returns cost a bounded number of readings of each part of the file; the
    # limit is far above the tenth of a second it takes.
    rm -f "$dir"/*
    perl -e '
        print "QCoro::Task<QString> A::many(QString p) {\n";
        print "    QString v$_ = load();\n    if (x) co_return v$_;\n" for 1 .. 20000;
        print "    co_return p;\n}\n";
        print "int " . ("a" x 100000) . " = 1;\n";
        print "auto deep = f(" . ("(" x 20000) . "y" . (")" x 20000) . ");\n";
        print "QCoro::Task<QString> A::nested(QString p) " . ("{ if (x) " x 20000) . "{ co_return p; }" . ("}" x 20000) . "\n";
        print "QCoro::Task<QString> A::blank(QString p)" . (" " x 100000) . "{ co_return p; }\n";
        print "auto f = [" . join(", ", map { "c$_" } 1 .. 5000) . "](QString p) -> QCoro::Task<QString> { co_return p; };\n";
        print "QCoro::Task<QString> A::late() { co_return m_name; }\n";
    ' > "$dir/large.cpp"
    local lines
    lines=$(wc -l < "$dir/large.cpp")
    out=$(timeout 120 "$(pwd)/scripts/check-co-return.sh" "$dir" 2>&1) || true
    if [[ $out != "$dir/large.cpp:$lines: co_return m_name; moves out of a member"* ]]; then
        echo "FAIL: hostile sizes: ${out:0:300}"; failures=$((failures + 1))
    fi
    (( failures == 0 )) && echo "Every planted co_return was told apart (${#bad[@]} flagged, ${#good[@]} passed)."
    return $(( failures > 0 ))
}

if [[ ${1:-} == --self-test ]]; then
    self_test
    exit
fi
(( $# > 0 )) || set -- Tessivane
if check "$@"; then
    echo "No co_return moves out of an object that outlives its coroutine."
else
    exit 1
fi
