#!/usr/bin/env bash
# QCoro's Task<T> takes a `co_return x;` by forwarding reference and moves from
# it, so returning an object that outlives the coroutine (a member, a global or
# static, a capture of a coroutine lambda, a non-const reference to one of
# those) empties it for the next caller. This flags every such co_return; a
# local, a parameter, a const reference and any expression that makes a new
# value (a call, a copy, a literal) pass. Return a copy instead:
#     QString name = m_name;
#     co_return name;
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

# The position of the brace that closes the one at $open.
sub closing {
    my ($text, $open) = @_;
    my $depth = 0;
    for (my $i = $open; $i < length $text; ++$i) {
        my $c = substr($text, $i, 1);
        ++$depth if $c eq "{";
        if ($c eq "}") {
            --$depth;
            return $i if $depth == 0;
        }
    }
    return length $text;
}

# Names declared in $text: "Type name =", "Type name;", "Type name{", "Type &name :"...
sub declared {
    my ($text) = @_;
    my %names;
    while ($text =~ /(\w+|[>\]])\s*[&*]*\s*\b([A-Za-z_]\w*)\s*(?:=(?!=)|;|\{|:(?!:)|,|\))/g) {
        next if $1 =~ /^(?:return|co_return|co_await|co_yield|throw|case|else|delete|new)$/;
        $names{$2} = 1;
    }
    return \%names;
}

# Whether the last declaration of $name in $text binds it by non-const reference.
sub referenceNotConst {
    my ($text, $name) = @_;
    my ($type, $ref);
    while ($text =~ /([^;{}(),?:]*?)(\w+|>)\s*(&?)\s*\b\Q$name\E\s*(?:=(?!=)|:(?!:)|;|\{|,|\))/g) {
        next if $2 =~ /^(?:return|co_return|co_await|co_yield|throw|case|else|delete|new)$/;
        ($type, $ref) = ($1 . $2, $3);
    }
    return defined $ref && $ref eq "&" && $type !~ /\bconst\b/;
}

for my $file (@ARGV) {
    open(my $in, "<", $file) or die "$file: $!";
    local $/;
    my $text = blank(<$in>);
    close $in;

    # Names that outlive any call: declared static, or at namespace scope.
    my %lasting;
    while ($text =~ /\bstatic\s+(?:inline\s+|const\s+|constexpr\s+|thread_local\s+)*[\w:<>,\s*&]+?[\s*&]\s*([A-Za-z_]\w*)\s*(?:=|;|\{)/g) {
        $lasting{$1} = 1;
    }
    {
        my @stack; # one entry per open brace: 1 for a namespace
        my $start = 0;
        while ($text =~ /([{};])/g) {
            my $at = pos($text) - 1;
            my $piece = substr($text, $start, $at - $start);
            $start = $at + 1;
            my $atNamespace = !grep { !$_ } @stack;
            if ($1 eq "{") {
                push @stack, ($piece =~ /\bnamespace\b[\w\s:]*$/ || $piece =~ /extern\s*$/) ? 1 : 0;
            } elsif ($1 eq "}") {
                pop @stack;
            } elsif ($atNamespace && $piece !~ /\(/ && $piece !~ /^\s*(?:using|typedef|friend|return)\b/
                     && $piece =~ /[\w>*&]\s+[*&]*([A-Za-z_]\w*)\s*(?:=.*)?$/s) {
                $lasting{$1} = 1;
            }
        }
    }

    # Coroutine lambdas: their captures live in the closure, past the call.
    my @lambdas;
    while ($text =~ /\[([^\[\]]*)\]\s*(\((?:[^()]|\((?:[^()]|\([^()]*\))*\))*\))?\s*(?:mutable\s*)?->\s*QCoro::Task\s*</g) {
        my ($captures, $params) = ($1, $2 // "");
        my $open = index($text, "{", pos($text));
        next if $open < 0;
        my $close = closing($text, $open);
        my %named;
        my $default = 0;
        for my $capture (split /,/, $captures) {
            $capture =~ s/^\s+|\s+$//g;
            if ($capture eq "&" || $capture eq "=") {
                $default = 1;
            } elsif ($capture =~ /^&?\s*([A-Za-z_]\w*)/ && $1 ne "this") {
                $named{$1} = 1;
            }
        }
        my $inside = declared($params . ";" . substr($text, $open + 1, $close - $open - 1));
        push @lambdas, {open => $open, close => $close, named => \%named, default => $default, inside => $inside};
    }

    my $lvalue = qr/^(\*\s*)?(this\s*->\s*|\(\s*\*\s*this\s*\)\s*\.\s*)?([A-Za-z_]\w*)((?:\s*(?:\.|->)\s*[A-Za-z_]\w*|\s*\[[^\]]*\])*)\s*$/s;
    while ($text =~ /\bco_return\s+([^;]+);/g) {
        my $expr = $1;
        my $at = pos($text) - length($&);
        next unless $expr =~ $lvalue;
        my ($this, $base, $path) = ($2, $3, $4);
        my $line = 1 + (substr($text, 0, $at) =~ tr/\n//);
        my $why;
        if ($this) {
            $why = "a member";
        } elsif ($base =~ /^m_/) {
            $why = "a member";
        } elsif ($base eq "self" && $path =~ /^\s*->/) {
            $why = "a member";
        } else {
            my ($lambda) = sort { $b->{open} <=> $a->{open} }
                grep { $_->{open} < $at && $at < $_->{close} } @lambdas;
            if ($lambda && ($lambda->{named}{$base} || ($lambda->{default} && !$lambda->{inside}{$base}))) {
                $why = "a capture of a coroutine lambda";
            } elsif ($lasting{$base}) {
                $why = "a static or global";
            } else {
                # A local bound by non-const reference refers to something else.
                $why = "a non-const reference" if referenceNotConst(substr($text, 0, $at), $base);
            }
        }
        next unless $why;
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
        fi
    done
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
