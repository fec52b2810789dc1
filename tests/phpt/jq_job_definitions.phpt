--TEST--
Job Queue job definitions: HTTPJob and CLIJob validation, setters and getters
--FILE--
<?php
use Quorix\JobQueue\HTTPJob;
use Quorix\JobQueue\CLIJob;

function attempt(callable $action) {
    try {
        $action();
        echo "accepted\n";
    } catch (Exception $error) {
        echo get_class($error), ': ', $error->getMessage(), "\n";
    }
}

attempt(fn() => new HTTPJob('ftp://example.test/x'));
attempt(fn() => new HTTPJob("http://\nexample.test"));
attempt(fn() => new HTTPJob('https://example.test', 'DELETE'));
attempt(fn() => new HTTPJob('ftp://example.test', 'patch', 9));
attempt(fn() => new HTTPJob('https://example.test', 'GET', 3));
attempt(fn() => (new HTTPJob('https://example.test'))->setContentType(256));
attempt(fn() => (new HTTPJob('https://example.test'))->setUrl('mailto:x@y'));

$job = new HTTPJob('https://example.test/run', 'Post');
var_dump($job->getMethod(), $job->getContentType(), $job->getUrl(), $job->getName(), $job->getBody());
var_dump($job->setName('nightly') === $job, $job->getName(), $job->setName()->getName());
$job->addHeader('X-A', '1')->addHeader('X-A', '2')->addHeader('X-B', '3')->addQueryStringArgument('q', 'v');
var_dump($job->getHeaders(), $job->getQueryStringArguments());
$job->addBodyParam('list', [1, 2]);
attempt(fn() => $job->setRawBody('raw'));
attempt(fn() => $job->getBody());
$job->setMethod('GET');
var_dump($job->getBody(), $job->getMethod());
attempt(fn() => $job->addBodyParam('k', 1));
attempt(fn() => $job->setRawBody('x'));

$raw = new HTTPJob('http://example.test', HTTPJob::HTTP_METHOD_PUT, HTTPJob::CONTENT_TYPE_URL_ENCODED);
$raw->setRawBody('a=1');
attempt(fn() => $raw->addBodyParam('k', 1));
$copy = clone $raw;
$copy->setUrl('https://other.test');
var_dump($raw->getUrl(), $copy->getUrl(), $copy->getMethod(), $copy->getContentType());

attempt(fn() => new CLIJob('echo "unterminated'));
$cli = new CLIJob('/bin/echo hello');
$cli->setEnv('A', '1')->setEnv('B', '2')->setEnv('A', '3');
var_dump($cli->getCommand(), $cli->getEnv(), $cli->getName());

try {
    new HTTPJob();
} catch (ArgumentCountError $error) {
    echo get_class($error), "\n";
}
try {
    (new CLIJob('true'))->setEnv('A', []);
} catch (TypeError $error) {
    echo get_class($error), "\n";
}
?>
--EXPECTF--
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\HTTPJob::__construct(): Not a valid url
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\HTTPJob::__construct(): Not a valid url
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\HTTPJob::__construct(): Invalid $method 'DELETE'
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\HTTPJob::__construct(): Invalid $method 'patch'
Quorix\JobQueue\Exception\InvalidMethod: Quorix\JobQueue\HTTPJob::__construct(): Invalid $contentType value
Quorix\JobQueue\Exception\InvalidMethod: Quorix\JobQueue\HTTPJob::setContentType(): Invalid $contentType value
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\HTTPJob::setUrl(): Not a valid url
string(4) "post"
int(0)
string(24) "https://example.test/run"
NULL
NULL
bool(true)
string(7) "nightly"
NULL
array(2) {
  ["X-A"]=>
  string(1) "2"
  ["X-B"]=>
  string(1) "3"
}
array(1) {
  ["q"]=>
  string(1) "v"
}
Quorix\JobQueue\Exception\InvalidMethod: Quorix\JobQueue\HTTPJob::setRawBody(): addBodyParam() is already called
Quorix\JobQueue\Exception\InvalidMethod: Quorix\JobQueue\HTTPJob::getBody(): Job is not queued
string(0) ""
string(3) "get"
Quorix\JobQueue\Exception\InvalidMethod: Quorix\JobQueue\HTTPJob::addBodyParam(): Job does not accept body params
Quorix\JobQueue\Exception\InvalidMethod: Quorix\JobQueue\HTTPJob::setRawBody(): Job does not accept body params
Quorix\JobQueue\Exception\InvalidMethod: Quorix\JobQueue\HTTPJob::addBodyParam(): setRawBody() is already called
string(19) "http://example.test"
string(18) "https://other.test"
string(3) "put"
int(1)
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\CLIJob::__construct(): %s
string(15) "/bin/echo hello"
array(2) {
  ["A"]=>
  string(1) "3"
  ["B"]=>
  string(1) "2"
}
NULL
ArgumentCountError
TypeError
