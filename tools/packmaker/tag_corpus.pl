#!/usr/bin/perl
# The English sentences the part-of-speech pack is trained on, tagged with Penn Treebank tags by
# Debian's Perl tagger (Lingua::EN::Tagger), and the words its lexicon gives a single tag.
#
#   tag_corpus.pl WORDNET_DIR OUT_CORPUS OUT_LEXICON [PROSE_FILE...]
#
# The sentences: every example sentence of WordNet's glosses, every fourth definition, and the
# sentences of the given prose files (one paragraph per blank-line block). OUT_CORPUS holds one
# sentence per line, "word<TAB>tag" pairs separated by a blank; OUT_LEXICON one "word<TAB>tag" per
# line. The tagging runs in several processes; the output keeps the sentences' order.
use strict;
use warnings;
use Lingua::EN::Tagger;

my ($wordnet, $out_corpus, $out_lexicon, @prose) = @ARGV;
die "usage: tag_corpus.pl WORDNET_DIR OUT_CORPUS OUT_LEXICON [PROSE...]\n" unless $out_lexicon;

# The tagger's own names for the Penn tags it writes differently.
my %penn = (pp => '.', ppc => ',', ppd => '$', ppl => '``', ppr => "''", pps => ':', lrb => '-LRB-', rrb => '-RRB-',
            det => 'DT', prps => 'PRP$', wps => 'WP$');
sub penn { my $t = shift; return exists $penn{$t} ? $penn{$t} : uc $t; }

# The tagger picks each word's tag from the tags that may follow the previous one, trying them in
# the order its model hash lists them and keeping the first of the most probable. It keeps its
# answers in a least-recently-used cache written in Perl, which cost more than the choice itself:
# this is the same choice, over each previous tag's followers listed once, with a plain hash of the
# answers (the choice depends on the two words' tags and the fixed model alone). The tags it writes
# are the same.
{
    no warnings 'redefine';
    my %following;    # previous tag -> [[tag, probability], ...] in the order the model lists them
    my %chosen;       # "previous tag\0word" -> the tag chosen
    *Lingua::EN::Tagger::_assign_tag = sub {
        my ($self, $prev_tag, $word) = @_;
        return $self->{'unknown_word_tag'} if $self->{'unknown_word_tag'} && $word eq '-unknown-';
        return 'sym' if $word eq '-sym-';
        my $key = "$prev_tag\0$word";
        return $chosen{$key} if exists $chosen{$key};
        my $next = $following{$prev_tag} //= do {
            my $row = $Lingua::EN::Tagger::_HMM{$prev_tag} // {};
            [map { [$_, $row->{$_}] } keys %$row];
        };
        my $seen = $Lingua::EN::Tagger::_LEXICON{$word};
        my ($best_tag, $best) = (undef, 0);
        for my $candidate (@$next) {
            my ($tag, $p) = @$candidate;
            my $pw;
            if ($seen && $seen->{$tag} && defined ${ $seen->{$tag} }) {
                $pw = ${ $seen->{$tag} };
            } elsif ($self->{'relax'} && $tag =~ /^(?:jj|nn|rb|vb)/) {
                $pw = 0;
            } else {
                next;
            }
            my $probability = $p * ($pw + 1);
            ($best, $best_tag) = ($probability, $tag) if $probability > $best;
        }
        return $chosen{$key} = $best_tag;
    };
}

my @sentences;
my $definitions = 0;
for my $class (qw(noun verb adj adv)) {
    open my $in, '<', "$wordnet/data.$class" or die "cannot read $wordnet/data.$class: $!\n";
    while (my $line = <$in>) {
        next if $line =~ /^  /;    # the licence
        next unless $line =~ /\| (.*?)\s*$/;
        my $gloss = $1;
        while ($gloss =~ /"([^"]+)"/g) { push @sentences, $1; }
        (my $definition = $gloss) =~ s/;?\s*"[^"]*"//g;
        $definition =~ s/^\s+|[\s;]+$//g;
        push @sentences, $definition if $definition ne '' && $definitions++ % 4 == 0;
    }
}
for my $file (@prose) {
    open my $in, '<', $file or die "cannot read $file: $!\n";
    local $/ = '';
    while (my $para = <$in>) {
        $para =~ s/\s+/ /g;
        push @sentences, grep { /[a-z]/ } split /(?<=[.!?])\s+(?=[A-Z])/, $para;
    }
}
s/^\s+|\s+$//g for @sentences;

my $workers = 8;
my @files;
my @pids;
for my $w (0 .. $workers - 1) {
    my $part = "$out_corpus.part$w";
    push @files, $part;
    my $pid = fork;
    die "fork: $!\n" unless defined $pid;
    if ($pid == 0) {
        my $tagger = Lingua::EN::Tagger->new(longest_noun_phrase => 5);
        open my $out, '>', $part or die "cannot write $part: $!\n";
        for (my $i = $w; $i < @sentences; $i += $workers) {
            my @pairs;
            my $tagged = $tagger->add_tags($sentences[$i]) // '';
            while ($tagged =~ m{<([a-z]+)>([^<]*)</\1>}g) {
                my ($tag, $word) = ($1, $2);
                next if $word eq '' || $word =~ /[\t ]/;
                push @pairs, "$word\t" . penn($tag);
            }
            print $out join(' ', @pairs), "\n";
        }
        close $out or die "cannot write $part: $!\n";
        exit 0;
    }
    push @pids, $pid;
}
for my $pid (@pids) {
    waitpid $pid, 0;
    die "a tagging process failed\n" if $? != 0;
}
my @parts = map { open my $fh, '<', $_ or die "cannot read $_: $!\n"; [<$fh>] } @files;
open my $out, '>', "$out_corpus.tmp" or die "cannot write $out_corpus: $!\n";
for (my $i = 0; $i < @sentences; ++$i) {
    my $line = $parts[$i % $workers][int($i / $workers)];
    print $out $line if $line =~ /\S/;
}
close $out or die "cannot write $out_corpus: $!\n";
unlink @files;
rename "$out_corpus.tmp", $out_corpus or die "cannot write $out_corpus: $!\n";

Lingua::EN::Tagger->new;    # loads the lexicon
open my $lex, '>', $out_lexicon or die "cannot write $out_lexicon: $!\n";
for my $word (sort keys %Lingua::EN::Tagger::_LEXICON) {
    my @tags = keys %{ $Lingua::EN::Tagger::_LEXICON{$word} };
    next unless @tags == 1 && $word !~ /[\t ]/ && $word ne '';
    print $lex "$word\t", penn($tags[0]), "\n";
}
close $lex or die "cannot write $out_lexicon: $!\n";
