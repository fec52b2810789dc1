<?php

/**
 * @generate-class-entries
 */

namespace Quorix\JobQueue;

interface JobDefinition
{
    public function getName(): ?string;

    public function setName(?string $name = null): JobDefinition;
}

/** @not-serializable */
final class HTTPJob implements JobDefinition
{
    /** @var string */
    public const HTTP_METHOD_GET = "GET";
    /** @var string */
    public const HTTP_METHOD_POST = "POST";
    /** @var string */
    public const HTTP_METHOD_PUT = "PUT";
    /** @var int */
    public const CONTENT_TYPE_JSON = 0;
    /** @var int */
    public const CONTENT_TYPE_URL_ENCODED = 1;
    /** @var int */
    public const CONTENT_TYPE_KORVA_SERVER = 2;

    public function __construct(string $url, string $method = HTTPJob::HTTP_METHOD_POST, int $contentType = HTTPJob::CONTENT_TYPE_JSON) {}

    public function getName(): ?string {}

    public function setName(?string $name = null): JobDefinition {}

    public function setUrl(string $url): HTTPJob {}

    public function setMethod(string $method): HTTPJob {}

    public function setContentType(int $contentType): HTTPJob {}

    public function addHeader(string $headerName, string $value): HTTPJob {}

    public function addQueryStringArgument(string $key, string $value): HTTPJob {}

    public function addBodyParam(string $key, mixed $value): HTTPJob {}

    public function setRawBody(string $content): HTTPJob {}

    public function getUrl(): string {}

    public function getMethod(): string {}

    public function getContentType(): int {}

    public function getHeaders(): array {}

    public function getQueryStringArguments(): array {}

    public function getBody(): ?string {}
}

/** @not-serializable */
final class CLIJob implements JobDefinition
{
    public function __construct(string $command) {}

    public function getName(): ?string {}

    public function setName(?string $name = null): JobDefinition {}

    public function setEnv(string $name, string $value): CLIJob {}

    public function getCommand(): string {}

    public function getEnv(): array {}
}
