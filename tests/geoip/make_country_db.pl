#!/usr/bin/perl
# Writes the small country database the tests use: make_country_db.pl OUT
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my %types = (
    country            => 'map',
    registered_country => 'map',
    iso_code           => 'utf8_string',
);
my $tree = MaxMind::DB::Writer::Tree->new(
    ip_version               => 6,
    record_size              => 24,
    database_type            => 'GeoLite2-Country',
    languages                => ['en'],
    description              => { en => 'velmoric test countries' },
    remove_reserved_networks => 0,
    map_key_type_callback    => sub { $types{ $_[0] } },
);
$tree->insert_network('1.2.3.0/24',     { country => { iso_code => 'DE' } });
$tree->insert_network('9.9.9.0/24',     { country => { iso_code => 'FR' }, registered_country => { iso_code => 'DE' } });
$tree->insert_network('5.6.7.0/24',     { registered_country => { iso_code => 'US' } });
$tree->insert_network('2001:db8::/32',  { country => { iso_code => 'JP' } });

open my $fh, '>:raw', $ARGV[0] or die "open $ARGV[0]: $!";
$tree->write_tree($fh);
close $fh or die "close: $!";
