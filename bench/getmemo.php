<?php
// getmemo as a PHP programmer would write it, for bench/fastcgi: the memo
// C:\Memos\7890.rtf is MEMO_DRIVES/c/Memos/7890.rtf, read under a shared
// lock, its line breaks turned into CR LF, sent with the program's headers.
$path = $_POST['path'] ?? '';
$dir = getenv('MEMO_DRIVES') . '/' . strtolower(substr($path, 0, 1)) . str_replace('\\', '/', substr($path, 2));
$file = $dir . '/' . preg_replace('/[^0-9]/', '', $_POST['cnpj'] ?? '') . '.rtf';
$f = @fopen($file, 'rb');
if ($f === false || !flock($f, LOCK_SH)) {
    $text = "Cannot open file \"$file\".";
} else {
    $text = stream_get_contents($f);
    flock($f, LOCK_UN);
    fclose($f);
    $text = preg_replace('/\r\n|\r|\n/', "\r\n", $text);
    if ($text !== '' && substr($text, -2) !== "\r\n") {
        $text .= "\r\n";
    }
}
header('Content-Type: text/html');
header('Content-Length: ' . strlen($text));
header("Content-Security-Policy: default-src 'none'");
header('Content: ');
echo $text;
