<?php

/** @generate-function-entries */

function scry_disable(): void {}

function scry_enable(): void {}

function monitor_custom_event(string $type, string $text, mixed $userData = null, int $userSeverity = -2): ?bool {}

/** @alias monitor_custom_event */
function korva_monitor_custom_event(string $type, string $text, mixed $userData = null, int $userSeverity = -2): ?bool {}

function monitor_custom_event_ex(string $type, string $text, string $ruleName, mixed $userData = null): ?bool {}

/** @alias monitor_custom_event_ex */
function korva_monitor_custom_event_ex(string $type, string $text, string $ruleName, mixed $userData = null): ?bool {}

function korva_codetracing_event(string $eventName): ?int {}

function quorixinfo(int $flags = QUORIX_INFO_PRINT): array|bool {}
