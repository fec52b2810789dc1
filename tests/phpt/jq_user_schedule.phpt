--TEST--
Job Queue: a user class may not implement Schedule
--FILE--
<?php
$schedule = new class implements Quorix\JobQueue\Schedule {
    public function getSchedule(): mixed { return null; }
};
echo "not reached\n";
?>
--EXPECTF--
Fatal error: Quorix\JobQueue\Schedule interface can't be implemented by user classes in %s on line %d
