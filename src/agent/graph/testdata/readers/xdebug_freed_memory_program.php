<?php
// A workload for Xdebug's profiler whose functions free what their callees
// allocated: each packer builds a few large strings through small helpers,
// keeps only their lengths and drops the strings before it returns, so its
// own net memory is far smaller than what its calls report. Calls of a
// hundred of PHP's own functions, a little of each, make the file large
// enough for the pruner; a costly loop gives a total time against which the
// packers' own time is small, and a kept buffer a total memory against which
// what the packers' calls allocate counts.

function block_repeat(int $n): string
{
    return str_repeat('a', $n);
}

function block_pad(int $n): string
{
    return str_pad('', $n, 'b');
}

function block_join(int $n): string
{
    return implode(',', array_fill(0, intdiv($n, 2), 'c'));
}

function block_upper(int $n): string
{
    return strtoupper(block_repeat($n));
}

// Packers: their callees' memory is freed here.
function pack_two(int $n): int
{
    $a = block_repeat($n);
    $b = block_pad($n);
    return strlen($a) + strlen($b);
}

function pack_three(int $n): int
{
    $a = block_repeat($n);
    $b = block_join($n);
    $c = block_upper($n);
    return strlen($a) + strlen($b) + strlen($c);
}

function pack_nested(int $n): int
{
    return pack_two($n) + strlen(block_pad($n));
}

// A costly leaf, so that the packers' own time is small against the total.
function crunch(int $n): int
{
    $h = 7;
    while ($n-- > 0) $h = ($h * 33 + $n) % 65521;
    return $h;
}

const TEXT_FUNCS = [
    'strtoupper', 'strtolower', 'ucfirst', 'lcfirst', 'ucwords', 'strrev', 'strlen', 'trim', 'ltrim', 'rtrim',
    'md5', 'sha1', 'crc32', 'bin2hex', 'base64_encode', 'urlencode', 'urldecode', 'rawurlencode',
    'rawurldecode', 'htmlspecialchars', 'htmlspecialchars_decode', 'htmlentities', 'html_entity_decode',
    'addslashes', 'stripslashes', 'stripcslashes', 'quotemeta', 'nl2br', 'soundex', 'metaphone', 'str_rot13',
    'strip_tags', 'count_chars', 'str_split', 'str_word_count', 'wordwrap', 'chunk_split', 'ord',
    'quoted_printable_encode', 'convert_uuencode', 'json_encode', 'serialize', 'gettype', 'is_numeric',
    'is_string', 'is_int', 'is_float', 'is_bool', 'is_null', 'is_array', 'is_scalar', 'is_callable',
    'strval', 'intval', 'floatval', 'boolval', 'escapeshellarg', 'basename', 'dirname', 'parse_url',
    'preg_quote', 'md5_file', 'sha1_file', 'file_exists', 'is_file', 'is_dir', 'is_readable', 'is_writable',
    'is_link', 'realpath', 'base64_decode', 'hex2bin', 'quoted_printable_decode', 'is_iterable', 'ip2long',
];
const NUMBER_FUNCS = [
    'abs', 'ceil', 'floor', 'round', 'sqrt', 'exp', 'log', 'log10', 'log1p', 'expm1', 'sin', 'cos', 'tan',
    'atan', 'sinh', 'cosh', 'tanh', 'asinh', 'deg2rad', 'rad2deg', 'is_nan', 'is_finite', 'is_infinite',
    'decbin', 'dechex', 'decoct',
];
const LIST_FUNCS = [
    'array_sum', 'array_product', 'array_keys', 'array_values', 'array_flip', 'array_reverse', 'array_unique',
    'array_count_values', 'count', 'array_key_first', 'array_key_last', 'max', 'min', 'implode',
    'array_change_key_case', 'array_is_list', 'sort', 'rsort',
];

function texts(string $text): int
{
    $n = 0;
    foreach (TEXT_FUNCS as $f) {
        $r = @$f($text);
        $n += is_array($r) ? count($r) : strlen((string) $r);
    }
    return $n;
}

function numbers(float $x): int
{
    $n = 0;
    foreach (NUMBER_FUNCS as $f) {
        $n += (int) @$f($x);
    }
    return $n;
}

function lists(string $text): int
{
    $n = 0;
    foreach (LIST_FUNCS as $f) {
        $list = str_split($text);
        $r = $f($list);
        $n += is_array($r) ? count($r) : strlen((string) $r);
    }
    return $n;
}

$kept = [];
for ($i = 0; $i < 40; $i++) {
    $kept[] = str_repeat((string) $i, 10000);
}
$total = texts('Hello, World 42') + numbers(2.5) + lists('abcdef');
$total += pack_two(6000) + pack_three(12000) + pack_nested(5000);
$total += crunch(300000);
echo $total, ' ', count($kept), "\n";
