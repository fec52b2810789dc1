--TEST--
Job Queue job options: every option's range and text, unset options read as null
--FILE--
<?php
use Quorix\JobQueue\JobOptions;

function attempt(callable $action) {
    try {
        $action();
        echo "accepted\n";
    } catch (Exception $error) {
        echo get_class($error), ': ', $error->getMessage(), "\n";
    }
}

function show(JobOptions $options) {
    var_dump([$options->getPriority(), $options->getTimeout(), $options->getAllowedRetries(),
              $options->getRetryWaitTime(), $options->getMaxRetryWaitTime(), $options->getRetryAlgorithm(),
              $options->getPersistOutput(), $options->willValidateSsl()]);
}

show(new JobOptions());
show(new JobOptions(null, 30));
show(new JobOptions(JobOptions::PRIORITY_URGENT, 2147483, 0, 0, JobOptions::PERSIST_OUTPUT_ERROR, false,
                    JobOptions::RETRY_DELAY_DECORRELATED_JITTER, 1));

$options = new JobOptions();
attempt(fn() => $options->setTimeout(0));
attempt(fn() => $options->setTimeout(2147484));
attempt(fn() => $options->setTimeout(2147483));
attempt(fn() => $options->setRetryWaitTime(0));
attempt(fn() => $options->setRetryWaitTime(2147484));
attempt(fn() => $options->setMaxRetryWaitTime(0));
attempt(fn() => $options->setAllowedRetries(-1));
attempt(fn() => $options->setAllowedRetries(0));
attempt(fn() => $options->setPriority(4));
attempt(fn() => $options->setPriority(260));
attempt(fn() => $options->setRetryAlgorithm(5));
attempt(fn() => $options->setPersistOutput(3));
var_dump($options->validateSsl(true) === $options, $options->getTimeout(), $options->getPriority());

attempt(fn() => new JobOptions(4));
attempt(fn() => new JobOptions(null, 0));
attempt(fn() => new JobOptions(null, null, -1));
attempt(fn() => new JobOptions(null, null, null, -1));
attempt(fn() => new JobOptions(null, null, null, null, 3));
attempt(fn() => new JobOptions(null, null, null, null, null, null, 5));
attempt(fn() => new JobOptions(null, null, null, null, null, null, null, 0));
// The maximum retry wait time is checked before the retry algorithm and the persist flag.
attempt(fn() => new JobOptions(null, null, null, null, 3, null, 5, 0));

$copy = clone $options;
$copy->setTimeout(5);
var_dump($options->getTimeout(), $copy->getTimeout());
?>
--EXPECT--
array(8) {
  [0]=>
  NULL
  [1]=>
  NULL
  [2]=>
  NULL
  [3]=>
  NULL
  [4]=>
  NULL
  [5]=>
  NULL
  [6]=>
  NULL
  [7]=>
  NULL
}
array(8) {
  [0]=>
  NULL
  [1]=>
  int(30)
  [2]=>
  NULL
  [3]=>
  NULL
  [4]=>
  NULL
  [5]=>
  NULL
  [6]=>
  NULL
  [7]=>
  NULL
}
array(8) {
  [0]=>
  int(3)
  [1]=>
  int(2147483)
  [2]=>
  int(0)
  [3]=>
  int(0)
  [4]=>
  int(1)
  [5]=>
  int(4)
  [6]=>
  int(2)
  [7]=>
  bool(false)
}
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::setTimeout(): $seconds must be a positive integer value greater than zero and less than 2147484
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::setTimeout(): $seconds must be a positive integer value greater than zero and less than 2147484
accepted
accepted
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::setRetryWaitTime(): $seconds must be a positive or zero integer value less than 2147484
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::setMaxRetryWaitTime(): $seconds must be a positive integer value less than 2147484
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::setAllowedRetries(): $retries must be a positive or zero integer value
accepted
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::setPriority(): Invalid $priority value
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::setPriority(): Invalid $priority value
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::setRetryAlgorithm(): Invalid $algorithm value
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::setPersistOutput(): Invalid $persist value
bool(true)
int(2147483)
NULL
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::__construct(): Invalid $priority value
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::__construct(): $timeout must be a positive integer value greater than zero and less than 2147484
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::__construct(): $allowedRetries must be a positive or zero integer value
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::__construct(): $retryWaitTime must be a positive or zero integer value less than 2147484
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::__construct(): Invalid $persistOutput value
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::__construct(): Invalid $retryAlgorithm value
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::__construct(): $maxRetryWaitTime must be a positive integer value greater than zero and less than 2147484
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\JobOptions::__construct(): $maxRetryWaitTime must be a positive integer value greater than zero and less than 2147484
int(2147483)
int(5)
