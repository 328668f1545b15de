<?php
// A workload for Xdebug's profiler with many small calls: a recursive
// helper that calls a hundred of PHP's own string, number and array
// functions, a little of each, next to one costly leaf. The pruner removes
// most of the small functions, and so a removed helper level calls removed
// functions.

function crunch(int $n): int
{
    $s = 0;
    for ($i = 0; $i < $n; $i++) {
        $s = ($s + ($i * 31) % 1009) & 0xffffff;
    }
    return $s;
}

const TEXT_FUNCS = [
    'strtoupper', 'strtolower', 'ucfirst', 'lcfirst', 'ucwords', 'strrev', 'strlen', 'trim', 'ltrim', 'rtrim',
    'md5', 'sha1', 'crc32', 'bin2hex', 'base64_encode', 'base64_decode', 'urlencode', 'urldecode', 'rawurlencode',
    'rawurldecode', 'htmlspecialchars', 'htmlspecialchars_decode', 'htmlentities', 'html_entity_decode',
    'addslashes', 'stripslashes', 'stripcslashes', 'quotemeta', 'nl2br', 'soundex', 'metaphone', 'str_rot13',
    'strip_tags', 'count_chars', 'str_split', 'str_word_count', 'wordwrap', 'chunk_split', 'ord',
    'quoted_printable_encode', 'quoted_printable_decode', 'convert_uuencode', 'json_encode', 'serialize',
    'gettype', 'is_numeric', 'is_string', 'is_int', 'is_float', 'is_bool', 'is_null', 'is_array', 'is_scalar',
    'is_callable', 'is_iterable', 'is_countable', 'is_object', 'strval', 'intval', 'floatval', 'boolval',
    'escapeshellarg', 'basename', 'dirname', 'parse_url', 'ip2long', 'preg_quote', 'nl2br', 'ucwords',
];
const NUMBER_FUNCS = [
    'abs', 'ceil', 'floor', 'round', 'sqrt', 'exp', 'log', 'log10', 'log1p', 'expm1', 'sin', 'cos', 'tan',
    'atan', 'sinh', 'cosh', 'tanh', 'asinh', 'deg2rad', 'rad2deg', 'is_nan', 'is_finite', 'is_infinite',
];
const LIST_FUNCS = [
    'array_sum', 'array_product', 'array_keys', 'array_values', 'array_flip', 'array_reverse', 'array_unique',
    'array_count_values', 'array_filter', 'count', 'array_key_first', 'array_key_last', 'max', 'min', 'implode',
    'array_change_key_case', 'array_is_list',
];

// Small wrappers: removed by the pruner together with what they call.
function tidy(string $t): string
{
    return trim(strtolower(strrev($t)));
}

function shout(string $t): string
{
    return strtoupper(ucfirst(ltrim($t)));
}

function digest(string $t): string
{
    return md5(sha1(crc32($t) . $t));
}

function helper(int $depth, string $text): int
{
    $n = 0;
    foreach (TEXT_FUNCS as $i => $f) {
        if (($i + $depth) % 2 === 0) {
            $r = $f($text);
            $n += is_array($r) ? count($r) : strlen((string) $r);
        }
    }
    foreach (NUMBER_FUNCS as $f) {
        $n += (int) $f($depth + 1.5);
    }
    $n += strlen(tidy($text) . shout($text) . digest($text));
    $list = str_split($text);
    foreach (LIST_FUNCS as $f) {
        $r = $f($list);
        $n += is_array($r) ? count($r) : strlen((string) $r);
    }
    return $depth > 0 ? $n + helper($depth - 1, strrev($text)) : $n;
}

$total = 0;
foreach (range(1, 2) as $k) {
    $total += helper(2, str_repeat('abc ', $k));
}
$total += crunch(200000);
echo $total, "\n";
