<?php
// Asks the captcha service, from a site's back end, whether a captcha was passed (PHP 7.4 or newer, no extensions).
//
//   require 'tessaly_verify.php';
//   [$passed, $reason] = tessaly_verify($_POST['captchaid'] ?? '', 'http://captcha.internal:8080', $secret);
//   if (!$passed) error_log("captcha refused: $reason");
//
// As a command: php tessaly_verify.php URL SECRET CAPTCHAID (prints "true" or "false", a tab and the reason).

const TESSALY_TIMEOUT_SECONDS = 2.0;

// [true, 'passed'] exactly once for a captcha passed; [false, why] for anything else.
function tessaly_verify(string $captchaId, string $url, string $secret, float $timeout = TESSALY_TIMEOUT_SECONDS): array
{
    if ($captchaId === '') {
        return [false, 'the form carries no captcha identifier'];
    }
    $context = stream_context_create(['http' => [
        'method' => 'POST',
        'header' => "Content-Type: application/json\r\nConnection: close\r\n",
        'content' => json_encode(['captchaid' => $captchaId, 'secret' => $secret]),
        'timeout' => $timeout,
        'ignore_errors' => true,  // a 403 or 404 still gives its status line
        'follow_location' => 0,
    ]]);
    $started = microtime(true);
    $body = @file_get_contents(rtrim($url, '/') . '/verify', false, $context);
    $statusLine = isset($http_response_header[0]) ? $http_response_header[0] : '';
    if ($body === false || !preg_match('#^HTTP/\S+ (\d{3})#', $statusLine, $m)) {
        if (microtime(true) - $started >= $timeout) {
            return [false, sprintf('the service did not answer within %g s', $timeout)];
        }
        $error = error_get_last();
        return [false, 'the service cannot be reached: ' . ($error['message'] ?? 'no reply')];
    }
    $status = (int) $m[1];
    if ($status === 403) {
        return [false, 'the service refused the secret (403)'];
    }
    if ($status === 404) {
        return [false, 'the service has no /verify (404): is siteSecret set there?'];
    }
    if ($status !== 200) {
        return [false, "the service answered $status"];
    }
    $verdict = trim($body);
    if ($verdict === 'true') {
        return [true, 'passed'];
    }
    if ($verdict === 'false') {
        return [false, 'not passed: answered wrong, never answered, expired or already verified'];
    }
    return [false, 'the service sent a reply that is not a verdict'];
}

if (PHP_SAPI === 'cli' && realpath($argv[0] ?? '') === __FILE__) {
    if ($argc !== 4) {
        fwrite(STDERR, "usage: php tessaly_verify.php URL SECRET CAPTCHAID\n");
        exit(2);
    }
    [$passed, $reason] = tessaly_verify($argv[3], $argv[1], $argv[2]);
    echo ($passed ? 'true' : 'false') . "\t$reason\n";
}
