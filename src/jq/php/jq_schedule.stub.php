<?php

/**
 * @generate-class-entries
 */

namespace Quorix\JobQueue;

interface Schedule
{
    public function getSchedule(): mixed;
}

/** @not-serializable */
final class ScheduledTime implements Schedule
{
    public function __construct(\DateTimeInterface $dateTime) {}

    public function getSchedule(): ?\DateTimeImmutable {}
}

/** @not-serializable */
final class RecurringSchedule implements Schedule
{
    public function __construct(string $crontab) {}

    public function getSchedule(): ?string {}
}
