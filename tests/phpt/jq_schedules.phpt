--TEST--
Job Queue schedules: one-off times keep the moment to the microsecond, cron expressions are checked
--FILE--
<?php
use Quorix\JobQueue\ScheduledTime;
use Quorix\JobQueue\RecurringSchedule;

function attempt(callable $action) {
    try {
        $action();
        echo "accepted\n";
    } catch (Exception $error) {
        echo get_class($error), ': ', $error->getMessage(), "\n";
    }
}

$moment = new DateTime('2031-05-06 07:08:09.250000', new DateTimeZone('Europe/Berlin'));
$back = (new ScheduledTime($moment))->getSchedule();
var_dump(get_class($back), $back->format('U.u P'), $back == $moment);
$immutable = new DateTimeImmutable('@1700000000.999999');
var_dump((new ScheduledTime($immutable))->getSchedule()->format('U.u'));
var_dump((new ScheduledTime(new DateTime('@0')))->getSchedule());

$uninitialised = (new ReflectionClass('DateTime'))->newInstanceWithoutConstructor();
attempt(fn() => new ScheduledTime($uninitialised));

$cron = new RecurringSchedule('*/15 2 * * MON-FRI');
var_dump($cron->getSchedule());
attempt(fn() => new RecurringSchedule('61 * * * *'));
attempt(fn() => new RecurringSchedule(''));
$copy = clone $cron;
var_dump($copy->getSchedule());
var_dump($cron instanceof Quorix\JobQueue\Schedule, $back instanceof DateTimeInterface);
?>
--EXPECTF--
string(17) "DateTimeImmutable"
string(24) "1935810489.250000 +00:00"
bool(true)
string(17) "1700000000.999999"
NULL
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\ScheduledTime::__construct(): The DateTime object has not been correctly initialized
string(18) "*/15 2 * * MON-FRI"
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\RecurringSchedule::__construct(): %s
Quorix\JobQueue\Exception\InvalidArgument: Quorix\JobQueue\RecurringSchedule::__construct(): %s
string(18) "*/15 2 * * MON-FRI"
bool(true)
bool(true)
