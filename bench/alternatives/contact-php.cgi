#!/usr/bin/php-cgi
<?php
// The contact form as a PHP programmer would write it: the posted fields
// from $_POST, chosen files from $_FILES attached by hand (multipart/mixed,
// base64), the SMTP dialogue over fsockopen, the answer from sent.html.
// With BENCH_RELAY=host:port in the environment it submits there instead:
// EHLO, STARTTLS (trusting BENCH_CA), EHLO, AUTH PLAIN (BENCH_USER,
// BENCH_PASSWORD).
$control = ['SERVER', 'FROM', 'TO', 'SUBJECT'];
$clean = fn($value) => str_replace(["\r", "\n"], '', $value ?? '');
$body = '';
$listing = '';
foreach ($_POST as $name => $value) {
    if (in_array(strtoupper($name), $control)) continue;
    $body .= "$name: $value\n";
    $listing .= '<b>' . htmlspecialchars($name) . ':</b> ' . htmlspecialchars($value) . "<br>\n";
}
$files = [];
foreach ($_FILES as $name => $file) {
    if ($file['error'] !== UPLOAD_ERR_OK) continue;
    $files[] = $file;
    $line = basename($file['name']) . " ({$file['size']} bytes)";
    $body .= "$name: $line\n";
    $listing .= '<b>' . htmlspecialchars($name) . ':</b> ' . htmlspecialchars($line) . "<br>\n";
}
$body = preg_replace('/^\./m', '..', preg_replace('/\r\n|\r|\n/', "\r\n", $body));

function reply($smtp) {
    do {
        $line = fgets($smtp, 4096);
    } while ($line !== false && ($line[3] ?? '') === '-');
    return (int) $line;
}

function command($smtp, $text) {
    fwrite($smtp, $text);
    return reply($smtp);
}

$from = $clean($_POST['FROM']);
$to = $clean($_POST['TO']);
$sent = false;
$relay = getenv('BENCH_RELAY');
if ($relay) {
    [$host] = explode(':', $relay);
    $tls = stream_context_create(['ssl' => ['cafile' => getenv('BENCH_CA'), 'peer_name' => $host,
                                            'verify_peer' => true]]);
    $smtp = stream_socket_client("tcp://$relay", $errno, $errstr, 60, STREAM_CLIENT_CONNECT, $tls);
} else {
    $smtp = fsockopen($_POST['SERVER'] ?? '', 25, $errno, $errstr, 60);
}
$ready = true;
if ($smtp) {
    reply($smtp);
    if ($relay) {
        $ready = command($smtp, "EHLO localhost\r\n") == 250
            && command($smtp, "STARTTLS\r\n") == 220
            && stream_socket_enable_crypto($smtp, true, STREAM_CRYPTO_METHOD_TLS_CLIENT)
            && command($smtp, "EHLO localhost\r\n") == 250
            && command($smtp, 'AUTH PLAIN ' . base64_encode("\0" . getenv('BENCH_USER') . "\0"
                . getenv('BENCH_PASSWORD')) . "\r\n") == 235;
    }
    $text = "Content-Type: text/plain; charset=UTF-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
        . $body;
    if ($files) {
        $boundary = '=_' . bin2hex(random_bytes(12));
        $text = "Content-Type: multipart/mixed; boundary=\"$boundary\"\r\n\r\n--$boundary\r\n"
            . $text;
        foreach ($files as $file) {
            $text .= "\r\n--$boundary\r\nContent-Type: " . ($file['type'] ?: 'application/octet-stream')
                . "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;"
                . ' filename="' . addcslashes(basename($file['name']), '"\\') . "\"\r\n\r\n"
                . chunk_split(base64_encode(file_get_contents($file['tmp_name'])), 76, "\r\n");
        }
        $text .= "\r\n--$boundary--";
    }
    $message = 'Subject: ' . $clean($_POST['SUBJECT']) . "\r\nTo: $to\r\nFrom: $from\r\n"
        . 'Date: ' . date('r') . "\r\nMessage-ID: <" . uniqid('', true) . '@' . gethostname()
        . ">\r\nMIME-Version: 1.0\r\n$text\r\n.\r\n";
    $sent = $ready && ($relay || command($smtp, "HELO {$_SERVER['REMOTE_ADDR']}\r\n") == 250)
        && command($smtp, "MAIL FROM: <$from>\r\n") == 250
        && command($smtp, "RCPT TO: <$to>\r\n") == 250
        && command($smtp, "DATA\r\n") == 354
        && command($smtp, $message) == 250;
    command($smtp, "QUIT\r\n");
    fclose($smtp);
}
header('Content-Type: text/html');
$page = file_get_contents(__DIR__ . ($sent ? '/sent.html' : '/error.html'));
echo str_replace('$DATASENT$', $listing, $page);
