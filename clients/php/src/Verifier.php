<?php
// The verify helper as a class for Composer's autoloader: asks the captcha service whether a captcha was passed.
//
//   $verifier = new \Tessaly\Verifier('http://captcha.internal:8080', $secret);
//   [$passed, $reason] = $verifier->verify($_POST['captchaid'] ?? '');
//   if (!$passed) error_log("captcha refused: $reason");

declare(strict_types=1);

namespace Tessaly;

// The function holds the check itself; this class only keeps the service's address and the secret.
require_once __DIR__ . '/tessaly_verify.php';

final class Verifier
{
    private string $url;
    private string $secret;
    private float $timeout;

    public function __construct(string $url, string $secret, float $timeout = TESSALY_TIMEOUT_SECONDS)
    {
        $this->url = $url;
        $this->secret = $secret;
        $this->timeout = $timeout;
    }

    /**
     * [true, 'passed'] exactly once for a captcha passed; [false, why] for anything else.
     *
     * @return array{0: bool, 1: string}
     */
    public function verify(string $captchaId): array
    {
        return \tessaly_verify($captchaId, $this->url, $this->secret, $this->timeout);
    }
}
